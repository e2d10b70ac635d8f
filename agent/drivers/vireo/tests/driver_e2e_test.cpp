// The Vireo generic operations against the server's engine and a virtual Vireo core in one
// process: the register copy's bounds, the DCSR and mini instruction cache the close leaves, and
// a handler found running at another base.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/tests/fake_proxy.h"
#include "agent/drivers/vireo/vireo_genop.h"
#include "agent/drivers/vireo/vireo_settings.h"
#include "agent/drivers/vireo/vireo_state.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "rdi/rdi.h"
#include "tests/support/inprocess_board.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/vireo.h"
#include "vtarget/profiles/shipped_profiles.h"
#include "vtarget/system.h"

namespace {

const DADGenOp& G = Vireo_DADGenOp;

const char* const kBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Vireo irlen=5 idcode=0x1A0E1013 idcode_ir=30\n"
    "device kind=vireo\n"
    "ram base=0 size=0x400000\n"
    "word address=0 value=0xEAFFFFFE\n"
    "word address=0x8000 value=0xEAFFFFFE\n";

uint32_t g_onExit = 2;
uint32_t g_base = 0xFF000000;
std::array<uint32_t, 18> g_vectors{};
bool g_vectorsSet = false;
std::vector<int> g_answers;
std::vector<std::string> g_questions;

class VireoDriver : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(board.Start(kBoard, "vireo.board", {5}, client, &transport, &error)) << error;
        client.SetServerVersionForTesting(37);
        g_onExit = 2;
        g_base = 0xFF000000;
        g_answers.clear();
        g_questions.clear();
        g_vectorsSet = false;
        services.agent.getConfiguredDriver = [](char* n, size_t size, char* type) {
            std::snprintf(n, size, "Vireo");
            *type = 'S';
            return 0;
        };
        services.agent.askUser = [](const RDI_HostIF*, const char* text, const char*, int) {
            g_questions.emplace_back(text);
            if (g_answers.empty()) return static_cast<int>(RDIAnswer_None);
            const int a = g_answers.front();
            g_answers.erase(g_answers.begin());
            return a;
        };
        // The configured settings: the family's own record, read by index.
        services.agent.familySettings = [](const FamilySettings* settings, uint32_t* v) {
            ASSERT_EQ(settings, &Vireo_Settings);
            v[vireo::kOnExit] = g_onExit;
            v[vireo::kHandlerBase] = g_base;
            for (size_t i = 0; i < g_vectors.size(); ++i)
                v[vireo::kVectors + i] = g_vectorsSet ? g_vectors[i] : (i % 9 == 0 ? 0 : 0xE59FF014u);
        };
        auto built = ppdbuild::BuildPpdImage(coreprofiles::VireoProfile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
    }
    void TearDown() override {
        Close();
        client.SetServerVersionForTesting(0);
        board.Stop();
    }
    int Open() {
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        return StatusCode(G.Initialise(0, nullptr, &desc, 'S', &scr, 0, 0, &h, &wpbp, nullptr, 0, &services));
    }
    void Close() {
        if (h.state) G.Finalise(h);
        h.state = nullptr;
    }
    // Restarts the core in its loop at 0x8000.
    void RunLoop() {
        ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
        ASSERT_EQ(G.StartExecution(h, 0, 0), DriverStatus::kOk);
    }
    template <typename F>
    void WithCore(F&& fn) {
        board.System().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            auto* core = dynamic_cast<vcores::VireoCoreDevice*>(b.chain.TapAt(0).DeviceAt(0));
            ASSERT_NE(core, nullptr);
            fn(*core);
        });
    }

    pp::tapclient::TAPOpClient client;  // the test's own: the board routes it to the engine

    testsupport::InProcessBoard board;
    testsupport::InProcessTransport transport;
    DriverServices services{.tapop = &client};
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h{nullptr};
};

