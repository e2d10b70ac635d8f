// The point manager against an owner of the test's own: every memory access of an operation takes
// the one path its owner chose for it, and a question the manager needs answered is left to the
// operation's caller, whose answer decides. The agent as the caller: its question reaches the
// user through the host.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/core/points/point_manager.h"
#include "agent/core/points/rdi_points.h"
#include "agent/core/tests/exec_fake.h"

namespace {

using exectest::FakeAgent;
using exectest::FakeProcDesc;

// A path to the fake core's memory that counts its accesses; addresses in `failing` cannot be read.
class CountingPath final : public wpbp::PointMemory {
public:
    explicit CountingPath(bool usableWhileRunning) : usable_(usableWhileRunning) {}
    int Read(uint32_t address, wpbp::Size size, uint32_t* value) override {
        ++accesses;
        for (uint32_t a : failing)
            if (a == address) return RDIError_DataAbort;
        const uint32_t word = fakedriver::Attached()->Word(address & ~3u) >> (8 * (address & 3));
        *value = size == wpbp::kSize32 ? word : size == wpbp::kSize16 ? word & 0xFFFFu : word & 0xFFu;
        return 0;
    }
    int Write(uint32_t address, wpbp::Size size, uint32_t value) override {
        ++accesses;
        const uint32_t bytes = size == wpbp::kSize32 ? 4 : size == wpbp::kSize16 ? 2 : 1;
        for (uint32_t i = 0; i < bytes; ++i)
            fakedriver::Attached()->memory[address + i] = static_cast<uint8_t>(value >> (8 * i));
        return 0;
    }
    bool UsableWhileRunning() const override { return usable_; }

    int accesses = 0;
    std::vector<uint32_t> failing;

private:
    bool usable_;
};

struct TestOwner final : wpbp::PointOwner {
    CountingPath own{false}, proxy{true};
    CountingPath* path = &own;
    bool answer = true;
    std::vector<wpbp::Question> asked;
    std::vector<uint32_t> placed;

    wpbp::PointMemory& Memory() override { return *path; }
    bool Ask(const wpbp::Question& question) override {
        asked.push_back(question);
        return answer;
    }
    uint32_t NextDebuggerHandle() override { return 0; }
    bool UnitsThroughProxy() const override { return false; }
    void NotePlacedWord(uint32_t address, uint32_t, uint32_t, uint32_t) override { placed.push_back(address); }
    bool ForgetPlacedWord(uint32_t address, uint32_t* original) override {
        for (auto it = placed.begin(); it != placed.end(); ++it) {
            if (*it != address) continue;
            placed.erase(it);
            if (original != nullptr) *original = 0;
            return true;
        }
        return false;
    }
};

// A manager of a Tarn3 core with two units over the fake core, owned by a TestOwner.
struct ManagerOnFakeCore {
    fakedriver::Core core;
    DADGenOp table = fakedriver::Table();
    FakeProcDesc pd{0, 0x21, 0};
    TestOwner* owner = nullptr;
    std::unique_ptr<wpbp::PointManager> manager;

