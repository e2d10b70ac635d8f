// The watchpoint and breakpoint manager: points, their allocation to hardware units or target
// memory, placement with read-back, suspension around memory accesses and locked units.
#include "agent/core/points/wpmanager.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/host_services.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/placed_words.h"
#include "agent/core/points/bphal.h"
#include "agent/drivers/agent_services.h"
#include "agent/drivers/break_services.h"

using namespace wpbp;

namespace {

// This bit gates the process-ID code: UsesProcessIds tests it, and without it points are recorded
// with process ID 0 and reached at their plain addresses.
constexpr uint32_t kFlags1MovableVectors = 1u << 3;  // also: process IDs relocate low addresses
// When set, WPBP_Initialise passes 0 as the scan check argument of BPHAL_Initialise, otherwise 1.
constexpr uint32_t kFlags2NoScanCheck = 1u << 2;
constexpr uint32_t kFlags2BreakInstruction = 1u << 3;
constexpr uint32_t kFlags2ByteBreakpoints = 1u << 6;
// Qualifies kFlags2BreakInstruction: with both set, GetSWBreakpointPattern uses the break
// instruction from chip revision 2 on, or at lower revisions under monitor mode.
constexpr uint32_t kFlags2BreakInstructionLate = 1u << 8;
// 32 MB, or 1 << 25. Addresses below it are the ones a process ID can relocate, so the ID can be
// ORed in above them without touching the address bits.
constexpr uint32_t kProcessIdLimit = 0x2000000u;

// Records the status with the driver and hands the same value back, so a caller can report and
// return in one statement.
int StoreQ(DADDriverHandle driver, int status) {
    DAD_KeepFirstError(driver, AsDriverStatus(status));
    return status;
}

// No memory for a point record: the driver's last error says so, the caller gets the RDI error.
int OutOfMemory(WPBP_State* s) {
    // Two numberings are in play: the driver keeps a DriverStatus code while the caller sees an
    // RDI error, so the value StoreQ returns is dropped here.
    StoreQ(s->driver, StatusCode(DriverStatus::kOutOfMemory));
    return RDIError_OutOfStore;
}

// The guard matters because shifting a 64-bit value by 64 or more is undefined. A unit number out
// of range gives an empty mask, so testing or clearing it changes nothing.
uint64_t Bit(uint32_t unit) { return unit < 64 ? (uint64_t{1} << unit) : 0; }

// The zero test comes first because __builtin_clzll is undefined for 0. For mask 0b1010 there are
// 60 leading zeros, so the result is 63 - 60 = 3. Callers take -1 as "no unit free".
int Highest(uint64_t mask) { return mask == 0 ? -1 : 63 - __builtin_clzll(mask); }

// Kind 1 is a breakpoint; WatchOperation gives its records kind 0.
bool IsBreak(const WPBP_Point* p) { return p->kind == 1; }

// ---- target memory (the debugger's proxy when registered, else the agent's access) ----

int ProxyRead(WPBP_State* s, uint32_t address, void* buf, unsigned bytes, unsigned type) {
    DAD_AgentState* a = s->owner;
    const RDI_ProcVec* v = a->proxyVector;
    unsigned n = bytes;
    // The mark is set around the call and the former value put back afterwards, so a call made
    // while the mark was already set leaves it set.
    int old = DLL_CallingRDIProxyFn(a, 1);
    int st = v->read(a->proxyModule, address, buf, &n, type);
    DLL_CallingRDIProxyFn(a, old);
    return st;
}

// Counterpart of ProxyRead. The proxy's write takes the buffer before the address, the reverse of
// its read. The count that comes back in n is not looked at; the status alone decides.
int ProxyWrite(WPBP_State* s, uint32_t address, const void* buf, unsigned bytes, unsigned type) {
    DAD_AgentState* a = s->owner;
    const RDI_ProcVec* v = a->proxyVector;
    unsigned n = bytes;
    int old = DLL_CallingRDIProxyFn(a, 1);
    int st = v->write(a->proxyModule, buf, address, &n, type);
    DLL_CallingRDIProxyFn(a, old);
    return st;
}

constexpr unsigned RDIAccess_Byte = 1, RDIAccess_Half = 2, RDIAccess_Word = 3;

// The proxy moves byte images: values are swapped when host and target orders differ.
bool Swapped(const WPBP_State* s) {
    // Without an owner there is no byte order to compare, so values pass unchanged.
    return s->owner != nullptr && s->owner->hostLittleEndian != s->owner->ident.targetLittleEndian;
}
// Swapping is its own inverse, so the same function turns a host value into a target image and
// back. Reads and writes both use it.
uint32_t Img32(const WPBP_State* s, uint32_t v) { return Swapped(s) ? __builtin_bswap32(v) : v; }
uint16_t Img16(const WPBP_State* s, uint16_t v) { return Swapped(s) ? __builtin_bswap16(v) : v; }

// Both directions are required. The placing code writes a word and reads it back, so a proxy
// offering one direction alone is passed over for the agent's own access.
bool HasProxy(const WPBP_State* s) {
    return s->owner != nullptr && s->owner->proxyVector != nullptr && s->owner->proxyVector->read != nullptr &&
           s->owner->proxyVector->write != nullptr;
}

// Reads one location of the size kind as a host-order value.
int ReadLocation(WPBP_State* s, uint32_t address, uint32_t sizeKind, uint32_t* value) {
    // Alignment is checked before the target is touched, on the proxy path and the agent path
    // alike. For a word at 0x8002, 0x8002 & 3 is 2, so it is refused.
    if (sizeKind == kSize32 && (address & 3)) return RDIError_MisalignedBreakpoint;
    if (sizeKind == kSize16 && (address & 1)) return RDIError_MisalignedBreakpoint;
    if (HasProxy(s)) {
        if (sizeKind == kSize32) {
            uint32_t v = 0;
            // The output is stored whatever the status is, so a caller has to check the status
            // before it trusts the value.
            int st = ProxyRead(s, address, &v, 4, RDIAccess_Word);
            *value = Img32(s, v);
            return st;
        }
        if (sizeKind == kSize16) {
            uint16_t v = 0;
            int st = ProxyRead(s, address, &v, 2, RDIAccess_Half);
            *value = Img16(s, v);
            return st;
        }
        uint8_t v = 0;
        int st = ProxyRead(s, address, &v, 1, RDIAccess_Byte);
        *value = v;
        return st;
    }
    DAD_AgentState* a = s->owner;
    if (sizeKind == kSize32) {
        uint32_t v = 0;
        // The agent path hands over the host value as it is; the swap by Img32 and Img16 belongs
        // to the proxy path.
        int st = ReadWords(a, address, reinterpret_cast<uint8_t*>(&v), 4, false, kAccessModeAgent);
        *value = v;
        return st;
    }
    if (sizeKind == kSize16) {
        uint16_t v = 0;
        int st = ReadHalfwords(a, address, reinterpret_cast<uint8_t*>(&v), 2, false, kAccessModeAgent);
        *value = v;
        return st;
    }
    uint8_t v = 0;
    int st = ReadBytes(a, address, &v, 1, kAccessModeAgent);
    *value = v;
    return st;
}

// Writes the low bits of the value that the size kind covers, by the same choice of path as
// ReadLocation, so that a read-back sees the memory the write went to.
int WriteLocation(WPBP_State* s, uint32_t address, uint32_t sizeKind, uint32_t value) {
    if (sizeKind == kSize32 && (address & 3)) return RDIError_MisalignedBreakpoint;
    if (sizeKind == kSize16 && (address & 1)) return RDIError_MisalignedBreakpoint;
    if (HasProxy(s)) {
        uint32_t w = Img32(s, value);
        if (sizeKind == kSize32) return ProxyWrite(s, address, &w, 4, RDIAccess_Word);
        // The value is narrowed before it is swapped. For 0xBE70 this gives 0x70BE; swapping the
        // whole word first would give 0x70BE0000, whose low half is 0.
        uint16_t h = Img16(s, static_cast<uint16_t>(value));
        if (sizeKind == kSize16) return ProxyWrite(s, address, &h, 2, RDIAccess_Half);
        uint8_t b = static_cast<uint8_t>(value);
        return ProxyWrite(s, address, &b, 1, RDIAccess_Byte);
    }
    DAD_AgentState* a = s->owner;
    if (sizeKind == kSize32)
        return WriteWords(a, address, reinterpret_cast<const uint8_t*>(&value), 4, false, kAccessModeAgent);
    if (sizeKind == kSize16) {
        uint16_t h = static_cast<uint16_t>(value);
        return WriteHalfwords(a, address, reinterpret_cast<const uint8_t*>(&h), 2, false, kAccessModeAgent);
    }
    uint8_t b = static_cast<uint8_t>(value);
    return WriteBytes(a, address, &b, 1, kAccessModeAgent);
}

// A kind that is neither kSize32 nor kSize16 counts as a byte, here and in SizeMask.
uint32_t SizeBytes(uint32_t sizeKind) { return sizeKind == kSize32 ? 4u : sizeKind == kSize16 ? 2u : 1u; }

// Cuts a value read back down to the width of the breakpoint, so that it can be compared with the
// pattern of the same size kind.
uint32_t SizeMask(uint32_t sizeKind) {
    return sizeKind == kSize32 ? 0xFFFFFFFFu : sizeKind == kSize16 ? 0xFFFFu : 0xFFu;
}

// ---- coprocessor 15 and process IDs ----

int ReadCP15(WPBP_State* s, uint32_t reg, uint32_t* value) {
    const DriverOps driver(s->genop, s->driver);
    int st = driver.ReadCPRegister(15, reg, s->cp15Area, 0, 0, 0, value).Code();
    // One particular status leads to a second try with area 16. The new area stays in the state,
    // so later reads start with it and need no retry. Other failures are returned as they are.
    if (st == StatusCode(DriverStatus::kUnsupported) - 1 /* 26 */) {
        s->cp15Area = 16;
        st = driver.ReadCPRegister(15, reg, s->cp15Area, 0, 0, 0, value).Code();
    }
    return st;
}

// Three conditions: a driver image, its flag, and no failed reading of the register so far. Once
// processIdFailed is set, the functions here treat the target as having no process IDs.
bool UsesProcessIds(const WPBP_State* s) {
    return s->procDesc && (s->procDesc.Flags1() & kFlags1MovableVectors) && !s->processIdFailed;
}

// Reads the process ID at most once in an operation and keeps it until EndOperation. One operation
// may ask for it for many points, and each reading is an access to the target.
uint32_t CurrentProcessId(WPBP_State* s) {
    if (!UsesProcessIds(s)) return 0;
    if (s->currentProcessIdKnown) return s->currentProcessId;
    uint32_t v = 0;
    if (ReadCP15(s, 13, &v) != 0) {
        // A failed reading is remembered so that the remaining points do not repeat it. Zero means
        // "no relocation" to the callers.
        s->processIdFailed = 1;
        return 0;
    }
    s->currentProcessId = v;
    s->currentProcessIdKnown = 1;
    return v;
}

// The process ID a new point at this address records.
uint32_t PointProcessId(WPBP_State* s, uint32_t address) { return address < kProcessIdLimit ? CurrentProcessId(s) : 0; }

// The address at which a point's memory is reached (process-ID relocation of low addresses).
uint32_t MemoryAddress(WPBP_State* s, const WPBP_Point* p) {
    // A point of the process now mapped is reached at its plain address, since the core relocates
    // it itself. For another process the ID is ORed in: address 0x8000 with process ID 0x04000000
    // is reached at 0x04008000. This works because such addresses lie below kProcessIdLimit.
    if (!UsesProcessIds(s) || p->address >= kProcessIdLimit || p->processId == 0) return p->address;
    if (p->processId == CurrentProcessId(s)) return p->address;
    return p->address | p->processId;
}

// Every public operation ends here: the per-operation process-ID reading is forgotten.
int EndOperation(WPBP_State* s, int status) {
    // The program may change its process ID between operations. A value kept longer could send a
    // memory write to another process's code.
    s->currentProcessIdKnown = 0;
    return status;
}

// ---- unit masks ----

int InitialiseUnitTable(WPBP_State* s) {
    // Builds the masks from the counts A and B and the first breakpoint unit C. With B = 2, C = 2
    // and A = 4 the watch units are 0b000011 and the break units 0b111100. One unit may stand in
    // several masks, which is why the allocation code clears a taken unit from all three.
    const uint32_t B = s->B > 31 ? 31 : s->B;
    const uint32_t A = s->A > 31 ? 31 : s->A;
    s->watchUnits = 0;
    for (uint32_t u = 0; u < B; ++u) s->watchUnits |= Bit(u);
    s->breakUnits = 0;
    for (uint32_t u = 0; u < A; ++u) s->breakUnits |= Bit(s->C + u);
    s->comparatorUnits = 0;
    s->swNeedsNoUnit = 0;
    // The watch and break masks are already filled at this point, but the comparator mask stays
    // empty for an unknown family.
    if (!s->caps.Known()) return StatusCode(DriverStatus::kUnsupportedFamily);
    // The break instruction needs no unit on some families by nature, on the others when the
    // driver image's software-breakpoint pattern is the break instruction.
    if (s->caps.BreakInstructionNeedsNoUnit() || GetSWBreakpointPattern(s, kSize32) == 0xE120BE70u) {
        s->swNeedsNoUnit = 1;
    } else if (A < 3) {
        // With fewer than three breakpoint units the candidates are the units 0 to A - 1, so none
        // when A is 0. Either branch stays within units 0 and 1, the ones ProgramSWBreakpointUnit
        // accepts.
        for (uint32_t u = 0; u < A; ++u) s->comparatorUnits |= Bit(u);
    } else {
        s->comparatorUnits = Bit(0) | Bit(1);
    }
    return 0;
}

// Yields an empty record when there is no driver image, no table or no entry for the unit. The
// callers use pair 0 for a breakpoint, 1 for a watchpoint, 2 for the software breakpoint
// comparator and 3 for a released unit.
ppd::AttributeRecord UnitAttributes(const WPBP_State* s, uint32_t unit) {
    ppd::AttributeTable t = s->procDesc ? s->procDesc.Attributes() : ppd::AttributeTable();
    return t && unit < t.Count() ? t.Entry(unit) : ppd::AttributeRecord();
}

// Changes the wanted value only; BPHAL_ApplyBreakpoints brings it to the unit. As used here,
// register 0 is the address, 1 its mask, 2 and 3 data and data mask, 4 and 5 control value and
// mask, 6 the process ID. A bit set in a mask is left out of the comparison.
void SetWanted(WPBP_State* s, uint32_t unit, uint32_t reg, uint32_t value) {
    BPHAL_WriteRegister(s->bphal, unit, reg, value);
}

// Leaves the unit's address and masks alone and turns it off through the control register. The
// release takes effect in the target at the next apply, so a pass can release a unit and program
// it again in between.
int ReleaseUnit(WPBP_State* s, uint32_t unit) {
    if (!BPHAL_UnitInUse(s->bphal, unit)) return RDIError_NoMorePoints;
    uint32_t v = 0;
    if (s->caps.HasDebugCell() && unit < 2) v = UnitAttributes(s, unit).PairValue(3);
    SetWanted(s, unit, 4, v);
    return 0;
}

// True when the code before a breakpoint could branch to it (a chip whose breakpoints go through
// the undefined-instruction vector may then skip the breakpoint).
bool CanBranchTo(uint32_t word, uint32_t half, uint32_t sizeKind) {
    // BX through a register, in its ARM and its Thumb form. Both are tested for either size kind,
    // because the code before the breakpoint may be in the other instruction set.
    if ((word & 0x0FFFFFF0u) == 0x012FFF10u || (half & 0xFF87u) == 0x4700u) return true;
    if (sizeKind == kSize32) {
        // ARM instructions that can load the program counter: a data operation, a load, a load
        // multiple or a coprocessor read with r15 as destination. The last test is B or BL with
        // offset 0, which lands 8 bytes further on, exactly at the breakpoint, as the word comes
        // from address - 8.
        return (word & 0x0C00F000u) == 0x0000F000u || (word & 0x0C50F000u) == 0x0410F000u ||
               (word & 0x0E108000u) == 0x08108000u || (word & 0x0F10F010u) == 0x0E10F010u ||
               (word & 0x0EFFFFFFu) == 0x0A000000u;
    }
    // The Thumb cases: a conditional or plain branch with offset 0, which lands 4 bytes on and so
    // at the breakpoint, the second half of a BL with offset 0, a move to the program counter, and
    // a POP that includes it.
    return (half & 0xF0FFu) == 0xD000u || half == 0xE000u || half == 0xF800u || (half & 0xFF87u) == 0x4687u ||
           (half & 0xFF00u) == 0xBD00u;
}

// Sets the wanted values for one breakpoint and refuses a unit outside the break mask or a byte
// breakpoint the driver image does not allow. The caller marks the point as placed and applies the
// values.
int ProgramBreakpointUnit(WPBP_State* s, WPBP_Point* p, uint32_t unit) {
    if (!(s->breakUnits & Bit(unit))) return RDIError_NoMorePoints;
    if (p->sizeKind == kSize8 && !(s->procDesc.Flags2() & kFlags2ByteBreakpoints)) return RDIError_NoMorePoints;
    // Allocation programs the hardware points afresh whenever the set changes. The asked mark
    // keeps the user from getting the same question for a point each time.
    if (s->chip.Has(ChipErratum::kBreakpointsThroughUndefinedVector) && !p->asked) {
        // Instructions without effect (mov r8, r8 and mov r0, r0) stand in for code that is not
        // read. CanBranchTo answers false for both, so a location skipped for its low address
        // raises no question.
        uint32_t half = 0x46C0u, word = 0xE1A00000u;
        bool failed = false;
        // For a breakpoint at 0x8004 the halfword comes from 0x8000 and the word from 0x7FFC, each
        // two instructions back in its instruction set. The address tests keep the subtraction
        // from running below 0.
        if (p->address >= 5) failed |= ReadLocation(s, (p->address - 4) & ~1u, kSize16, &half) != 0;
        if ((p->address & 3) == 0 && p->address > 8) failed |= ReadLocation(s, p->address - 8, kSize32, &word) != 0;
        p->asked = 1;
        // Code that could not be read counts as code that may branch here, so the user is asked in
        // that case too.
        if (failed || CanBranchTo(word, half, p->sizeKind)) {
            const std::string question = "Warning: " + s->chip.Revisions() +
                                         " may skip this breakpoint if it is branched to\nfrom the instruction two "
                                         "instructions before this address.\nShould this breakpoint still be set?";
            // Without an owner there is nobody to ask, and the breakpoint is refused just as if
            // the answer were no.
            if (s->owner == nullptr || !HostAskYesNo(s->owner->host, s->display, question.c_str(), "Warning"))
                return RDIError_NoMorePoints;
        }
    }
    SetWanted(s, unit, 0, p->address);
    SetWanted(s, unit, 6, p->processId);
    if (!s->caps.HasDebugCell()) {
        SetWanted(s, unit, 4, s->caps.BreakControl());
    } else if (unit >= 2) {
        // Units from 2 up take a fixed control value and mask; the attribute table is consulted
        // for units 0 and 1 only.
        SetWanted(s, unit, 4, 0x100);
        SetWanted(s, unit, 5, 0x16);
    } else {
        // The mask drops the address bits inside the instruction. A word breakpoint at 0x8000 gets
        // mask 3 and matches 0x8000 to 0x8003, a halfword breakpoint gets 1, and a byte breakpoint
        // must match exactly.
        uint32_t m = p->sizeKind == kSize32 ? 3u : p->sizeKind == kSize16 ? 1u : 0u;
        if (p->address >= 0x80000000u && s->revisionBelow3) m |= 0x80000000u;
        ppd::AttributeRecord rec = UnitAttributes(s, unit);
        SetWanted(s, unit, 1, m);
        // All data bits are masked out, so the unit goes by address and control signals alone.
        SetWanted(s, unit, 3, 0xFFFFFFFFu);
        SetWanted(s, unit, 4, rec.PairValue(0));
        SetWanted(s, unit, 5, rec.PairMask(0));
    }
    return 0;
}

// Sets the wanted values for one watchpoint. A family without the debug cell encodes access and
// mask together in one control value; with the debug cell they go to separate registers.
int ProgramWatchpointUnit(WPBP_State* s, WPBP_Point* p, uint32_t unit) {
    if (unit >= s->B) return RDIError_NoMorePoints;
    if (p->access > kReadsAndWrites) return RDIError_BadPointType;
    SetWanted(s, unit, 0, p->address);
    SetWanted(s, unit, 6, p->processId);
    if (!s->caps.HasDebugCell()) {
        if (!s->caps.ServesWatchMask(p->mask)) return RDIError_NoMorePoints;
        SetWanted(s, unit, 4, s->caps.WatchControl(p->access, p->mask));
        return 0;
    }
    ppd::AttributeRecord rec = UnitAttributes(s, unit);
    uint32_t value = rec.PairValue(1), mask = rec.PairMask(1);
    // Bit 0 of the control pair tells reads from writes. Reads compare it with 0 and writes with
    // 1, so its mask bit is cleared; for both kinds the mask bit is set and the access direction
    // is ignored. A pair mask of 0xF7 becomes 0xF6 for reads and stays 0xF7 for both.
    if (p->access == kReads) {
        value &= ~1u;
        mask &= ~1u;
    } else if (p->access == kWrites) {
        value |= 1u;
        mask &= ~1u;
    } else {
        mask |= 1u;
    }
    SetWanted(s, unit, 1, p->mask);
    SetWanted(s, unit, 3, 0xFFFFFFFFu);
    SetWanted(s, unit, 4, value);
    SetWanted(s, unit, 5, mask);
    return 0;
}

// Sets a unit to match on what is fetched and not on where: the address is fully masked out and
// the data fully compared with 0xEEEEEEEE, the word SetSWBreakpointInMemory writes when the break
// instruction is not in use. One unit therefore serves many software breakpoints.
int ProgramSWBreakpointUnit(WPBP_State* s, uint32_t unit) {
    if (!s->caps.HasDebugCell()) return RDIError_ConflictingPoint;
    if (unit > 1) return RDIError_NoMorePoints;
    ppd::AttributeRecord rec = UnitAttributes(s, unit);
    SetWanted(s, unit, 1, 0xFFFFFFFFu);
    SetWanted(s, unit, 2, 0xEEEEEEEEu);
    SetWanted(s, unit, 3, 0);
    SetWanted(s, unit, 4, rec.PairValue(2));
    SetWanted(s, unit, 5, rec.PairMask(2));
    return 0;
}

// ---- software breakpoints in memory ----

int SetSWBreakpointInMemory(WPBP_State* s, WPBP_Point* p) {
    // Places one software breakpoint: read the old contents, write the pattern, read it back, then
    // tell the memory module. A point that is already placed succeeds at once without touching the
    // target.
    if (!IsBreak(p) || !p->software) return RDIError_NoSuchPoint;
    if (!p->notPlaced) return 0;
    if (p->placement == kHardwareOnly || p->placingFailed) return RDIError_NoMorePoints;
    const uint32_t address = MemoryAddress(s, p);
    // Both marks are set before the first access and cleared at the end, so each early return
    // below leaves the point marked as failed. Later passes then do not try its memory again, and
    // MayMoveToSoftware passes it over.
    p->placing = 1;
    p->placingFailed = 1;
    uint32_t old = 0;
    if (int st = ReadLocation(s, address, p->sizeKind, &old)) return st;
    const uint32_t pattern = GetSWBreakpointPattern(s, p->sizeKind);
    if (int st = WriteLocation(s, address, p->sizeKind, pattern)) return st;
    uint32_t back = 0;
    // The read-back finds memory that accepts a write without keeping it, such as ROM. Without it
    // a breakpoint would be reported as set though it could not stop the program.
    if (ReadLocation(s, address, p->sizeKind, &back) != 0 || (back & SizeMask(p->sizeKind)) != pattern) {
        // Leave whatever the location holds now: the old contents go back when it took the write.
        if ((back & SizeMask(p->sizeKind)) == pattern) WriteLocation(s, address, p->sizeKind, old);
        return RDIError_NoMorePoints;
    }
    // The memory module keeps the program's contents: its reads show them, its writes there
    // become them.
    if (s->owner != nullptr) Memory_NotePlacedWord(s->owner, address, SizeBytes(p->sizeKind), old, pattern);
    // Keeps the address the word was noted under. If the current process ID changes, MemoryAddress
    // may give another address for the same memory, and the memory module would not find the word
    // by that one.
    p->placedAt = address;
    p->placing = 0;
    p->placingFailed = 0;
    p->notPlaced = 0;
    return 0;
}

// Takes a placed breakpoint out of memory but leaves the record in the list with its software
// mark, so a suspended point can be written again later.
int ClearSWBreakpointInMemory(WPBP_State* s, WPBP_Point* p) {
    if (!IsBreak(p) || !p->software) return RDIError_NoSuchPoint;
    if (p->notPlaced) return 0;
    // Worked out afresh, because the process mapped now may differ from the one at placing time.
    // The note in the memory module is still looked up by placedAt.
    const uint32_t address = MemoryAddress(s, p);
    p->notPlaced = 1;
    uint32_t original = 0;
    // With no original contents on record there is nothing to restore, and the point simply counts
    // as out of memory.
    if (s->owner == nullptr || !Memory_ForgetPlacedWord(s->owner, p->placedAt, &original)) return 0;
    uint32_t now = 0;
    int st = ReadLocation(s, address, p->sizeKind, &now);
    // The original goes back only where the pattern still stands. If the program or a download has
    // put other code there, for instance 0x4770 where 0xEEEE was, that newer code stays.
    if (st == 0 && (now & SizeMask(p->sizeKind)) == GetSWBreakpointPattern(s, p->sizeKind))
        st = WriteLocation(s, address, p->sizeKind, original);
    return st;
}

// ---- admission ----

int CheckPointSettability(WPBP_State* s, uint32_t running) {
    // Works out afresh whether memory and units may be changed in this operation. The results stay
    // in the state, where the allocation steps read them; 0 means allowed, otherwise the value is
    // the error to return.
    s->swRefusal = 0;
    s->hwRefusal = 0;
    if (running) {
        // While the target runs, its memory can be changed through the debugger's proxy only.
        if (!HasProxy(s)) s->swRefusal = RDIError_NotAllowedWhilstExecuting;
        int hw = 0;
        // When the chip type cannot be read, hw stays 0 and hardware changes are refused while the
        // target runs.
        uint32_t version = 0;
        if (DriverOps(s->genop, s->driver).GetChipType(nullptr, nullptr, &version).Ok())
            hw = HardwarePointsWhileRunning(version, s->owner != nullptr && s->owner->codeSequencesThroughProxy);
        if (!hw) s->hwRefusal = RDIError_NotAllowedWhilstExecuting;
    }
    // Comes last so that a host that rules out software breakpoints decides the error, whether or
    // not the target is running.
    if (s->cantSetSW) s->swRefusal = RDIError_NoMorePoints;
    return 0;
}

// ---- the point list ----

constexpr uint32_t kLastHandle = 0xFFFFFFFEu;
// All ones lies outside the numbers 1 to kLastHandle, so it cannot be mistaken for a point's
// handle.
const RDI_PointHandle kNoHandle = reinterpret_cast<RDI_PointHandle>(~uintptr_t{0});

// The handle a holder (the debugger when user is set, else the agent) has of a point; 0: none.
uint32_t& HandleField(WPBP_Point* p, uint32_t user) { return user ? p->handle : p->ownHandle; }

// Handle 0 would match a point this holder has no handle for, so callers must keep 0 out.
// FromHandle rejects it and NewHandle replaces it before searching.
WPBP_Point* FindHandle(const WPBP_State* s, uint32_t handle, uint32_t user) {
    for (WPBP_Point* q = s->points; q != nullptr; q = q->next)
        if (HandleField(q, user) == handle) return q;
    return nullptr;
}

// After 0xFFFFFFFE the count starts again at 1, which leaves out both 0 and 0xFFFFFFFF.
uint32_t NextNumber(uint32_t last) { return last >= kLastHandle ? 1 : last + 1; }

// The next handle of the holder that none of its listed points holds. The debugger's come from
// the owner's host, which numbers them across sessions.
uint32_t NewHandle(WPBP_State* s, uint32_t user) {
    uint32_t n = 0;
    // The search is needed because numbers wrap round, and a long-lived point may still hold the
    // one that comes up.
    do {
        n = 0;
        if (!user)
            n = s->lastOwnHandle = NextNumber(s->lastOwnHandle);
        else if (s->owner != nullptr && s->owner->host != nullptr)
            n = s->owner->host->NextPointHandle();
        // The manager's own counter steps in when there is no host or the host's number falls
        // outside the valid range.
        if (n == 0 || n > kLastHandle) n = s->lastHandle = NextNumber(s->lastHandle);
    } while (FindHandle(s, n, user) != nullptr);
    return n;
}

// Goes through uintptr_t because a handle has pointer type and may be wider than the 32-bit
// number.
RDI_PointHandle AsPointHandle(uint32_t number) { return reinterpret_cast<RDI_PointHandle>(uintptr_t{number}); }

// The holder's handle of a point it holds, numbered at its first use.
RDI_PointHandle HandleFor(WPBP_State* s, WPBP_Point* p, uint32_t user) {
    // A reference, so the new number is stored in the point itself. A holder that sets the same
    // breakpoint twice gets the same handle both times.
    uint32_t& h = HandleField(p, user);
    if (h == 0) h = NewHandle(s, user);
    return AsPointHandle(h);
}

// Takes a record from the free list before allocating a new one, and returns null when memory runs
// out. The record is not linked yet; the caller adds it to the list or gives it back.
WPBP_Point* NewRecord(WPBP_State* s) {
    WPBP_Point* p = s->freePoints;
    if (p != nullptr) {
        s->freePoints = p->next;
    } else {
        p = new (std::nothrow) WPBP_Point;
        if (p == nullptr) return nullptr;
    }
    *p = WPBP_Point{};
    // These two fields do not rest at zero: zero would read as unit 0 and as already placed.
    p->unit = kNoUnit;
    p->notPlaced = 1;
    return p;
}

// One more use of a breakpoint by a holder.
void AddUse(WPBP_Point* p, uint32_t user) {
    // useCount covers both holders and userUses the debugger's share, so the agent's share is the
    // difference. The user flag follows from userUses and steers which points move to memory
    // first.
    ++p->useCount;
    if (user) ++p->userUses;
    p->user = p->userUses != 0 ? 1 : 0;
}

// Takes a record out of the list and returns it to the free records.
int Unlink(WPBP_State* s, WPBP_Point* p) {
    // Walks the links and not the records, so the first record needs no special case.
    for (WPBP_Point** link = &s->points; *link != nullptr; link = &(*link)->next) {
        if (*link == p) {
            *link = p->next;
            p->next = s->freePoints;
            s->freePoints = p;
            return 0;
        }
    }
    return RDIError_NoSuchPoint;
}

// Gives up one use of a point by a holder: a breakpoint still used stays (the holder keeps its
// handle while it has uses left), any other leaves the list.
int Release(WPBP_State* s, WPBP_Point* p, uint32_t user) {
    // Example: with three uses, one of them the debugger's, a release by the debugger leaves
    // useCount 2 and userUses 0. Its handle is cleared, while the agent's two uses and handle stay
    // valid.
    if (IsBreak(p) && p->useCount >= 2) {
        --p->useCount;
        if (user && p->userUses > 0) --p->userUses;
        const uint32_t holderUses = user ? p->userUses : p->useCount - p->userUses;
        if (holderUses == 0) HandleField(p, user) = 0;
        p->user = p->userUses != 0 ? 1 : 0;
        return 0;
    }
    // The record may be reused from here on, so the caller must have taken the point out of memory
    // or its unit first.
    return Unlink(s, p);
}

void Append(WPBP_State* s, WPBP_Point* p) {
    // New breakpoints go to the end. The allocation steps walk the list in order, so older
    // breakpoints are served first.
    WPBP_Point** link = &s->points;
    while (*link != nullptr) link = &(*link)->next;
    *link = p;
    p->next = nullptr;
}

// ---- allocation ----

struct Masks {
    // The units still free in the running pass, by purpose. The same unit may appear in more than
    // one mask.
    uint64_t watch, comparator, brk;

