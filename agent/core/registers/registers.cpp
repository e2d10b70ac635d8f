// Registers, coprocessors and code run in debug state.
#include "agent/core/registers/registers.h"
#include "agent/core/base/core_caps.h"

#include <cstring>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/base/host_services.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/readahead.h"
#include "agent/core/points/agent_points.h"
#include "agent/tapclient/backoff.h"
#include "agent/trace/trace_regs.h"
#include "agent/trace/vrtrace.h"

namespace {

// The RDI names these registers by mask bits: 0x10000 is bit 16, 0x20000 bit 17 and 0x40000 bit
// 18. ConvertTarnModeAndRegToDADReg takes these bit values next to plain numbers 0 to 15, so a bit
// number such as 18 must not be passed to it.
constexpr uint32_t kRdiPc = 0x10000, kRdiCpsr = 0x20000, kRdiSpsr = 0x40000;
// The one driver answer after which a coprocessor access is tried again by running an instruction
// on the core; other driver failures go back to the caller.
constexpr int kUnreachableCode = StatusCode(DriverStatus::kCoprocessorUnreachable);
// The low four bits of the CPSR mode field: supervisor mode 0x13 becomes 3, undefined mode 0x1B
// becomes 11.
constexpr uint32_t kModeUser = 0, kModeFiq = 1, kModeIrq = 2, kModeSvc = 3, kModeAbt = 7, kModeUnd = 11;

// `index` is a driver index (15 the PC, 16 the CPSR, 17 and up the banked registers), not an RDI
// mask bit; IndexForBit translates between the two.
int ReadReg(DAD_AgentState* st, uint32_t index, uint32_t* value) {
    return DriverOf(st).ReadTarnReg(index, value).Rdi();
}

int WriteReg(DAD_AgentState* st, uint32_t index, uint32_t value) {
    return DriverOf(st).WriteTarnReg(index, value).Rdi();
}

// The driver index of mask bit `bit` in `mode` (already resolved); 134 when there is none.
int IndexForBit(DAD_AgentState* st, uint32_t mode, uint32_t bit, uint32_t* index) {
    if (bit <= 14) {
        // Up to this limit the mode sees the unbanked register, whose driver index equals its
        // number. FIQ banks R8 to R14, the other privileged modes just R13 and R14. So bit 8 stays
        // 8 in supervisor mode but becomes 29 in FIQ mode, and bit 13 becomes 17 in supervisor
        // mode.
        const uint32_t directLimit = mode == kModeUser ? 14 : mode == kModeFiq ? 7 : 12;
        if (bit <= directLimit) {
            *index = bit;
            return 0;
        }
        return GetDADRegIndex(st, mode, bit, index);
    }
    // Both bits mean the PC, so a read with both set stores the PC in two words of the buffer.
    if (bit == 15 || bit == 16) {
        *index = 15;
        return 0;
    }
    if (bit == 17) {
        *index = 16;
        return 0;
    }
    // Bit 18 is what remains. User mode has no SPSR, so there the lookup fails and the caller gets
    // the error.
    return GetDADRegIndex(st, mode, kRdiSpsr, index);
}

}  // namespace

// Maps a resolved mode and a register to the driver's numbering: 17 to 19 hold supervisor R13, R14
// and SPSR, 20 to 22 abort, 23 to 25 undefined, 26 to 28 IRQ, and 29 to 36 FIQ R8 to R14 and SPSR.
// Unbanked R8 to R14 give kNoDriverRegister here; IndexForBit answers those itself before it asks.
uint32_t ConvertTarnModeAndRegToDADReg(uint32_t mode, uint32_t reg) {
    if (reg == 15 || reg == kRdiPc) return 15;
    if (reg == kRdiCpsr) return 16;
    if (reg < 8) return reg;
    if (reg == kRdiSpsr) {
        switch (mode) {
            case kModeFiq:
                return 36;
            case kModeIrq:
                return 28;
            case kModeSvc:
                return 19;
            case kModeAbt:
                return 22;
            case kModeUnd:
                return 25;
            default:
                return kNoDriverRegister;
        }
    }
    if (mode == kModeFiq && reg >= 8 && reg <= 14) return reg + 21;
    if (reg == 13 || reg == 14) {
        switch (mode) {
            case kModeSvc:
                return reg + 4;
            case kModeAbt:
                return reg + 7;
            case kModeUnd:
                return reg + 10;
            case kModeIrq:
                return reg + 13;
            default:
                break;
        }
    }
    return kNoDriverRegister;
}