TEST_F(VireoDriver, RegisterCopyIndexesStayWithinTheCopy) {
    g_answers = {RDIAnswer_Yes};
    ASSERT_EQ(Open(), 0);
    uint32_t v = 0;
    EXPECT_EQ(G.ReadTarnReg(h, 15, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(G.WriteTarnReg(h, 36, 0x1D1), DriverStatus::kOk);
    EXPECT_EQ(G.ReadTarnReg(h, 36, &v), DriverStatus::kOk);
    EXPECT_EQ(v, 0x1D1u);
    for (uint32_t index : {37u, 41u, 0xFFFFFFFFu}) {
        EXPECT_EQ(G.ReadTarnReg(h, index, &v), DriverStatus::kUnsupported) << index;
        EXPECT_EQ(G.WriteTarnReg(h, index, 1), DriverStatus::kUnsupported) << index;
    }
    // After a restart the copy is no longer the core's.
    RunLoop();
    EXPECT_EQ(G.ReadTarnReg(h, 15, &v), DriverStatus::kUnsupported);
}

TEST_F(VireoDriver, CloseLeavesTheDcsrAsTheOnExitSettingAsks) {
    struct Case {
        uint32_t onExit;
        bool haltMode, cacheKept;
    };
    for (const Case c : {Case{0, true, false}, Case{2, true, true}, Case{3, false, true}}) {
        g_answers = {RDIAnswer_Yes};
        g_onExit = c.onExit;
        ASSERT_EQ(Open(), 0) << c.onExit;
        ASSERT_EQ(G.SetVectorCatch(h, 0x04), DriverStatus::kOk);  // the SWI trap
        RunLoop();
        Close();
        WithCore([&](vcores::VireoCoreDevice& core) {
            EXPECT_EQ((core.Dcsr() & (1u << 30)) != 0, c.haltMode) << c.onExit;
            if (c.haltMode) {
                EXPECT_NE(core.Dcsr() & (1u << 16), 0u) << c.onExit;
            }
            if (!c.haltMode) {
                EXPECT_EQ(core.Dcsr() & 0x00FF0000u, 0u) << c.onExit;
            }
            EXPECT_EQ(core.MiniCacheLines() != 0, c.cacheKept) << c.onExit;
        });
    }
}

// A handler left in the cache by a close to monitor mode, found idle after a target reset: the
// open loads it again without a reset, and the instruction cache the core filled while nobody
// watched is invalidated once it is in debug state.
TEST_F(VireoDriver, IdleHandlerIsReloadedWithoutAResetAndTheInstructionCacheFlushed) {
    g_answers = {RDIAnswer_Yes};
    ASSERT_EQ(Open(), 0);
    RunLoop();
    g_onExit = 3;
    Close();
    board.System().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
        b.chain.TapAt(0).SystemReset(true);
        b.chain.TapAt(0).SystemReset(false);
    });
    uint64_t flushes = 0;
    WithCore([&](vcores::VireoCoreDevice& core) {
        core.RunFor(2000);  // the reset vector's line leads into the handler, which shows it is idle
        flushes = core.InstructionCacheFlushes();
    });
    g_answers.clear();
    g_questions.clear();
    ASSERT_EQ(Open(), 0);
    EXPECT_TRUE(g_questions.empty()) << "no reset question: " << g_questions.front();
    WithCore([&](vcores::VireoCoreDevice& core) {
        EXPECT_TRUE(core.InDebugState());
        EXPECT_EQ(core.InstructionCacheFlushes(), flushes + 1);
    });
}

// A program left running by a close calls address 0: with halt mode on, the handler stops the
// core there by itself and has both of its reports ready. The next open takes the handler over
// with the stop where the program was, and the handler and the driver stay in step.
TEST_F(VireoDriver, OpenTakesOverAHandlerThatStoppedAtTheResetVector) {
    g_answers = {RDIAnswer_Yes};
    ASSERT_EQ(Open(), 0);
    const uint32_t program[] = {
        0xE3A01005,  // 8000 mov r1, #5
        0xE3A02000,  // 8004 mov r2, #0
        0xE1A0F002,  // 8008 mov pc, r2
    };
    WithCore([&](vcores::VireoCoreDevice& core) { core.Memory().LoadWords(0x8000, program, 3); });
    RunLoop();
    Close();  // on exit: halt mode, the handler kept
    WithCore([&](vcores::VireoCoreDevice& core) {
        core.RunFor(2000);
        EXPECT_TRUE(core.InDebugState());
    });
    g_answers.clear();
    ASSERT_EQ(Open(), 0);
    uint32_t pc = 1, r1 = 0, word = 0;
    EXPECT_EQ(G.ReadTarnReg(h, 15, &pc), DriverStatus::kOk);
    EXPECT_EQ(pc, 0u);
    EXPECT_EQ(G.ReadTarnReg(h, 1, &r1), DriverStatus::kOk);
    EXPECT_EQ(r1, 5u);
    EXPECT_EQ(G.ReadMemoryWords(h, 0x8004, &word, 1, 0), DriverStatus::kOk);
    EXPECT_EQ(word, program[1]);
}