    // A unit given to a point is free in none of the masks.
    void Take(int unit) {
        watch &= ~Bit(unit);
        comparator &= ~Bit(unit);
        brk &= ~Bit(unit);
    }
};

// Obtains the unit software breakpoints use; false when there is none (or hardware changes
// are refused and one would be needed).
bool ObtainComparator(WPBP_State* s, Masks& m, bool trial, uint32_t* comparator) {
    if (*comparator != kNoUnit) return true;
    if (s->swNeedsNoUnit) {
        *comparator = kNoUnitNeeded;
        return true;
    }
    // From here on a real unit is needed, which is out of reach when hardware changes are refused.
    if (s->hwRefusal) return false;
    int u = Highest(m.comparator);
    if (u < 0) return false;
    // A trial reserves the unit without programming it. With candidates 0b11 the pass takes unit 1
    // and leaves unit 0 for hardware breakpoints.
    if (!trial && ProgramSWBreakpointUnit(s, static_cast<uint32_t>(u)) != 0) return false;
    *comparator = static_cast<uint32_t>(u);
    m.Take(u);
    return true;
}

// One allocation pass: the free units, the unit software breakpoints use, and the software
// breakpoints a trial wrote into memory (they come out again when the trial ends).
struct Allocation {
    WPBP_State* s;
    bool trial;
    Masks m;
    uint32_t comparator = kNoUnit;
    // Remembers what the trial itself wrote, so that FinishAllocation can undo that and leave
    // earlier breakpoints in place.
    WPBP_Point* placedInTrial[64] = {};
    uint32_t trialPlaced = 0;
};

// 1. Every point gives up its unit; software breakpoints stay in memory.
void ReleaseAllUnits(WPBP_State* s) {
    // Clears the wanted values only, so the target's units keep their settings until the pass ends
    // with an apply. Leaving software breakpoints in memory saves a rewrite of each on every
    // change of the set.
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next) {
        if ((!IsBreak(p) || !p->software) && !p->notPlaced && p->unit != kNoUnit) {
            ReleaseUnit(s, p->unit);
            p->notPlaced = 1;
        }
        p->unit = kNoUnit;
    }
    // kNoUnitNeeded is a marker and not a unit number, so there is nothing to release for it.
    if (s->comparator != kNoUnit && s->comparator != kNoUnitNeeded) ReleaseUnit(s, s->comparator);
    s->comparator = kNoUnit;
}

