// The Marlin code against the server's engine and a virtual Marlin beside a virtual Tarn5 core,
// in one process: set-up, the bus cycles and macros, register banks, the register cache and
// execution control, each checked against the virtual Marlin's own state and the requests sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/marlin/marlin.h"
#include "agent/drivers/marlin/marlin_regcache.h"
#include "agent/drivers/marlin/tests/marlin_hooks.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/inprocess_board.h"
#include "tests/support/recording_transport.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/cores/core_profiles.h"
#include "vtarget/cores/marlin.h"
#include "vtarget/cores/tarn_core.h"
#include "vtarget/system.h"

namespace {

std::string BoardWithMarlin(unsigned mode) {
    return "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
           "tap name=Tarn512 irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\n"
           "device kind=tarn5 profile=Tarn512 budget=20000\n"
           "ram base=0 size=0x400000\n"
           "device kind=tarn_marlin mode=" +
           std::to_string(mode) + "\n";
}

class MarlinEndToEnd : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { Start(GetParam()); }
    void Start(unsigned mode) {
        std::string error;
        const std::string board = BoardWithMarlin(mode);
        ASSERT_TRUE(board_.Start(board.c_str(), "marlin.board", {4}, client, &transport, &error)) << error;
        client.SetServerVersionForTesting(37);
        auto built = ppdbuild::BuildPpdImage(vcores::Tarn512Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        core = image->Desc();
        started = true;
    }
    void TearDown() override {
        if (cache) MrlRegC_Finalise(cache);
        if (r) MRL_Finalise(r);
        client.SetServerVersionForTesting(0);
        if (started) board_.Stop();
    }

    // The virtual Marlin's state, once the engine has run every scan still in its queue.
    template <class F>
    void WithMarlin(F&& fn) {
        if (r != nullptr) {
            ASSERT_EQ(TAPOp_FlushScanQueue(client, r->connectId), pp::tapop::kOk);
        }
        board_.System().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            auto* m = dynamic_cast<vcores::MarlinDevice*>(b.chain.TapAt(0).DeviceAt(1));
            ASSERT_NE(m, nullptr);
            fn(*m);
        });
    }

    // Marlin code in the core's memory, where the Marlin fetches it.
    void LoadMarlinProgram(uint32_t address, const std::vector<uint32_t>& words) {
        board_.System().WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            auto* c = dynamic_cast<vcores::TarnCoreDevice*>(b.chain.TapAt(0).DeviceAt(0));
            ASSERT_NE(c, nullptr);
            ASSERT_TRUE(c->Memory().LoadWords(address, words.data(), words.size()));
        });
    }
    // Breakpoint unit 0 as the agent sets it for a step: every address, after the first instruction.
    void ArmStep() {
        const uint32_t step[4] = {0, 0x3FFFFFFF, 10, 5};
        const uint32_t regs[4] = {8, 9, 12, 13};
        for (int i = 0; i < 4; ++i) ASSERT_EQ(MRL_WriteDADMrlReg(r, regs[i], step[i], 1), DriverStatus::kOk);
    }

    void Open() {
        ASSERT_EQ(MRL_Initialise(&r, client, 0, &DAD_Builtin_MARLIN_Config, core), DriverStatus::kOk);
        ASSERT_NE(r, nullptr);
    }
    void OpenWithCache() {
        Open();
        ASSERT_EQ(MrlRegC_Initialise(r, &cache), DriverStatus::kOk);
    }
    uint32_t PrivateFlags() {
        uint32_t flags = 0;
        EXPECT_EQ(TAPOp_ReadPrivateFlags(client, r->connectId, &flags), pp::tapop::kOk);
        return flags;
    }

    pp::tapclient::TAPOpClient client;  // the test's own: the board routes it to the engine

    testsupport::InProcessBoard board_;
    testsupport::RecordingTransport transport;
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc core;
    MrlConnection* r = nullptr;
    MrlRegCache* cache = nullptr;
    bool started = false;
};

