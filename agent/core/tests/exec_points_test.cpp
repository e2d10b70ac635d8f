// The breakpoint hardware abstraction, the watchpoint and breakpoint manager and the RDI
// point procedures against a fake core.
#include <gtest/gtest.h>

#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/exec/vector_catch.h"
#include "agent/core/points/rdi_points.h"
#include "agent/core/tests/exec_fake.h"

using namespace exectest;

namespace {

constexpr uint32_t kFlags2BreakInstruction = 0x8;
constexpr uint32_t kFlags3VectorCatch = 0x4;

// ---- BPHAL ----

TEST(ExecBphal, UnitsInUseFollowTheTwoRangesAndNeverPass32) {
    struct Case {
        uint32_t B, A, C;
        std::vector<uint32_t> inUse;
    } cases[] = {
        {2, 3, 16, {0, 1, 16, 17, 18}},
        {2, 2, 0, {0, 1}},
        {2, 4, 0, {0, 1, 2, 3}},
        {2, 40, 30, {0, 1, 30, 31}},  // a driver reporting more units than exist
    };
    for (const auto& c : cases) {
        fakedriver::Core core;
        fakedriver::Attach(&core);
        core.B = c.B, core.A = c.A, core.C = c.C;
        DADGenOp t = fakedriver::Table();
        BPHAL_Block* b = nullptr;
        DADDriverHandle h = fakedriver::Handle();
        uint32_t A = 0, C = 0, B = 0;
        ASSERT_EQ(BPHAL_Initialise(&b, '7', 1, nullptr, &h, &t, 0, &A, &C, &B), 0);
        std::vector<uint32_t> got;
        for (uint32_t u = 0; u < 64; ++u)
            if (BPHAL_UnitInUse(b, u)) got.push_back(u);
        EXPECT_EQ(got, c.inUse) << "B=" << c.B << " A=" << c.A << " C=" << c.C;
        // The first apply writes every unit in use and nothing else.
        ASSERT_EQ(core.dirtyUnits.size(), 1u);
        EXPECT_EQ(core.dirtyUnits[0], c.inUse);
        BPHAL_Finalise(b);
    }
    fakedriver::Attach(nullptr);
}

TEST(ExecBphal, ApplyWritesOnlyWhatChanged) {
    fakedriver::Core core;
    fakedriver::Attach(&core);
    DADGenOp t = fakedriver::Table();
    BPHAL_Block* b = nullptr;
    DADDriverHandle h = fakedriver::Handle();
    uint32_t A, C, B;
    ASSERT_EQ(BPHAL_Initialise(&b, '9', 1, nullptr, &h, &t, 0, &A, &C, &B), 0);
    const int initial = core.setBreaksCalls;
    EXPECT_EQ(BPHAL_ApplyBreakpoints(b, 0), 0);
    EXPECT_EQ(core.setBreaksCalls, initial) << "nothing changed: no driver call";

    BPHAL_WriteRegister(b, 1, 0, 0x1000);
    BPHAL_WriteRegister(b, 0, 4, 7);
    BPHAL_WriteRegister(b, 0, 4, 0);  // back to the shadow value before the apply
    ASSERT_EQ(BPHAL_ApplyBreakpoints(b, 0), 0);
    ASSERT_EQ(core.dirtyUnits.back(), std::vector<uint32_t>{1});
    EXPECT_EQ(core.units[1][0], 0x1000u);
    EXPECT_EQ(BPHAL_ApplyBreakpoints(b, 0), 0);
    EXPECT_EQ(core.setBreaksCalls, initial + 1);

    // A failed write keeps the unit dirty: the next apply tries it again.
    core.setBreaksError = 130;
    BPHAL_WriteRegister(b, 0, 2, 0xAB);
    EXPECT_EQ(BPHAL_ApplyBreakpoints(b, 0), 130);
    EXPECT_EQ(fakedriver::Common().lastError, AsDriverStatus(130));
    core.setBreaksError = 0;
    BPHAL_WriteRegister(b, 0, 2, 0);  // even back at the shadow value: still dirty
    ASSERT_EQ(BPHAL_ApplyBreakpoints(b, 0), 0);
    EXPECT_EQ(core.dirtyUnits.back(), std::vector<uint32_t>{0});
    fakedriver::Common().lastError = DriverStatus::kOk;

    // Out-of-range units and registers are refused, never written.
    EXPECT_NE(BPHAL_WriteRegister(b, 32, 0, 1), 0);
    EXPECT_NE(BPHAL_WriteRegister(b, 0, 7, 1), 0);
    BPHAL_Finalise(b);
    fakedriver::Attach(nullptr);
}

TEST(ExecBphal, NoWriteOperationGives105AndUnknownFamily24) {
    fakedriver::Core core;
    fakedriver::Attach(&core);
    DADGenOp t = fakedriver::Table();
    t.SetBreaks = nullptr;
    BPHAL_Block* b = nullptr;
    DADDriverHandle h = fakedriver::Handle();
    uint32_t A, C, B;
    EXPECT_EQ(BPHAL_Initialise(&b, 'X', 1, nullptr, &h, &t, 0, &A, &C, &B), 24);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(BPHAL_Initialise(&b, '7', 1, nullptr, &h, &t, 0, &A, &C, &B), 105);
    BPHAL_Finalise(b);
    fakedriver::Common().lastError = DriverStatus::kOk;
    fakedriver::Attach(nullptr);
}

// ---- the manager's allocation ----

struct Set {
    uint32_t address;
    uint32_t size;
    uint32_t placement;
    int expect;
};

struct AllocationCase {
    const char* name;
    uint32_t units;
    uint32_t flags2;
    std::vector<Set> sets;
    uint32_t hardware, software;
    uint32_t comparatorUnit;  // 0xFF: none programmed
};

TEST(ExecManager, AllocationTable) {
    const AllocationCase cases[] = {
        {"one breakpoint goes to the highest unit", 2, 0x21, {{0x1000, 0, 0, 0}}, 1, 0, 0xFF},
        {"two fill both units", 2, 0x21, {{0x1000, 0, 0, 0}, {0x1010, 0, 0, 0}}, 2, 0, 0xFF},
        {"a third needs the comparator", 2, 0x21, {{0x1000, 0, 0, 0}, {0x1010, 0, 0, 0}, {0x1020, 0, 0, 0}}, 1, 2, 1},
        {"software only uses the comparator", 2, 0x21, {{0x1000, 0, 2, 0}}, 0, 1, 1},
        {"break instruction needs no comparator",
         2,
         0x21 | kFlags2BreakInstruction,
         {{0x1000, 0, 2, 0}, {0x1010, 0, 0, 0}},
         1,
         1,
         0xFF},
        {"a third hardware-only point finds no unit",
         2,
         0x21,
         {{0x1000, 0, 3, 0}, {0x1010, 0, 3, 0}, {0x1020, 0, 3, 148}},
         2,
         0,
         0xFF},
        {"misaligned word and halfword",
         2,
         0x21,
         {{0x1002, 0, 0, 302}, {0x1001, 1, 0, 302}, {0x1002, 1, 0, 0}},
         1,
         0,
         0xFF},
        {"no units and no instruction: software impossible", 0, 0x21, {{0x1000, 0, 0, 148}}, 0, 0, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent(0, c.flags2, 0, '7', c.units);
        for (uint32_t a = 0x1000; a < 0x1040; a += 4) agent.core.SetWord(a, 0xE1A00000u + a);
        std::vector<uint32_t> accepted;
        for (const auto& s : c.sets) {
            RDI_PointHandle h = nullptr;
            EXPECT_EQ(
                agent.st.points.manager->SetBreakpoint(
                    {s.address, static_cast<wpbp::Size>(s.size), static_cast<wpbp::Placement>(s.placement)}, false, &h),
                s.expect)
                << std::hex << s.address;
            RDI_PointHandle found = nullptr;
            const int present = agent.st.points.manager->BreakpointAt(s.address, &found, nullptr);
            if (s.expect == 0) {
                EXPECT_EQ(present, 0);
                EXPECT_EQ(found, h);
                accepted.push_back(s.address);
            } else {
                EXPECT_EQ(present, 145) << "a refused point must not stay in the list";
            }
        }
        const uint32_t hw = agent.st.points.manager->CountBreakpoints(false, true);
        const uint32_t sw = agent.st.points.manager->CountBreakpoints(true, false);
        EXPECT_EQ(hw, c.hardware);
        EXPECT_EQ(sw, c.software);
        const uint32_t pattern = (c.flags2 & kFlags2BreakInstruction) ? 0xE120BE70u : 0xEEEEEEEEu;
        uint32_t inMemory = 0;
        for (uint32_t a : accepted) inMemory += agent.core.Word(a & ~3u) == pattern;
        EXPECT_EQ(inMemory, c.software);
        for (uint32_t u = 0; u < c.units && u < 2; ++u) {
            const bool comparator = agent.core.units[u][4] == ComparatorControl(u);
            EXPECT_EQ(comparator, u == c.comparatorUnit) << "unit " << u;
            if (comparator) {
                EXPECT_EQ(agent.core.units[u][2], 0xEEEEEEEEu);
            }
        }
    }
}

// When the units run short, the agent's own breakpoints go to memory before the debugger's;
// of the debugger's, the earliest set go first.
TEST(ExecManager, TheAgentsOwnBreakpointsMoveToMemoryFirst) {
    FakeAgent agent(0, 0x21, 0, '7', 2);
    for (uint32_t a = 0x1000; a < 0x1040; a += 4) agent.core.SetWord(a, 0xE1A00000u + a);
    wpbp::PointManager* m = agent.st.points.manager;
    RDI_PointHandle h = nullptr;
    ASSERT_EQ(m->SetBreakpoint({0x1000, wpbp::kSize32, wpbp::kAny}, false, &h), 0);
    ASSERT_EQ(m->SetBreakpoint({0x1010, wpbp::kSize32, wpbp::kAny}, false, &h), 0);
    ASSERT_EQ(m->SetOwnBreakpoint(0x1020, false, &h), 0);  // the agent's own
    EXPECT_EQ(agent.core.Word(0x1020), 0xEEEEEEEEu);
    EXPECT_EQ(agent.core.Word(0x1000), 0xEEEEEEEEu);
    EXPECT_EQ(agent.core.Word(0x1010), 0xE1A01010u) << "the last of the debugger's keeps a unit";
    EXPECT_EQ(agent.core.units[0][0], 0x1010u);
}

TEST(ExecManager, SharedPointsAndClearing) {
    FakeAgent agent;
    wpbp::PointManager* m = agent.st.points.manager;
    RDI_PointHandle a = nullptr, b = nullptr;
    ASSERT_EQ(m->SetBreakpoint({0x2000, wpbp::kSize32, wpbp::kAny}, false, &a), 0);
    ASSERT_EQ(m->SetBreakpoint({0x2000, wpbp::kSize32, wpbp::kAny}, false, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(m->SetBreakpoint({0x2000, wpbp::kSize16, wpbp::kAny}, false, &b), 161) << "same address, other size";
    ASSERT_EQ(m->ClearBreakpoint(a, false), 0);
    EXPECT_EQ(m->BreakpointAt(0x2000, nullptr, nullptr), 0) << "one use left";
    ASSERT_EQ(m->ClearBreakpoint(a, false), 0);
    EXPECT_EQ(m->BreakpointAt(0x2000, nullptr, nullptr), 145);
    EXPECT_EQ(m->ClearBreakpoint(a, false), 145);
    EXPECT_EQ(agent.core.units[1][4], kReleasedControl) << "the unit was released";
}

// A breakpoint both holders set is one point with a handle for each: a handle of the agent's
// reaches nothing through the debugger's calls, each holder's clears give up only its own uses,
// and the point stays set until the last use of either is gone.
TEST(ExecManager, EachHolderHasHandlesOfItsOwn) {
    FakeAgent agent(0, 0x21, 0, '7', 4);
    wpbp::PointManager* m = agent.st.points.manager;
    RDI_PointHandle other = nullptr, own = nullptr, debuggers = nullptr, again = nullptr;
    ASSERT_EQ(m->SetOwnBreakpoint(0x1000, false, &other), 0);
    ASSERT_EQ(m->SetOwnBreakpoint(0x2000, false, &own), 0);
    ASSERT_NE(own, other);
    EXPECT_EQ(m->BreakpointAt(0x2000, &again, nullptr), 0);
    EXPECT_EQ(again, reinterpret_cast<RDI_PointHandle>(~uintptr_t{0})) << "no handle the debugger was given";
    ASSERT_EQ(m->SetBreakpoint({0x2000, wpbp::kSize32, wpbp::kAny}, false, &debuggers), 0);
    ASSERT_EQ(m->SetBreakpoint({0x2000, wpbp::kSize32, wpbp::kAny}, false, &again), 0);
    EXPECT_EQ(again, debuggers) << "the same point again: the same handle";
    // Whichever handle numbers the debugger holds, the agent's own ones it does not are no
    // handles to it.
    for (RDI_PointHandle h : {own, other}) {
        if (h == debuggers) continue;
        EXPECT_EQ(m->BreakpointUnit(h, nullptr, nullptr), RDIError_NoSuchPoint);
        EXPECT_EQ(m->ClearBreakpoint(h, false), RDIError_NoSuchPoint);
    }
    bool user = false;
    EXPECT_EQ(m->BreakpointAt(0x2000, &again, &user), 0);
    EXPECT_EQ(again, debuggers);
    EXPECT_TRUE(user);
    // The debugger's two uses, then its handle names nothing; the agent's use keeps the point.
    EXPECT_EQ(m->ClearBreakpoint(debuggers, false), 0);
    EXPECT_EQ(m->ClearBreakpoint(debuggers, false), 0);
    EXPECT_EQ(m->ClearBreakpoint(debuggers, false), RDIError_NoSuchPoint);
    EXPECT_EQ(m->BreakpointAt(0x2000, &again, &user), 0);
    EXPECT_FALSE(user) << "the agent's own again";
    EXPECT_EQ(again, reinterpret_cast<RDI_PointHandle>(~uintptr_t{0}));
    EXPECT_EQ(m->ClearOwnBreakpoint(own, false), 0);
    EXPECT_EQ(m->BreakpointAt(0x2000, nullptr, nullptr), RDIError_NoSuchPoint);
    EXPECT_EQ(m->BreakpointAt(0x1000, nullptr, nullptr), 0);
    // A failed set leaves no point and no handle behind.
    EXPECT_EQ(m->SetBreakpoint({0x2001, wpbp::kSize32, wpbp::kAny}, false, &again), RDIError_MisalignedBreakpoint);
    EXPECT_EQ(m->CountBreakpoints(true, true), 1u);
}

TEST(ExecManager, SoftwareBreakpointsInMemory) {
    FakeAgent agent;
    wpbp::PointManager* m = agent.st.points.manager;
    agent.core.SetWord(0x3000, 0x11111111);
    agent.core.SetWord(0x3004, 0x33333333);
    RDI_PointHandle h = nullptr, h2 = nullptr;
    ASSERT_EQ(m->SetBreakpoint({0x3000, wpbp::kSize32, wpbp::kSoftwareOnly}, false, &h), 0);
    EXPECT_EQ(agent.core.Word(0x3000), 0xEEEEEEEEu);
    // Out of the way around a memory access, and back.
    ASSERT_EQ(m->SuspendSoftwareBreakpoints(0x2000, 0x4000, false), 0);
    EXPECT_EQ(agent.core.Word(0x3000), 0x11111111u);
    ASSERT_EQ(m->EnsureAllSet(false), 0);
    EXPECT_EQ(agent.core.Word(0x3000), 0xEEEEEEEEu);
    // Code written over the breakpoint meanwhile stays when it is cleared.
    agent.core.SetWord(0x3000, 0x22222222);
    ASSERT_EQ(m->ClearBreakpoint(h, false), 0);
    EXPECT_EQ(agent.core.Word(0x3000), 0x22222222u);
    // A location that does not take the pattern refuses a software-only point.
    agent.core.readOnly.push_back(0x3004);
    EXPECT_EQ(m->SetBreakpoint({0x3004, wpbp::kSize32, wpbp::kSoftwareOnly}, false, &h2), 148);
    EXPECT_EQ(agent.core.Word(0x3004), 0x33333333u);
    EXPECT_EQ(m->BreakpointAt(0x3004, nullptr, nullptr), 145);
    // While running without a proxy nothing may be written to memory: a software-only point
    // finds no place, any other goes to a unit.
    EXPECT_EQ(m->SetBreakpoint({0x3008, wpbp::kSize32, wpbp::kSoftwareOnly}, true, &h2), 148);
    EXPECT_EQ(agent.core.Word(0x3008), 0u);
    EXPECT_EQ(m->SetBreakpoint({0x3008, wpbp::kSize32, wpbp::kAny}, true, &h2), 0);
    EXPECT_EQ(agent.core.units[1][0], 0x3008u);
}

TEST(ExecManager, WatchpointsAndLockedUnits) {
    FakeAgent agent;
    wpbp::PointManager* m = agent.st.points.manager;
    RDI_PointHandle w1 = nullptr, w2 = nullptr, w3 = nullptr;
    ASSERT_EQ(m->SetWatchpoint({wpbp::kWrites, 0x4000, 0}, false, &w1), 0);
    uint32_t unit = 99;
    m->WatchpointUnit(w1, &unit);
    EXPECT_EQ(unit, 1u) << "the highest free unit below B";
    EXPECT_EQ(agent.core.units[1][0], 0x4000u);
    EXPECT_EQ(agent.core.units[1][4], WatchControl(1) | 1) << "writes: bit 0 set in the value";
    ASSERT_EQ(m->SetWatchpoint({wpbp::kReads, 0x4100, 0xFF}, false, &w2), 0);
    // The newest watchpoint heads the list and takes the highest unit.
    EXPECT_EQ(agent.core.units[1][0], 0x4100u);
    EXPECT_EQ(agent.core.units[1][1], 0xFFu);
    EXPECT_EQ(agent.core.units[1][5], 0x2F0u) << "reads: bit 0 cleared in the mask";
    EXPECT_EQ(agent.core.units[0][0], 0x4000u);
    EXPECT_EQ(m->SetWatchpoint({wpbp::kReads, 0x4200, 0}, false, &w3), 148);
    EXPECT_EQ(m->ClearWatchpoint(w3, false), 145);
    ASSERT_EQ(m->ClearWatchpoint(w1, false), 0);
    ASSERT_EQ(m->ClearWatchpoint(w2, false), 0);

    // The debugger takes both units over by writing their registers.
    ASSERT_EQ(m->WriteStopgateRegister(8, 0x5000, false), 0);
    ASSERT_EQ(m->WriteStopgateRegister(16, 0x5004, false), 0);
    uint32_t locked = m->LockedUnits();
    EXPECT_EQ(locked, 0x6u);
    EXPECT_EQ(agent.core.units[0][0], 0x5000u);
    EXPECT_EQ(m->SetWatchpoint({wpbp::kReads, 0x4000, 0}, false, &w1), 148);
    EXPECT_EQ(m->SetLockedUnits(0x6), 0);    // keep both
    EXPECT_EQ(m->SetLockedUnits(0x8), 253);  // unit 2 does not exist
    EXPECT_EQ(m->SetLockedUnits(0x4), 0);    // unlock unit 0
    EXPECT_EQ(m->SetLockedUnits(0x6), 253);  // locking is not done this way
    ASSERT_EQ(m->SetWatchpoint({wpbp::kReads, 0x4000, 0}, false, &w1), 0);
    m->WatchpointUnit(w1, &unit);
    EXPECT_EQ(unit, 0u);
    EXPECT_EQ(m->ReadStopgateRegister(24, &locked), 134);
}

// A Vireo comparator watches the word an access falls in: an exact watch and masks within bits
// 1-0 are taken (register 4 holds the access kind), a wider mask is refused, also by a trial.
TEST(ExecManager, VireoWatchpointsTakeMasksWithinTheWord) {
    struct Case {
        wpbp::WatchAccess access;
        uint32_t mask;
        int expect;
        uint32_t control;
    };
    const Case cases[] = {
        {wpbp::kReads, 0, 0, 3},
        {wpbp::kWrites, 0, 0, 1},
        {wpbp::kReadsAndWrites, 0, 0, 2},
        {wpbp::kWrites, 1, 0, 1},
        {wpbp::kWrites, 3, 0, 1},
        {wpbp::kWrites, 4, 148, 0},
        {wpbp::kReadsAndWrites, 0xFF, 148, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "access " << c.access << " mask " << c.mask);
        FakeAgent agent(0, 0x21, 0, 'S');
        wpbp::PointManager* m = agent.st.points.manager;
        EXPECT_EQ(m->CouldSetWatchpoint({c.access, 0x9002, c.mask}, false), c.expect);
        RDI_PointHandle h = nullptr;
        EXPECT_EQ(m->SetWatchpoint({c.access, 0x9002, c.mask}, false, &h), c.expect);
        if (c.expect != 0) continue;
        EXPECT_EQ(agent.core.units[1][0], 0x9002u);
        EXPECT_EQ(agent.core.units[1][4], c.control);
        EXPECT_EQ(m->ClearWatchpoint(h, false), 0);
    }
}

// Cores without the Debugcell take their family's control words: a Tarn6 watch folds the mask's
// two low bits into the control word (512 per step) and serves any mask; a breakpoint unit's
// control word is the family's own. Their units are no Stopgate registers.
TEST(ExecManager, UnitsWithoutTheDebugcellTakeTheirFamilysControlWords) {
    struct WatchCase {
        char family;
        wpbp::WatchAccess access;
        uint32_t mask;
        uint32_t control;
    };
    const WatchCase watches[] = {
        {'A', wpbp::kReads, 0, 247},           {'A', wpbp::kWrites, 0, 239},
        {'A', wpbp::kReadsAndWrites, 0, 255},  {'A', wpbp::kWrites, 1, 239 + 512},
        {'A', wpbp::kReads, 3, 247 + 3 * 512}, {'A', wpbp::kReadsAndWrites, 0xF2, 255 + 2 * 512},
    };
    for (const WatchCase& c : watches) {
        SCOPED_TRACE(testing::Message() << c.family << " access " << c.access << " mask " << c.mask);
        FakeAgent agent(0, 0x21, 0, c.family);
        RDI_PointHandle h = nullptr;
        ASSERT_EQ(agent.st.points.manager->SetWatchpoint({c.access, 0x9000, c.mask}, false, &h), 0);
        EXPECT_EQ(agent.core.units[1][0], 0x9000u);
        EXPECT_EQ(agent.core.units[1][4], c.control);
    }
    struct BreakCase {
        char family;
        uint32_t control;
    };
    for (const BreakCase& c : {BreakCase{'A', 31}, BreakCase{'S', 1}}) {
        SCOPED_TRACE(testing::Message() << c.family);
        FakeAgent agent(0, 0x21, 0, c.family);
        wpbp::PointManager* m = agent.st.points.manager;
        RDI_PointHandle h = nullptr;
        ASSERT_EQ(m->SetBreakpoint({0x1000, wpbp::kSize32, wpbp::kHardwareOnly}, false, &h), 0);
        bool found = false;
        for (const auto& unit : agent.core.units)
            if (unit[0] == 0x1000u) {
                found = true;
                EXPECT_EQ(unit[4], c.control);
            }
        EXPECT_TRUE(found) << "the breakpoint reached a unit";
        uint32_t value = 0;
        EXPECT_EQ(m->ReadStopgateRegister(8, &value), RDIError_UnknownCoPro);
        EXPECT_EQ(m->WriteStopgateRegister(8, 0x5000, false), RDIError_UnknownCoPro);
    }
}

// ---- the RDI procedures ----

TEST(ExecPoints, BreakTypeDecoding) {
    struct Case {
        unsigned type;
        uint32_t preferred;
        int result;
        uint32_t size, placement;
    } cases[] = {
        {0x000, 0, 0, 0, 0},   {0x010, 0, 0, 1, 0},   {0x210, 0, 0, 1, 3},   {0x100, 0, 0, 2, 0},
        {0x400, 0, 0, 0, 2},   {0x600, 0, 0, 0, 0},   {0x600, 1, 0, 0, 1},   {0x000, 1, 0, 0, 1},
        {0x020, 0, 139, 0, 0}, {0x001, 0, 139, 0, 0}, {0x800, 0, 139, 0, 0}, {0x007, 0, 139, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t size = 9, placement = 9;
        EXPECT_EQ(DecodeBreakType(c.type, c.preferred, &size, &placement), c.result) << std::hex << c.type;
        if (c.result == 0) {
            EXPECT_EQ(size, c.size) << std::hex << c.type;
            EXPECT_EQ(placement, c.placement) << std::hex << c.type;
        }
    }
}

TEST(ExecPoints, WatchDecoding) {
    struct Case {
        unsigned type, datatype;
        RDI_Word bound;
        int result;
        uint32_t access, mask;
    } cases[] = {
        {RDIPoint_EQ, 0x04, 0, 0, wpbp::kReads, 0},
        {RDIPoint_EQ, 0x08, 0, 0, wpbp::kWrites, 0},
        {RDIPoint_EQ, 0x09, 0, 0, wpbp::kReadsAndWrites, 0},
        {RDIPoint_MASK, 0x20, 0xFFFFFF00u, 0, wpbp::kWrites, 0xFFu},
        {RDIPoint_EQ, 0x00, 0, 139, 0, 0},
        {RDIPoint_GT, 0x01, 0, 139, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckWatchDataType(0x100, c.type, c.datatype), c.result);
        if (c.result != 0) continue;
        uint32_t access = 9, mask = 9;
        DecodeWatch(c.type, c.datatype, c.bound, &access, &mask);
        EXPECT_EQ(access, c.access);
        EXPECT_EQ(mask, c.mask);
    }
}

TEST(ExecPoints, RdiProceduresReachTheManager) {
    FakeAgent agent;
    RDI_PointHandle h = nullptr;
    EXPECT_EQ(Points_RDI_setbreakproc(Edge_Agent(), MH_KRX, 0x1000, 0, 0, nullptr, &h), 254);
    EXPECT_EQ(Points_RDI_setwatchproc(Edge_Agent(), MH_MARLIN, 0x1000, 0, 4, 0, nullptr, &h), 254);
    EXPECT_EQ(Points_RDI_setbreakproc(Edge_Agent(), MH_TARN_CORE, 0x1000, 0x20, 0, nullptr, &h), 139);
    ASSERT_EQ(Points_RDI_setbreakproc(Edge_Agent(), MH_TARN_CORE, 0x1000, 0, 0, nullptr, &h), 0);
    EXPECT_EQ(agent.core.units[1][0], 0x1000u);
    agent.st.callingProxy = 1;
    EXPECT_EQ(Points_RDI_clearbreakproc(Edge_Agent(), MH_TARN_CORE, h), 171);
    agent.st.callingProxy = 0;
    EXPECT_EQ(Points_RDI_clearbreakproc(Edge_Agent(), MH_TARN_CORE, h), 0);
    EXPECT_EQ(Points_RDI_clearbreakproc(Edge_Agent(), MH_TARN_CORE, h), 145);
    ASSERT_EQ(
        Points_RDI_setwatchproc(Edge_Agent(), MH_TARN_CORE, 0x8000, RDIPoint_MASK, 0x20, 0xFFFFFF00u, nullptr, &h), 0);
    EXPECT_EQ(agent.core.units[1][1], 0xFFu);
    EXPECT_EQ(Points_RDI_clearwatchproc(Edge_Agent(), MH_TARN_CORE, h), 0);
}

// Point inquiry through the RDI vector answers for a watchpoint what setwatch then does. A Vireo
// core's units serve only the two lowest address bits as don't-care: a plain watchpoint (whose
// bound means nothing) is offered and set, one masked past their reach refused by both.
TEST(ExecPoints, PointInquiryAppliesTheRuleSetwatchApplies) {
    FakeAgent agent(0, 0x21, 0, 'S');
    struct Case {
        const char* what;
        unsigned type;
        RDI_Word bound;
        int expected;
    } cases[] = {
        {"equal", RDIPoint_EQ, 0, 0},
        {"equal, with a bound", RDIPoint_EQ, 0x12345678u, 0},
        {"masked, two bits don't care", RDIPoint_MASK, 0xFFFFFFFCu, 0},
        {"masked, a byte don't care", RDIPoint_MASK, 0xFFFFFF00u, RDIError_NoMorePoints},
    };
    for (const Case& c : cases) {
        RDI_Word address = 0x8000, bound = c.bound;
        EXPECT_EQ(tapagent_rdi.pointinquiry(MH_TARN_CORE, &address, c.type, RDIWatch_WordWrite, &bound), c.expected)
            << c.what;
        RDI_PointHandle h = nullptr;
        EXPECT_EQ(tapagent_rdi.setwatch(MH_TARN_CORE, 0x8000, c.type, RDIWatch_WordWrite, c.bound, nullptr, &h),
                  c.expected)
            << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(tapagent_rdi.clearwatch(MH_TARN_CORE, h), 0) << c.what;
        }
    }
}

TEST(ExecPoints, VectorCatchWithBreakpointsOrHardware) {
    {
        FakeAgent agent(0, 0x21 | kFlags2BreakInstruction, 0);
        agent.st.semihost.semihostingMode = 0;
        agent.st.points.vectorCatchMask = 0x82;  // undefined instruction and FIQ
        ASSERT_EQ(ApplyVectorCatchBreaks(&agent.st), 0);
        EXPECT_EQ(agent.st.points.manager->BreakpointAt(4, nullptr, nullptr), 0);
        EXPECT_EQ(agent.st.points.manager->BreakpointAt(0x1C, nullptr, nullptr), 145) << "FIQ is not caught this way";
        agent.st.points.vectorCatchMask = 0;
        ASSERT_EQ(ApplyVectorCatchBreaks(&agent.st), 0);
        EXPECT_EQ(agent.st.points.manager->BreakpointAt(4, nullptr, nullptr), 145);
    }
    {
        FakeAgent agent(0, 0x21, 0, '7', 0);  // no units, no breakpoint instruction
        agent.st.semihost.semihostingMode = 0;
        agent.st.points.vectorCatchMask = 0x1;
        EXPECT_EQ(ApplyVectorCatchBreaks(&agent.st), 294);
    }
    {
        FakeAgent agent(0, 0x21, kFlags3VectorCatch);
        agent.st.semihost.semihostingMode = 1;
        agent.st.points.vectorCatchMask = 0x10;
        ASSERT_EQ(ApplyVectorCatchBreaks(&agent.st), 0);
        ASSERT_FALSE(agent.core.vectorCatch.empty());
        EXPECT_EQ(agent.core.vectorCatch.back(), 0x14u) << "the SWI vector is caught in hardware for semihosting";
        EXPECT_EQ(agent.st.semihost.swiVectorCaught, 1u);
        EXPECT_EQ(agent.st.points.manager->BreakpointAt(8, nullptr, nullptr), 145);
    }
}

}  // namespace
