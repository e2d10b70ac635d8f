// The Vireo generic operations against the server's engine and a virtual Vireo core in one
// process: the register copy's bounds, the DCSR and mini instruction cache the close leaves, and
// a handler found running at another base.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/vireo/vireo_genop.h"
#include "agent/drivers/vireo/vireo_state.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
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
std::vector<int> g_answers;
std::vector<std::string> g_questions;

class VireoDriver : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(board.Start(kBoard, "vireo.board", {5}, &transport, &error)) << error;
        ServerVersion = 37;
        g_onExit = 2;
        g_base = 0xFF000000;
        g_answers.clear();
        g_questions.clear();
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
        services.agent.vireoOnExitSetting = [] { return g_onExit; };
        services.agent.debugHandlerBaseAddress = [] { return g_base; };
        auto built = ppdbuild::BuildPpdImage(coreprofiles::VireoProfile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
    }
    void TearDown() override {
        Close();
        ServerVersion = 0;
        board.Stop();
    }
    int Open() {
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        return G.Initialise(0, nullptr, &desc, 'S', &scr, 0, 0, &h, &wpbp, nullptr, 0, &services);
    }
    void Close() {
        if (h.state) G.Finalise(h);
        h.state = nullptr;
    }
    // Restarts the core in its loop at 0x8000.
    void RunLoop() {
        ASSERT_EQ(G.WriteTarnReg(h, 15, 0x8000), 0);
        ASSERT_EQ(G.StartExecution(h, 0, 0), 0);
    }
    template <typename F>
    void WithCore(F&& fn) {
        vtarget::TheSystem().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            auto* core = dynamic_cast<vcores::VireoCoreDevice*>(b.chain.TapAt(0).DeviceAt(0));
            ASSERT_NE(core, nullptr);
            fn(*core);
        });
    }

    testsupport::InProcessBoard board;
    testsupport::InProcessTransport transport;
    DriverServices services{};
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h{nullptr};
};

TEST_F(VireoDriver, RegisterCopyIndexesStayWithinTheCopy) {
    g_answers = {RDIAnswer_Yes};
    ASSERT_EQ(Open(), 0);
    uint32_t v = 0;
    EXPECT_EQ(G.ReadTarnReg(h, 15, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(G.WriteTarnReg(h, 36, 0x1D1), 0);
    EXPECT_EQ(G.ReadTarnReg(h, 36, &v), 0);
    EXPECT_EQ(v, 0x1D1u);
    for (uint32_t index : {37u, 41u, 0xFFFFFFFFu}) {
        EXPECT_EQ(G.ReadTarnReg(h, index, &v), dadstatus::kUnsupported) << index;
        EXPECT_EQ(G.WriteTarnReg(h, index, 1), dadstatus::kUnsupported) << index;
    }
    // After a restart the copy is no longer the core's.
    RunLoop();
    EXPECT_EQ(G.ReadTarnReg(h, 15, &v), dadstatus::kUnsupported);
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
        ASSERT_EQ(G.SetVectorCatch(h, 0x04), 0);  // the SWI trap
        RunLoop();
        Close();
        WithCore([&](vcores::VireoCoreDevice& core) {
            EXPECT_EQ((core.Dcsr() & (1u << 30)) != 0, c.haltMode) << c.onExit;
            if (c.haltMode) EXPECT_NE(core.Dcsr() & (1u << 16), 0u) << c.onExit;
            if (!c.haltMode) EXPECT_EQ(core.Dcsr() & 0x00FF0000u, 0u) << c.onExit;
            EXPECT_EQ(core.MiniCacheLines() != 0, c.cacheKept) << c.onExit;
        });
    }
}

TEST_F(VireoDriver, HandlerFoundAtAnotherBaseIsKeptOrReloadedAsTheUserAnswers) {
    // A first session leaves the handler at 0xFF000000 with the core stopped in it.
    auto leaveHandlerStopped = [&] {
        g_base = 0xFF000000;
        g_answers = {RDIAnswer_Yes};
        ASSERT_EQ(Open(), 0);
        RunLoop();
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        ASSERT_EQ(G.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), 0);
        ASSERT_EQ(entered, 1u);
        EXPECT_EQ(pc, 0x8000u);
        Close();
    };
    leaveHandlerStopped();
    g_base = 0xFE000000;
    g_questions.clear();
    g_answers = {RDIAnswer_Cancel};
    EXPECT_EQ(Open(), dadstatus::kResetDeclined);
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
    EXPECT_EQ(G.ReadTarnReg(h, 15, &pc), 0);
    EXPECT_EQ(pc, 0x8000u);
    Close();

    g_answers = {RDIAnswer_No, RDIAnswer_Yes};  // reload, then agree to the reset
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(vireo::State(h)->handlerEntry, 0xFE000020u);
}

}  // namespace