// 2. Free units: the three masks without the locked units.
Masks FreeUnits(const WPBP_State* s) {
    // Locked units belong to the debugger and are left out of all three masks. With unit 0 locked,
    // usable is 0xFFFFFFFE.
    const uint64_t locked = s->lockedUnits;
    const uint64_t usable = 0xFFFFFFFFull & ~locked;
    return Masks{s->watchUnits & usable, s->comparatorUnits & usable, s->breakUnits & usable};
}

int PlaceSoftware(Allocation& a, WPBP_Point* p) {
    // Noted before placing, because a point that was in memory already also returns success and
    // must not be taken out when the trial ends.
    const bool wasPlaced = !p->notPlaced;
    int st = SetSWBreakpointInMemory(a.s, p);
    if (st == 0 && a.trial && !wasPlaced && a.trialPlaced < 64) a.placedInTrial[a.trialPlaced++] = p;
    return st;
}

// 3. Watchpoints in list order take the highest free watch unit.
int PlaceWatchpoints(Allocation& a) {
    WPBP_State* s = a.s;
    // Watchpoints go first because they have no fallback in memory, while many breakpoints do. A
    // hardware refusal matters only when there is a watchpoint to place.
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next) {
        if (IsBreak(p)) continue;
        if (s->hwRefusal) return s->hwRefusal;
        int u = Highest(a.m.watch);
        if (u < 0) return RDIError_NoMorePoints;
        // A trial only books units; the real pass also programs them and marks the points as
        // placed.
        if (!a.trial) {
            if (int st = ProgramWatchpointUnit(s, p, static_cast<uint32_t>(u))) return st;
            p->notPlaced = 0;
        }
        p->unit = static_cast<uint32_t>(u);
        a.m.Take(u);
    }
    return 0;
}