TEST_F(VireoDriver, HandlerFoundAtAnotherBaseIsKeptOrReloadedAsTheUserAnswers) {
    // A first session leaves the handler at 0xFF000000 with the core stopped in it.
    auto leaveHandlerStopped = [&] {
        g_base = 0xFF000000;
        g_answers = {RDIAnswer_Yes};
        ASSERT_EQ(Open(), 0);
        RunLoop();
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        ASSERT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
        ASSERT_EQ(entered, 1u);
        EXPECT_EQ(pc, 0x8000u);
        Close();
    };
    leaveHandlerStopped();
    g_base = 0xFE000000;
    g_questions.clear();
    g_answers = {RDIAnswer_Cancel};
    EXPECT_EQ(Open(), StatusCode(DriverStatus::kResetDeclined));
    EXPECT_EQ(h.state, nullptr);
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_NE(g_questions[0].find("loaded at address 0xFF000000, but Polyprobe has been configured to load the debug "
                                  "handler at address 0xFE000000"),
              std::string::npos)
        << g_questions[0];

    g_answers = {RDIAnswer_Yes};
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(vireo::State(h)->handlerEntry, 0xFF000020u);
    uint32_t pc = 0;
    EXPECT_EQ(G.ReadTarnReg(h, 15, &pc), DriverStatus::kOk);
    EXPECT_EQ(pc, 0x8000u);
    Close();

    g_answers = {RDIAnswer_No, RDIAnswer_Yes};  // reload, then agree to the reset
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(vireo::State(h)->handlerEntry, 0xFE000020u);
}

// ---- the vector lines of a start ----

constexpr uint32_t kHandlerBase = 0xFF000000, kHandlerEntry = kHandlerBase + 0x20;

// A branch-always instruction at `from` to `to`.
uint32_t Branch(uint32_t from, uint32_t to) { return 0xEA000000u | (((to - from - 8) >> 2) & 0xFFFFFFu); }

// Vector settings with the low table in `low` mode, the high table in `high`; the low table's
// preload opcodes are mov r0, #1 ... #7.
void SetVectors(uint32_t low, uint32_t high = 0) {
    g_vectorsSet = true;
    g_vectors.fill(0xE59FF014u);
    g_vectors[0] = low;
    g_vectors[9] = high;
    for (uint32_t v = 1; v <= 7; ++v) g_vectors[1 + v] = 0xE3A00000u + v;
}