// Turns `*mode` in place into one of the six bank numbers. RDIMode_Curr costs a CPSR read, and the
// remainder by 16 then drops the flags and bit 4, so a CPSR of 0x600000D3 gives 3. System mode,
// 0x1F, gives 15 and ends as the user bank.
int ResolveCurrentMode(DAD_AgentState* st, uint32_t* mode) {
    if (*mode == RDIMode_Curr) {
        uint32_t cpsr = 0;
        if (int s = ReadReg(st, 16, &cpsr)) return s;
        *mode = cpsr;
    }
    *mode %= 16;
    switch (*mode) {
        case kModeUser:
        case kModeFiq:
        case kModeIrq:
        case kModeSvc:
        case kModeAbt:
        case kModeUnd:
            break;
        default:
            *mode = kModeUser;  // system mode shares the user bank
    }
    return 0;
}

int GetDADRegIndex(DAD_AgentState* st, uint32_t mode, uint32_t reg, uint32_t* index) {
    (void)st;
    *index = ConvertTarnModeAndRegToDADReg(mode, reg);
    return *index == kNoDriverRegister ? RDIError_BadCPUStateSetting : 0;
}

// Fills the buffer without gaps, lowest bit first: mask 0x20003 gives R0, R1 and the CPSR in three
// words. A failure part of the way leaves the words already read in the buffer.
int ReadCoreRegisters(DAD_AgentState* st, uint32_t mode, uint32_t mask, RDI_Word* buffer) {
    // Bits 0 to 18 are the valid ones; anything above is refused before the target is touched.
    if (mask >> 19) return RDIError_BadCPUStateSetting;
    if (int s = ResolveCurrentMode(st, &mode)) return s;
    for (uint32_t bit = 0; bit <= 18; ++bit) {
        if (!(mask & (1u << bit))) continue;
        uint32_t index = 0;
        if (int s = IndexForBit(st, mode, bit, &index)) return s;
        if (int s = ReadReg(st, index, buffer++)) return s;
    }
    return 0;
}

// The mode is resolved once, before the loop, so a CPSR written through bit 17 does not change
// which bank bit 18 reaches in the same call. Registers written before a failure keep their new
// values.
int WriteCoreRegisters(DAD_AgentState* st, uint32_t mode, uint32_t mask, const RDI_Word* buffer, bool* pcMoved) {
    if (mask >> 19) return RDIError_BadCPUStateSetting;
    if (int s = ResolveCurrentMode(st, &mode)) return s;
    uint32_t currentPc = 0;
    // Bits 15 and 16, the two that name the PC. Its present value is needed to tell a real move
    // from a write of the same address, which is skipped below.
    if (mask & 0x18000)
        if (int s = ReadReg(st, 15, &currentPc)) return s;
    // The new PC: bit 15's value, replaced by bit 16's when both are given.
    bool havePc = false;
    uint32_t newPc = 0;
    {
        const RDI_Word* p = buffer;
        // Looks ahead with a pointer of its own, because the PC is written on the turn of bit 15
        // while its value may come from bit 16. With mask 0x18001 and words 1, 0x8000, 0x9000, R0
        // gets 1 and the PC is written once, as 0x9000.
        for (uint32_t bit = 0; bit <= 16; ++bit) {
            if (!(mask & (1u << bit))) continue;
            if (bit == 15 || bit == 16) {
                newPc = *p;
                havePc = true;
            }
            ++p;
        }
    }
    bool pcDone = false;
    for (uint32_t bit = 0; bit <= 18; ++bit) {
        if (!(mask & (1u << bit))) continue;
        // The word is taken before the PC cases can skip the turn, so the later registers still
        // get their own words.
        const uint32_t value = *buffer++;
        if (bit == 15 || bit == 16) {
            if (pcDone || !havePc || newPc == currentPc) continue;
            pcDone = true;
            // Set before the write, so the caller learns of the attempted move even when the write
            // fails.
            if (pcMoved != nullptr) *pcMoved = true;
            // In this mode a moved PC also resets the DCC. The two counts are zeroed with it, so
            // that they do not go on describing data from before the reset.
            if (st->semihost.semihostingMode == 2) {
                DriverOf(st).ResetDCC();
                st->semihost.fromHostFill = 0;
                st->semihost.fromHostSent = 0;
            }
            if (int s = WriteReg(st, 15, newPc)) return s;
            continue;
        }
        uint32_t index = 0;
        if (int s = IndexForBit(st, mode, bit, &index)) return s;
        if (int s = WriteReg(st, index, value)) return s;
    }
    return 0;
}