TEST(MarlinDescription, CycleImagesAndChains) {
    // The low byte of each cycle kind, the word in bits 8 to 39.
    const struct {
        MrlCycle kind;
        uint8_t low;
    } cases[] = {{MrlCycle::F, 0x76}, {MrlCycle::X, 0x66}, {MrlCycle::D, 0x7E}, {MrlCycle::E, 0x6E}};
    for (const auto& c : cases) {
        const ScanData40 image = MRL_CycleImage(c.kind, 0xECE00803);
        EXPECT_EQ(image.low, (0xECE00803u << 8) | c.low);
        EXPECT_EQ(image.high, 0xEC);
    }
    const MrlScanDescription& scan = *DAD_Builtin_MARLIN_Config.procDesc->scanChains;
    ASSERT_EQ(scan.chainCount, 4u);
    const uint8_t numbers[4] = {7, 9, 5, 6};
    const uint32_t bits[4] = {36, 29, 40, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(scan.chainNumbers[i], numbers[i]);
        EXPECT_EQ(scan.chains[i].bits, bits[i]);
    }
    EXPECT_EQ(DAD_Builtin_MARLIN_Config.procDesc->nop, 0xE1A00000u);
    EXPECT_EQ(DAD_Builtin_MARLIN_Config.family, 'P');
}

TEST_P(MarlinEndToEnd, SetUpBringsTheMarlinToDebugStateWithItsWordsSaved) {
    WithMarlin([](vcores::MarlinDevice& m) {
        m.SetStatus(0x81);
        m.SetDebugRegister(9, 0x1234);
        m.SetDebugRegister(21, 0x55);
    });
    transport.Clear();
    Open();
    EXPECT_EQ(r->stopped, 1);
    EXPECT_EQ(r->selectedChain, 5);
    EXPECT_EQ(r->savedA, 0x81u);  // read before the partial restart
    EXPECT_EQ(r->savedB & 0xF, GetParam());
    EXPECT_EQ(r->nop, 0xE1A00000u);
    WithMarlin([&](vcores::MarlinDevice& m) {
        EXPECT_EQ(r->savedC, m.Pc());
        EXPECT_TRUE(m.InDebugState());
        for (unsigned reg : {2u, 8u, 9u, 12u, 13u, 16u, 17u, 20u, 21u}) EXPECT_EQ(m.DebugRegister(reg), 0u) << reg;
    });
    // Selecting the recorded chain costs nothing; after the record forgets it, it scans.
    transport.Clear();
    EXPECT_EQ(MRL_CheckScanChainSelection(r, 5), DriverStatus::kOk);
    EXPECT_EQ(MRL_CheckScanChainSelection(r, 7), DriverStatus::kInvalidScanChain);
    EXPECT_EQ(MRL_SelectScanChain(r, 5, 1), DriverStatus::kOk);
    EXPECT_TRUE(transport.Requests().empty());
    r->selectedChain = -1;
    EXPECT_EQ(MRL_SelectScanChain(r, 5, 1), DriverStatus::kOk);
    EXPECT_EQ(transport.Runs(tapmacro::kMarlinSelectChain), 1);

    // Close: control register 0, connection gone.
    WithMarlin([](vcores::MarlinDevice& m) { m.SetDebugRegister(0, 3); });
    const uint8_t id = r->connectId;
    EXPECT_EQ(MRL_Finalise(r), DriverStatus::kOk);
    r = nullptr;
    WithMarlin([](vcores::MarlinDevice& m) { EXPECT_EQ(m.DebugRegister(0), 0u); });
    uint32_t flags = 0;
    EXPECT_NE(TAPOp_ReadPrivateFlags(client, id, &flags), pp::tapop::kOk);
    EXPECT_EQ(MRL_Finalise(nullptr), DriverStatus::kOk);
}

TEST_P(MarlinEndToEnd, PreInitialiseWritesTheControlRegisterBySingleScans) {
    for (uint8_t enable : {1, 0}) {
        transport.Clear();
        ASSERT_EQ(MRL_PreInitialise(client, 0, enable, &DAD_Builtin_MARLIN_Config, core), DriverStatus::kOk);
        EXPECT_EQ(transport.Count(pp::tapop::kProcRunMacro), 0);
        EXPECT_EQ(transport.Count(pp::tapop::kProcDefineMacro), 0);
        EXPECT_EQ(transport.Count(pp::tapop::kProcCloseConnection), 1);
        WithMarlin([&](vcores::MarlinDevice& m) { EXPECT_EQ(m.DebugRegister(0), enable ? 3u : 2u); });
    }
}