// Points with placement kAny are left out: they try for a unit first and move to memory when units
// run short.
bool WantsSoftware(const WPBP_Point* p) {
    return IsBreak(p) && (p->placement == kPreferSoftware || p->placement == kSoftwareOnly);
}

// 4. Breakpoints that prefer or need software. One that only prefers it and cannot be
// written goes to the hardware stage.
int PlaceSoftwareBreakpoints(Allocation& a) {
    WPBP_State* s = a.s;
    // Returning 0 passes the points on to the hardware stage. There a software-only breakpoint
    // fails, while one that merely prefers software can take a unit.
    if (s->swRefusal != 0) return 0;
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next) {
        if (!WantsSoftware(p)) continue;
        if (!ObtainComparator(s, a.m, a.trial, &a.comparator)) return 0;
        // Still in memory from an earlier pass, so it needs the comparator again but no new write.
        if (p->software && !p->notPlaced) {
            p->unit = a.comparator;
            continue;
        }
        // Must be set before placing, since SetSWBreakpointInMemory refuses a point without the
        // software mark.
        p->software = 1;
        if (PlaceSoftware(a, p) == 0) {
            p->unit = a.comparator;
        } else if (p->placement == kSoftwareOnly) {
            return RDIError_NoMorePoints;
        } else {
            // The placement changes for good, so later passes treat the point as a hardware
            // candidate and do not try its memory again.
            p->software = 0;
            p->placement = kAny;
            p->notPlaced = 1;
        }
    }
    return 0;
}