namespace {

// The trace macrocell's registers: the mode names the bank.
int TraceRegisters(DAD_AgentState* st, unsigned bank, uint32_t mask, RDI_Word* in, const RDI_Word* out) {
    auto* krx = static_cast<TraceRegState*>(st->krxTraceState);
    if (krx == nullptr) return RDIError_NoSuchHandle;
    if (mask != 0 && in == nullptr && out == nullptr) return RDIError_BadValue;
    // A non-null `in` makes it a read, otherwise it is a write; CPURegisters follows the same
    // convention. Here the access's own failure comes before the target status, which is asked for
    // when the access succeeded.
    const int s = StatusCode(in != nullptr ? Trace_ReadReg(krx, bank, mask, in) : Trace_WriteReg(krx, bank, mask, out));
    return s != 0 ? DAD_MapDriverFailure(st, s) : DAD_TargetStatus(st);
}

// The on-chip trace buffer's registers: its failures come as they are unless a target status
// replaces them.
int VRTraceRegisters(DAD_AgentState* st, unsigned bank, uint32_t mask, RDI_Word* in, const RDI_Word* out) {
    auto* vr = static_cast<VRTraceState*>(st->traceBufferState);
    if (vr == nullptr) return RDIError_NoSuchHandle;
    if (mask != 0 && in == nullptr && out == nullptr) return RDIError_BadValue;
    const int s = in != nullptr ? VRTrace_ReadReg(vr, bank, mask, in) : VRTrace_WriteReg(vr, bank, mask, out);
    if (int target = DAD_TargetStatus(st)) return target;
    return s;
}

// Common gate of register reads and writes. The order of the tests decides the answer: the trace
// macrocell (MH_KRX) is let through while the core runs and during a proxy call, while the core's
// own registers need a stopped core, no proxy call and an open driver.
int CPURegisters(DAD_AgentState* st, RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* in,
                 const RDI_Word* out, bool* pcMoved) {
    if (st == nullptr) return RDIError_NoSuchHandle;
    if (mh != MH_TARN_CORE && mh != MH_MARLIN && mh != MH_VR_TRACE && mh != MH_KRX)
        return RDIError_UnimplementedMessage;
    if (st->exec.coreRunning && mh != MH_KRX) return RDIError_NotAllowedWhilstExecuting;
    if (st->callingProxy && mh == MH_TARN_CORE) return RDIError_ProxyCallInProgress;
    if (mh == MH_KRX) return TraceRegisters(st, mode, mask, in, out);
    if (mh == MH_VR_TRACE) return VRTraceRegisters(st, mode, mask, in, out);
    if (mh != MH_TARN_CORE) return RDIError_NoSuchHandle;  // no Marlin module is open
    if (st->driverHandle.state == nullptr || st->genop == nullptr) return RDIError_NoSuchHandle;
    if (mask != 0 && (in != nullptr ? false : out == nullptr)) return RDIError_BadValue;
    int s = in != nullptr ? ReadCoreRegisters(st, mode, mask, in) : WriteCoreRegisters(st, mode, mask, out, pcMoved);
    if (s != 0) return s;
    return DAD_TargetStatus(st);
}

}  // namespace

int DAD_RDI_CPUreadproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* state) {
    // With a null agent the test is passed over, so that CPURegisters answers with the missing
    // handle instead of a bad value.
    if (state == nullptr && agent != nullptr && mask != 0) return RDIError_BadValue;
    return CPURegisters(agent, mh, mode, mask, state, nullptr, nullptr);
}

int Registers_CPUwrite(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned mode, uint32_t mask, const RDI_Word* state,
                       bool* pcMoved) {
    // An empty mask may come with a null `state`. This word then stands in for it, so that `out`
    // is not null; WriteCoreRegisters reads nothing from it, as no mask bit is set.
    static const RDI_Word kNone = 0;
    if (state == nullptr && agent != nullptr && mask != 0) return RDIError_BadValue;
    return CPURegisters(agent, mh, mode, mask, nullptr, state != nullptr ? state : &kNone, pcMoved);
}

// ---------------------------------------------------------------------------
// Coprocessors

const CoProRange* FindCPRegisterRange(const CoProDescription& d, uint32_t reg) {
    // Searched from the last range to the first, so where ranges overlap the later one wins.
    for (size_t i = d.ranges.size(); i-- > 0;)
        if (reg >= d.ranges[i].first && reg <= d.ranges[i].last) return &d.ranges[i];
    return nullptr;
}

// Coprocessor load and store with the PC as base and no offset: the instruction sits at
// the code area, so the PC reads as the code area + 8, where the data word lies. P=1,
// U=1, W=0; the L bit (20) alone tells a load from a store; CRd holds the register and Rn
// the PC. A (0 or 1) is the long-transfer bit.
uint32_t CoProStoreToCodeArea(uint32_t cp, uint32_t reg, uint8_t a) {
    // For coprocessor 10, register 1 and `a` 0 this gives 0xED8F1A00. With the code area at 0x1000
    // the data lands at 0x1008: the instruction is at 0x1000 and the word at 0x1004 is left for
    // the breakpoint. RunCodeSequence reads its results from the same place.
    return 0xED8F0000u | (uint32_t{a} & 1u) << 22 | (reg & 15u) << 12 | (cp & 15u) << 8;
}
uint32_t CoProLoadFromCodeArea(uint32_t cp, uint32_t reg, uint8_t a) {
    return 0xED9F0000u | (uint32_t{a} & 1u) << 22 | (reg & 15u) << 12 | (cp & 15u) << 8;
}
// `a` fills the low byte of the instruction (CRm and the second opcode) and `b` bits 16 to 23 (CRn
// and the first opcode). Coprocessor 15 with `a` 0 and `b` 1 gives 0xEE112F10 here and 0xEE012F10
// in R2ToCoPro.
uint32_t CoProToR2(uint32_t cp, uint8_t a, uint8_t b) { return 0xEE102010u | a | uint32_t{b} << 16 | (cp & 15u) << 8; }
uint32_t R2ToCoPro(uint32_t cp, uint8_t a, uint8_t b) { return 0xEE002010u | a | uint32_t{b} << 16 | (cp & 15u) << 8; }

