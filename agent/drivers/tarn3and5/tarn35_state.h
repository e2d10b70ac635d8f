// The per-connection state of the Tarn3 and Tarn5 generic operations and the internal
// operations the register, memory and execution modules share.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/drivers/tarn3and5/drvcommon.h"
#include "agent/drivers/tarn3and5/scan_images.h"
#include "agent/drivers/tarn3and5/tarndadop.h"

namespace tarn35 {

// The twelve prepared instructions (numbered as the bundles, 1..12).
enum Bundle : int {
    kBNop = 1,
    kBNopFlagged,
    kBLoadR1R14,
    kBStoreR1R14WB,
    kBLoadByte,
    kBStoreByte,
    kBLoadHalf,
    kBStoreHalf,
    kBMrsCpsr,
    kBMsrCpsr,
    kBMrsSpsr,
    kBMsrSpsr,
};

// Tarn instruction encodings the driver builds.
namespace insn {
inline constexpr uint32_t kLoadR1R14 = 0xE8907FFE;     // block load r1..r14 from [r0]
inline constexpr uint32_t kStoreR1R14WB = 0xE8A07FFE;  // block store r1..r14 to [r0]!
// The words a block load or store moves (r1..r14): a memory transfer's block, in the word and
// the download paths alike.
inline constexpr uint32_t kBlockWords = 14;
inline constexpr uint32_t kLoadByteR1 = 0xE4D01001;  // byte load r1 from [r0], post-increment 1
inline constexpr uint32_t kStoreByteR1 = 0xE4C01001;
inline constexpr uint32_t kLoadHalfR1 = 0xE0D010B2;  // halfword load r1 from [r0], post-increment 2
inline constexpr uint32_t kStoreHalfR1 = 0xE0C010B2;
inline constexpr uint32_t kMrsCpsrR1 = 0xE10F1000;
inline constexpr uint32_t kMsrCpsrR1 = 0xE129F001;  // flag and control fields
inline constexpr uint32_t kMrsSpsrR1 = 0xE14F1000;
inline constexpr uint32_t kMsrSpsrR1 = 0xE169F001;
inline constexpr uint32_t StoreRegs(uint32_t mask) { return 0xE8800000u | (mask & 0xFFFF); }    // [r0], no write-back
inline constexpr uint32_t LoadRegs(uint32_t mask) { return 0xE8900000u | (mask & 0xFFFF); }     // [r0], no write-back
inline constexpr uint32_t LoadRegsWB(uint32_t mask) { return 0xE8B00000u | (mask & 0xFFFF); }   // [r0]!
inline constexpr uint32_t StoreRegsWB(uint32_t mask) { return 0xE8A00000u | (mask & 0xFFFF); }  // [r0]!
inline constexpr uint32_t LoadByte(uint32_t k) { return 0xE4D00001u | (k << 12); }              // rk from [r0], +1
}  // namespace insn

// Processor modes and the saved-state indices.
namespace mode {
inline constexpr uint32_t kUser = 0x10, kFiq = 0x11, kIrq = 0x12, kSupervisor = 0x13, kAbort = 0x17, kUndefined = 0x1B;
}
inline constexpr uint32_t kSavedWords = 42;
inline constexpr uint32_t kNeverRead = 0xB0DE5BAD;
inline constexpr uint32_t kIdxPC = 15, kIdxCPSR = 16;
inline constexpr uint32_t kWrenBit = 1u << 5;
inline constexpr uint32_t kJBit = 1u << 24;

// A data-bus scan ready to send or define: TDI with its reversal flag, window offset and mask.
struct BusScan {
    ScanData40 tdi{};
    uint8_t rev = 0;
    uint8_t offset = 0;
    ScanData40 mask = kAllOnes;
};

// Define-on-first-use flags.
enum Lazy : int {
    kLazy1,
    kLazy2,
    kLazy10,
    kLazy11,
    kLazy12,
    kLazy13,
    kLazy14,
    kLazy68,
    kLazy69,
    kLazyMeasure,
    kLazyCount
};

}  // namespace tarn35

struct DownloadThread;
struct Tarn35BreakUnitState;

