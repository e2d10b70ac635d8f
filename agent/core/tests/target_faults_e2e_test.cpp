// Target faults end to end, in one process: the agent's RDI vector drives a Tarn316 core on the
// virtual board through the server's procedures while the board loses its power, gets a reset
// pulse or has its reset held, once during a run and once during a download. Every call comes
// back (a watchdog stops a run that would not), with the statuses of the target supervision;
// afterwards the memory written before the fault reads back intact and a new session works.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "agent/core/base/agent_state.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/tests/agent_on_board.h"
#include "agent/drivers/macro_numbers.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapclient/tapop_transport.h"
#include "protocol/tapop.h"
#include "vtarget/system.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoop = 0xEAFFFFFEu;  // b .
constexpr uint32_t kKept = 0x30000;      // memory written before the fault
constexpr uint32_t kDownload = 0x100000;
constexpr uint32_t kDownloadBytes = 1u << 20;

// RDI errors of the target supervision's statuses.
constexpr int kPowerOff = 262;     // the target's power is off
constexpr int kResetHeld = 263;    // the reset stays asserted
constexpr int kPowerWasOff = 287;  // the power was off during the session
constexpr int kResetNoRecover = 308;
constexpr int kNoDebugReentry = 377;  // the core did not re-enter debug state after a system-speed access  // a reset
                                      // the agent could not recover from

std::vector<std::string>& Messages() {
    static std::vector<std::string> m;
    return m;
}
int HostMessage(void*, const char* text, int) {
    Messages().emplace_back(text);
    return RDIAnswer_None;
}

enum class Fault { kPowerOff, kResetPulse, kResetHeld };

struct Scenario {
    const char* name;
    Fault fault;
    bool duringDownload;
    std::vector<int> results;  // what the interrupted call may give (empty: any result)
    bool recovers = false;     // the agent recovers from the fault and says so
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The board, the agent with a host that collects its messages, and what every fault test checks
// around the fault.
class FaultTest : public agenttest::AgentOnBoardTest {
protected:
    FaultTest() : AgentOnBoardTest("faults-e2e") {}

    void SetUp() override {
        AgentOnBoardTest::SetUp();
        hostif_.message = HostMessage;
        Messages().clear();
    }
    void TearDown() override {
        transport_.SetOnRequest(nullptr);
        vtarget::System& sys = board_.System();
        sys.HoldExternalReset(false);
        sys.SetTargetPower(true);
        AgentOnBoardTest::TearDown();
    }

    void Inflict(Fault f) {
        vtarget::System& sys = board_.System();
        switch (f) {
            case Fault::kPowerOff:
                sys.SetTargetPower(false);
                break;
            case Fault::kResetPulse:
                sys.PulseExternalReset();
                break;
            case Fault::kResetHeld:
                sys.HoldExternalReset(true);
                break;
        }
    }
    void Mend(Fault f) {
        vtarget::System& sys = board_.System();
        if (f == Fault::kPowerOff) sys.SetTargetPower(true);
        if (f == Fault::kResetHeld) sys.HoldExternalReset(false);
    }

    // Runs `call` while the fault strikes 100 ms in, or earlier once `due` is ready; a call still
    // busy after 20 s is stopped (and the test fails). The call's result.
    int UnderFault(Fault f, const std::function<int()>& call, std::shared_future<void> due = {}) {
        auto result = std::async(std::launch::async, call);
        if (due.valid())
            due.wait_for(100ms);
        else
            std::this_thread::sleep_for(100ms);
        Inflict(f);
        if (result.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not come back";
            RDI_Word a = 0, b = 0;
            tapagent_rdi.info(MH_TARN_CORE, RDISignal_Stop, &a, &b);
            Mend(f);
        }
        return result.get();
    }

    std::vector<uint8_t> Read(uint32_t address, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        unsigned n = length;
        EXPECT_EQ(tapagent_rdi.read(MH_TARN_CORE, address, bytes.data(), &n, 0), 0);
        return bytes;
    }

