// One operation of the point manager: admission, process IDs, software breakpoints in memory
// and the programming of a unit's breakpoint.
#include "agent/core/points/operation.h"

#include <iterator>

#include "agent/drivers/chip_records.h"
#include "agent/tapclient/dad_status.h"

namespace wpbp {

namespace {

constexpr uint32_t kFlags1MovableVectors = 1u << 3;  // also: process IDs relocate low addresses
constexpr uint32_t kProcessIdLimit = 0x2000000u;
constexpr uint32_t kProcessIdRegister = 13;

uint32_t SizeBytes(Size size) { return size == kSize32 ? 4u : size == kSize16 ? 2u : 1u; }
uint32_t SizeMask(Size size) { return size == kSize32 ? 0xFFFFFFFFu : size == kSize16 ? 0xFFFFu : 0xFFu; }

bool Aligned(uint32_t address, Size size) {
    if (size == kSize32) return (address & 3) == 0;
    if (size == kSize16) return (address & 1) == 0;
    return true;
}

// An instruction encoding: the bits of `mask` hold `value`.
struct Encoding {
    uint32_t mask, value;
};

template <size_t N>
bool AnyOf(const Encoding (&encodings)[N], uint32_t code) {
    for (const Encoding& e : encodings)
        if ((code & e.mask) == e.value) return true;
    return false;
}

// Code two instructions before a breakpoint that can branch to it: the word (Tarn state) or the
// halfword (Wren state) found there. Branches with exchange of either state, for every size
// kind; the loads of the PC and the branches of a word breakpoint's state, or of a halfword's.
constexpr Encoding kWordExchange[] = {{0x0FFFFFF0u, 0x012FFF10u}};
constexpr Encoding kHalfExchange[] = {{0xFF87u, 0x4700u}};
constexpr Encoding kWordBranches[] = {{0x0C00F000u, 0x0000F000u},
                                      {0x0C50F000u, 0x0410F000u},
                                      {0x0E108000u, 0x08108000u},
                                      {0x0F10F010u, 0x0E10F010u},
                                      {0x0EFFFFFFu, 0x0A000000u}};
constexpr Encoding kHalfBranches[] = {
    {0xF0FFu, 0xD000u}, {0xFFFFu, 0xE000u}, {0xFFFFu, 0xF800u}, {0xFF87u, 0x4687u}, {0xFF00u, 0xBD00u}};

bool CanBranchTo(uint32_t word, uint32_t half, Size size) {
    if (AnyOf(kWordExchange, word) || AnyOf(kHalfExchange, half)) return true;
    return size == kSize32 ? AnyOf(kWordBranches, word) : AnyOf(kHalfBranches, half);
}

// What is assumed where the code before a breakpoint lies outside memory: no-operations.
constexpr uint32_t kHalfNoOperation = 0x46C0u, kWordNoOperation = 0xE1A00000u;

}  // namespace

ManagerState::ManagerState(const SetUp& setUp, std::unique_ptr<PointOwner> theOwner, const ChipFacts& theChip,
                           const UnitTable::Core& unitCore)
    : owner(std::move(theOwner)),
      handle(setUp.driver),
      driver(setUp.genop, setUp.driver),
      procDesc(setUp.procDesc),
      caps(setUp.family),
      chip(theChip),
      softwareOff(setUp.softwareBreakpointsOff),
      points(*owner),
      units(unitCore) {}

void Operation::Admit(bool running) {
    s.softwareRefusal = 0;
    s.unitRefusal = 0;
    if (running) {
        if (!memory_.UsableWhileRunning()) s.softwareRefusal = RDIError_NotAllowedWhilstExecuting;
        uint32_t version = 0;
        const bool unitsMayChange = s.driver.GetChipType(nullptr, nullptr, &version).Ok() &&
                                    HardwarePointsWhileRunning(version, s.owner->UnitsThroughProxy());
        if (!unitsMayChange) s.unitRefusal = RDIError_NotAllowedWhilstExecuting;
    }
    if (s.softwareOff) s.softwareRefusal = RDIError_NoMorePoints;
}

// ---- process IDs ----

int Operation::ReadCP15(uint32_t reg, uint32_t* value) {
    int st = s.driver.ReadCPRegister(15, reg, s.cp15Area, 0, 0, 0, value).Code();
    if (st == StatusCode(DriverStatus::kBadCacheSelection)) {
        s.cp15Area = 16;
        st = s.driver.ReadCPRegister(15, reg, s.cp15Area, 0, 0, 0, value).Code();
    }
    return st;
}

bool Operation::UsesProcessIds() const {
    return s.procDesc && (s.procDesc.Flags1() & kFlags1MovableVectors) && !s.processIdFailed;
}

uint32_t Operation::CurrentProcessId() {
    if (!UsesProcessIds()) return 0;
    if (processIdKnown_) return processId_;
    uint32_t v = 0;
    if (ReadCP15(kProcessIdRegister, &v) != 0) {
        s.processIdFailed = true;
        return 0;
    }
    processId_ = v;
    processIdKnown_ = true;
    return v;
}

uint32_t Operation::PointProcessId(uint32_t address) { return address < kProcessIdLimit ? CurrentProcessId() : 0; }

uint32_t Operation::MemoryAddress(const Point& p) {
    if (!UsesProcessIds() || p.address >= kProcessIdLimit || p.processId == 0) return p.address;
    if (p.processId == CurrentProcessId()) return p.address;
    return p.address | p.processId;
}

// ---- memory ----

int Operation::ReadLocation(uint32_t address, Size size, uint32_t* value) {
    if (!Aligned(address, size)) return RDIError_MisalignedBreakpoint;
    return memory_.Read(address, size, value);
}

int Operation::WriteLocation(uint32_t address, Size size, uint32_t value) {
    if (!Aligned(address, size)) return RDIError_MisalignedBreakpoint;
    return memory_.Write(address, size, value);
}

int Operation::PlaceInMemory(Point* p) {
    if (!p->breakpoint || !p->software) return RDIError_NoSuchPoint;
    if (!p->notPlaced) return 0;
    if (p->placement == kHardwareOnly || p->placingFailed) return RDIError_NoMorePoints;
    const uint32_t address = MemoryAddress(*p);
    const uint32_t pattern = s.units.Pattern(p->size);
    p->placingFailed = true;
    uint32_t old = 0, back = 0;
    if (int st = ReadLocation(address, p->size, &old)) return st;
    if (int st = WriteLocation(address, p->size, pattern)) return st;
    if (ReadLocation(address, p->size, &back) != 0 || (back & SizeMask(p->size)) != pattern) {
        // Leave whatever the location holds now: the old contents go back when it took the write.
        if ((back & SizeMask(p->size)) == pattern) WriteLocation(address, p->size, old);
        return RDIError_NoMorePoints;
    }
    // The agent's memory keeps the program's contents: its reads show them, its writes there
    // become them.
    s.owner->NotePlacedWord(address, SizeBytes(p->size), old, pattern);
    p->placedAt = address;
    p->placingFailed = false;
    p->notPlaced = false;
    return 0;
}

int Operation::TakeOutOfMemory(Point* p) {
    if (!p->breakpoint || !p->software) return RDIError_NoSuchPoint;
    if (p->notPlaced) return 0;
    const uint32_t address = MemoryAddress(*p);
    p->notPlaced = true;
    uint32_t original = 0, now = 0;
    if (!s.owner->ForgetPlacedWord(p->placedAt, &original)) return 0;
    int st = ReadLocation(address, p->size, &now);
    if (st == 0 && (now & SizeMask(p->size)) == s.units.Pattern(p->size))
        st = WriteLocation(address, p->size, original);
    return st;
}

// ---- units ----

// On a chip that may skip a unit's breakpoint branched to from two instructions before, the
// code there is read until the point is settled; where it can branch (or cannot be read) the
// caller's answer decides, and without one the question is left to the caller.
int Operation::SettleQuestion(Point* p) {
    if (!s.chip.Has(ChipErratum::kBreakpointsThroughUndefinedVector) || p->asked) return 0;
    for (const ManagerState::Answer& answer : s.answers) {
        if (answer.address != p->address) continue;
        p->asked = answer.yes;
        return answer.yes ? 0 : RDIError_NoMorePoints;
    }
    uint32_t half = kHalfNoOperation, word = kWordNoOperation;
    bool failed = false;
    if (p->address >= 5) failed |= ReadLocation((p->address - 4) & ~1u, kSize16, &half) != 0;
    if ((p->address & 3) == 0 && p->address > 8) failed |= ReadLocation(p->address - 8, kSize32, &word) != 0;
    if (!failed && !CanBranchTo(word, half, p->size)) {
        p->asked = true;
        return 0;
    }
    if (!s.question) s.question = Question{Question::kBreakpointMaySkip, p->address, s.chip.Revisions()};
    return RDIError_NoMorePoints;
}

int Operation::ProgramBreakpoint(Point* p, uint32_t unit) {
    if (int st = s.units.CheckBreakpoint(*p, unit)) return st;
    if (int st = SettleQuestion(p)) return st;
    s.units.WriteBreakpoint(*p, unit);
    return 0;
}

}  // namespace wpbp