TEST_P(MarlinEndToEnd, DebugRegistersRoundTripOnChain7) {
    Open();
    for (uint32_t reg : {2u, 8u, 21u}) {
        const uint32_t value = 0x2ABC0000u + reg;
        ASSERT_EQ(MRL_WriteDADMrlReg(r, reg, value, 1), DriverStatus::kOk);
        uint32_t back = 0;
        ASSERT_EQ(MRL_ReadDADMrlReg(r, reg, &back, 1), DriverStatus::kOk);
        EXPECT_EQ(back, value);
        WithMarlin([&](vcores::MarlinDevice& m) { EXPECT_EQ(m.DebugRegister(reg), value); });
    }
}

TEST_P(MarlinEndToEnd, OlderServerSelectsChainsAndReleasesWithoutClockCounts) {
    client.SetServerVersionForTesting(36);  // macro 27's IR steps carry no clock count; the release clocks zero times
    Open();
    ASSERT_EQ(MRL_WriteDADMrlReg(r, 16, 0x1616, 1), DriverStatus::kOk);
    uint32_t back = 0;
    ASSERT_EQ(MRL_ReadDADMrlReg(r, 16, &back, 1), DriverStatus::kOk);
    EXPECT_EQ(back, 0x1616u);
    uint8_t stopped = 0;
    r->stopped = 0;
    ASSERT_EQ(MRL_CheckIfMarlinStopped(r, &stopped), DriverStatus::kOk);
    EXPECT_EQ(stopped, 1);
}

TEST_P(MarlinEndToEnd, BanksTransferThroughTheDataBus) {
    Open();
    const unsigned mode = GetParam();
    const uint32_t words[7] = {3, 16, 4, 8, 8, 8, 12};
    for (uint32_t bank = 1; bank <= 6; ++bank) {
        std::vector<uint32_t> model(words[bank]), out(words[bank]);
        for (uint32_t i = 0; i < words[bank]; ++i) model[i] = 0x1000u * bank + 0x11u * (i + 1) + 0x100000u;
        if (bank == 2 && mode != 0)
            for (auto& w : model) w &= 0xFFFFFF00u;  // bank 2 crosses the bus shifted right by 8
        WithMarlin([&](vcores::MarlinDevice& m) { m.Bank(static_cast<int>(bank)) = model; });
        ASSERT_EQ(MRL_ReadMrlBank(r, bank, out.data()), DriverStatus::kOk) << bank;
        EXPECT_EQ(out, model) << bank;

        std::vector<uint32_t> in(words[bank]);
        for (uint32_t i = 0; i < words[bank]; ++i) in[i] = 0xA0000000u + 0x101u * (i + 1) * bank;
        if (bank == 2 && mode != 0)
            for (auto& w : in) w &= 0xFFFFFF00u;
        const DriverStatus st = MRL_WriteMrlBank(r, bank, in.data());
        if (bank == 2 && mode == 0) {
            EXPECT_EQ(st, DriverStatus::kBank2ReadOnly);  // refused, not dropped in silence
            WithMarlin([&](vcores::MarlinDevice& m) { EXPECT_EQ(m.Bank(2), model); });
            continue;
        }
        ASSERT_EQ(st, DriverStatus::kOk) << bank;
        std::vector<uint32_t> expect = in;
        if (bank == 4 && mode == 0) expect[4] = model[4];  // without bit 4 of word 1 word 4 is not sent
        WithMarlin([&](vcores::MarlinDevice& m) { EXPECT_EQ(m.Bank(static_cast<int>(bank)), expect) << bank; });
    }
    // Bank 0 is the saved words; writing it costs no TAP operation and never changes word B.
    transport.Clear();
    const uint32_t b = r->savedB;
    const uint32_t bank0[3] = {0x8000, 0x3, 0x77};
    ASSERT_EQ(MRL_WriteMrlBank(r, 0, bank0), DriverStatus::kOk);
    uint32_t back[3] = {};
    ASSERT_EQ(MRL_ReadMrlBank(r, 0, back), DriverStatus::kOk);
    EXPECT_EQ(back[0], 0x8000u);
    EXPECT_EQ(back[1], 0x3u);
    EXPECT_EQ(back[2], b);
    EXPECT_TRUE(transport.Requests().empty());
}