    // Opens the agent and writes the memory a new session must find after the fault.
    void OpenAndWriteKept() {
        ASSERT_EQ(OpenAll(), 0);
        unsigned n = static_cast<unsigned>(kKeptBytes.size());
        ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, kKeptBytes.data(), kKept, &n, 0), 0);
    }

    // Ready once the download has sent a few of its buffered runs: a fault meant to strike
    // during a download strikes no later, however fast the machine gets through it.
    std::shared_future<void> DownloadUnderWay() {
        auto underWay = std::make_shared<std::promise<void>>();
        auto runs = std::make_shared<std::atomic<int>>(0);
        transport_.SetOnRequest([underWay, runs](uint32_t proc, const void*) {
            constexpr int kRuns = 8;
            if (proc == pp::tapop::kProcRunBufferedMacro && runs->fetch_add(1) + 1 == kRuns) underWay->set_value();
        });
        return underWay->get_future().share();
    }

    static int Download() {
        std::vector<uint8_t> image(kDownloadBytes, 0x5A);
        unsigned count = kDownloadBytes;
        return tapagent_rdi.write(MH_TARN_CORE, image.data(), kDownload, &count, 0);
    }

    static void ExpectRecoveryMessage() {
        const auto said = std::find_if(Messages().begin(), Messages().end(), [](const std::string& m) {
            return m.rfind("The target board has been reset - attempting to recover.", 0) == 0;
        });
        EXPECT_NE(said, Messages().end()) << "no recovery message";
    }

    // The target comes back; a new session finds the memory as it was written and writes again.
    void ExpectNewSessionFindsMemoryIntact() {
        tapagent_rdi.closeagent(MH_AGENT);
        ASSERT_EQ(OpenAll(), 0);
        EXPECT_EQ(Read(kKept, static_cast<uint32_t>(kKeptBytes.size())), kKeptBytes);
        const uint32_t word = 0xC0FFEE00u;
        unsigned n = 4;
        EXPECT_EQ(tapagent_rdi.write(MH_TARN_CORE, &word, kKept + 8, &n, 0), 0);
        std::vector<uint8_t> back = Read(kKept + 8, 4);
        EXPECT_EQ(back, std::vector<uint8_t>({0x00, 0xEE, 0xFF, 0xC0}));
    }

    const std::vector<uint8_t> kKeptBytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
};

class TargetFaults : public FaultTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(TargetFaults, CallsComeBackAndANewSessionFindsMemoryIntact) {
    const Scenario& s = GetParam();
    OpenAndWriteKept();
    if (HasFatalFailure()) return;

    int result = 0;
    unsigned n = 0;
    if (s.duringDownload) {
        result = UnderFault(s.fault, Download, DownloadUnderWay());
        transport_.SetOnRequest(nullptr);
    } else {
        const uint32_t loop = kLoop;
        n = 4;
        ASSERT_EQ(tapagent_rdi.write(MH_TARN_CORE, &loop, 0x8000, &n, 0), 0);
        RDI_Word regs[2] = {0x8000, 0xD3};
        ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, (1u << 16) | (1u << 17), regs), 0);
        result = UnderFault(s.fault, [&] {
            RDI_ModuleHandle mh = MH_TARN_CORE;
            RDI_PointHandle h = nullptr;
            // A run the fault does not end is stopped by the user after a while.
            std::promise<void> ended;
            std::thread stop([done = ended.get_future()] {
                if (done.wait_for(6s) == std::future_status::ready) return;
                RDI_Word a = 0, b = 0;
                tapagent_rdi.info(MH_TARN_CORE, RDISignal_Stop, &a, &b);
            });
            int r = tapagent_rdi.execute(MH_AGENT, &mh, 0, &h);
            ended.set_value();
            stop.join();
            return r;
        });
    }
    if (!s.results.empty()) {
        EXPECT_NE(std::find(s.results.begin(), s.results.end(), result), s.results.end()) << "result " << result;
    }
    if (s.recovers) ExpectRecoveryMessage();
    Mend(s.fault);
    ExpectNewSessionFindsMemoryIntact();
}

