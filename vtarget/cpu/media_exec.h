// Entry points of the Tarn6 generation's instruction executor, called by the Tarn and Wren
// decoders for the encodings the earlier levels leave undefined.
#pragma once

#include <cstdint>

namespace vtarget {

class TarnCore;

// cond != 1111, bits 27-25 = 011, bit 4 = 1 (the media space). Below Tarn6: undefined.
void ExecuteMedia(TarnCore& core, uint32_t op);
// Multiply and swap space words of the generation (exclusive load and store, unsigned multiply
// double-accumulate long). False, with nothing done, when `op` is none of them or below Tarn6.
bool ExecuteGenerationMulSpace(TarnCore& core, uint32_t op);
// cond == 1111 words of the generation (change state, set endianness, save return state,
// return from exception). False, with nothing done, when `op` is none of them or below Tarn6.
bool ExecuteGenerationUnconditional(TarnCore& core, uint32_t op);
// Wren miscellaneous-group words of the generation (reversal, extension, change state, set
// endianness). False, with nothing done, when `op` is none of them or below Tarn6.
bool ExecuteGenerationWrenMisc(TarnCore& core, uint32_t op);

}  // namespace vtarget