namespace {

// The variant opcode bytes of a coprocessor 15 register (0 when it has none). `value` is
// the value written (null for reads); its selector bits are taken out of it.
int Cp15Variant(DAD_AgentState* st, uint32_t reg, uint32_t cacheSelection, uint32_t* value, uint8_t* a, uint8_t* b) {
    // Without this flag in the processor description the opcode bytes stay as the register's range
    // gave them.
    if (!(st->ident.procDesc.Flags3() & 1)) return 0;
    ppd::VariantRecord v = st->ident.procDesc.Extension().Cp15Variants().Variant(reg);
    if (!v) return 0;
    const uint32_t flags = v.Flags();
    uint32_t index = 0, shift = 0;
    // On a write the lowest one, two or three bits of the value choose the variant and are cleared
    // from what is written. `shift` counts the bits used, so that the cache selection can go above
    // them: flags 0x9, value 0x1001 and cache selection 2 give value 0x1000 and index 1 | 2 << 1 =
    // 5.
    if (value != nullptr) {
        if (flags & 0x1) {
            index = *value & 1;
            *value &= ~1u;
            shift = 1;
        }
        if (flags & 0x2) {
            index = *value & 3;
            *value &= ~3u;
            shift = 2;
        }
        if (flags & 0x10) {
            index = *value & 7;
            *value &= ~7u;
            shift = 3;
        }
    }
    // The memory area takes four bits of the index, which moves the cache selection up by as many:
    // with flags 0xC, area 3 and cache selection 1 the index is 3 | 1 << 4 = 19.
    if (flags & 0x4) {
        index = st->cp15CurrentMemoryArea;
        shift += 4;
    }
    if (flags & 0x8) index |= (cacheSelection & 7) << shift;
    // An index beyond the variant table is refused before the opcode bytes are changed. The
    // variant's bits are then ORed in, so bits already set in `a` and `b` stay set.
    if (index >= v.VariantCount()) return RDIError_CoProStateNotAccessible;
    *a |= v.OpcodeA(index);
    *b |= v.OpcodeB(index);
    return 0;
}

// Some core families send every coprocessor access to the driver; on the others just those
// coprocessor 15 registers go there whose range carries the flag.
bool DriverPath(const DAD_AgentState* st, uint32_t cp, const CoProRange& r) {
    return CoreCaps::Of(st).CoprocessorsThroughDriver() || (cp == 15 && (r.access() & kCoProThroughDriver));
}

// Shared precondition of coprocessor reads and writes. The range test on `cp` must come before the
// array of 16 descriptions is indexed.
int CheckCoProCall(DAD_AgentState* st, RDI_ModuleHandle mh, unsigned cp) {
    if (st == nullptr) return RDIError_NoSuchHandle;
    if (mh == MH_KRX || mh == MH_MARLIN || mh == MH_VR_TRACE) return RDIError_UnimplementedMessage;
    if (cp > 15 || !st->ident.coproDesc[cp].present) return RDIError_UnknownCoPro;
    if (st->exec.coreRunning) return RDIError_NotAllowedWhilstExecuting;
    if (st->driverHandle.state == nullptr || st->genop == nullptr) return RDIError_NoSuchHandle;
    return 0;
}

// Every register of the mask is described and offers the access; checked before any of them
// touches the target.
int CheckCoProRegisters(const CoProDescription& desc, uint32_t mask, uint8_t access) {
    // Since this rejects registers without a range, the read and write loops can dereference the
    // result of FindCPRegisterRange without testing it.
    for (uint32_t n = 0; n < 32; ++n) {
        if (!(mask & (1u << n))) continue;
        const CoProRange* r = FindCPRegisterRange(desc, n);
        if (r == nullptr) return RDIError_UnknownCoProState;
        if (!(r->access() & access)) return RDIError_CoProStateNotAccessible;
    }
    return 0;
}

// The register's size in bytes, rounded up to words: 12 bytes take 3 words, 6 bytes take 2. The
// callers' buffers advance by this count.
uint32_t RegisterWords(const CoProRange& r) { return (r.size + 3) / 4; }

// The register and its data word after the instruction must fit the code area.
bool FitsCodeArea(const CoProRange& r) { return r.size + 8 <= kCodeAreaBytes; }

// Through the breakpoint manager (whose answer is an RDI error already), else the driver.
int ReadStopgate(DAD_AgentState* st, uint32_t n, RDI_Word* buffer) {
    if (st->seams.readStopgateRegister != nullptr)
        return DAD_RdiFailure(st, st->seams.readStopgateRegister(st, n, buffer));
    return DAD_MapDriverFailure(st, DriverOf(st).ReadStopgateRegister(n, buffer).Code());
}

// A coprocessor store into the code area, whose words the sequence hands back.
int ReadThroughCodeArea(DAD_AgentState* st, unsigned cp, uint32_t n, const CoProRange& r, RDI_Word* buffer) {
    if (!FitsCodeArea(r)) return RDIError_CoProStateNotAccessible;
    // The 8 bytes are the instruction and the word for its breakpoint, the rest the data: a
    // 12-byte register needs 20 bytes saved, since the store overwrites them in target memory.
    if (int s = SaveCodeArea(st, r.size + 8)) return s;
    return RunCodeSequence1(st, CoProStoreToCodeArea(cp, n, r.readA()), 1, 0, 0, nullptr, nullptr, RegisterWords(r) * 4,
                            buffer);
}

// One word: through the driver where it offers the register, else a move to R2.
int ReadThroughRegister(DAD_AgentState* st, unsigned cp, uint32_t n, const CoProRange& r, uint32_t cacheSelection,
                        uint8_t flags, RDI_Word* buffer) {
    uint8_t a = r.readA(), b = r.readB();
    // A read has no value to take selector bits from, so just the memory area and the cache
    // selection can choose the variant.
    if (cp == 15)
        if (int s = Cp15Variant(st, n, cacheSelection, nullptr, &a, &b)) return s;
    if (DriverPath(st, cp, r)) {
        const DriverCall read = DriverOf(st).ReadCPRegister(cp, b & 15u, cacheSelection, a, b, flags, buffer);
        if (read.Ok()) return 0;
        // An unreachable register falls through to the instruction on the core. Any other failure
        // ends the read, so the access is not tried twice.
        if (read.Code(kUnreachableCode) != kUnreachableCode) return read.Rdi();
    }
    if (int s = SaveCodeArea(st, 4)) return s;
    uint32_t r2 = 0;
    // Bit 2 of the output mask asks for R2, where the instruction leaves the value. It is copied
    // to the caller only on success, so a failed read leaves the buffer word alone.
    int status = RunCodeSequence1(st, CoProToR2(cp, a, b), 1, 0, 1u << 2, nullptr, &r2, 0, nullptr);
    if (status == 0) *buffer = r2;
    return status;
}

int ReadCoProRegisters(DAD_AgentState* st, unsigned cp, uint32_t mask, RDI_Word* buffer, uint8_t flags,
                       uint32_t cacheSelection, bool stopgate) {
    const CoProDescription& desc = st->ident.coproDesc[cp];
    int status = 0;
    // The loop ends at the first failure; the words of the registers after it are not filled.
    for (uint32_t n = 0; n < 32 && status == 0; ++n) {
        if (!(mask & (1u << n))) continue;
        const CoProRange& r = *FindCPRegisterRange(desc, n);
        if (stopgate)
            status = ReadStopgate(st, n, buffer);
        else if (r.access() & kCoProLoadStore)
            status = ReadThroughCodeArea(st, cp, n, r, buffer);
        else
            status = ReadThroughRegister(st, cp, n, r, cacheSelection, flags, buffer);
        // Registers can take more than one word, so the position in the buffer depends on the
        // sizes of those before it, not on the register number.
        buffer += RegisterWords(r);
    }
    return status;
}

int WriteStopgate(DAD_AgentState* st, uint32_t n, const RDI_Word* buffer) {
    if (st->seams.writeStopgateRegister != nullptr)
        return DAD_RdiFailure(st, st->seams.writeStopgateRegister(st, n, *buffer, st->exec.coreRunning));
    return DAD_MapDriverFailure(st, DriverOf(st).WriteStopgateRegister(n, buffer).Code());
}

// The words go into the code area, from where a coprocessor load takes them.
int WriteThroughCodeArea(DAD_AgentState* st, unsigned cp, uint32_t n, const CoProRange& r, const RDI_Word* buffer) {
    if (!FitsCodeArea(r)) return RDIError_CoProStateNotAccessible;
    if (int s = SaveCodeArea(st, r.size + 8)) return s;
    unsigned bytes = RegisterWords(r) * 4;
    // The data goes in first, at the code area + 8, where the load's PC points. RunCodeSequence
    // then writes the instruction at the start and uses at most the word after it for the
    // breakpoint, so the data is still there when the load runs.
    if (int s = Write(st, buffer, st->memory.codeAreaAddress + 8, &bytes, 3, false, kAccessModeAgent)) return s;
    return RunCodeSequence1(st, CoProLoadFromCodeArea(cp, n, r.writeA()), 1, 0, 0, nullptr, nullptr, 0, nullptr);
}

// One word: through the driver where it offers the register, else a move from R2.
int WriteThroughRegister(DAD_AgentState* st, unsigned cp, uint32_t n, const CoProRange& r, uint32_t cacheSelection,
                         uint8_t flags, const RDI_Word* buffer) {
    uint8_t a = r.writeA(), b = r.writeB();
    // A copy, because Cp15Variant clears selector bits in it while the caller's buffer is const.
    uint32_t value = *buffer;
    if (cp == 15)
        if (int s = Cp15Variant(st, n, cacheSelection, &value, &a, &b)) return s;
    if (DriverPath(st, cp, r)) {
        const DriverCall write = DriverOf(st).WriteCPRegister(cp, b & 15u, cacheSelection, a, b, flags, &value);
        if (write.Ok()) return 0;
        if (write.Code(kUnreachableCode) != kUnreachableCode) return write.Rdi();
    }
    if (int s = SaveCodeArea(st, 4)) return s;
    // The value enters through R2: bit 2 of the input mask has it loaded before the instruction
    // runs.
    return RunCodeSequence1(st, R2ToCoPro(cp, a, b), 1, 1u << 2, 0, &value, nullptr, 0, nullptr);
}

}  // namespace