// Software breakpoints left from earlier allocations keep the comparator when there is one.
void KeepComparatorForPlacedSoftware(Allocation& a) {
    // Concerns mainly the agent's own kAny breakpoints that an earlier pass moved to memory: they
    // keep that placement, so step 4 passes them over. Without a unit number here they would be
    // counted as still to be placed.
    if (a.comparator == kNoUnit) return;
    for (WPBP_Point* p = a.s->points; p != nullptr; p = p->next)
        if (IsBreak(p) && p->software && !p->notPlaced && p->unit == kNoUnit) p->unit = a.comparator;
}

// 5. A comparator that no software breakpoint uses goes back.
void ReturnUnusedComparator(Allocation& a) {
    WPBP_State* s = a.s;
    const uint32_t c = a.comparator;
    if (c == kNoUnit || c == kNoUnitNeeded) return;
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next)
        if (IsBreak(p) && p->software && p->unit == c) return;
    if (!a.trial) ReleaseUnit(s, c);
    // The unit returns only to the masks it belongs to. Hardware breakpoints can then use it, and
    // MoveBreakpointsToSoftware can still obtain a comparator again.
    a.m.watch |= s->watchUnits & Bit(c);
    a.m.comparator |= s->comparatorUnits & Bit(c);
    a.m.brk |= s->breakUnits & Bit(c);
    a.comparator = kNoUnit;
}

// 6. Hardware breakpoints.

int FreeBreakUnits(const Allocation& a) { return a.s->hwRefusal ? 0 : __builtin_popcountll(a.m.brk); }

// Counts the demand that MoveBreakpointsToSoftware sets against the free break units.
int BreakpointsWithoutUnit(const WPBP_State* s) {
    int n = 0;
    for (const WPBP_Point* p = s->points; p != nullptr; p = p->next)
        if (IsBreak(p) && p->unit == kNoUnit) ++n;
    return n;
}

// The passes that move breakpoints to memory when the units run short: first the ones the
// agent set for itself, then the debugger's.
constexpr bool kMovePassTakesUserPoints[] = {false, true};

// A point whose memory has already failed is not offered again, nor is one restricted to hardware.
// Each pass takes points of one holder only.
bool MayMoveToSoftware(const WPBP_Point* p, bool userPass) {
    if (!IsBreak(p) || p->unit != kNoUnit || p->software) return false;
    if ((p->user != 0) != userPass) return false;
    return p->placement != kHardwareOnly && !p->placingFailed;
}

// One pass; RDIError_NoMorePoints when a breakpoint that can only go to memory could not be written.
int MoveToSoftwarePass(Allocation& a, bool userPass, int freeUnits, int* need) {
    // Stops as soon as the remaining demand fits, so no more breakpoints are written into memory
    // than the shortage calls for.
    for (WPBP_Point* p = a.s->points; p != nullptr && *need > freeUnits; p = p->next) {
        if (!MayMoveToSoftware(p, userPass)) continue;
        p->software = 1;
        if (PlaceSoftware(a, p) == 0) {
            // The debugger's point now prefers memory, so the next pass finds it in step 4 and
            // leaves it there without having to run short of units first.
            if (p->user && p->placement == kAny) p->placement = kPreferSoftware;
            p->unit = a.comparator;
            --*need;
            continue;
        }
        // Undoes the attempt so that the point can still compete for a unit. A software-only
        // breakpoint has no such way out.
        p->software = 0;
        p->notPlaced = 1;
        if (p->placement == kSoftwareOnly) return RDIError_NoMorePoints;
    }
    return 0;
}

// More breakpoints than free units: breakpoints that may go to memory move there.
int MoveBreakpointsToSoftware(Allocation& a) {
    WPBP_State* s = a.s;
    int need = BreakpointsWithoutUnit(s);
    // Example: three kAny breakpoints on two break units that can also be comparators. Demand 3
    // exceeds 2, the comparator takes unit 1, one unit is left, and two breakpoints move to memory
    // while the third gets unit 0.
    if (need <= FreeBreakUnits(a)) return 0;
    if (s->swRefusal) return s->swRefusal;
    if (!ObtainComparator(s, a.m, a.trial, &a.comparator)) return RDIError_NoMorePoints;
    // Counted again because the comparator may just have used up one of the break units.
    const int freeUnits = FreeBreakUnits(a);
    int result = 0;
    for (bool userPass : kMovePassTakesUserPoints) {
        if (need <= freeUnits) break;
        // An error is kept but does not end the loop, so the second pass still runs when
        // breakpoints remain over.
        if (int st = MoveToSoftwarePass(a, userPass, freeUnits, &need)) result = st;
    }
    if (result == 0 && need > freeUnits) result = RDIError_NoMorePoints;
    return result;
}

// Software breakpoints without a unit come out of memory: they go to hardware now.
void ClearSoftwareWithoutUnit(WPBP_State* s) {
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next)
        if (IsBreak(p) && p->software && p->unit == kNoUnit) {
            // Restores the program's instruction before the point gets a unit. It also sets
            // notPlaced, so the hardware stage programs it as a new one.
            ClearSWBreakpointInMemory(s, p);
            p->software = 0;
        }
}

int ProgramHardwareBreakpoints(Allocation& a) {
    WPBP_State* s = a.s;
    // Breakpoints that already have a unit number, including kNoUnitNeeded, are done. The rest
    // take the highest free break unit or end the pass with an error.
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next) {
        if (!IsBreak(p) || p->unit != kNoUnit) continue;
        if (p->placement == kSoftwareOnly) return RDIError_NoMorePoints;
        int u = s->hwRefusal ? -1 : Highest(a.m.brk);
        if (u < 0) return s->hwRefusal ? s->hwRefusal : RDIError_NoMorePoints;
        if (!a.trial) {
            if (int st = ProgramBreakpointUnit(s, p, static_cast<uint32_t>(u))) return st;
            p->notPlaced = 0;
        }
        p->software = 0;
        p->unit = static_cast<uint32_t>(u);
        a.m.Take(u);
    }
    return 0;
}

int PlaceHardwareBreakpoints(Allocation& a) {
    // The order matters: moving points first lowers the demand, clearing turns leftover software
    // breakpoints into hardware candidates, and only then are units handed out.
    if (int st = MoveBreakpointsToSoftware(a)) return st;
    ClearSoftwareWithoutUnit(a.s);
    return ProgramHardwareBreakpoints(a);
}

// 7. A trial takes its software breakpoints out again; a real pass writes the units.
int FinishAllocation(Allocation& a, int result) {
    WPBP_State* s = a.s;
    // Recorded for a trial as well, so that the next ReleaseAllUnits starts from what this pass
    // decided.
    s->comparator = a.comparator;
    if (a.trial) {
        for (uint32_t i = 0; i < a.trialPlaced; ++i) ClearSWBreakpointInMemory(s, a.placedInTrial[i]);
        return result;
    }
    // The units are written even after an earlier stage failed, and that earlier error is kept. An
    // apply error is reported only when there was none before.
    if (!s->hwRefusal) {
        int st = BPHAL_ApplyBreakpoints(s->bphal, 0);
        if (result == 0 && st != 0) result = RdiErrorFromDriverStatus(st);
    }
    return result;
}

// Allocates the whole point set from scratch. After an error the placing stages are skipped, but
// the comparator check and the finish still run. A trial or a failed pass leaves the points partly
// placed, so BreakpointOperation and WatchOperation then restore the set and run a real pass.
int AllocatePoints(WPBP_State* s, bool trial) {
    ReleaseAllUnits(s);
    Allocation a{s, trial, FreeUnits(s)};
    int result = PlaceWatchpoints(a);
    if (result == 0) result = PlaceSoftwareBreakpoints(a);
    if (result == 0) KeepComparatorForPlacedSoftware(a);
    ReturnUnusedComparator(a);
    if (result == 0) result = PlaceHardwareBreakpoints(a);
    return FinishAllocation(a, result);
}