TEST_P(MarlinEndToEnd, Bank4SecondLoadWritesWord4) {
    Open();
    std::vector<uint32_t> in = {1, 0x10, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(MRL_WriteMrlBank(r, 4, in.data()), DriverStatus::kOk);
    WithMarlin([&](vcores::MarlinDevice& m) { EXPECT_EQ(m.Bank(4), in); });
}

TEST_P(MarlinEndToEnd, RunsStopsAndSavesTheStop) {
    Open();
    const unsigned mode = GetParam();
    LoadMarlinProgram(0x2000, {0x00000000, 0x30000801});  // NOP; B . (at 0x2004)
    WithMarlin([](vcores::MarlinDevice& m) { m.SetRestartControl(0x1000); });
    r->savedC = 0x2000;
    r->savedA = 0x1C1;  // bits 6 and 7 go at the restart; bit 0 picks the restart instruction
    const unsigned flushesBefore = [&] {
        unsigned n = 0;
        WithMarlin([&](vcores::MarlinDevice& m) { n = m.ICacheFlushes(); });
        return n;
    }();
    if (mode != 0) r->savedD = 0x1000;
    ASSERT_EQ(MRL_ResumeExecution(r, 0), DriverStatus::kOk);
    EXPECT_EQ(r->savedA, 0x101u);
    EXPECT_EQ(r->stopped, 0);
    EXPECT_EQ(r->selectedChain, -1);
    EXPECT_EQ(PrivateFlags(), 1u);
    uint8_t stopped = 9;
    ASSERT_EQ(MRL_CheckIfMarlinStopped(r, &stopped), DriverStatus::kOk);
    EXPECT_EQ(stopped, 0);
    WithMarlin([](vcores::MarlinDevice& m) {
        EXPECT_TRUE(m.Running());
        EXPECT_EQ(m.Pc(), 0x2004u) << "on its loop";
        EXPECT_EQ(m.Status(), 0x101u);
        EXPECT_EQ(m.LastRestart(), 0xEE000820u);
        EXPECT_EQ(m.RestartControl(), 0x1000u);
        EXPECT_EQ(m.DebugRegister(0), 3u);
    });
    // Breakpoint unit 1 on the loop stops it there.
    WithMarlin([](vcores::MarlinDevice& m) { m.SetStatus(0x105); });
    const uint32_t unit[4] = {0x2004 / 4, 0, 8, 7};
    const uint32_t unitRegs[4] = {16, 17, 20, 21};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(MRL_WriteDADMrlReg(r, unitRegs[i], unit[i], 1), DriverStatus::kOk);
    ASSERT_EQ(MRL_CheckIfMarlinStopped(r, &stopped), DriverStatus::kOk);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(r->stopped, 1);
    transport.Clear();
    ASSERT_EQ(MRL_CheckIfMarlinStopped(r, &stopped), DriverStatus::kOk);  // known stopped: no TAP operation
    EXPECT_TRUE(transport.Requests().empty());

    ASSERT_EQ(MRL_PostExecutionHandler(r), DriverStatus::kOk);
    EXPECT_EQ(PrivateFlags(), 0u);
    EXPECT_EQ(r->savedA, 0x105u);
    EXPECT_EQ(r->savedC, 0x2004u);
    WithMarlin([&](vcores::MarlinDevice& m) {
        EXPECT_TRUE(m.InDebugState());
        if (mode == 0) {
            EXPECT_EQ(m.ICacheFlushes(), flushesBefore + 1);
            EXPECT_EQ(m.RestartControl(), 0u);
        }
    });
    if (mode != 0) {
        EXPECT_EQ(r->savedD, 0x1000u);  // the restart-control register at the stop
    }
}

// A step is a run that breakpoint unit 0 stops after one instruction.
TEST_P(MarlinEndToEnd, StepUsesRestartControlZeroAndStopsOneInstructionOn) {
    Open();
    LoadMarlinProgram(0x3000, {0x00000000, 0x00000000});
    ArmStep();
    WithMarlin([](vcores::MarlinDevice& m) { m.SetRestartControl(0x1000); });
    r->savedC = 0x3000;
    r->savedA = 0;
    ASSERT_EQ(MRL_ResumeExecution(r, 1), DriverStatus::kOk);
    uint8_t stopped = 0;
    ASSERT_EQ(MRL_CheckIfMarlinStopped(r, &stopped), DriverStatus::kOk);
    EXPECT_EQ(stopped, 1);
    WithMarlin([](vcores::MarlinDevice& m) {
        EXPECT_FALSE(m.Running());
        EXPECT_EQ(m.Pc(), 0x3004u);
        EXPECT_EQ(m.LastRestart(), 0xEE000840u);
        EXPECT_EQ(m.RestartControl(), 0u);
        EXPECT_EQ(m.DebugRegister(0), 2u);
    });
    ASSERT_EQ(MRL_EnableTarnDBGACK(r), DriverStatus::kOk);
    WithMarlin([](vcores::MarlinDevice& m) { EXPECT_EQ(m.DebugRegister(0), 3u); });
    ASSERT_EQ(MRL_PostExecutionHandler(r), DriverStatus::kOk);
    EXPECT_EQ(r->savedC, 0x3004u);
}

// The Marlin carries out its own instructions on its own registers: registers and PC written
// through the cache, each step runs the instruction at the PC and stops where it leads, and the
// results read back through the cache are the Marlin's, not what was written.
TEST_P(MarlinEndToEnd, StepsCarryOutTheMarlinsInstructionsOnItsRegisters) {
    OpenWithCache();
    LoadMarlinProgram(0x100, {0x10000012,  // 100 ADD R0, R1, R2
                              0x20000003,  // 104 MOVL R3, #0xCAFE
                              0xCAFE,      // 108
                              0x30000080}  // 10C B 0x200
    );
    // The agent's step set-up: breakpoint unit 0 on every address after the first instruction.
    const uint32_t step[8] = {0, 0x3FFFFFFF, 10, 5, 0, 0x3FFFFFFF, 0, 7};
    ASSERT_EQ(MrlRegC_WriteRegsMasked(cache, 7, step, 0xFF0), DriverStatus::kOk);
    const uint32_t operands[2] = {5, 7};
    ASSERT_EQ(MrlRegC_WriteRegsMasked(cache, 1, operands, 0x6), DriverStatus::kOk);  // R1, R2
    const uint32_t pc = 0x100;
    ASSERT_EQ(MrlRegC_WriteRegsMasked(cache, 0, &pc, 0x4), DriverStatus::kOk);  // the PC: bank 0 register 2
    struct Step {
        uint32_t pc;
        uint32_t mask, value;  // a bank 1 register after it
    };
    for (const Step& step : {Step{0x104, 0x1, 12}, Step{0x10C, 0x8, 0xCAFE}, Step{0x200, 0x1, 12}}) {
        SCOPED_TRACE(step.pc);
        ASSERT_EQ(MrlRegC_Flush(cache), DriverStatus::kOk);
        ASSERT_EQ(MRL_ResumeExecution(r, 1), DriverStatus::kOk);
        ASSERT_EQ(MRL_PostExecutionHandler(r), DriverStatus::kOk);
        uint32_t now = 0, value = 0;
        ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 0, &now, 0x4), DriverStatus::kOk);
        EXPECT_EQ(now, step.pc);
        ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 1, &value, step.mask), DriverStatus::kOk);
        EXPECT_EQ(value, step.value);
    }
    WithMarlin([](vcores::MarlinDevice& m) {
        EXPECT_EQ(m.Register(0), 12u);
        EXPECT_EQ(m.Register(3), 0xCAFEu);
    });
}

