// The whole-chain IR image and the long IR/DR shifts built from TMS/TDI clock sequences.
#pragma once

#include <cstdint>

namespace engine {

class Engine;

void GetCurrentIRImage(Engine& eng, uint32_t dst[8]);
void BuildChainIRImage(Engine& eng, uint32_t dst[8], uint32_t copyCurrent, uint32_t tapIndex, uint64_t value);
void SetCurrentIRImage(Engine& eng, uint32_t tapIndex, uint64_t value);
uint64_t GetTAPIRFromImage(Engine& eng, const uint32_t image[8], uint32_t tapIndex);

// n bits of an IR scan starting from Select-DR-Scan; result is a unit error (HwCode; 0,
// HwError::kOk, on success).
uint32_t ShiftIR(Engine& eng, uint32_t n, uint32_t endInSelectDR, const uint32_t* data);
// n bits (up to 64) of a DR scan starting from Select-DR-Scan.
uint32_t ShiftDR(Engine& eng, uint32_t n, uint32_t endInSelectDR, uint64_t value);

}  // namespace engine