// The point of a kind that a holder's handle names; null for a handle the holder was not given.
WPBP_Point* FromHandle(WPBP_State* s, RDI_PointHandle h, uint32_t kind, uint32_t user) {
    const auto number = reinterpret_cast<uintptr_t>(h);
    // The range is checked before the number is cut to 32 bits; otherwise 0x100000005 would pass
    // as handle 5. It also keeps out 0, which stands for "no handle".
    if (number == 0 || number > kLastHandle) return nullptr;
    WPBP_Point* p = FindHandle(s, static_cast<uint32_t>(number), user);
    return p != nullptr && p->kind == kind ? p : nullptr;
}

// Fills and links a new breakpoint record (or adds a use to an existing one).
int AddBreakpoint(WPBP_State* s, uint32_t address, uint32_t sizeKind, uint32_t* placement, uint32_t user,
                  WPBP_Point** out, bool* shared) {
    // A breakpoint is identified by address and process ID together, so the same low address in
    // two processes makes two points.
    const uint32_t pid = PointProcessId(s, address);
    *shared = false;
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next) {
        if (!IsBreak(p) || p->address != address || p->processId != pid) continue;
        // One location cannot hold two patterns of different size, so a second size is refused and
        // the existing point keeps its uses unchanged.
        if (p->sizeKind != sizeKind) return RDIError_ConflictingPoint;
        AddUse(p, user);
        *out = p;
        *shared = true;
        return 0;
    }
    WPBP_Point* p = NewRecord(s);
    if (p == nullptr) return OutOfMemory(s);
    p->kind = 1;
    p->address = address;
    p->processId = pid;
    p->sizeKind = sizeKind;
    AddUse(p, user);
    if (s->revisionBelow3 && address >= 0x80000000u) {
        if (*placement == kHardwareOnly) {
            // The record is not in the point list yet, so it goes straight to the free records;
            // Unlink would not find it.
            p->next = s->freePoints;
            s->freePoints = p;
            return RDIError_NoMorePoints;
        }
        if (*placement == kAny) *placement = kPreferSoftware;
    }
    p->placement = *placement;
    Append(s, p);
    *out = p;
    return 0;
}

// Common path of setting a breakpoint and asking whether one could be set: add the point,
// allocate, then either hand out the handle or take the point out again and reallocate.
int BreakpointOperation(WPBP_State* s, uint32_t address, uint32_t sizeKind, uint32_t placement, uint32_t user,
                        RDI_PointHandle* handle, uint32_t running, bool trial) {
    if (!trial) {
        if (sizeKind == kSize32 && (address & 3)) return RDIError_MisalignedBreakpoint;
        if (sizeKind == kSize16 && (address & 1)) return RDIError_MisalignedBreakpoint;
    }
    CheckPointSettability(s, running);
    // On such a chip a breakpoint at address 4, the undefined-instruction vector, goes to hardware
    // unless it must be software. Elsewhere kAny becomes kPreferSoftware, and an explicit choice
    // of hardware is kept.
    if (!trial && s->chip.Has(ChipErratum::kBreakpointsThroughUndefinedVector)) {
        if (address == 4) {
            if (placement != kSoftwareOnly) placement = kHardwareOnly;
        } else if (placement == kAny) {
            placement = kPreferSoftware;
        }
    }
    WPBP_Point* p = nullptr;
    bool shared = false;
    // On an error here no point has been added and no use counted, so there is nothing to undo.
    if (int st = AddBreakpoint(s, address, sizeKind, &placement, user, &p, &shared)) return st;
    int first = AllocatePoints(s, trial);
    if (first == 0 && !trial) {
        // Numbers are given out after a successful real pass only, so trials and failures use up
        // none.
        const RDI_PointHandle h = HandleFor(s, p, user);
        if (handle) *handle = h;
        return 0;
    }
    // Failed (or a trial): the point set goes back to what it was.
    if (!p->notPlaced && p->software && (!shared || trial)) ClearSWBreakpointInMemory(s, p);
    Release(s, p, user);
    // Always a real pass, after a trial too: the first pass released the units of the other
    // points, and this one programs them again.
    int second = AllocatePoints(s, false);
    // The first failure explains the refusal. A trial that passed reports whether the former set
    // could be restored.
    return first != 0 ? first : second;
}

}  // namespace

// ---------------------------------------------------------------------------

uint32_t GetSWBreakpointPattern(const WPBP_State* s, uint32_t sizeKind) {
    // Without a driver image the flags read as 0 and the pattern is the 0xEE fill.
    const uint32_t f2 = s->procDesc ? s->procDesc.Flags2() : 0;
    bool instruction = (f2 & kFlags2BreakInstruction) != 0;
    if (instruction && (f2 & kFlags2BreakInstructionLate) && s->chipRevision < 2 && !s->monitorMode)
        instruction = false;
    // The choice has to agree with InitialiseUnitTable, which compares this word to decide whether
    // a comparator is needed, and with ProgramSWBreakpointUnit, which matches 0xEEEEEEEE.
    if (sizeKind == kSize32) return instruction ? 0xE120BE70u : 0xEEEEEEEEu;
    if (sizeKind == kSize16) return instruction ? 0xBE70u : 0xEEEEu;
    return 0xFFu;
}

int WPBP_Initialise(WPBP_State** out, const ppd::ProcDesc& procDesc, DAD_AgentState* owner,
                    const DADDriverHandle* driver, const DADGenOp* genop, const RDI_HostIF* display, char family,
                    uint32_t monitorMode, uint32_t word1, uint32_t word2) {
    *out = nullptr;
    auto* s = new (std::nothrow) WPBP_State{};
    if (s == nullptr) return StoreQ(driver != nullptr ? *driver : DADDriverHandle{nullptr}, 1);
    s->owner = owner;
    s->driverWords[0] = word1;
    s->driverWords[1] = word2;
    s->driver = driver != nullptr ? *driver : DADDriverHandle{nullptr};
    s->genop = genop;
    s->procDesc = procDesc;
    s->display = display;
    s->caps = CoreCaps(family);
    s->monitorMode = monitorMode;
    s->comparator = kNoUnit;
    s->cantSetSW = owner != nullptr && owner->host->CantSetSWBreakpoints() ? 1 : 0;
    char name[kChipTypeNameBytes] = {};
    uint32_t revision = 0, version = 0;
    // The chip is identified before anything is built on it, since its name and revision give the
    // errata and the pattern. On failure the state is deleted and *out stays null.
    if (const int st = DriverOps(genop, s->driver).GetChipType(name, &revision, &version).Code(0)) {
        delete s;
        return st;
    }
    s->chip = ChipFacts(name, revision);
    s->chipRevision = revision;
    s->revisionBelow3 = 0;
    const uint32_t scanCheck = (procDesc && (procDesc.Flags2() & kFlags2NoScanCheck)) ? 0 : 1;
    // Gets the address of the state's own copy of the driver handle, which lives as long as the
    // state. The unit numbers come back in the order A, C, B.
    int st = BPHAL_Initialise(&s->bphal, family, scanCheck, owner, &s->driver, genop, monitorMode, &s->A, &s->C, &s->B);
    // With no block made there is nothing to keep. If a block exists despite the error, the state
    // is handed out below along with the error, and the caller still has to finalise it.
    if (st != 0 && s->bphal == nullptr) {
        delete s;
        return st;
    }
    *out = s;
    if (st != 0) return RdiErrorFromDriverStatus(st);
    if (int p = DriverOps(genop, s->driver).ProvideBPHALState(s->bphal).Code(0)) return RdiErrorFromDriverStatus(p);
    // The last step that can fail, as it needs the unit counts, the family and the pattern
    // settings from above.
    if (int u = InitialiseUnitTable(s)) return RdiErrorFromDriverStatus(u);
    if (s->chip.Has(ChipErratum::kRevisionUnreadable)) s->revisionNotRead = 1;
    return 0;
}

void WPBP_Finalise(WPBP_State* s) {
    if (s == nullptr) return;
    // The words still placed go with the manager: the connection they were placed through is
    // closing.
    for (WPBP_Point* p = s->points; p != nullptr && s->owner != nullptr; p = p->next)
        if (IsBreak(p) && p->software && !p->notPlaced) Memory_ForgetPlacedWord(s->owner, p->placedAt, nullptr);
    // The abstraction goes before the state that holds its driver handle.
    BPHAL_Finalise(s->bphal);
    // A record is either in the point list or among the free records, so walking both lists
    // deletes each once.
    for (WPBP_Point* lists[2] = {s->points, s->freePoints}; WPBP_Point * head : lists) {
        while (head != nullptr) {
            WPBP_Point* next = head->next;
            delete head;
            head = next;
        }
    }
    delete s;
}