int DLL_CPread_internal(DAD_AgentState* st, RDI_ModuleHandle mh, unsigned cp, uint32_t mask, RDI_Word* buffer,
                        uint8_t flags, uint32_t cacheSelection) {
    if (int s = CheckCoProCall(st, mh, cp)) return s;
    // On cores with a debug cell, coprocessor 0 stands for the Debugcell unit registers, which go
    // through the breakpoint manager rather than an instruction on the core.
    const bool stopgate = CoreCaps::Of(st).HasDebugCell() && cp == 0;
    if (int s = CheckCoProRegisters(st->ident.coproDesc[cp], mask, kCoProReadable)) return s;
    // With `flags` set, as in reads by the debugger, the points are put into their units first, so
    // that the registers are read with the points in place.
    if (stopgate && flags && st->seams.ensureAllPointsSet != nullptr) st->seams.ensureAllPointsSet(st);
    const int status = ReadCoProRegisters(st, cp, mask, buffer, flags, cacheSelection, stopgate);
    // Takes the watchpoints and hardware breakpoints out again over the whole address range. This
    // runs before the status is looked at, so a failed read does not leave them in the units.
    if (stopgate && flags) {
        Points_SuspendWatchpoints(st, 0, 0xFFFFFFFFu);
        Points_SuspendHardwareBreakpoints(st, 0, 0xFFFFFFFFu);
    }
    if (status != 0) return status;
    return DAD_TargetStatus(st);
}

