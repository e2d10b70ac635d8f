// The Marlin code against the PolyprobeServer process on the shipped Marlin board (a Tarn512 with
// a Marlin beside it on TAP 0), over ONC RPC: set-up, debug registers, register banks and the
// register cache, and runs of Marlin code that the test writes into the core's memory through the
// Tarn5 driver. Every result is read back through the Marlin's own registers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/drivers/marlin/marlin.h"
#include "agent/drivers/marlin/marlin_regcache.h"
#include "agent/drivers/marlin/tests/marlin_hooks.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/board_server.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"

namespace {

// Marlin instructions (vtarget/cores/marlin.h).
constexpr uint32_t kNop = 0x00000000, kHalt = 0xF0000000, kBreakWord = 0xFEC00000;
constexpr uint32_t Add(unsigned d, unsigned s, unsigned t) { return 0x10000000u | d << 8 | s << 4 | t; }
constexpr uint32_t Movl(unsigned d) { return 0x20000000u | d; }
constexpr uint32_t Branch(uint32_t to) { return 0x30000000u | to >> 2; }

// Bank 7 registers 4 to 7 are breakpoint unit 0, 8 to 11 unit 1 (debug registers 8, 9, 12, 13 and
// 16, 17, 20, 21): the word address, the mask, the control and its condition.
constexpr uint32_t kUnit0 = 0xF0, kUnit1 = 0xF00;

class MarlinServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_.boardFile = "tarn5_marlin.board";
        server_.configFile = "tarn5_marlin.cfg";
        server_.driverFiles = {&vcores::Tarn512Profile()};
        std::string error;
        ASSERT_TRUE(server_.Start("marlin-server", "marlin-", &error)) << error;
        ASSERT_EQ(TAPOp_RPC_Initialise(client_, "127.0.0.1"), 0);
        ASSERT_GE(ServerVersion(client_), 37u);
    }
    static void TearDownTestSuite() {
        TAPOp_RPC_Finalise(client_);
        server_.Stop();
    }

    void SetUp() override {
        auto built = ppdbuild::BuildPpdImage(vcores::Tarn512Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image_ = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image_), 0);
        core_ = image_->Desc();
        marlintest::OpenTarn512(client_, &core_, &h_);
        if (HasFatalFailure()) return;
        HaltCore();
        ASSERT_EQ(MRL_Initialise(&r_, client_, 0, &DAD_Builtin_MARLIN_Config, core_), DriverStatus::kOk);
        ASSERT_EQ(MrlRegC_Initialise(r_, &cache_), DriverStatus::kOk);
    }
    void TearDown() override {
        marlintest::Hooks() = {};
        if (cache_ != nullptr) MrlRegC_Finalise(cache_);
        if (r_ != nullptr) {
            EXPECT_EQ(MRL_Finalise(r_), DriverStatus::kOk);
        }
        if (h_.state != nullptr) Tarn3and5_DADGenOp.Finalise(h_);
        SetTestAgentServices(nullptr);
        TestServices().tapop = nullptr;
    }

    void HaltCore() {
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h_, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
        ASSERT_EQ(entered, 1u);
    }
    // Marlin code into the core's memory, and the restart the agent makes after a write: the
    // Marlin's instruction cache is flushed, so it runs what memory now holds.
    void LoadMarlinCode(uint32_t address, const std::vector<uint32_t>& words) {
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h_, address, words.data(), static_cast<uint32_t>(words.size()),
                                                      kAccessModeUnchanged),
                  DriverStatus::kOk);
        Restart();
    }
    void Restart() {
        ASSERT_EQ(MRL_PartialRestart(r_), DriverStatus::kOk);
        ASSERT_EQ(MRL_FlushICache(r_), DriverStatus::kOk);
        ASSERT_EQ(MRL_EnterDebugState(r_), DriverStatus::kOk);
    }
    void SetMarlinPc(uint32_t pc) { ASSERT_EQ(MrlRegC_WriteRegsMasked(cache_, 0, &pc, 0x4), DriverStatus::kOk); }
    uint32_t Read(uint8_t bank, uint32_t mask) {
        uint32_t v = 0;
        EXPECT_EQ(MrlRegC_ReadRegsMasked(cache_, bank, &v, mask), DriverStatus::kOk);
        return v;
    }
    void SetUnit(uint32_t mask, uint32_t address, uint32_t control) {
        const uint32_t values[4] = {address / 4, control == 10 ? 0x3FFFFFFFu : 0u, control, control == 10 ? 5u : 7u};
        ASSERT_EQ(MrlRegC_WriteRegsMasked(cache_, 7, values, mask), DriverStatus::kOk);
    }
    // A run as the agent makes one: the cache written back, the Marlin resumed, its stop awaited
    // (up to 20 s), its state saved. False when it did not stop.
    bool RunToStop(uint8_t stepping = 0) {
        EXPECT_EQ(MrlRegC_Flush(cache_), DriverStatus::kOk);
        EXPECT_EQ(MRL_ResumeExecution(r_, stepping), DriverStatus::kOk);
        uint8_t stopped = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (stopped == 0 && std::chrono::steady_clock::now() < deadline) {
            EXPECT_EQ(MRL_CheckIfMarlinStopped(r_, &stopped), DriverStatus::kOk);
            if (stopped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(MRL_PostExecutionHandler(r_), DriverStatus::kOk);
        return stopped != 0;
    }

    static testsupport::BoardServer server_;
    static pp::tapclient::TAPOpClient client_;  // the suite's, connected to server_
    std::unique_ptr<ppd::PpdImage> image_;
    ppd::ProcDesc core_;
    DADDriverHandle h_{nullptr};
    MrlConnection* r_ = nullptr;
    MrlRegCache* cache_ = nullptr;
};
testsupport::BoardServer MarlinServer::server_;
pp::tapclient::TAPOpClient MarlinServer::client_;

// The set-up leaves the Marlin stopped with its breakpoint units cleared; its debug registers and
// its banks take what is written and give it back, and the register cache writes back only what
// changed.
TEST_F(MarlinServer, RegistersAndBanksRoundTrip) {
    EXPECT_EQ(r_->stopped, 1);
    EXPECT_EQ(r_->savedB & 0xF, 0u);
    for (uint32_t reg : {2u, 8u, 21u}) {
        const uint32_t value = 0x2ABC0000u + reg;
        ASSERT_EQ(MRL_WriteDADMrlReg(r_, reg, value, 1), DriverStatus::kOk);
        uint32_t back = 0;
        ASSERT_EQ(MRL_ReadDADMrlReg(r_, reg, &back, 1), DriverStatus::kOk);
        EXPECT_EQ(back, value) << reg;
    }
    for (uint32_t bank : {1u, 3u, 5u, 6u}) {
        std::vector<uint32_t> words(bank == 1 ? 16 : bank == 6 ? 12 : 8), back(words.size());
        for (size_t i = 0; i < words.size(); ++i) words[i] = 0x1000u * bank + static_cast<uint32_t>(i);
        ASSERT_EQ(MRL_WriteMrlBank(r_, bank, words.data()), DriverStatus::kOk);
        ASSERT_EQ(MRL_ReadMrlBank(r_, bank, back.data()), DriverStatus::kOk);
        EXPECT_EQ(back, words) << bank;
    }
    const uint32_t three[2] = {0x33, 0x44};
    ASSERT_EQ(MrlRegC_WriteRegsMasked(cache_, 3, three, 0x81), DriverStatus::kOk);
    ASSERT_EQ(MrlRegC_Flush(cache_), DriverStatus::kOk);
    EXPECT_EQ(Read(3, 0x1), 0x33u);
    EXPECT_EQ(Read(3, 0x80), 0x44u);
    EXPECT_EQ(Read(3, 0x2), 0x3001u) << "a register the cache did not change";
}

// A run carries out the Marlin's code at the board clock until it halts: its registers and the
// stop address are the code's.
TEST_F(MarlinServer, ARunCarriesOutTheCodeUntilItHalts) {
    LoadMarlinCode(0x9000, {Movl(1), 5, Add(0, 1, 1), Add(2, 0, 1), kHalt});
    SetMarlinPc(0x9000);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(Read(0, 0x4), 0x9010u);
    EXPECT_EQ(Read(1, 0x1), 10u);
    EXPECT_EQ(Read(1, 0x4), 15u);
    // A halt stops it where it stands: running again from there changes nothing.
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(Read(0, 0x4), 0x9010u);
    EXPECT_EQ(Read(1, 0x4), 15u);
}

// A loop runs until something stops it: the breakpoint word in memory, a breakpoint unit on an
// address of the loop, and a step (unit 0 on every address after the first instruction).
TEST_F(MarlinServer, BreakpointsAndStepsStopALoop) {
    // 0xA000 MOVL R1, #1; 0xA008 ADD R0, R0, R1; 0xA00C B 0xA008 (the breakpoint word first).
    LoadMarlinCode(0xA000, {Movl(1), 1, Add(0, 0, 1), kBreakWord});
    SetMarlinPc(0xA000);
    const uint32_t zero = 0;
    ASSERT_EQ(MrlRegC_WriteRegsMasked(cache_, 1, &zero, 0x1), DriverStatus::kOk);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(Read(0, 0x4), 0xA00Cu) << "stopped at the breakpoint word";
    EXPECT_EQ(Read(1, 0x1), 1u);

    // The branch back in place of the breakpoint word; unit 1 on the addition stops the loop
    // before it.
    LoadMarlinCode(0xA00C, {Branch(0xA008)});
    SetUnit(kUnit1, 0xA008, 8);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(Read(0, 0x4), 0xA008u);
    EXPECT_EQ(Read(1, 0x1), 1u);

    // Steps over the addition and the branch; the unit, taken out, no longer stops it.
    SetUnit(kUnit1, 0, 0);
    SetUnit(kUnit0, 0, 10);
    const uint32_t stops[] = {0xA00C, 0xA008, 0xA00C};
    for (uint32_t stop : stops) {
        ASSERT_TRUE(RunToStop(1));
        EXPECT_EQ(Read(0, 0x4), stop);
    }
    EXPECT_EQ(Read(1, 0x1), 3u);

    // Without a unit the loop runs on until the debugger stops it.
    SetUnit(kUnit0, 0, 0);
    ASSERT_EQ(MrlRegC_Flush(cache_), DriverStatus::kOk);
    ASSERT_EQ(MRL_ResumeExecution(r_, 0), DriverStatus::kOk);
    uint8_t stopped = 1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(MRL_CheckIfMarlinStopped(r_, &stopped), DriverStatus::kOk);
        EXPECT_EQ(stopped, 0);
    }
    ASSERT_EQ(MRL_PostExecutionHandler(r_), DriverStatus::kOk);
    const uint32_t pc = Read(0, 0x4);
    EXPECT_TRUE(pc == 0xA008 || pc == 0xA00C) << std::hex << pc;
    EXPECT_GT(Read(1, 0x1), 2u);
}