struct DADDriverState {
    DADCommonState common;  // must stay first
    uint8_t tapPos;
    DAD_AgentState* agent;
    char family;
    uint32_t monitorMode;
    WPBP_State* wpbp;
    const RDI_HostIF* hostif;
    tarn35::ChainImage bundles[13];  // 1..12 used
    tarn35::ChainImage instrWork, dataWork, dataWork2, stopgateWork;
    tarn35::ChainImage dataReadBack, stopgateReadBack;
    uint8_t dataBusLength;
    uint8_t stopgateLength;
    uint32_t clocksAfterInstruction;
    SCRManField dataField, instrField, signalField;
    std::vector<SCRManField> fieldsA, fieldsB;    // register fields of node arrays A and B
    std::vector<tarn35::CaptureField> capturesA;  // fieldsA (else the data field) as read from a capture
    tarn35::RunPlans runPlans;
    uint32_t lazy[tarn35::kLazyCount];
    uint32_t lazyFailed[tarn35::kLazyCount];
    uint32_t downloadLimit;
    DownloadThread* download;          // the connection's download thread (null when not running)
    Tarn35BreakUnitState* breakUnits;  // the breakpoint units (breakunits.h); null until asked
    uint8_t systemSpeedVariant;
    uint8_t readOffset;
    ScanData40 scratch;
    uint32_t saved[tarn35::kSavedWords];
    uint32_t lastSingleStep, savedSingleStep, lastRestartUserCode, lastSync, commsSize, freshAfterReset;
    // The macro parameter stream and result buffer of this connection alone (common.macro points
    // here): another connection in the process builds its blocks at the same time in its own.
    pp::tapop::MacroBlocks macroBlocks;

    tarn35::ScanCtx Scan() {
        return tarn35::ScanCtx{common.connectId, common.scselect, common.scrman, &common.lastError,
                               common.services,  common.macro,    common.client};
    }
    const ppd::ProcDesc& pd() const { return common.procDesc; }
    void* fctx() const { return common.familyContext; }
    const TarnDadOp* ftab() const { return common.familyTable; }
};

namespace tarn35 {

DADDriverState* State(DADDriverHandle h);
// 56 (stored) unless the family reports debug state.
DriverStatus RequireDebugState(DADDriverState* s);

// ---- scans on the data-bus chain ----
BusScan ScanOf(DADDriverState* s, const ChainImage& img, bool instruction);
BusScan BundleScan(DADDriverState* s, int bundle);
BusScan InstructionScan(DADDriverState* s, uint32_t instruction);  // in the instruction work record
// Sends a bus scan now.
DriverStatus SendBus(DADDriverState* s, const BusScan& b, uint8_t nclks, uint8_t deselect);
// Defines a bus scan as a step; `fixedMask` as for DR_W.
DriverStatus DefineBus(DADDriverState* s, uint8_t macro, const BusScan& b, uint8_t nclks, uint32_t fixedMask = kAllOf8,
                       uint8_t nTimes = 1);
DriverStatus AppendBusRun(DADDriverState* s, const BusScan& b, uint8_t nclks, uint32_t fixedMask);

// The data scan of `word` placed in one field of the data-bus image `work`, cleared first.
BusScan WordScan(DADDriverState* s, const SCRManField& field, ChainImage& work, uint32_t word);

// The data scans of words written into one field of a cleared data-bus image, without placing
// each word. Every bit of such a scan's TDI is fixed or a copy of one bit of the word, and its
// reversal flag, window offset and mask do not depend on the word; so the TDI of a word is the
// TDI of 0 with the differences its set bits make XORed in, a byte of the word at a time.
class WordScanMap {
public:
    // Made from the scans of 0 and of each single bit in `work` (left holding one of them); false
    // when the scans do not have that shape, and the words must then be placed one by one.
    bool Build(DADDriverState* s, const SCRManField& field, ChainImage& work);
    BusScan Of(uint32_t word) const;

private:
    BusScan zero_;
    uint64_t byBytes_[4][256] = {};
};
uint8_t ClampClocks(int64_t n);

// Building blocks of the macros.
DriverStatus MacroiseSystemSpeed(DADDriverState* s, uint8_t macro, const BusScan& x, uint32_t xFixedMask);
DriverStatus MacroiseRestartTail(DADDriverState* s, uint8_t macro);
DriverStatus DefineMacro1(DADDriverState* s);
DriverStatus DefineMacro2(DADDriverState* s);
DriverStatus DefineMacro6(DADDriverState* s);
DriverStatus DefineMacro14(DADDriverState* s);
DriverStatus DefineMacro20(DADDriverState* s);
// Runs a lazily defined macro's definition once.
DriverStatus EnsureDefined(DADDriverState* s, Lazy which, uint8_t macro, DriverStatus (*define)(DADDriverState*));

// ---- registers ----
DriverStatus ExecuteInstruction(DADDriverState* s, int bundle, uint8_t deselect);
DriverStatus MacroiseExecuteInstruction(DADDriverState* s, uint8_t macro, int bundle);
DriverStatus MacroiseReadRegisters(DADDriverState* s, uint8_t macro, uint32_t mask);
// Works out capturesA from the register fields and the read offset (once they are known).
void PlanCaptures(DADDriverState* s);
DriverStatus ExtractRegisters(DADDriverState* s, uint32_t mask, uint32_t* values, uint32_t* cursor);
DriverStatus MacroiseWriteRegisters(DADDriverState* s, uint8_t macro, bool fixed, uint32_t mask,
                                    const uint32_t* values);
DriverStatus RunWriteRegisters(DADDriverState* s, uint32_t mask, const uint32_t* values);
DriverStatus WriteCPSR(DADDriverState* s, uint32_t value);
DriverStatus ReadCPSR(DADDriverState* s, uint32_t* value);
DriverStatus MacroiseWriteCPSR(DADDriverState* s, uint8_t macro, bool fixed, uint32_t value);
DriverStatus RunWriteCPSR(DADDriverState* s, uint32_t value);
DriverStatus MacroiseReadCPSR(DADDriverState* s, uint8_t macro);
DriverStatus RunReadCPSR(DADDriverState* s, uint32_t* value, uint32_t* cursor);
DriverStatus WriteSPSR(DADDriverState* s, uint32_t value);
DriverStatus ReadSPSR(DADDriverState* s, uint32_t* value);
DriverStatus MacroiseWriteSPSR(DADDriverState* s, uint8_t macro, bool fixed, uint32_t value);
DriverStatus RunWriteSPSR(DADDriverState* s, uint32_t value);
DriverStatus MacroiseReadSPSR(DADDriverState* s, uint8_t macro);
DriverStatus RunReadSPSR(DADDriverState* s, uint32_t* value, uint32_t* cursor);
DriverStatus SaveRegisters(DADDriverState* s, uint32_t r0, uint32_t pc);
DriverStatus RestoreRegisters(DADDriverState* s, uint32_t pc);
DriverStatus DefineMacro68(DADDriverState* s);
DriverStatus DefineMacro69(DADDriverState* s);
// Capture scans a register read of `mask` takes.
uint32_t CaptureScans(DADDriverState* s, uint32_t mask);

// ---- memory ----
DriverStatus LoadWordsSystemSpeed(DADDriverState* s, uint32_t n);
DriverStatus StoreWordsSystemSpeed(DADDriverState* s, uint32_t n);
DriverStatus LoadItemSystemSpeed(DADDriverState* s, bool halfword);
DriverStatus StoreItemSystemSpeed(DADDriverState* s, bool halfword);
DriverStatus CheckForDataAbort(DADDriverState* s, uint32_t pc);
DriverStatus DownloadWords(DADDriverState* s, const uint32_t* data, uint32_t blocks);
DriverStatus StartDownloadThread(DADDriverState* s);
void StopDownloadThread(DADDriverState* s);

// ---- Debugcell ----
DriverStatus AccessStopgateRegister(DADDriverState* s, uint32_t reg, uint32_t* value, bool write);

}  // namespace tarn35