int WPBP_SetBreakpoint(WPBP_State* s, uint32_t address, uint32_t sizeKind, uint32_t placement, uint32_t user,
                       RDI_PointHandle* handle, uint32_t running) {
    if (s == nullptr) return RDIError_NoMorePoints;
    // EndOperation wraps the result so that the process ID read during this operation is not
    // carried into the next.
    return EndOperation(s, BreakpointOperation(s, address, sizeKind, placement, user, handle, running, false));
}

int WPBP_CouldSetBreakpoint(WPBP_State* s, uint32_t address, uint32_t sizeKind, uint32_t placement, uint32_t user,
                            uint32_t running) {
    if (s == nullptr) return RDIError_NoMorePoints;
    // The trial really writes software breakpoints into target memory to see whether they hold,
    // and takes them out again, so this question needs the same access as setting one.
    return EndOperation(s, BreakpointOperation(s, address, sizeKind, placement, user, nullptr, running, true));
}

int WPBP_ClearBreakpoint(WPBP_State* s, RDI_PointHandle handle, uint32_t user, uint32_t running) {
    if (s == nullptr) return RDIError_NoSuchPoint;
    CheckPointSettability(s, running);
    WPBP_Point* p = FromHandle(s, handle, 1, user);
    if (p == nullptr) return EndOperation(s, RDIError_NoSuchPoint);
    // The target is touched only when the last use goes. While another use remains, a refusal does
    // not matter and just the counts change.
    if (p->useCount < 2 && !p->notPlaced) {
        if (p->software) {
            if (s->swRefusal) return EndOperation(s, s->swRefusal);
            ClearSWBreakpointInMemory(s, p);
        } else {
            if (s->hwRefusal) return EndOperation(s, s->hwRefusal);
            if (p->unit != kNoUnit) ReleaseUnit(s, p->unit);
            p->notPlaced = 1;
        }
    }
    if (int st = Release(s, p, user)) return EndOperation(s, st);
    // The freed unit or comparator can now serve other points. This pass also writes the released
    // unit's values to the target.
    return EndOperation(s, AllocatePoints(s, false));
}

namespace {
int WatchOperation(WPBP_State* s, uint32_t access, uint32_t address, uint32_t mask, RDI_PointHandle* handle,
                   uint32_t running, bool trial) {
    CheckPointSettability(s, running);
    // A watchpoint needs a unit in any case, so a hardware refusal ends the operation before a
    // record is made.
    if (s->hwRefusal) return s->hwRefusal;
    if (!s->caps.ServesWatchMask(mask)) return RDIError_NoMorePoints;  // also for a trial
    WPBP_Point* p = NewRecord(s);
    if (p == nullptr) return OutOfMemory(s);
    p->kind = 0;
    // Watchpoints count as the debugger's, so their handles are looked up with user 1. Unlike
    // breakpoints they are not shared: setting the same one twice makes two records.
    AddUse(p, 1);
    p->access = access;
    p->address = address;
    p->processId = PointProcessId(s, address);
    p->mask = mask;
    // Goes in at the head, so PlaceWatchpoints serves it first. With two free watch units and an
    // older watchpoint in unit 1, the new one gets unit 1 and the older one moves to unit 0.
    p->next = s->points;
    s->points = p;
    int first = AllocatePoints(s, trial);
    if (first == 0 && !trial) {
        const RDI_PointHandle h = HandleFor(s, p, 1);
        if (handle) *handle = h;
        return 0;
    }
    // Applies after a real pass that got as far as programming this point. A trial leaves
    // notPlaced set, so nothing is released for it.
    if (!p->notPlaced && p->unit != kNoUnit) ReleaseUnit(s, p->unit);
    Unlink(s, p);
    // Gives the remaining watchpoints and breakpoints their units back, which the first pass had
    // released.
    int second = AllocatePoints(s, false);
    return first != 0 ? first : second;
}
}  // namespace

int WPBP_SetWatchpoint(WPBP_State* s, uint32_t access, uint32_t address, uint32_t mask, RDI_PointHandle* handle,
                       uint32_t running) {
    if (s == nullptr) return RDIError_NoMorePoints;
    return EndOperation(s, WatchOperation(s, access, address, mask, handle, running, false));
}

int WPBP_CouldSetWatchpoint(WPBP_State* s, uint32_t access, uint32_t address, uint32_t mask, uint32_t running) {
    if (s == nullptr) return RDIError_NoMorePoints;
    return EndOperation(s, WatchOperation(s, access, address, mask, nullptr, running, true));
}

int WPBP_ClearWatchpoint(WPBP_State* s, RDI_PointHandle handle, uint32_t running) {
    if (s == nullptr) return RDIError_NoSuchPoint;
    CheckPointSettability(s, running);
    if (s->hwRefusal) return EndOperation(s, s->hwRefusal);
    WPBP_Point* p = FromHandle(s, handle, 0, 1);
    if (p == nullptr) return EndOperation(s, RDIError_NoSuchPoint);
    // Released before unlinking, because the unit number is lost once the record returns to the
    // free list.
    if (!p->notPlaced && p->unit != kNoUnit) ReleaseUnit(s, p->unit);
    p->notPlaced = 1;
    Unlink(s, p);
    return EndOperation(s, AllocatePoints(s, false));
}

int WPBP_IsBreakpointSet(WPBP_State* s, uint32_t address, RDI_PointHandle* handle, uint32_t* user) {
    if (s == nullptr) return RDIError_NoSuchPoint;
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next) {
        // Goes by address alone and takes the first match, whatever its process ID.
        if (IsBreak(p) && p->address == address) {
            // A breakpoint that only the agent holds has no debugger handle, and the caller gets
            // kNoHandle.
            if (handle) *handle = p->handle != 0 ? AsPointHandle(p->handle) : kNoHandle;
            if (user) *user = p->user;
            return 0;
        }
    }
    return RDIError_NoSuchPoint;
}

int WPBP_GetBreakpointType(WPBP_State* s, RDI_PointHandle handle, uint32_t* hardware, uint32_t* unit) {
    if (s == nullptr) return RDIError_NoSuchPoint;
    WPBP_Point* p = FromHandle(s, handle, 1, 1);
    if (p == nullptr) return RDIError_NoSuchPoint;
    if (hardware) *hardware = p->software ? 0 : 1;
    // Numbered from the first breakpoint unit: with C = 2, unit 3 is reported as 1. The figure has
    // this meaning for a hardware breakpoint only.
    if (unit) *unit = p->unit - s->C;
    return 0;
}

int WPBP_GetWatchpointUnitNo(WPBP_State* s, RDI_PointHandle handle, uint32_t* unit) {
    if (s == nullptr) return RDIError_NoSuchPoint;
    WPBP_Point* p = FromHandle(s, handle, 0, 1);
    if (p == nullptr) return RDIError_NoSuchPoint;
    // The plain unit number, without the subtraction made for breakpoints.
    if (unit) *unit = p->unit;
    return 0;
}

// Counts records and not uses, so a breakpoint set twice counts once; suspended ones are included.
// Without a manager the count is 0 and the call still succeeds.
int WPBP_GetBreakpointCount(WPBP_State* s, uint32_t countSoftware, uint32_t countHardware, uint32_t* count) {
    uint32_t n = 0;
    if (s != nullptr)
        for (WPBP_Point* p = s->points; p != nullptr; p = p->next)
            if (IsBreak(p) && ((p->software && countSoftware) || (!p->software && countHardware))) ++n;
    if (count) *count = n;
    return 0;
}

// Takes software breakpoints out of memory for a while without giving up their records or units.
// WPBP_EnsureAllPointsSet writes them back.
int WPBP_SuspendSWBreakpointsInRegion(WPBP_State* s, uint32_t start, uint32_t end, uint32_t running) {
    if (s == nullptr) return 0;
    CheckPointSettability(s, running);
    int result = 0;
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next) {
        // The region includes start and excludes end, and a point is judged by its first address.
        // With the region 0x8000 to 0x8010, a breakpoint at 0x8010 stays.
        if (!IsBreak(p) || !p->software || p->notPlaced || p->address < start || p->address >= end) continue;
        // Checked inside the loop, so the refusal is reported only when there is a breakpoint to
        // suspend.
        if (s->swRefusal) return EndOperation(s, s->swRefusal);
        // The first error is kept while the loop goes on, so one bad location does not leave the
        // others in memory.
        if (int st = ClearSWBreakpointInMemory(s, p); st != 0 && result == 0) result = st;
    }
    return EndOperation(s, result);
}

namespace {
// Turns off the units of one kind of point (1 breakpoints, 0 watchpoints) whose addresses lie in
// the region, and writes the units once at the end.
int SuspendUnits(WPBP_State* s, uint32_t start, uint32_t end, uint32_t running, uint32_t kind) {
    if (s == nullptr) return 0;
    CheckPointSettability(s, running);
    if (s->hwRefusal) return EndOperation(s, s->hwRefusal);
    bool changed = false;
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next) {
        if (p->kind != kind || (IsBreak(p) && p->software) || p->notPlaced || p->unit == kNoUnit) continue;
        if (p->address < start || p->address >= end) continue;
        ReleaseUnit(s, p->unit);
        // The point keeps its unit number. WPBP_EnsureAllPointsSet programs the same unit again
        // from it, without a new allocation.
        p->notPlaced = 1;
        changed = true;
    }
    // Saves the write to the hardware when nothing in the region was placed.
    if (!changed) return EndOperation(s, 0);
    return EndOperation(s, RdiErrorFromDriverStatus(BPHAL_ApplyBreakpoints(s->bphal, 0)));
}
}  // namespace