// What a start loads for each mode of the low table (the core uses the low table): the line at
// the table (Shadow, Bounce, Preload) or a trap line at the handler base (Overwrite, Ignore),
// and the word in memory at address 0 (written only by Overwrite).
TEST_F(VireoDriver, EachVectorModeLoadsItsLine) {
    std::array<uint32_t, 8> inMemory{};  // the program's vector table, words 1-7
    for (uint32_t i = 1; i < 8; ++i) inMemory[i] = 0xE1A00000u + i;
    std::array<uint32_t, 8> trap{Branch(kHandlerBase, kHandlerEntry)};
    std::array<uint32_t, 8> bounce{}, preload{}, shadow{};
    for (uint32_t i = 1; i < 8; ++i) {
        trap[i] = Branch(kHandlerBase + 4 * i, kHandlerBase);
        bounce[i] = Branch(4 * i, kHandlerBase + (i == 4 ? 0x700 : 0x710));
        preload[i] = 0xE3A00000u + i;
        shadow[i] = inMemory[i];
    }
    const uint32_t intoHandler = Branch(0, kHandlerEntry);
    bounce[0] = preload[0] = shadow[0] = intoHandler;
    struct Case {
        uint32_t mode;
        uint32_t lineAt;
        std::array<uint32_t, 8> line;
        uint32_t wordAtZero;
    };
    const Case cases[] = {
        {0, 0, shadow, 0xEAFFFFFE},           {1, 0, bounce, 0xEAFFFFFE},          {2, 0, preload, 0xEAFFFFFE},
        {3, kHandlerBase, trap, intoHandler}, {4, kHandlerBase, trap, 0xEAFFFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        board.Stop();
        std::string error;
        ASSERT_TRUE(board.Start(kBoard, "vireo.board", {5}, client, &transport, &error)) << error;
        WithCore([&](vcores::VireoCoreDevice& core) {
            for (uint32_t i = 1; i < 8; ++i) core.Memory().Write(4 * i, 4, inMemory[i]);
        });
        SetVectors(c.mode);
        g_answers = {RDIAnswer_Yes, RDIAnswer_Yes};  // the reset, then Ignore's question
        ASSERT_EQ(Open(), 0);
        RunLoop();
        WithCore([&](vcores::VireoCoreDevice& core) {
            const auto* line = core.MiniCacheLine(c.lineAt);
            ASSERT_NE(line, nullptr);
            for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ((*line)[i], c.line[i]) << "word " << i;
            uint32_t zero = 0;
            ASSERT_TRUE(core.Memory().Read(0, 4, zero));
            EXPECT_EQ(zero, c.wordAtZero);
        });
        Close();
    }
}

// The two vector lines share the mini cache's first set. When a new pair keeps one line of the
// last and brings one the set does not hold (the high table's mode changed to one that keeps its
// line at the handler base), the new line is loaded first: loaded second it would take the way of
// the kept line (the set's pointer names it), and an instruction sequence at address 0 would
// run from memory instead.
TEST_F(VireoDriver, AChangedVectorPairKeepsBothLinesInTheSet) {
    g_answers = {RDIAnswer_Yes};
    ASSERT_EQ(Open(), 0);
    SetVectors(0, 3);
    uint32_t id = 0, expected = 0;
    EXPECT_EQ(G.ReadCPRegister(h, 15, 0, 17, 0, 0, 1, &id), DriverStatus::kOk);
    WithCore([&](vcores::VireoCoreDevice& core) {
        expected = core.Cp15Register(0);
        EXPECT_NE(core.MiniCacheLine(0), nullptr);
        EXPECT_NE(core.MiniCacheLine(0xFF000000), nullptr);
        EXPECT_EQ(core.MiniCacheLine(0xFFFF0000), nullptr);
    });
    EXPECT_EQ(id, expected);
}

// Ignore mode asks before a start: once after the mode or the table in use changed, and at
// every start when both tables are ignored. A refusal leaves the core in debug state. The vectors
// the core uses are then memory's own, the reset vector too: a halt reaches the handler only
// because the program's reset vector branches to it.
TEST_F(VireoDriver, IgnoreModeAsksBeforeTheStart) {
    const std::string single =
        "Warning: Polyprobe configured to ignore the low vectors, but target is configured to use the low vectors. "
        "Continue with execute?";
    const std::string both =
        "Warning: Polyprobe configured to ignore both low and high vectors. Continue with execute?";
    SetVectors(4);
    g_answers = {RDIAnswer_Yes};
    ASSERT_EQ(Open(), 0);
    WithCore([](vcores::VireoCoreDevice& core) {
        ASSERT_TRUE(core.Memory().Write(0, 4, 0xEAC00006u));  // b 0xFF000020, the handler's entry
    });
    auto start = [&](std::vector<int> answers) {
        g_questions.clear();
        g_answers = std::move(answers);
        return G.StartExecution(h, 0, 0);
    };
    auto halt = [&] {
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        ASSERT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
        ASSERT_EQ(entered, 1u);
    };
    ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
    EXPECT_EQ(start({RDIAnswer_No}), DriverStatus::kIgnoreDeclined);
    EXPECT_EQ(g_questions, std::vector<std::string>{single});
    WithCore([](vcores::VireoCoreDevice& core) { EXPECT_TRUE(core.InDebugState()); });
    uint32_t pc = 0;
    EXPECT_EQ(G.ReadTarnReg(h, 15, &pc), DriverStatus::kOk) << "the register copy is still the core's";

    EXPECT_EQ(start({RDIAnswer_Yes}), DriverStatus::kOk);  // asked again: the refused start changed nothing
    EXPECT_EQ(g_questions, std::vector<std::string>{single});
    halt();
    EXPECT_EQ(start({}), DriverStatus::kOk);
    EXPECT_TRUE(g_questions.empty());
    halt();

    SetVectors(4, 4);
    EXPECT_EQ(start({RDIAnswer_Yes, RDIAnswer_Yes}), DriverStatus::kOk);
    EXPECT_EQ(g_questions, (std::vector<std::string>{both}));
    halt();
    EXPECT_EQ(start({RDIAnswer_No}), DriverStatus::kIgnoreDeclined);
    EXPECT_EQ(g_questions, (std::vector<std::string>{both}));
}

// ---- the entry header and block ----

// Words from the transmit register as the handler sends them.
std::vector<uint32_t> Receive(vireo::VireoState* s, size_t n) {
    std::vector<uint32_t> words;
    for (int tries = 0; words.size() < n && tries < 10000; ++tries) {
        uint32_t w = 0;
        bool got = false;
        if (Failed(s->link->PollHandler(&w, &got))) break;
        if (got) words.push_back(w);
    }
    return words;
}

// The handler reports a stop with the entry header and the 39-word block: every register the
// restart gave the core comes back in its place, and the stop PC + 4, the CPSR and coprocessor
// 15 register 15 are the core's own.
TEST_F(VireoDriver, EntryHeaderAndBlockCarryEveryRegister) {
    g_answers = {RDIAnswer_Yes};
    ASSERT_EQ(Open(), 0);
    // Copy indexes: 0-14 r0-r14, 17-19 Supervisor, 20-22 Abort, 23-25 Undefined, 26-28 IRQ,
    // 29-36 FIQ r8-r14 and SPSR.
    auto value = [](uint32_t index) { return 0x5A000000u + (index << 8) + index; };
    for (uint32_t i = 0; i < 37; ++i) {
        if (i == 15 || i == 16) continue;
        ASSERT_EQ(G.WriteTarnReg(h, i, value(i)), DriverStatus::kOk) << i;
    }
    ASSERT_EQ(G.WriteTarnReg(h, 16, 0x600000D3u), DriverStatus::kOk);  // Supervisor with Z and C set
    RunLoop();

    vireo::VireoState* s = vireo::State(h);
    uint32_t dcsr = 0;
    ASSERT_EQ(s->link->ReadDcsr(&dcsr), DriverStatus::kOk);
    ASSERT_EQ(s->link->WriteDcsr(dcsr, true, false), DriverStatus::kOk);  // break request
    const std::vector<uint32_t> words = Receive(s, 40);
    ASSERT_EQ(words.size(), 40u);
    EXPECT_EQ(words[0], 0x00B1009Cu);
    const uint32_t* block = words.data() + 1;
    // Block word -> copy index of the register it carries.
    const std::array<int, 39> carries = {-1, 0,  -1, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 16, 14, 13, 29, 30,
                                         31, 32, 33, 35, 34, 36, 27, 26, 28, 18, 17, 19, 21, 20, 22, 24, 23, 25, -1};
    WithCore([&](vcores::VireoCoreDevice& core) {
        EXPECT_EQ(block[0], core.DebugLink()) << "the stop PC + 4";
        EXPECT_EQ(block[0], 0x8004u);
        EXPECT_EQ(block[15], core.DebugSpsr());
        EXPECT_EQ(block[38], core.Cp15Register(15, 1, 0));
    });
    EXPECT_EQ(block[15], 0x600000D3u);
    for (size_t w = 0; w < carries.size(); ++w) {
        if (carries[w] < 0 || carries[w] == 16) continue;
        EXPECT_EQ(block[w], value(static_cast<uint32_t>(carries[w]))) << "word " << w;
    }
}

// ---- breakpoint units through the debugger's module server ----

using fakeproxy::g_proxy;

class VireoDriverProxy : public VireoDriver {
protected:
    void SetUp() override {
        VireoDriver::SetUp();
        fakeproxy::Install(services);
        g_answers = {RDIAnswer_Yes};
    }
    // The four unit registers and the data-breakpoint control register as the core holds them.
    std::array<uint32_t, 5> CoreUnits() {
        std::array<uint32_t, 5> units{};
        WithCore([&](vcores::VireoCoreDevice& core) {
            units = {core.Cp15Register(14, 0), core.Cp15Register(14, 3), core.Cp15Register(14, 8),
                     core.Cp15Register(14, 9), core.Cp15Register(14, 4)};
        });
        return units;
    }
};

// Each unit write goes to the proxy as one code sequence of one instruction (an instruction
// breakpoint) or two (a data breakpoint and the shared control register), the proxy's answer is
// the result, and nothing reaches the core. The control register keeps the other data unit's bits.
TEST_F(VireoDriverProxy, UnitWritesGoToTheProxyAsOneCodeSequence) {
    ASSERT_EQ(Open(), 0);
    const std::array<uint32_t, 5> before = CoreUnits();
    struct Case {
        const char* name;
        uint32_t unit;
        uint32_t values[14];
        std::vector<RDI_Word> inputs, instructions;
    } cases[] = {
        // Below 32 MB the address is combined with value 6; bit 0 is the control's enable bit.
        {"instruction unit 2", 2, {0x8008, 0, 0, 0, 1, 0, 0x10, 1, 0, 0, 0, 0, 0, 0}, {0x8019}, {0xEE0E0F18}},
        {"instruction unit 3 above 32 MB",
         3,
         {0x42000000, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 1, 0, 0},
         {0x42000000},
         {0xEE0E0F19}},
        {"data unit 0", 0, {0x9000, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0, 1, 0, 0}, {0x9000, 0x2}, {0xEE0E0F10, 0xEE0E1F14}},
        {"data unit 1 beside unit 0",
         1,
         {0x9004, 0, 0, 0, 3, 0, 0, 1, 0, 0, 0, 1, 0, 0},
         {0x9004, 0xE},
         {0xEE0E0F13, 0xEE0E1F14}},
        {"data unit 0 cleared",
         0,
         {0x9000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
         {0x9000, 0xC},
         {0xEE0E0F10, 0xEE0E1F14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeproxy::ExpectOneRegisterWrite([&] { return G.SetBreak(h, c.unit, c.values); }, c.inputs, c.instructions);
    }
    EXPECT_EQ(CoreUnits(), before);
    // An unchanged unit asks nothing of the proxy.
    g_proxy.requests.clear();
    const uint32_t unchanged[14] = {0x8008, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(G.SetBreak(h, 2, unchanged), DriverStatus::kOk);
    EXPECT_TRUE(g_proxy.requests.empty());
}

// The proxy's failure comes back unchanged, with the calling-proxy flag put back as it was.
TEST_F(VireoDriverProxy, TheProxysFailureIsTheResult) {
    ASSERT_EQ(Open(), 0);
    const uint32_t instruction[14] = {0x8008, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const uint32_t data[14] = {0x9000, 0, 0, 0, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (int answer : {RDIError_IllegalInstruction, RDIError_ProxyCallInProgress, 128}) {
        for (uint32_t unit : {0u, 2u}) {
            g_proxy.answer = answer;
            EXPECT_EQ(G.SetBreak(h, unit, unit == 2 ? instruction : data), AsDriverStatus(answer));
            EXPECT_EQ(g_proxy.callingFlag, 0);
        }
    }
    EXPECT_EQ(g_proxy.requests.size(), 6u);
}

// Without the code-sequence flag, or with a proxy that has no info procedure, the driver writes
// the units itself through the handler.
TEST_F(VireoDriverProxy, WithoutCodeSequencesTheDriverWritesTheUnits) {
    ASSERT_EQ(Open(), 0);
    const uint32_t instruction[14] = {0x8008, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const uint32_t data[14] = {0x9000, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    g_proxy.codeSequences = 0;
    ASSERT_EQ(G.SetBreak(h, 2, instruction), DriverStatus::kOk);
    g_proxy.codeSequences = 1;
    g_proxy.vector.info = nullptr;
    ASSERT_EQ(G.SetBreak(h, 0, data), DriverStatus::kOk);
    EXPECT_TRUE(g_proxy.requests.empty());
    const std::array<uint32_t, 5> units = CoreUnits();
    EXPECT_EQ(units[2], 0x8009u);
    EXPECT_EQ(units[0], 0x9000u);
    EXPECT_EQ(units[4] & 0xF, 0x2u);
}

}  // namespace
