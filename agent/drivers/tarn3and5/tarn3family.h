// The Tarn3 family operations: cores with a Debugcell (Stopgate chain) and a data-bus scan
// chain through which the debugger feeds instructions while the core is in debug state.
#pragma once

#include <cstdint>

#include "agent/drivers/tarn3and5/family_common.h"
#include "agent/drivers/tarn3and5/scan_images.h"

namespace tarn3 {

// The data-bus images of the family, in a fixed order.
enum Image : int {
    kWrenStore,
    kWrenLoad,
    kWrenReadPC,
    kWrenAddress,
    kWrenToTarn,
    kWrenBranchBack,
    kWrenNop,
    kWrenNopBreak,
    kTarnNop,
    kTarnNopBreak,
    kTarnToWren1,
    kTarnToWren2,
    kTarnBranchBack,
    kReadTemplate,
    kValueImage,
    kReadBack1,
    kReadBack2,
    kImageCount
};

// Instruction values of the images (the no-operation and branch-back ones come from the image).
inline constexpr uint32_t kWrenStoreInsn = 0x60006000;
inline constexpr uint32_t kWrenLoadInsn = 0x68006800;
inline constexpr uint32_t kWrenReadPCInsn = 0x46784678;
inline constexpr uint32_t kWrenAddressInsn = 0xA000A000;
inline constexpr uint32_t kWrenToTarnInsn = 0x47784778;
inline constexpr uint32_t kWrenNopInsn = 0x46C046C0;
inline constexpr uint32_t kTarnToWren1Insn = 0xE28F0001;
inline constexpr uint32_t kTarnToWren2Insn = 0xE12FFF10;
// Restart modes (kept after a synchronised restart): the state restarted in.
enum RestartMode : uint32_t {
    kModeNone = 0,
    kModeTarn = 1,  // pre-execute macro 8
    kModeWren = 2,  // macro 35
};

uint32_t WrenBranchBack(const ppd::ProcDesc& pd);
uint32_t TarnBranchBack(const ppd::ProcDesc& pd);

}  // namespace tarn3

struct Tarn3FamilyContext : Tarn35FamilyBase {
    SCRManField dataField;
    SCRManField signalField;
    uint32_t wordsPerImage;
    TarnComBundle requestRetry;
    tarn35::ChainImage images[tarn3::kImageCount];
    uint32_t macro8Defined, macro9Defined;
    // restartMode: a tarn3::RestartMode
};

// Builds macros 7 and 35 (at open).
DriverStatus Tarn3Family_DefineMacros(Tarn3FamilyContext* ctx);
// Builds macro 8 / macro 9 (on first use).
DriverStatus Tarn3Family_DefineMacro8(Tarn3FamilyContext* ctx);
DriverStatus Tarn3Family_DefineMacro9(Tarn3FamilyContext* ctx);
// Sets up the images of the family in a context whose procDesc, scr and lengths are filled.
void Tarn3Family_SetUpImages(Tarn3FamilyContext* ctx);