int DLL_CPwrite_internal(DAD_AgentState* st, RDI_ModuleHandle mh, unsigned cp, uint32_t mask, const RDI_Word* buffer,
                         uint8_t flags, uint32_t cacheSelection) {
    if (int s = CheckCoProCall(st, mh, cp)) return s;
    // Nothing will be written, so the read-ahead data stays valid and is not thrown away.
    if (mask == 0) return DAD_TargetStatus(st);
    const CoProDescription& desc = st->ident.coproDesc[cp];
    if (int s = CheckCoProRegisters(desc, mask, kCoProWritable)) return s;
    // A coprocessor register may be memory-mapped or change what memory shows (caches, byte
    // order): nothing read before the write is shown after it.
    InvalidateReadAhead(st);
    const bool stopgate = CoreCaps::Of(st).HasDebugCell() && cp == 0;
    // The registers are written in ascending order up to the first failure; those before it keep
    // their new values.
    for (uint32_t n = 0; n < 32; ++n) {
        if (!(mask & (1u << n))) continue;
        const CoProRange& r = *FindCPRegisterRange(desc, n);
        int status = 0;
        if (stopgate)
            status = WriteStopgate(st, n, buffer);
        else if (r.access() & kCoProLoadStore)
            status = WriteThroughCodeArea(st, cp, n, r, buffer);
        else
            status = WriteThroughRegister(st, cp, n, r, cacheSelection, flags, buffer);
        if (status != 0) return status;
        buffer += RegisterWords(r);
    }
    return DAD_TargetStatus(st);
}

int DAD_RDI_CPreadproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, RDI_Word* state) {
    if (agent == nullptr) return RDIError_NoSuchHandle;
    // Only a call for the core itself is refused during a proxy call. The null test above has to
    // come first, since this reads the agent.
    if (agent->callingProxy && mh == MH_TARN_CORE) return RDIError_ProxyCallInProgress;
    if (state == nullptr && mask != 0) return RDIError_BadValue;
    return DLL_CPread_internal(agent, mh, cpnum, mask, state, 1, agent->cp15CacheSelected);
}