int WPBP_SuspendHWBreakpointsInRegion(WPBP_State* s, uint32_t start, uint32_t end, uint32_t running) {
    return SuspendUnits(s, start, end, running, 1);
}

int WPBP_SuspendWatchpointsInRegion(WPBP_State* s, uint32_t start, uint32_t end, uint32_t running) {
    return SuspendUnits(s, start, end, running, 0);
}

// Puts back the points that were suspended, each in the place it already has. It does not
// allocate, so the other points keep their units. The first error ends it, and points after that
// one stay suspended.
int WPBP_EnsureAllPointsSet(WPBP_State* s, uint32_t running) {
    if (s == nullptr) return 0;
    CheckPointSettability(s, running);
    for (WPBP_Point* p = s->points; p != nullptr; p = p->next) {
        if (!p->notPlaced) continue;
        int st = 0;
        if (IsBreak(p) && p->software) {
            // A refusal counts only when a point is waiting for that kind of placement; with
            // nothing to put back the call succeeds.
            if (s->swRefusal) return EndOperation(s, s->swRefusal);
            st = SetSWBreakpointInMemory(s, p);
        } else if (p->unit != kNoUnit) {
            if (s->hwRefusal) return EndOperation(s, s->hwRefusal);
            if (IsBreak(p) && p->placement == kSoftwareOnly) return EndOperation(s, RDIError_NoMorePoints);
            st = IsBreak(p) ? ProgramBreakpointUnit(s, p, p->unit) : ProgramWatchpointUnit(s, p, p->unit);
            if (st == 0) p->notPlaced = 0;
        } else {
            continue;  // a point that never got a place (failed placing) stays as it is
        }
        if (st != 0) return EndOperation(s, st);
    }
    // No point is waiting for a unit here, since one that was would have returned the refusal
    // above, so leaving out the apply loses nothing.
    if (s->hwRefusal) return EndOperation(s, 0);
    return EndOperation(s, RdiErrorFromDriverStatus(BPHAL_ApplyBreakpoints(s->bphal, 0)));
}

int WPBP_ReapplyCurrentWptBptSettings(WPBP_State* s) {
    if (s == nullptr) return 0;
    // The 1 asks for all units in use to be written, where the other calls pass 0.
    return RdiErrorFromDriverStatus(BPHAL_ApplyBreakpoints(s->bphal, 1));
}

int WPBP_GetLockedPoints(WPBP_State* s, uint32_t* mask) {
    // Unit n appears as bit n + 1, so unit 0 locked gives 2, and units 0 and 1 together give 6.
    if (mask) *mask = s != nullptr ? s->lockedUnits << 1 : 0;
    return 0;
}

int WPBP_SetLockedPoints(WPBP_State* s, uint32_t mask) {
    if (s == nullptr) return RDIError_BadPointLocks;
    // Reverses the shift of WPBP_GetLockedPoints; bit 0 of the mask is dropped. With both units
    // locked, mask 2 gives units = 1, which keeps unit 0 locked and frees unit 1.
    const uint32_t units = mask >> 1;
    if (units & ~3u) return RDIError_BadPointLocks;
    if (units & ~s->lockedUnits) return RDIError_BadPointLocks;  // only unlocking is done this way
    s->lockedUnits = units;
    // Brings the freed unit back into the pool and allocates the points over it.
    return EndOperation(s, AllocatePoints(s, false));
}

int WPBP_ReadStopgateRegister(WPBP_State* s, uint32_t reg, uint32_t* value) {
    if (s == nullptr) return RDIError_UnknownCoPro;
    if (reg >= 24) return RDIError_BadCPUStateSetting;
    if (!s->caps.HasDebugCell() || s->A == 0) return RDIError_UnknownCoPro;
    // The first eight registers belong to no single unit and go directly to the driver. A driver
    // without the call gives the same error as a core without the debug cell.
    if (reg < 8) {
        const DriverCall read = DriverOps(s->genop, s->driver).ReadStopgateRegister(reg, value);
        return read.IsMissing() ? RDIError_UnknownCoPro : read.PlainRdi();
    }
    // The next 16 registers are two groups of eight, one for unit 0 and one for unit 1. Register
    // 20 gives unit 20 / 8 - 1 = 1 and r = 4, its control value.
    const uint32_t unit = reg / 8 - 1, r = reg % 8;
    if (r >= kBphalRegisters) {
        if (value) *value = 0;  // the seventh register of a group has no place in the record
        return 0;
    }
    return BPHAL_ReadRegister(s->bphal, unit, r, value);
}

// Lets the debugger program a unit directly. The first write to a unit locks it, so the manager
// moves its own points elsewhere before the value goes in.
int WPBP_WriteStopgateRegister(WPBP_State* s, uint32_t reg, uint32_t value, uint32_t running) {
    if (s == nullptr) return RDIError_UnknownCoPro;
    if (reg >= 24) return RDIError_BadCPUStateSetting;
    if (!s->caps.HasDebugCell()) return RDIError_UnknownCoPro;
    if (reg < 8) {
        const DriverCall write = DriverOps(s->genop, s->driver).WriteStopgateRegister(reg, &value);
        return write.IsMissing() ? RDIError_UnknownCoPro : write.PlainRdi();
    }
    const uint32_t unit = reg / 8 - 1, r = reg % 8;
    CheckPointSettability(s, running);
    // A unit already locked holds no points of the manager, so later writes skip the reallocation.
    if (!(s->lockedUnits & (1u << unit))) {
        s->lockedUnits |= 1u << unit;
        if (AllocatePoints(s, false) != 0) {
            // The points do not fit without this unit, so the lock is withdrawn and the former set
            // placed again. An error in doing so takes precedence over the failed lock.
            s->lockedUnits &= ~(1u << unit);
            int second = AllocatePoints(s, false);
            return EndOperation(s, second != 0 ? second : RDIError_PointLockFailed);
        }
    }
    // A write to the register that has no place in the record succeeds and stores nothing, though
    // the unit is locked by now.
    if (r >= kBphalRegisters) return EndOperation(s, 0);
    // Must follow the reallocation, which releases units and would clear the control value written
    // here.
    BPHAL_WriteRegister(s->bphal, unit, r, value);
    return EndOperation(s, RdiErrorFromDriverStatus(BPHAL_ApplyBreakpoints(s->bphal, 0)));
}

void WPBP_ShowRegisters(WPBP_State*) {}

// ---------------------------------------------------------------------------
// Driver hooks

namespace {

int HookInitialise(WPBP_State** location, const ppd::ProcDesc* procDesc, DAD_AgentState* agent, SCRMan*,
                   DADDriverHandle handle, const DADGenOp* table, SCSelect*, const RDI_HostIF* parent, uint8_t tapPos,
                   uint8_t connectId, char family, uint32_t monitorMode) {
    if (location == nullptr) return 0;
    WPBP_State* s = nullptr;
    // The handle is a parameter that ends with this call; WPBP_Initialise copies it into the
    // state. The tap position and connection number become the two driver words.
    int st = WPBP_Initialise(&s, procDesc != nullptr ? *procDesc : ppd::ProcDesc(), agent, &handle, table, parent,
                             family, monitorMode, tapPos, connectId);
    *location = s;
    // Also done after a failure: the agent then holds either null or a state that still has to be
    // finalised.
    if (agent != nullptr) agent->points.wpbp = s;
    // The manager reports RDI errors while the driver expects its own status codes, hence the
    // conversion.
    return DriverStatusFromRdiError(st);
}

int HookFinalise(WPBP_State** location) {
    if (location == nullptr) return 0;
    WPBP_State* s = *location;
    // Done before the state is deleted, as it reads the owner from it. The comparison spares the
    // agent's pointer when it already names another manager.
    if (s != nullptr && s->owner != nullptr && s->owner->points.wpbp == s) s->owner->points.wpbp = nullptr;
    WPBP_Finalise(s);
    *location = nullptr;
    return 0;
}

int HookReapply(WPBP_State* s) { return WPBP_ReapplyCurrentWptBptSettings(s); }
int HookSetLocked(WPBP_State* s, uint32_t mask) { return WPBP_SetLockedPoints(s, mask); }

}  // namespace

// Enters the manager and the breakpoint hardware abstraction in the driver's service tables, so
// that the driver can call them without linking to them by name. Entries not named here are left
// as they are.
void WPBP_InstallDriverHooks(DriverServices* services) {
    services->agent.wpbpInitialise = HookInitialise;
    services->agent.wpbpFinalise = HookFinalise;
    Tarn35BreakServices& breaks = services->breaks;
    breaks.bphalReadRegister = BPHAL_ReadRegister;
    breaks.bphalWriteRegister = BPHAL_WriteRegister;
    breaks.bphalApplyBreakpoints = BPHAL_ApplyBreakpoints;
    breaks.wpbpWriteStopgateRegister = WPBP_WriteStopgateRegister;
    breaks.wpbpReapply = HookReapply;
    breaks.wpbpSetLockedPoints = HookSetLocked;
}