// A bank sent in register order instead of the bus's (R15 first) puts the operands into other
// registers: the Marlin's own addition then gives another value, which the cache reads back.
TEST_P(MarlinEndToEnd, BankWordsInTheWrongOrderGiveTheMarlinsWrongResult) {
    OpenWithCache();
    LoadMarlinProgram(0x100, {0x10000012});  // ADD R0, R1, R2
    ArmStep();
    uint32_t inRegisterOrder[16] = {};
    inRegisterOrder[1] = 5;
    inRegisterOrder[2] = 7;
    inRegisterOrder[14] = 100;  // lands in R1
    ASSERT_EQ(MRL_WriteMrlBank(r, 1, inRegisterOrder), DriverStatus::kOk);
    r->savedC = 0x100;
    ASSERT_EQ(MRL_ResumeExecution(r, 1), DriverStatus::kOk);
    ASSERT_EQ(MRL_PostExecutionHandler(r), DriverStatus::kOk);
    uint32_t sum = 0;
    ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 1, &sum, 0x1), DriverStatus::kOk);
    EXPECT_EQ(sum, 100u) << "R1 + R2 of the Marlin: word 14 and word 13 of the bank as sent";
    WithMarlin([](vcores::MarlinDevice& m) { EXPECT_EQ(m.Register(14), 5u); });
}