// The Marlin keeps the code it fetched until its instruction cache is flushed: a loop it runs
// goes on when a halt is written over it, and the halt is run after the flush of the stop.
TEST_F(MarlinServer, CodePatchedUnderARunningMarlinRunsAfterAFlush) {
    LoadMarlinCode(0xB000, {Movl(2), 7, Branch(0xB008)});
    SetMarlinPc(0xB000);
    ASSERT_EQ(MrlRegC_Flush(cache_), DriverStatus::kOk);
    ASSERT_EQ(MRL_ResumeExecution(r_, 0), DriverStatus::kOk);
    const auto stopped = [&] {
        uint8_t s = 0;
        EXPECT_EQ(MRL_CheckIfMarlinStopped(r_, &s), DriverStatus::kOk);
        return s != 0;
    };
    EXPECT_FALSE(stopped());
    const uint32_t halt = kHalt;
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h_, 0xB008, &halt, 1, kAccessModeUnchanged), DriverStatus::kOk);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(stopped()) << "the loop it fetched goes on";
    ASSERT_EQ(MRL_PostExecutionHandler(r_), DriverStatus::kOk);  // stops it and flushes its cache
    EXPECT_EQ(Read(0, 0x4), 0xB008u);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(Read(0, 0x4), 0xB008u);
    EXPECT_EQ(Read(1, 0x4), 7u);
}