int DAD_RDI_CPwriteproc(DAD_AgentState* agent, RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask,
                        const RDI_Word* state) {
    if (agent == nullptr) return RDIError_NoSuchHandle;
    if (agent->callingProxy && mh == MH_TARN_CORE) return RDIError_ProxyCallInProgress;
    if (state == nullptr && mask != 0) return RDIError_BadValue;
    return DLL_CPwrite_internal(agent, mh, cpnum, mask, state, 1, agent->cp15CacheSelected);
}

// ---------------------------------------------------------------------------
// Code in debug state

constexpr uint32_t kUndefinedVectorOffset = 4;

// 0xD3 is supervisor mode 0x13 with both interrupt bits 0xC0 set, whatever the current CPSR was.
// Otherwise mode and flags are kept: 0x60000010 becomes 0x600000D0.
uint32_t DebugCodeCpsr(uint32_t currentCpsr, int supervisor) {
    // Interrupts off: the bits are set, whatever they were before.
    return supervisor ? 0xD3u : (currentCpsr | 0xC0u);
}

// Starts the core at `address` and polls until it is back in debug state, then judges by the PC
// where it stopped. It sets no breakpoint itself: the caller must have arranged for the code to
// stop.
int ExecuteDebugCode(DAD_AgentState* st, int supervisor, uint32_t address, int singleStep) {
    const DriverOps driver = DriverOf(st);
    uint32_t current = 0;
    // Supervisor code gets a fixed CPSR, so the current one is read only when it is kept.
    if (!supervisor)
        if (int s = ReadReg(st, 16, &current)) return s;
    const uint32_t cpsr = DebugCodeCpsr(current, supervisor);
    if (!driver.CanRunCode()) return RdiErrorFromDriverStatus(DriverStatus::kUnsupported);
    if (int s = driver.StartCodeExecution(address, singleStep ? 1 : 0, cpsr).Rdi()) return s;
    BackOff_Initialise(st->exec.backOff, 5);
    if (st->exec.backOff == nullptr) return RDIError_OutOfStore;
    uint32_t entered = 0, pc = 0, stoppedCpsr = 0;
    while (true) {
        // Time up ends the wait, "ask now" polls the driver, and any other answer just yields to
        // the host and comes round again.
        const int answer = BackOff_IsItTimeYet(st->exec.backOff);
        if (answer == kBackOffTimeUp) break;
        if (answer == kBackOffAskNow) {
            uint32_t cause = 0, hit = 0;
            if (int s =
                    driver
                        .TestForDebugStateEntry(st->exec.syncStartCancelled, &entered, &cause, &hit, &pc, &stoppedCpsr)
                        .Rdi())
                return s;
            // Not being in debug state yet is no failure and keeps the loop going. A cause other
            // than that or an entry by itself ends the wait with an error.
            const int code = static_cast<int>(cause);
            if (code != entrycode::kEnteredByItself && code != entrycode::kNotInDebugState)
                return RdiErrorFromDriverStatus(code);
            if (entered) break;
        }
        st->host->Yield(100, 5);
    }
    if (!entered) return RdiErrorFromDriverStatus(entrycode::kNotInDebugState);
    // With CPSR bit 4 clear the core is in a 26-bit mode, where the PC word also carries flags and
    // mode bits. The mask keeps the address, bits 2 to 25: 0x6000800B becomes 0x8008.
    if ((stoppedCpsr & 0x10) == 0) pc &= 0x3FFFFFCu;
    if (pc >= address) return 0;
    // Stopped on the undefined-instruction vector: the core refused an instruction of the code
    // (a coprocessor it does not have), which no user interrupted.
    if (pc == st->points.vectorBase + kUndefinedVectorOffset) return RDIError_UndefinedInstruction;
    // A stop below the code that is not on the vector counts as someone else's stop and is
    // reported as an entry on request.
    return RdiErrorFromDriverStatus(entrycode::kEnteredOnRequest);
}