TEST_P(MarlinEndToEnd, CancelledSyncStartEndsInDebugStateWithoutSaving) {
    Open();
    ASSERT_EQ(MRL_ResumeExecution(r, 0), DriverStatus::kOk);
    EXPECT_EQ(MRL_WasSyncStartWasCancelled(r), 0);
    EXPECT_EQ(MRL_SyncStartWasCancelled(r), DriverStatus::kOk);
    EXPECT_EQ(MRL_WasSyncStartWasCancelled(r), 1);
    r->savedC = 0x4444;
    ASSERT_EQ(MRL_PostExecutionHandler(r), DriverStatus::kOk);
    EXPECT_EQ(r->stopped, 1);
    EXPECT_EQ(r->savedA & 0x40, 0x40u);
    EXPECT_EQ(r->savedC, 0x4444u);
    WithMarlin([](vcores::MarlinDevice& m) { EXPECT_TRUE(m.InDebugState()); });
}

TEST_P(MarlinEndToEnd, DownloadFlagIsBit8OfThePrivateFlags) {
    Open();
    ASSERT_EQ(MRL_ResumeExecution(r, 0), DriverStatus::kOk);
    ASSERT_EQ(MRL_ChangeDownloadFlag(r, 1), DriverStatus::kOk);
    EXPECT_EQ(PrivateFlags(), 0x9u);
    ASSERT_EQ(MRL_ChangeDownloadFlag(r, 0), DriverStatus::kOk);
    EXPECT_EQ(PrivateFlags(), 0x1u);
}

TEST_P(MarlinEndToEnd, CacheLoadsOnceAndFlushesModifiedBanks) {
    OpenWithCache();
    const std::vector<uint32_t> bank3 = {10, 11, 12, 13, 14, 15, 16, 17};
    WithMarlin([&](vcores::MarlinDevice& m) { m.Bank(3) = bank3; });
    transport.Clear();
    uint32_t out[16] = {};
    ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 3, out, 0x81), DriverStatus::kOk);
    ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 3, out, 0x6), DriverStatus::kOk);
    EXPECT_EQ(transport.Runs(tapmacro::kMarlinBankTransfer), 1);  // two reads, one load
    EXPECT_EQ(out[0], 11u);
    EXPECT_EQ(out[1], 12u);

    // Bank 1 registers count from the last stored word.
    std::vector<uint32_t> bank1(16);
    for (uint32_t i = 0; i < 16; ++i) bank1[i] = 100 + i;
    WithMarlin([&](vcores::MarlinDevice& m) { m.Bank(1) = bank1; });
    ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 1, out, 0x1), DriverStatus::kOk);
    EXPECT_EQ(out[0], 115u);

    // Mask 4 on bank 0 is the stop address.
    r->savedC = 0xBEE0;
    ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 0, out, 0x4), DriverStatus::kOk);
    EXPECT_EQ(out[0], 0xBEE0u);

    // Writes: bank 6 and the debug registers go back at the flush; a read of bank 5 marks banks
    // 4 and 5, so values changed behind the cache are put back.
    const uint32_t six[2] = {0x600, 0x601};
    ASSERT_EQ(MrlRegC_WriteRegsMasked(cache, 6, six, 0x3), DriverStatus::kOk);
    const uint32_t unit[4] = {0x2000 / 4, 0, 8, 7};
    ASSERT_EQ(MrlRegC_WriteRegsMasked(cache, 7, unit, 0xF0), DriverStatus::kOk);
    std::vector<uint32_t> bank5 = {50, 51, 52, 53, 54, 55, 56, 57};
    WithMarlin([&](vcores::MarlinDevice& m) { m.Bank(5) = bank5; });
    ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 5, out, 0), DriverStatus::kOk);
    WithMarlin([](vcores::MarlinDevice& m) { m.Bank(5)[0] = 999; });
    ASSERT_EQ(MrlRegC_Flush(cache), DriverStatus::kOk);
    EXPECT_EQ(cache->modified, 0);
    EXPECT_EQ(cache->valid, 0);
    WithMarlin([&](vcores::MarlinDevice& m) {
        EXPECT_EQ(m.Bank(6)[11], 0x600u);
        EXPECT_EQ(m.Bank(6)[10], 0x601u);
        EXPECT_EQ(m.Bank(5), bank5);
        EXPECT_EQ(m.DebugRegister(8), 0x800u);
        EXPECT_EQ(m.DebugRegister(9), 0u);
        EXPECT_EQ(m.DebugRegister(12), 8u);
        EXPECT_EQ(m.DebugRegister(13), 7u);
        m.Bank(3)[0] = 77;
    });
    // After a flush every bank reads from the Marlin again.
    ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 3, out, 0x1), DriverStatus::kOk);
    EXPECT_EQ(out[0], 77u);
}

