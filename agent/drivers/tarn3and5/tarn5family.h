// The Tarn5 family operations: cores whose data-bus chain is longer than one 40-bit scan, so
// instructions and data travel through windows of it; with J state beside Tarn and Wren state,
// hardware single step through the debug control register, and (revision 0, when the image asks
// for it) a restart through an exception return from the cache-clean code area.
#pragma once

#include <cstdint>

#include "agent/drivers/tarn3and5/family_common.h"
#include "agent/drivers/tarn3and5/scan_images.h"

namespace tarn5 {

// The data-bus images of the family.
enum Image : int {
    kWrenStore,
    kWrenReadPC,
    kWrenBusLoad,
    kWrenToTarn,
    kWrenNop,
    kWrenNopBreak,
    kWrenBranchBackA,
    kWrenBranchBackB,
    kTarnNop,
    kTarnNopBreak,
    kTarnToWren1,
    kTarnToWren2,
    kTarnToJ,
    kJLoadPC,
    kJRestart,
    kTarnBranchBack,
    kReadTemplate,
    kValueImage,
    kReadBack1,
    kReadBack2,
    kSpare1,
    kSpare2,
    kImageCount  // 22
};

inline constexpr uint32_t kWrenStoreInsn = 0x60006000;
inline constexpr uint32_t kWrenReadPCInsn = 0x46784678;
inline constexpr uint32_t kWrenBusLoadInsn = 0xC801C801;
inline constexpr uint32_t kWrenToTarnInsn = 0x47784778;
inline constexpr uint32_t kWrenNopInsn = 0x46C046C0;
inline constexpr uint32_t kTarnToWren1Insn = 0xE28F0001;
inline constexpr uint32_t kTarnToWren2Insn = 0xE12FFF10;
inline constexpr uint32_t kTarnToJInsn = 0xE12FFF20;
inline constexpr uint32_t kJLoadPCInsn = 0xE8908000;
inline constexpr uint32_t kJRestartInsn = 0xE1A0F00F;

// Restart modes (kept after a synchronised restart): state, single step, pre-execute macro.
enum RestartMode : uint32_t {
    kModeNone = 0,
    kModeTarnStep = 1,      // macro 40
    kModeTarn = 2,          // 41
    kModeJStep = 3,         // 61
    kModeJ = 4,             // 62
    kModeWrenOddStep = 5,   // 38: restart address bit 1 set
    kModeWrenOdd = 6,       // 39
    kModeWrenEvenStep = 7,  // 36: bit 1 clear
    kModeWrenEven = 8,      // 37
};

uint32_t WrenBranchBackA(const ppd::ProcDesc& pd);
uint32_t WrenBranchBackB(const ppd::ProcDesc& pd);
uint32_t TarnBranchBack(const ppd::ProcDesc& pd);

}  // namespace tarn5

struct Tarn5FamilyContext : Tarn35FamilyBase {
    uint8_t readOffset;
    SCRManField dataField, instrField, signalField;
    uint32_t j;
    uint32_t singleStep;
    uint32_t coreRevision;
    tarn35::ChainImage images[tarn5::kImageCount];
    uint32_t tarnMacrosDefined, wrenMacrosDefined, jMacrosDefined;
};

extern const TarnDadOp Tarn5Family_TarnDadOp;

// Internal operations (also used by the tests).
DriverStatus Tarn5Family_EnterWrenState(Tarn5FamilyContext* ctx, uint32_t r0);
DriverStatus Tarn5Family_EnterJState(Tarn5FamilyContext* ctx, uint32_t value);
DriverStatus Tarn5Family_ReadDataBusSignal(Tarn5FamilyContext* ctx, uint32_t* signal);
void Tarn5Family_SetUpImages(Tarn5FamilyContext* ctx);