    explicit ManagerOnFakeCore(const char* chip = "Tarn316", uint32_t revision = 3) {
        fakedriver::Attach(&core);
        core.chip = chip;
        core.revision = revision;
        core.debugcellVersion = 3;
        auto theOwner = std::make_unique<TestOwner>();
        owner = theOwner.get();
        wpbp::SetUp setUp;
        setUp.procDesc = pd.Get();
        setUp.driver = fakedriver::Handle();
        setUp.genop = &table;
        setUp.family = '7';
        EXPECT_EQ(wpbp::PointManager::Create(setUp, std::move(theOwner), &manager), 0);
    }
    ~ManagerOnFakeCore() {
        manager.reset();
        fakedriver::Attach(nullptr);
    }
};

constexpr uint32_t kPattern = 0xEEEEEEEEu;

TEST(PointManagerOwner, EveryAccessOfAnOperationTakesThePathItsOwnerChose) {
    ManagerOnFakeCore m;
    TestOwner& owner = *m.owner;
    RDI_PointHandle h = nullptr;
    // Stopped, on the agent's own accesses: placed, read back, noted, all through that path.
    ASSERT_EQ(m.manager->SetBreakpoint({0x3000, wpbp::kSize32, wpbp::kSoftwareOnly}, false, &h), 0);
    EXPECT_EQ(m.core.Word(0x3000), kPattern);
    EXPECT_EQ(owner.own.accesses, 3) << "the old word, the pattern, the read-back";
    EXPECT_EQ(owner.proxy.accesses, 0);
    EXPECT_EQ(owner.placed, std::vector<uint32_t>{0x3000});
    // Running, on a path that may be taken meanwhile: memory is changed through it alone.
    owner.path = &owner.proxy;
    ASSERT_EQ(m.manager->SetBreakpoint({0x3010, wpbp::kSize32, wpbp::kSoftwareOnly}, true, &h), 0);
    EXPECT_EQ(m.core.Word(0x3010), kPattern);
    ASSERT_EQ(m.manager->ClearBreakpoint(h, true), 0);
    EXPECT_EQ(m.core.Word(0x3010), 0u);
    EXPECT_EQ(owner.own.accesses, 3);
    EXPECT_EQ(owner.proxy.accesses, 5) << "three to place, two to take out";
    // Running, on a path that may not be taken meanwhile: refused, and memory is not touched.
    owner.path = &owner.own;
    EXPECT_EQ(m.manager->SuspendSoftwareBreakpoints(0, 0xFFFFFFFFu, true), RDIError_NotAllowedWhilstExecuting);
    EXPECT_EQ(owner.own.accesses, 3);
    EXPECT_EQ(owner.proxy.accesses, 5);
    EXPECT_EQ(m.core.Word(0x3000), kPattern);
}

// A chip that may skip a unit's breakpoint branched to from two instructions before: the manager
// reads the code there and, where it can branch (or cannot be read), asks nobody itself. The
// operation fails as a no would and leaves the question; its caller asks (here through the
// owner) and runs it again, and the answer decides.
TEST(PointManagerQuestions, TheOperationLeavesTheQuestionAndItsCallersAnswerDecides) {
    constexpr uint32_t kAddress = 0x1008, kBefore = kAddress - 8;
    constexpr uint32_t kBranchExchange = 0xE12FFF10u, kNoOperation = 0xE1A00000u;
    struct Case {
        const char* what;
        uint32_t codeBefore;
        bool unreadable;
        bool answer;
        size_t questions;
        int result;
    } cases[] = {
        {"code that cannot branch there: nobody is asked", kNoOperation, false, false, 0, 0},
        {"a branch there, the user says yes", kBranchExchange, false, true, 1, 0},
        {"a branch there, the user says no", kBranchExchange, false, false, 1, RDIError_NoMorePoints},
        {"code that cannot be read, the user says no", kNoOperation, true, false, 1, RDIError_NoMorePoints},
    };
    const wpbp::Breakpoint point{kAddress, wpbp::kSize32, wpbp::kHardwareOnly};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManagerOnFakeCore m("Tarn327", 1);
        TestOwner& owner = *m.owner;
        wpbp::PointManager& manager = *m.manager;
        m.core.SetWord(kBefore, c.codeBefore);
        m.core.SetWord(kAddress - 4, kNoOperation);
        if (c.unreadable) owner.own.failing.push_back(kBefore);
        owner.answer = c.answer;
        RDI_PointHandle h = nullptr;
        // The operation alone: nobody is asked; a question needed is left and nothing is set.
        const int alone = manager.SetBreakpoint(point, false, &h);
        EXPECT_TRUE(owner.asked.empty());
        wpbp::Question left;
        ASSERT_EQ(manager.TakeQuestion(&left), c.questions != 0);
        EXPECT_FALSE(manager.TakeQuestion(&left)) << "a question is taken once";
        if (c.questions != 0) {
            EXPECT_EQ(alone, RDIError_NoMorePoints);
            EXPECT_EQ(left.kind, wpbp::Question::kBreakpointMaySkip);
            EXPECT_EQ(left.address, kAddress);
            EXPECT_EQ(left.chips, "Tarn327 rev 0-2");
            EXPECT_EQ(manager.BreakpointAt(kAddress, nullptr, nullptr), RDIError_NoSuchPoint);
            EXPECT_EQ(m.core.units[1][0], 0u);
        } else {
            ASSERT_EQ(alone, 0);
            ASSERT_EQ(manager.ClearBreakpoint(h, false), 0);
        }
        // Its caller asks and runs it again.
        EXPECT_EQ(wpbp::RunAsking(manager, [&] { return manager.SetBreakpoint(point, false, &h); }), c.result);
        ASSERT_EQ(owner.asked.size(), c.questions);
        if (c.questions != 0) {
            EXPECT_EQ(owner.asked[0].address, kAddress);
        }
        EXPECT_EQ(manager.BreakpointAt(kAddress, nullptr, nullptr), c.result == 0 ? 0 : RDIError_NoSuchPoint);
        EXPECT_EQ(m.core.units[1][0], c.result == 0 ? kAddress : 0u);
        if (c.result != 0) continue;
        // Settled once per point: placing the units anew asks no more, and the answers given for
        // one call are not kept for the next.
        ASSERT_EQ(manager.SetBreakpoint({0x2000, wpbp::kSize32, wpbp::kHardwareOnly}, false, &h), 0);
        EXPECT_EQ(owner.asked.size(), c.questions);
        EXPECT_FALSE(manager.TakeQuestion(&left));
    }
}

// The agent as the caller: the debugger's set asks the user through the host with the chips
// named, and the user's answer (the fixture's host answers yes) decides.
TEST(PointManagerQuestions, TheDebuggersSetAsksTheUserThroughTheHost) {
    FakeAgent agent;
    agent.core.chip = "Tarn327";
    agent.core.revision = 2;
    agent.st.driverServices.agent.wpbpFinalise(&agent.st.points.manager);
    agent.st.driverServices.agent.wpbpInitialise(&agent.st.points.manager, &agent.st.ident.procDesc, &agent.st, nullptr,
                                                 fakedriver::Handle(), &agent.table, nullptr, &agent.host, 0, 0, '7',
                                                 0);
    agent.core.SetWord(0x1000, 0xE12FFF10u);  // a branch with exchange two instructions before
    constexpr unsigned kHardwareOnlyType = 1u << 9;
    RDI_PointHandle h = nullptr;
    ASSERT_EQ(Points_RDI_setbreakproc(&agent.st, MH_TARN_CORE, 0x1008, kHardwareOnlyType, 0, nullptr, &h), 0);
    EXPECT_EQ(agent.core.units[1][0], 0x1008u);
    int asked = 0;
    for (const std::string& line : exectest::g_messages)
        asked += line.find("Tarn327 rev 0-2 may skip this breakpoint") != std::string::npos ? 1 : 0;
    EXPECT_EQ(asked, 1);
}

}  // namespace