// A read of bank 5 alone marks bank 4 modified as well: the flush writes back the bank 4 the
// Marlin held, not storage no load filled.
TEST_P(MarlinEndToEnd, ReadOfBank5WritesBank4BackAsItWas) {
    OpenWithCache();
    const std::vector<uint32_t> bank4 = {40, 41, 42, 43, 44, 45, 46, 47};
    WithMarlin([&](vcores::MarlinDevice& m) { m.Bank(4) = bank4; });
    uint32_t out[8] = {};
    ASSERT_EQ(MrlRegC_ReadRegsMasked(cache, 5, out, 0xFF), DriverStatus::kOk);
    ASSERT_EQ(MrlRegC_Flush(cache), DriverStatus::kOk);
    WithMarlin([&](vcores::MarlinDevice& m) { EXPECT_EQ(m.Bank(4), bank4); });
}

TEST_P(MarlinEndToEnd, FailedFlushKeepsTheCacheForTheNextFlush) {
    OpenWithCache();
    const uint32_t one[1] = {0x111}, three[1] = {0x333};
    ASSERT_EQ(MrlRegC_WriteRegsMasked(cache, 1, one, 0x1), DriverStatus::kOk);
    ASSERT_EQ(MrlRegC_WriteRegsMasked(cache, 3, three, 0x1), DriverStatus::kOk);
    transport.LeaveUnanswered(pp::tapop::kProcRunMacro);  // every bank transfer fails
    EXPECT_NE(MrlRegC_Flush(cache), DriverStatus::kOk);
    transport.LeaveUnanswered(0);
    EXPECT_EQ(cache->modified, 0x0A);
    EXPECT_EQ(cache->valid, 0x0A);
    ASSERT_EQ(MrlRegC_Flush(cache), DriverStatus::kOk);
    WithMarlin([](vcores::MarlinDevice& m) {
        EXPECT_EQ(m.Bank(1)[15], 0x111u);
        EXPECT_EQ(m.Bank(3)[0], 0x333u);
    });
    // A failed load leaves the bank not valid and the write undone.
    transport.LeaveUnanswered(pp::tapop::kProcRunMacro);
    EXPECT_NE(MrlRegC_WriteRegsMasked(cache, 5, three, 0x1), DriverStatus::kOk);
    transport.LeaveUnanswered(0);
    EXPECT_EQ(cache->valid, 0);
    EXPECT_EQ(cache->modified, 0);
}

TEST_P(MarlinEndToEnd, CacheRefusesBadBanksAndMissingCaches) {
    OpenWithCache();
    transport.Clear();
    uint32_t out[16] = {};
    EXPECT_EQ(MrlRegC_ReadRegsMasked(cache, 8, out, 1), DriverStatus::kIllegalBank);
    EXPECT_EQ(MrlRegC_WriteRegsMasked(cache, 200, out, 1), DriverStatus::kIllegalBank);
    EXPECT_TRUE(transport.Requests().empty());
    EXPECT_EQ(MrlRegC_ReadRegsMasked(nullptr, 0, out, 4), DriverStatus::kNotInitialised);
    EXPECT_EQ(MrlRegC_WriteRegsMasked(nullptr, 7, out, 0xF0), DriverStatus::kNotInitialised);
    EXPECT_EQ(MrlRegC_Flush(nullptr), DriverStatus::kNotInitialised);
    const uint32_t two[4] = {0x100, 0x200, 0x300, 0x400};
    if (GetParam() == 0) {
        EXPECT_EQ(MrlRegC_WriteRegsMasked(cache, 2, two, 0xF), DriverStatus::kBank2ReadOnly);
        EXPECT_EQ(cache->modified, 0);
    } else {
        ASSERT_EQ(MrlRegC_WriteRegsMasked(cache, 2, two, 0xF), DriverStatus::kOk);
        ASSERT_EQ(MrlRegC_Flush(cache), DriverStatus::kOk);
        WithMarlin([](vcores::MarlinDevice& m) {
            EXPECT_EQ(m.Bank(2), (std::vector<uint32_t>{0x400, 0x300, 0x200, 0x100}));
        });
    }
}