// The generic slots built here (also used by the family drivers through the table).
DriverStatus Tarn3and5_WriteDebugControl(DADDriverHandle h, uint32_t whole);
DriverStatus Tarn3and5_ReadTarnRegs(DADDriverHandle h, uint32_t mask, uint32_t* values);
DriverStatus Tarn3and5_WriteTarnRegs(DADDriverHandle h, uint32_t mask, const uint32_t* values);
DriverStatus Tarn3and5_ReadTarnReg(DADDriverHandle h, uint32_t index, uint32_t* value);
DriverStatus Tarn3and5_WriteTarnReg(DADDriverHandle h, uint32_t index, uint32_t value);
DriverStatus Tarn3and5_WriteBackRegisters(DADDriverHandle h);
DriverStatus Tarn3and5_ReadMemoryWords(DADDriverHandle h, uint32_t address, uint32_t* buffer, uint32_t count,
                                       uint32_t mode);
DriverStatus Tarn3and5_WriteMemoryWords(DADDriverHandle h, uint32_t address, const uint32_t* data, uint32_t count,
                                        uint32_t mode);
DriverStatus Tarn3and5_ReadMemoryBytes(DADDriverHandle h, uint32_t address, uint8_t* buffer, uint32_t count,
                                       uint32_t mode);
DriverStatus Tarn3and5_WriteMemoryBytes(DADDriverHandle h, uint32_t address, const uint8_t* data, uint32_t count,
                                        uint32_t mode);
DriverStatus Tarn3and5_ReadMemoryHalfwords(DADDriverHandle h, uint32_t address, uint16_t* buffer, uint32_t count,
                                           uint32_t mode);
DriverStatus Tarn3and5_WriteMemoryHalfwords(DADDriverHandle h, uint32_t address, const uint16_t* data, uint32_t count,
                                            uint32_t mode);
DriverStatus Tarn3and5_GetMaxTransferSizes(DADDriverHandle h, MaxTransferSizes* sizes);