namespace {

// Goes into the word right after the last instruction when the sequence has to stop itself.
constexpr uint32_t kBreakInstruction = 0xE120BE70u;

// A driver that writes breakpoint units through the debugger's RDI proxy does so for the
// breakpoint manager, in the middle of its writing the units: a code sequence the proxy has the
// agent run meanwhile ends in a breakpoint instruction of its own (on the cores whose software
// breakpoints need no unit) and leaves the manager alone.
bool EndsInOwnBreakInstruction(const DAD_AgentState* st) {
    return st->callingProxy != 0 && CoreCaps::Of(st).BreakInstructionNeedsNoUnit();
}

// Writes the code to the code area and makes the core stop after it: the manager's breakpoints
// after the code and on the undefined-instruction vector, or the code's own breakpoint
// instruction. The manager's points are given to `afterCode` and `undefVector`.
int PlaceCode(DAD_AgentState* st, uint32_t count, const uint32_t* instructions, bool ownBreak,
              RDI_PointHandle* afterCode, RDI_PointHandle* undefVector) {
    const uint32_t base = st->memory.codeAreaAddress;
    uint32_t code[kCodeAreaBytes / 4] = {};
    // The bound RunCodeSequence checks, count * 4 + 4 within kCodeAreaBytes, is what keeps this
    // copy and the break word below inside the array.
    std::memcpy(code, instructions, count * 4);
    if (ownBreak) {
        code[count] = kBreakInstruction;
        // The callers for a single register move save just the instruction's 4 bytes, so the break
        // word's place must be saved here before it is overwritten.
        if (int s = SaveCodeArea(st, count * 4 + 4)) return s;
    }
    // One instruction makes 8 bytes with its own break word and 4 without. In the second case the
    // manager places the breakpoint after the code.
    unsigned n = (count + (ownBreak ? 1 : 0)) * 4;
    if (int s = Write(st, code, base, &n, 3, false, kAccessModeAgent)) return s;
    if (ownBreak) return 0;
    const AgentCoreSeams& seams = st->seams;
    if (seams.setBreakpoint == nullptr) return RdiErrorFromDriverStatus(DriverStatus::kUnsupported);
    if (int s = seams.setBreakpoint(st, base + count * 4, afterCode)) return DAD_RdiFailure(st, s);
    // If the second breakpoint cannot be set, the first is cleared and its handle nulled, so the
    // failure leaves no point behind.
    if (int s = seams.setBreakpoint(st, st->points.vectorBase + kUndefinedVectorOffset, undefVector)) {
        if (seams.clearBreakpoint != nullptr) seams.clearBreakpoint(st, *afterCode);
        *afterCode = nullptr;
        return DAD_RdiFailure(st, s);
    }
    // The points must be in place before the core starts; otherwise it would run on past the end
    // of the code.
    if (seams.ensureAllPointsSet != nullptr)
        if (int s = seams.ensureAllPointsSet(st)) return DAD_RdiFailure(st, s);
    return 0;
}

}  // namespace

// Places the code, loads the input registers, runs it, collects registers and memory results, then
// puts the code area back. The callers in this file save the code area beforehand, as many bytes
// as their code and data use; without that the final restore could not bring back the target's
// memory.
int RunCodeSequence(DAD_AgentState* st, uint32_t count, const uint32_t* instructions, int supervisor,
                    uint32_t inputMask, uint32_t outputMask, const uint32_t* inputs, uint32_t* outputs,
                    uint32_t outputBytes, void* outputBuffer) {
    // The code, the word for its breakpoint and the results must all fit the code area.
    if (count == 0 || uint64_t{count} * 4 + 4 + (outputBuffer != nullptr ? outputBytes : 0) > kCodeAreaBytes)
        return RDIError_IllegalInstruction;
    const uint32_t base = st->memory.codeAreaAddress;
    const bool ownBreak = EndsInOwnBreakInstruction(st);
    RDI_PointHandle afterCode = nullptr, undefVector = nullptr;
    if (int s = PlaceCode(st, count, instructions, ownBreak, &afterCode, &undefVector)) return s;
    const AgentCoreSeams& seams = st->seams;
    // Each step runs only while `status` is 0, but the clearing of the breakpoints and the
    // restoring below happen whether or not the code succeeded.
    int status = 0;
    if (inputMask != 0) status = DriverOf(st).WriteTarnRegs(inputMask, inputs).Rdi();
    if (status == 0) status = ExecuteDebugCode(st, supervisor, base, 0);
    if (status == 0 && outputMask != 0) status = DriverOf(st).ReadTarnRegs(outputMask, outputs).Rdi();
    if (!ownBreak && seams.clearBreakpoint != nullptr) {
        seams.clearBreakpoint(st, afterCode);
        seams.clearBreakpoint(st, undefVector);
    }
    if (status == 0 && outputBuffer != nullptr && outputBytes != 0) {
        unsigned got = outputBytes;
        // The results start after the breakpoint word: for one instruction at the base + 8, which
        // is where a coprocessor store with the PC as base puts them.
        status = Read(st, base + count * 4 + 4, outputBuffer, &got, 3, false, kAccessModeAgent);
    }
    // Must come before the manager puts its points back: restoring afterwards would overwrite a
    // software breakpoint placed inside the code area.
    RestoreCodeArea(st, 0, 0xFFFFFFFFu, 1);
    if (!ownBreak && seams.ensureAllPointsSet != nullptr) seams.ensureAllPointsSet(st);
    // A target status replaces the sequence's own result, failure or success.
    if (int target = DAD_TargetStatus(st)) return target;
    return status;
}

int RunCodeSequence1(DAD_AgentState* st, uint32_t instruction, int supervisor, uint32_t inputMask, uint32_t outputMask,
                     const uint32_t* inputs, uint32_t* outputs, uint32_t outputBytes, void* outputBuffer) {
    return RunCodeSequence(st, 1, &instruction, supervisor, inputMask, outputMask, inputs, outputs, outputBytes,
                           outputBuffer);
}