// The Tarn5 driver's debug-state test asks a Marlin with a connection whether it stopped: a core
// run and halted after the Marlin halted records the Marlin's stop.
TEST_F(MarlinServer, TheCoresDebugStateTestRecordsTheMarlinsStop) {
    LoadMarlinCode(0xC000, {kNop, kHalt});
    SetMarlinPc(0xC000);
    ASSERT_EQ(MrlRegC_Flush(cache_), DriverStatus::kOk);
    marlintest::Hooks().connection = r_;
    ASSERT_EQ(MRL_ResumeExecution(r_, 0), DriverStatus::kOk);
    EXPECT_EQ(r_->stopped, 0);
    const uint32_t loop[2] = {0xE2800001, 0xEAFFFFFD};  // add r0, r0, #1; b the add
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h_, 0x8000, loop, 2, kAccessModeUnchanged), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h_, 15, 0x8000), DriverStatus::kOk);
    ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h_, 0, 0), DriverStatus::kOk);
    HaltCore();
    EXPECT_EQ(r_->stopped, 1);
    uint32_t r0 = 0;
    ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h_, 0, &r0), DriverStatus::kOk);
    EXPECT_GT(r0, 0u) << "the core ran, and its own chain is selected again";
    marlintest::Hooks().connection = nullptr;
    ASSERT_EQ(MRL_PostExecutionHandler(r_), DriverStatus::kOk);
    EXPECT_EQ(Read(0, 0x4), 0xC004u);
}

}  // namespace