TEST_P(MarlinEndToEnd, FailedSetUpLeavesNoRecord) {
    int dummy = 0;
    r = reinterpret_cast<MrlConnection*>(&dummy);
    EXPECT_NE(MRL_Initialise(&r, client, 7, &DAD_Builtin_MARLIN_Config, core), DriverStatus::kOk);  // no such TAP
    EXPECT_EQ(r, nullptr);
    // A failure after the connection is open (the first macro run) closes it and frees the record.
    transport.Clear();
    transport.LeaveUnanswered(pp::tapop::kProcRunMacro);
    r = reinterpret_cast<MrlConnection*>(&dummy);
    EXPECT_NE(MRL_Initialise(&r, client, 0, &DAD_Builtin_MARLIN_Config, core), DriverStatus::kOk);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(transport.Count(pp::tapop::kProcOpenConnection), 1);
    EXPECT_EQ(transport.Count(pp::tapop::kProcCloseConnection), 1);
    transport.LeaveUnanswered(0);
}

INSTANTIATE_TEST_SUITE_P(Modes, MarlinEndToEnd, ::testing::Values(0u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return "Mode" + std::to_string(i.param); });

}  // namespace

// The Tarn5 driver's debug-state test with the Marlin hooks installed: the stop check runs
// after the core's debug-state processing, and only when there is a connection.
namespace {

class MarlinHooks : public MarlinEndToEnd {
protected:
    void SetUp() override {
        MarlinEndToEnd::SetUp();
        marlintest::OpenTarn512(client, &core, &h);
        if (HasFatalFailure()) return;
        Halt();
    }
    void TearDown() override {
        marlintest::Hooks() = {};
        if (h.state) Tarn3and5_DADGenOp.Finalise(h);
        SetTestAgentServices(nullptr);
        TestServices().tapop = nullptr;
        MarlinEndToEnd::TearDown();
    }
    void Halt() {
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr), DriverStatus::kOk);
        ASSERT_EQ(entered, 1u);
    }
    // Runs the core on a counting loop and stops it again; the core's r0 shows it ran.
    void RunAndHaltCore() {
        const uint32_t loop[2] = {0xE2800001, 0xEAFFFFFD};
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteMemoryWords(h, 0x8000, loop, 2, kAccessModeUnchanged), DriverStatus::kOk);
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 15, 0x8000), DriverStatus::kOk);
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 0, 0), DriverStatus::kOk);
        ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
        Halt();
        uint32_t r0 = 0;
        ASSERT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, 0, &r0),
                  DriverStatus::kOk);  // the core's own chain is selected again
        EXPECT_GT(r0, 0u);
    }
    unsigned Scans() {
        unsigned n = 0;
        WithMarlin([&](vcores::MarlinDevice& m) { n = m.Scans(); });
        return n;
    }
    DADDriverHandle h{nullptr};
};

TEST_P(MarlinHooks, DebugStateTestChecksTheMarlinOnlyWithAConnection) {
    // No connection: running and stopping the core never reaches the Marlin's chains.
    const unsigned before = Scans();
    RunAndHaltCore();
    EXPECT_EQ(Scans(), before);

    // With a Marlin that ran to a halt, the core's debug-state test records the stop.
    Open();
    marlintest::Hooks().connection = r;
    LoadMarlinProgram(0x5000, {0x00000000, 0xF0000000});  // NOP; HALT
    r->savedC = 0x5000;
    ASSERT_EQ(MRL_ResumeExecution(r, 0), DriverStatus::kOk);
    EXPECT_EQ(r->stopped, 0);
    RunAndHaltCore();
    EXPECT_EQ(r->stopped, 1);
    // The core selected its own chain after the check; the Marlin's next scans still reach it.
    ASSERT_EQ(MRL_WriteDADMrlReg(r, 8, 0x123, 1), DriverStatus::kOk);
    WithMarlin([](vcores::MarlinDevice& m) { EXPECT_EQ(m.DebugRegister(8), 0x123u); });

    // A Marlin step that stopped gives the core its debug acknowledge back.
    marlintest::Hooks().stepping = 1;
    ASSERT_EQ(MRL_ResumeExecution(r, 1), DriverStatus::kOk);
    WithMarlin([](vcores::MarlinDevice& m) { EXPECT_EQ(m.DebugRegister(0), 2u); });
    RunAndHaltCore();
    WithMarlin([](vcores::MarlinDevice& m) { EXPECT_EQ(m.DebugRegister(0), 3u); });
}

INSTANTIATE_TEST_SUITE_P(Mode0, MarlinHooks, ::testing::Values(0u));

}  // namespace