INSTANTIATE_TEST_SUITE_P(
    PowerAndReset, TargetFaults,
    // A held reset gives 263 at the check that waited 3 s for it, and 308 at every check after
    // it (a run checks again when it ends). A reset pulse is recovered from with a warning: the
    // run ends as stopped by the reset; the download's interrupted access fails (the core did not
    // come back to debug state on its own) and the target is usable again.
    ::testing::Values(Scenario{"PowerOffDuringARun", Fault::kPowerOff, false, {kPowerOff, kPowerWasOff}},
                      Scenario{"ResetPulseDuringARun", Fault::kResetPulse, false, {RDIError_Reset}, true},
                      Scenario{"ResetHeldDuringARun", Fault::kResetHeld, false, {kResetHeld, kResetNoRecover}},
                      Scenario{"PowerOffDuringADownload", Fault::kPowerOff, true, {kPowerOff, kPowerWasOff}},
                      Scenario{"ResetPulseDuringADownload", Fault::kResetPulse, true, {kNoDebugReentry}, true},
                      Scenario{"ResetHeldDuringADownload", Fault::kResetHeld, true, {kResetHeld, kResetNoRecover}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A reset pulse at each step of a download, struck just before a chosen request reaches the
// server: whichever step it interrupts (the measured first block, a parameter fill, a buffered
// run, the abort check after the runs, putting the PC back, the next call's set-up), the agent
// recovers with its warning and the download fails as an access that did not come back to debug
// state, never as a data abort.
namespace {

// The requests a strike is counted in.
enum class Anchor {
    kMeasuredBlock,  // the single-block run of the download macro that times the first block
    kFill,           // a fill of a server macro buffer (from the download thread)
    kBufferedRun,    // a run of a filled macro buffer
    kAfterTheRuns,   // any other request once a buffered run was sent: the epilogue and on
};

struct Step {
    const char* name;
    Anchor anchor;
    int nth;  // the pulse strikes before the nth (from 0) request of the anchor's kind
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

// Watches the requests of both client handles and pulses the reset once, before the chosen one.
class Striker {
public:
    Striker(Step step, vtarget::System& board) : step_(step), board_(board) {}

    void OnRequest(uint32_t proc, const void* inRec) {
        std::lock_guard<std::mutex> lock(mu_);
        if (struck_) return;
        const bool run = proc == pp::tapop::kProcRunBufferedMacro;
        const bool fill = proc == pp::tapop::kProcFillMacroBuffer;
        bool counts = false;
        switch (step_.anchor) {
            case Anchor::kMeasuredBlock:
                counts = proc == pp::tapop::kProcRunMacro &&
                         static_cast<const TAPOp_RunMacroIn*>(inRec)->macroNo == tapmacro::kDownload;
                break;
            case Anchor::kFill:
                counts = fill;
                break;
            case Anchor::kBufferedRun:
                counts = run;
                break;
            case Anchor::kAfterTheRuns:
                counts = sawRun_ && !run && !fill;
                break;
        }
        sawRun_ = sawRun_ || run;
        if (counts && seen_++ == step_.nth) {
            board_.PulseExternalReset();
            struck_ = true;
        }
    }
    bool Struck() {
        std::lock_guard<std::mutex> lock(mu_);
        return struck_;
    }

private:
    const Step step_;
    vtarget::System& board_;
    std::mutex mu_;
    bool sawRun_ = false;
    int seen_ = 0;
    bool struck_ = false;
};

std::vector<Step> Steps() {
    std::vector<Step> steps = {
        {"TheMeasuredBlock", Anchor::kMeasuredBlock, 0},
        {"TheFirstFill", Anchor::kFill, 0},
        {"TheSecondFill", Anchor::kFill, 1},
        {"TheFirstBufferedRun", Anchor::kBufferedRun, 0},
        {"TheSecondBufferedRun", Anchor::kBufferedRun, 1},
    };
    // The first request after the runs reads the PC for the abort check; those after it put the
    // PC back and set up the next call.
    static const char* const kAfter[] = {"TheAbortCheck", "AfterTheRuns1", "AfterTheRuns2", "AfterTheRuns3",
                                         "AfterTheRuns4", "AfterTheRuns5", "AfterTheRuns6", "AfterTheRuns7",
                                         "AfterTheRuns8", "AfterTheRuns9", "AfterTheRuns10"};
    for (int i = 0; i < static_cast<int>(std::size(kAfter)); ++i)
        steps.push_back({kAfter[i], Anchor::kAfterTheRuns, i});
    return steps;
}

class ResetPulseInADownload : public FaultTest, public ::testing::WithParamInterface<Step> {};

TEST_P(ResetPulseInADownload, FailsAsNoReturnToDebugStateAndRecovers) {
    OpenAndWriteKept();
    if (HasFatalFailure()) return;
    Striker striker(GetParam(), board_.System());
    transport_.SetOnRequest([&striker](uint32_t proc, const void* inRec) { striker.OnRequest(proc, inRec); });
    const int result = Download();
    transport_.SetOnRequest(nullptr);

    ASSERT_TRUE(striker.Struck()) << "the download never reached the step";
    EXPECT_EQ(result, kNoDebugReentry);
    ExpectRecoveryMessage();
    ExpectNewSessionFindsMemoryIntact();
}

INSTANTIATE_TEST_SUITE_P(PowerAndReset, ResetPulseInADownload, ::testing::ValuesIn(Steps()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A reset pulse strikes the first buffered run of a download while the download thread's fill of
// the other buffer is in flight. The failed run may start the recovery from the reset, which
// rewrites the connection's value stream (with the breakpoint units) and talks to the server:
// neither may happen before the fill, which reads that stream as it sends it, has ended. The fill
// is held back, with nothing that orders it after the driver's thread, until that thread sleeps
// (waiting for the fill, once the run has come back): a recovery that does not wait reaches the
// server first, and its rewrite of the stream is a data race under the thread sanitizer.
namespace {

// The start of a small file of /proc, read without the streams library, whose shared locale
// would order the reading thread with the others for the thread sanitizer.
std::string ProcText(const std::string& path) {
    char text[512] = {};
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// Whether a thread of this process waits on a lock or a condition (asleep in a futex wait), as the
// driver's thread waits for a fill; a thread that merely sleeps a while does not count.
bool WaitsInFutex(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const std::string stat = ProcText(task + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
    return std::strtol(ProcText(task + "/syscall").c_str(), nullptr, 10) == SYS_futex;
}

// Between the client and the recording transport: strikes the first buffered run with a reset
// pulse and holds the fill in flight beside it, the second of the download, as said above.
class HeldFillTransport : public TAPOpTransport {
public:
    HeldFillTransport(TAPOpTransport& inner, vtarget::System& board) : inner_(inner), board_(board) {}
    ~HeldFillTransport() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            released_ = true;
        }
        releasedCv_.notify_all();
        if (watcher_.joinable()) watcher_.join();
    }

    bool Available(TAPOpRole role, uint32_t proc) override { return inner_.Available(role, proc); }

    bool Call(TAPOpRole role, uint32_t proc, const pp::tapop::RecordCodec& in, const void* inRec,
              const pp::tapop::RecordCodec& out, void* outRec) override {
        if (proc == pp::tapop::kProcFillMacroBuffer && fills_.fetch_add(1) == 1)
            return HeldFill(role, proc, in, inRec, out, outRec);
        if (role != TAPOpRole::Main) return inner_.Call(role, proc, in, inRec, out, outRec);
        // The driver's thread: the first buffered run is struck; nothing may follow it before the
        // fill has ended.
        if (runAnswered_.load() && !fillEnded_.load()) callsBeforeTheFill_.fetch_add(1);
        if (proc != pp::tapop::kProcRunBufferedMacro || struck_) return inner_.Call(role, proc, in, inRec, out, outRec);
        struck_ = true;
        driverThread_.store(static_cast<pid_t>(syscall(SYS_gettid)));
        board_.PulseExternalReset();
        const bool answered = inner_.Call(role, proc, in, inRec, out, outRec);
        runAnswered_.store(true);
        return answered;
    }

    bool FillWasHeld() const { return fillEnded_.load(); }
    int CallsBeforeTheFill() const { return callsBeforeTheFill_.load(); }

private:
    // The fill waits, doing nothing the thread sanitizer would have to remember in place of its read
    // of the stream, while a watcher of its own looks at the driver's thread.
    bool HeldFill(TAPOpRole role, uint32_t proc, const pp::tapop::RecordCodec& in, const void* inRec,
                  const pp::tapop::RecordCodec& out, void* outRec) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            watcher_ = std::thread([this] { Watch(); });
            releasedCv_.wait(lock, [this] { return released_; });
        }
        const bool answered = inner_.Call(role, proc, in, inRec, out, outRec);
        fillEnded_.store(true);
        return answered;
    }
    void Watch() {
        while (!runAnswered_.load() || !WaitsInFutex(driverThread_.load())) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (released_) return;
            }
            std::this_thread::yield();
        }
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        releasedCv_.notify_all();
    }

    TAPOpTransport& inner_;
    vtarget::System& board_;
    bool struck_ = false;  // the driver's thread's own
    std::atomic<int> fills_{0};
    std::atomic<pid_t> driverThread_{0};
    std::atomic<bool> runAnswered_{false};
    std::atomic<bool> fillEnded_{false};
    std::atomic<int> callsBeforeTheFill_{0};
    std::mutex mu_;  // the fill's release, between the watcher and the download thread
    std::condition_variable releasedCv_;
    bool released_ = false;
    std::thread watcher_;
};

class ResetBesideAFill : public FaultTest {};

TEST_F(ResetBesideAFill, TheRecoveryWaitsForTheFillInFlight) {
    OpenAndWriteKept();
    if (HasFatalFailure()) return;
    pp::tapclient::TAPOpClient& client = g_DLLState->client;
    HeldFillTransport held(transport_, board_.System());
    board_.Route(&client, &held);
    const int result = Download();
    board_.Route(&client, &transport_);

    ASSERT_TRUE(held.FillWasHeld()) << "the download never filled a buffer beside a run";
    EXPECT_EQ(held.CallsBeforeTheFill(), 0) << "the failed run was answered before the fill beside it ended";
    EXPECT_EQ(result, kNoDebugReentry);
    ExpectRecoveryMessage();
    ExpectNewSessionFindsMemoryIntact();
}

}  // namespace
