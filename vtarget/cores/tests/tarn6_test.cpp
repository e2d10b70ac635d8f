// The virtual Tarn6 core driven through its TAP with the debug-coprocessor sequences the driver
// records as macros: select a chain, load an instruction, let it run on one Run-Test/Idle clock,
// wait for its completion bit, move words through the data transfer register.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vtarget/cores/tarn6.h"
#include "vtarget/cores/tests/chain_driver.h"
#include "vtarget/cpu/tests/tasm.h"

namespace vcores::testing {
namespace {

std::string Tarn6Board(uint32_t revision, const std::string& extra = "") {
    return "tap name=Tarn611 irlen=4 idcode=0x06100F0F idcode_ir=14 scan_n=2 scsr=5\n"
           "device kind=tarn6 profile=Tarn611 revision=" +
           std::to_string(revision) + extra +
           "\n"
           "ram base=0 size=0x100000\n"
           "abort base=0x40000000 size=0x1000\n";
}

// The driver's scan sequences against one Tarn6 TAP.
class Tarn6Scans {
public:
    Tarn6Scans(Jtag& jtag, size_t tap) : jtag_(jtag), tap_(tap) {}

    void Select(uint32_t chain) {
        jtag_.IrScan(tap_, Tarn6Device::kScanN);
        jtag_.DrScan(tap_, ToBits(chain, Tarn6Device::kSelectLength));
    }
    void Ir(uint64_t ir, unsigned rti = 0) { jtag_.IrScan(tap_, ir, rti); }
    uint64_t Scan(uint64_t value, uint32_t bits, unsigned rti = 0) {
        return FromBits(jtag_.DrScan(tap_, ToBits(value, bits), rti), 0, bits);
    }
    uint32_t Read32(uint32_t chain) {
        Select(chain);
        Ir(Tarn6Device::kCheck);
        return static_cast<uint32_t>(Scan(0, 32));
    }
    void WriteDscr(uint32_t v) {
        Select(1);
        Ir(Tarn6Device::kLoad);
        Scan(v, 32);
    }
    void Put(uint32_t w, unsigned rti) { Scan(uint64_t{w} << 1, 33, rti); }
    // The wait step: at most 10 scans until bit 0 reads 1.
    bool Wait() {
        for (int i = 0; i < 10; ++i)
            if (Scan(0, 33) & 1) return true;
        return false;
    }
    bool Exec(uint32_t op) {
        Select(4);
        Ir(Tarn6Device::kLoad);
        Put(op, 1);
        Ir(Tarn6Device::kCheck);
        return Wait();
    }
    bool ExecIn(uint32_t op, uint32_t data) {
        Select(4);
        Ir(Tarn6Device::kLoad);
        Put(op, 0);
        Select(5);
        Ir(Tarn6Device::kLoad);
        Put(data, 1);
        Ir(Tarn6Device::kCheck);
        return Wait();
    }
    uint32_t ExecOut(uint32_t op, bool* ok = nullptr) {
        Select(4);
        Ir(Tarn6Device::kLoad);
        Put(op, 1);
        Select(5);
        Ir(Tarn6Device::kCheck);
        const bool waited = Wait();
        if (ok) *ok = waited;
        return static_cast<uint32_t>(Scan(0, 33) >> 1);
    }
    void SetReg(unsigned r, uint32_t v) { ASSERT_TRUE(ExecIn(0xEE100E15 | r << 12, v)); }
    uint32_t GetReg(unsigned r) { return ExecOut(0xEE000E15 | r << 12); }
    uint32_t ReadPcRaw() {
        Exec(0xE1A0000F);  // r0 := PC
        return GetReg(0);
    }
    void WriteCpsr(uint32_t v) {
        SetReg(1, v);
        Exec(0xE12FF001);
    }
    uint32_t ReadCpsr() {
        Exec(0xE10F1000);
        return GetReg(1);
    }
    void Halt() { Ir(Tarn6Device::kHalt, 1); }
    void Restart() { Ir(Tarn6Device::kRestart, 1); }

private:
    Jtag& jtag_;
    size_t tap_;
};

class Tarn6Test : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Load(Tarn6Board(GetParam())); }
    // A board whose core runs on a budget of instructions per driver call, or in real time.
    void Load(const std::string& text, bool realTime = false) {
        std::string error;
        board_ =
            realTime ? vtarget::ParseBoard(text, "test board", vcores::CoreBoardKit().kinds, &error) : LoadBoard(text);
        ASSERT_TRUE(board_) << error;
        jtag_ = std::make_unique<Jtag>(board_->chain);
        core_ = dynamic_cast<Tarn6Device*>(board_->chain.TapAt(0).DeviceAt(0));
        ASSERT_NE(core_, nullptr);
        t6_ = std::make_unique<Tarn6Scans>(*jtag_, 0);
        const uint32_t loop[] = {
            0xE3A03A09,  // 8000 MOV r3, #0x9000
            0xE2822001,  // 8004 ADD r2, r2, #1
            0xE5832000,  // 8008 STR r2, [r3]
            0xEAFFFFFC,  // 800C B 8004
        };
        core_->Memory().LoadWords(kLoop, loop, 4);
        const uint32_t boot = 0xEA001FFE;  // B 0x8000
        core_->Memory().LoadWords(0, &boot, 1);
    }
    void Run(int calls = 1) {
        for (int i = 0; i < calls; ++i) board_->chain.DriverCall();
    }
    void HaltNow() {
        t6_->Halt();
        ASSERT_TRUE(core_->InDebugState());
    }
    uint32_t Peek(uint32_t a) {
        uint32_t v = 0;
        core_->Memory().Read(a, 4, v);
        return v;
    }
    uint32_t Rev() const { return GetParam(); }

    std::unique_ptr<vtarget::Board> board_;
    std::unique_ptr<Jtag> jtag_;
    Tarn6Device* core_ = nullptr;
    std::unique_ptr<Tarn6Scans> t6_;
};

TEST_P(Tarn6Test, IdentificationAndDebugStatusThroughTheTap) {
    const uint32_t id = t6_->Read32(0);
    EXPECT_EQ(id & 15, Rev());
    EXPECT_EQ((id >> 8) & 15, 2u);   // watchpoint units
    EXPECT_EQ((id >> 12) & 15, 6u);  // breakpoint units
    Run(2);
    uint32_t dscr = t6_->Read32(1);
    EXPECT_EQ(dscr & 1, 0u);
    HaltNow();
    dscr = t6_->Read32(1);
    EXPECT_EQ(dscr & 1, 1u);
    EXPECT_EQ((dscr >> 2) & 7, 0u);  // halt request
    // LOAD writes the control bits, CHECK only reads.
    t6_->WriteDscr(0x40000000);
    EXPECT_EQ(t6_->Read32(1) & 0x40000000, 0x40000000u);
    t6_->Select(1);
    t6_->Ir(Tarn6Device::kCheck);
    t6_->Scan(0, 32);
    EXPECT_EQ(t6_->Read32(1) & 0x40000000, 0x40000000u);
    // Restart: bit 1 set, bit 0 clear; the loop goes on counting.
    const uint32_t before = Peek(0x9000);
    t6_->Restart();
    dscr = t6_->Read32(1);
    EXPECT_EQ(dscr & 3, 2u);
    Run(2);
    EXPECT_NE(Peek(0x9000), before);
}

TEST_P(Tarn6Test, RegistersOfEveryModeAndThePcThroughTheDataTransferRegister) {
    Run(2);
    HaltNow();
    const uint32_t pc = core_->Cpu().Pc();
    EXPECT_EQ(t6_->ReadPcRaw(), pc + 8);
    struct Mode {
        uint32_t cpsr;
        uint32_t r13;
    } modes[] = {{0xDB, 0x1B13}, {0xD7, 0x1713}, {0xD2, 0x1213}, {0xD1, 0x1113}, {0xD3, 0x1313}, {0xDF, 0x1F13}};
    for (const Mode& m : modes) {
        t6_->WriteCpsr(m.cpsr);
        t6_->SetReg(13, m.r13);
        t6_->SetReg(14, m.r13 + 1);
    }
    for (const Mode& m : modes) {
        t6_->WriteCpsr(m.cpsr);
        EXPECT_EQ(t6_->ReadCpsr() & 0xFF, m.cpsr) << std::hex << m.cpsr;
        EXPECT_EQ(t6_->GetReg(13), m.r13);
        EXPECT_EQ(t6_->GetReg(14), m.r13 + 1);
    }
    EXPECT_EQ(core_->Cpu().RegInMode(vtarget::TarnMode::Irq, 13), 0x1213u);
    // The register transfers leave the halted PC alone; PC := r0 moves it.
    EXPECT_EQ(core_->Cpu().Pc(), pc);
    t6_->SetReg(0, 0x800C);
    ASSERT_TRUE(t6_->Exec(0xE1A0F000));
    EXPECT_EQ(core_->Cpu().Pc(), 0x800Cu);
    EXPECT_EQ(t6_->ReadPcRaw(), 0x800Cu + 8);
    // SPSR: MSR SPSR / MRS r1, SPSR in supervisor mode. Revision 0 cannot write an SPSR in debug
    // state: the MSR completes and changes nothing.
    t6_->WriteCpsr(0xD3);
    ASSERT_TRUE(t6_->Exec(0xE14F1000));
    const uint32_t before = t6_->GetReg(1);
    t6_->SetReg(1, 0x600000D0);
    ASSERT_TRUE(t6_->Exec(0xE16FF001));
    ASSERT_TRUE(t6_->Exec(0xE14F1000));
    EXPECT_EQ(t6_->GetReg(1), Rev() >= 1 ? 0x600000D0u : before);
    // On every revision the breakpoint instruction takes the prefetch abort: Abort mode, with the
    // CPSR it found in SPSR_abt.
    t6_->WriteCpsr(0x600000D2);
    ASSERT_TRUE(t6_->Exec(0xE1200070));
    EXPECT_EQ(t6_->ReadCpsr() & 0x1F, 0x17u);
    ASSERT_TRUE(t6_->Exec(0xE14F1000));
    EXPECT_EQ(t6_->GetReg(1), 0x600000D2u);
}

TEST_P(Tarn6Test, WrenStateReadsThePcPlusFourAndRestartsThere) {
    // A Wren loop at 0xA000: ADD r2, #1; B back.
    const uint32_t wren[] = {0xE7FD3201};
    core_->Memory().LoadWords(0xA000, wren, 1);
    Run(1);
    HaltNow();
    t6_->WriteCpsr(0xF3);  // supervisor, Wren state
    EXPECT_TRUE(core_->Cpu().Wren());
    EXPECT_EQ(t6_->ReadCpsr() & 0xFF, 0xF3u);
    t6_->SetReg(0, 0xA000);
    ASSERT_TRUE(t6_->Exec(0xE1A0F000));
    EXPECT_EQ(core_->Cpu().Pc(), 0xA000u);
    EXPECT_EQ(t6_->ReadPcRaw(), 0xA004u);
    t6_->SetReg(2, 0);
    t6_->Restart();
    Run(1);
    t6_->Halt();
    EXPECT_TRUE(core_->Cpu().Wren());
    EXPECT_GT(core_->Cpu().Reg(2), 0u);
}

TEST_P(Tarn6Test, MemoryThroughLoadsAndStoresWithPostIncrement) {
    Run(1);
    HaltNow();
    t6_->WriteCpsr(0xD3);
    // Word block write as macros 53 and 54: STC p14 c5 stays in the ITR; each word is one clock.
    t6_->SetReg(0, 0x2000);
    t6_->Select(4);
    t6_->Ir(Tarn6Device::kLoad);
    t6_->Put(0xECA05E01, 0);
    t6_->Select(5);
    t6_->Ir(Tarn6Device::kLoad);
    for (uint32_t w : {0x11223344u, 0x55667788u, 0x99AABBCCu}) {
        t6_->Put(w, 1);
        ASSERT_TRUE(t6_->Wait());
    }
    EXPECT_EQ(Peek(0x2000), 0x11223344u);
    EXPECT_EQ(Peek(0x2008), 0x99AABBCCu);
    EXPECT_EQ(t6_->GetReg(0), 0x200Cu);
    // Word block read as macros 51 and 52: CHECK with one clock runs LDC p14 c5 again.
    t6_->SetReg(0, 0x2000);
    t6_->Select(4);
    t6_->Ir(Tarn6Device::kLoad);
    t6_->Put(0xECB05E01, 0);
    t6_->Select(5);
    t6_->Ir(Tarn6Device::kCheck);
    std::vector<uint32_t> got;
    for (int i = 0; i < 3; ++i) {
        t6_->Ir(Tarn6Device::kCheck, 1);
        ASSERT_TRUE(t6_->Wait());
        got.push_back(static_cast<uint32_t>(t6_->Scan(0, 33) >> 1));
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{0x11223344u, 0x55667788u, 0x99AABBCCu}));
    // Byte and halfword: STRB / LDRH with post-increment through r1.
    t6_->SetReg(0, 0x3001);
    t6_->SetReg(1, 0xA5);
    ASSERT_TRUE(t6_->Exec(0xE4C01001));
    t6_->SetReg(1, 0xBEEF);
    ASSERT_TRUE(t6_->Exec(0xE0C010B2));
    EXPECT_EQ(t6_->GetReg(0), 0x3004u);
    EXPECT_EQ(Peek(0x3000), 0xBEEFA500u);
    t6_->SetReg(0, 0x3002);
    ASSERT_TRUE(t6_->Exec(0xE0D010B2));
    EXPECT_EQ(t6_->GetReg(1), 0xBEEFu);
}

TEST_P(Tarn6Test, AnAbortingDebuggerAccessSetsTheStickyBitOrEntersAbortMode) {
    Run(1);
    HaltNow();
    t6_->WriteCpsr(0xD3);
    t6_->SetReg(0, 0x40000000);
    ASSERT_TRUE(t6_->Exec(0xE4D01001));  // LDRB r1, [r0], #1
    if (Rev() >= 1) {
        EXPECT_EQ(t6_->Read32(1) & Tarn6Device::kStickyAbort, Tarn6Device::kStickyAbort);
        EXPECT_EQ(t6_->ReadCpsr() & 0x1F, 0x13u);
        // Writing the status back with bit 5 clear clears it; writing it set keeps it.
        t6_->WriteDscr(t6_->Read32(1));
        EXPECT_NE(t6_->Read32(1) & Tarn6Device::kStickyAbort, 0u);
        t6_->WriteDscr(t6_->Read32(1) & ~Tarn6Device::kStickyAbort);
        EXPECT_EQ(t6_->Read32(1) & Tarn6Device::kStickyAbort, 0u);
    } else {
        EXPECT_EQ(t6_->ReadCpsr() & 0x1F, 0x17u);
        EXPECT_EQ(t6_->Read32(1) & Tarn6Device::kStickyAbort, 0u);
    }
    // The fault address register holds the address (MRC p15, 0, r0, c6, c0, 0).
    ASSERT_TRUE(t6_->Exec(0xEE160F10));
    EXPECT_EQ(t6_->GetReg(0), 0x40000000u);
}

TEST_P(Tarn6Test, CoprocessorRegistersAndUndefinedInstructions) {
    Run(1);
    HaltNow();
    t6_->WriteCpsr(0xD3);
    // Cache type (MRC p15, 0, r0, c0, c0, 1): a valid geometry, 16 KB data cache, 32-byte lines.
    ASSERT_TRUE(t6_->Exec(0xEE100F30));
    const uint32_t ctype = t6_->GetReg(0);
    const uint32_t d = (ctype >> 12) & 0xFFF;
    EXPECT_NE((d >> 2) & 15, 1u);
    EXPECT_EQ(2u << (((d >> 6) & 7) + 8), 16384u);
    EXPECT_EQ(1u << ((d & 3) + 3), 32u);
    // Fault registers write and read back; c15 CRm 11 too.
    t6_->SetReg(0, 0x1234);
    ASSERT_TRUE(t6_->Exec(0xEE050F30));  // register 5 opcode-2 1
    t6_->SetReg(0, 0);
    ASSERT_TRUE(t6_->Exec(0xEE150F30));
    EXPECT_EQ(t6_->GetReg(0), 0x1234u);
    t6_->SetReg(0, 0xF);
    ASSERT_TRUE(t6_->Exec(0xEE0F0F1B));
    ASSERT_TRUE(t6_->Exec(0xEE1F0F1B));
    EXPECT_EQ(t6_->GetReg(0), 0xFu);
    // Cache operations are taken.
    const unsigned ops = core_->CacheOperations();
    ASSERT_TRUE(t6_->Exec(0xEE070F15));
    EXPECT_EQ(core_->CacheOperations(), ops + 1);
    // A coprocessor nobody answers: Undefined mode.
    ASSERT_TRUE(t6_->Exec(0xEE100A10));  // MRC p10
    EXPECT_EQ(t6_->ReadCpsr() & 0x1F, 0x1Bu);
}

TEST_P(Tarn6Test, BigEndianBitSwitchesTheMemoryByteOrder) {
    core_->Memory().LoadWords(0x2000, std::vector<uint32_t>{0x11223344}.data(), 1);
    Run(1);
    HaltNow();
    t6_->WriteCpsr(0xD3);
    auto byteAt = [&](uint32_t a) {
        t6_->SetReg(0, a);
        t6_->Exec(0xE4D01001);
        return t6_->GetReg(1);
    };
    EXPECT_EQ(byteAt(0x2000), 0x44u);
    ASSERT_TRUE(t6_->Exec(0xEE110F10));  // r0 := control
    const uint32_t control = t6_->GetReg(0);
    EXPECT_EQ(control & 0x80, 0u);
    t6_->SetReg(0, control | 0x80);
    ASSERT_TRUE(t6_->Exec(0xEE010F10));
    EXPECT_EQ(byteAt(0x2000), 0x11u);
}

// DTR rules: a word from the core is reported once (bit 0) and read again by the next scan; a
// running core refuses the debugger's word while its slot is full.
TEST_P(Tarn6Test, DataTransferRegisterCaptureAndConsumeRules) {
    Run(1);
    HaltNow();
    // Core -> debugger: MCR r0 into the DTR. The wait scan sees bit 0 and takes it; the read
    // scan gives the word with bit 0 clear.
    t6_->SetReg(0, 0xCAFE0001);
    bool ok = false;
    EXPECT_EQ(t6_->GetReg(0), 0xCAFE0001u);
    EXPECT_EQ(t6_->ExecOut(0xEE000E15, &ok), 0xCAFE0001u);
    EXPECT_TRUE(ok);
    t6_->Select(5);
    t6_->Ir(Tarn6Device::kCheck);
    EXPECT_EQ(t6_->Scan(0, 33), uint64_t{0xCAFE0001} << 1);
    // An instruction that does not complete (the core running) fails the wait.
    t6_->Restart();
    EXPECT_FALSE(t6_->Exec(0xE1A00000));
    // Debugger -> running core: the first word is taken, the second refused until the core reads.
    t6_->Select(5);
    t6_->Ir(Tarn6Device::kLoad);
    EXPECT_EQ(t6_->Scan(uint64_t{0x111} << 1, 33) & 1, 1u);
    EXPECT_EQ(t6_->Scan(uint64_t{0x222} << 1, 33) & 1, 0u);
    uint32_t w = 0;
    EXPECT_TRUE(core_->CoreReadsComms(&w));
    EXPECT_EQ(w, 0x111u);
    EXPECT_FALSE(core_->CoreReadsComms(&w));
    // Core -> debugger while running: a CHECK scan gives it once.
    core_->CoreWritesComms(0x333);
    t6_->Ir(Tarn6Device::kCheck);
    EXPECT_EQ(t6_->Scan(0, 33), (uint64_t{0x333} << 1) | 1);
    EXPECT_EQ(t6_->Scan(0, 33) & 1, 0u);
    // Revision 0 shows the comms flags in the status register.
    if (Rev() == 0) {
        EXPECT_NE(t6_->Read32(1) & Tarn6Device::kNoWordForDebugger, 0u);
        core_->CoreWritesComms(0x444);
        EXPECT_EQ(t6_->Read32(1) & Tarn6Device::kNoWordForDebugger, 0u);
    }
}

// Target code running the comms-channel handler's loops (c0 control, c1 data).
TEST_P(Tarn6Test, TargetCodeReachesTheCommsChannel) {
    const uint32_t code[] = {
        0xEE105E10,  // A000 MRC p14, 0, r5, c0, c0   control
        0xE3150002,  // A004 TST r5, #2
        0x0AFFFFFC,  // A008 BEQ A000
        0xEE113E10,  // A00C MRC p14, 0, r3, c1, c0   data
        0xE2833001,  // A010 ADD r3, r3, #1
        0xEE013E10,  // A014 MCR p14, 0, r3, c1, c0
        0xEAFFFFFE,  // A018 B .
    };
    core_->Memory().LoadWords(0xA000, code, 7);
    Run(1);
    HaltNow();
    t6_->SetReg(0, 0xA000);
    ASSERT_TRUE(t6_->Exec(0xE1A0F000));
    t6_->Restart();
    Run(1);
    t6_->Select(5);
    t6_->Ir(Tarn6Device::kLoad);
    EXPECT_EQ(t6_->Scan(uint64_t{41} << 1, 33) & 1, 1u);
    Run(1);
    t6_->Ir(Tarn6Device::kCheck);
    EXPECT_EQ(t6_->Scan(0, 33), (uint64_t{42} << 1) | 1);
}

// A scan reaches the running core between instructions: in real time, with no driver call and no
// clock thread, the program refills the channel between the debugger's reads of it.
TEST_P(Tarn6Test, AScanReachesARunningCoreBetweenInstructions) {
    ASSERT_NO_FATAL_FAILURE(Load(Tarn6Board(Rev()), true));
    core_->Memory().LoadWords(kLoop, kSendWhenRead, 7);
    t6_->Select(5);
    t6_->Ir(Tarn6Device::kCheck);
    std::vector<uint32_t> words;
    for (int scan = 0; scan < 100 && words.size() < 6; ++scan)
        if (const uint64_t v = t6_->Scan(0, 33); v & 1) words.push_back(static_cast<uint32_t>(v >> 1));
    EXPECT_EQ(words, (std::vector<uint32_t>{5, 6, 7, 8, 9, 10}));
}

// A program waiting in a loop for the comms channel is not run while it waits (its driver calls'
// budgets pass) and runs again once the debugger takes its word; with the caches on it is not held
// (a turn round the loop may change their lines).
TEST_P(Tarn6Test, AProgramWaitingForTheCommsChannelIsHeldUntilTheDebuggerReads) {
    for (const bool caches : {false, true}) {
        SCOPED_TRACE(caches ? "caches on" : "caches off");
        ASSERT_NO_FATAL_FAILURE(Load(Tarn6Board(Rev(), caches ? " budget=500 caches=yes" : " budget=500")));
        core_->Memory().LoadWords(kLoop, kSendWhenRead, 7);
        Run(2);
        const uint64_t waiting = core_->Cpu().InstructionCount();
        Run(3);
        EXPECT_EQ(core_->Cpu().InstructionCount() == waiting, !caches);
        EXPECT_EQ(core_->WaitingOnComms(), !caches);
        t6_->Select(5);
        t6_->Ir(Tarn6Device::kCheck);
        EXPECT_EQ(t6_->Scan(0, 33), uint64_t{5} << 1 | 1);
        Run();
        EXPECT_GT(core_->Cpu().InstructionCount(), waiting);
        EXPECT_EQ(t6_->Scan(0, 33), uint64_t{6} << 1 | 1);
    }
}

TEST_P(Tarn6Test, BreakpointsWatchpointsVectorCatchAndTheBreakpointInstruction) {
    Run(1);
    HaltNow();
    t6_->WriteDscr(Tarn6Device::kHaltingEnabled);
    // Breakpoint unit 3 at 0x8008 (value c0,c3,6 / control c0,c3,7).
    t6_->SetReg(0, 0x8008);
    ASSERT_TRUE(t6_->Exec(0xEE000ED3));
    t6_->SetReg(0, 0x1F);
    ASSERT_TRUE(t6_->Exec(0xEE000EF3));
    t6_->Restart();
    Run(1);
    ASSERT_TRUE(core_->InDebugState());
    EXPECT_EQ(core_->LastEntry(), Tarn6Entry::Breakpoint);
    EXPECT_EQ((t6_->Read32(1) >> 2) & 7, 1u);
    EXPECT_EQ(core_->Cpu().Pc(), 0x8008u);
    t6_->SetReg(0, 0);
    ASSERT_TRUE(t6_->Exec(0xEE000EF3));  // unit off
    // Watchpoint unit 0 on stores to 0x9000 (value c0,c0,4 / control c0,c0,5): stops after the
    // store, at the branch.
    t6_->SetReg(0, 0x9000);
    ASSERT_TRUE(t6_->Exec(0xEE000E90));
    t6_->SetReg(0, 239);  // writes
    ASSERT_TRUE(t6_->Exec(0xEE000EB0));
    t6_->Restart();
    Run(1);
    ASSERT_TRUE(core_->InDebugState());
    EXPECT_EQ(core_->LastEntry(), Tarn6Entry::Watchpoint);
    EXPECT_EQ(core_->Cpu().Pc(), 0x800Cu);
    t6_->SetReg(0, 0);
    ASSERT_TRUE(t6_->Exec(0xEE000EB0));
    // The breakpoint instruction stops at itself.
    const uint32_t bkpt = 0xE1200070;
    core_->Memory().LoadWords(0x8004, &bkpt, 1);
    t6_->Restart();
    Run(1);
    ASSERT_TRUE(core_->InDebugState());
    EXPECT_EQ(core_->LastEntry(), Tarn6Entry::BreakpointInstruction);
    EXPECT_EQ(core_->Cpu().Pc(), 0x8004u);
    // Vector catch on SWI (bit 18): SWI at 0x8004 stops at the vector.
    const uint32_t swi = 0xEF000011;
    core_->Memory().LoadWords(0x8004, &swi, 1);
    t6_->WriteDscr(Tarn6Device::kHaltingEnabled | 1u << 18);
    t6_->Restart();
    Run(1);
    ASSERT_TRUE(core_->InDebugState());
    EXPECT_EQ(core_->LastEntry(), Tarn6Entry::VectorCatch);
    EXPECT_EQ(core_->Cpu().Pc(), 0x8u);
    EXPECT_EQ(core_->Cpu().Mode(), vtarget::TarnMode::Supervisor);
}

TEST_P(Tarn6Test, WithoutHaltingModeTheBreakpointInstructionTakesThePrefetchAbort) {
    const uint32_t bkpt = 0xE1200070, abortLoop = 0xEAFFFFFE;
    core_->Memory().LoadWords(0x8004, &bkpt, 1);
    core_->Memory().LoadWords(0xC, &abortLoop, 1);
    Run(2);
    EXPECT_FALSE(core_->InDebugState());
    EXPECT_EQ(core_->Cpu().Mode(), vtarget::TarnMode::Abort);
}

// With the caches on, the running core's stores stay in their data-cache lines until a clean:
// memory does not see them before. The debugger's loads and stores in debug state look in the
// data cache: a hit reads or writes the line, a miss goes to memory and allocates nothing.
// Cleaning a line by address or by set and way writes it back; invalidating the whole cache
// drops it unwritten.
TEST_P(Tarn6Test, DataCacheHoldsStoresUntilALineIsCleaned) {
    Load(Tarn6Board(Rev(), " caches=yes"));
    Run(1);
    HaltNow();
    EXPECT_EQ(Peek(0x9000), 0u);
    EXPECT_EQ(core_->DirtyLines(), 1u);
    const uint32_t r2 = t6_->GetReg(2);
    ASSERT_GT(r2, 1u);
    // The debugger's load reads the line; its store to the line stays there.
    t6_->SetReg(0, 0x9000);
    ASSERT_TRUE(t6_->Exec(0xE5901000));  // LDR r1, [r0]
    const uint32_t seen = t6_->GetReg(1);
    EXPECT_TRUE(seen == r2 || seen == r2 - 1) << seen << " " << r2;
    t6_->SetReg(1, 0x5A5A);
    ASSERT_TRUE(t6_->Exec(0xE5801004));  // STR r1, [r0, #4]
    EXPECT_EQ(Peek(0x9004), 0u);
    // A store outside every line goes to memory and allocates none.
    t6_->SetReg(4, 0xA000);
    ASSERT_TRUE(t6_->Exec(0xE5841000));  // STR r1, [r4]
    EXPECT_EQ(Peek(0xA000), 0x5A5Au);
    EXPECT_EQ(core_->DirtyLines(), 1u);
    ASSERT_TRUE(t6_->Exec(0xEE070F3E));  // clean and invalidate the line of r0
    EXPECT_EQ(Peek(0x9004), 0x5A5Au);
    EXPECT_TRUE(Peek(0x9000) == r2 || Peek(0x9000) == r2 - 1) << Peek(0x9000) << " " << r2;
    EXPECT_EQ(core_->DirtyLines(), 0u);

    struct Case {
        const char* name;
        uint32_t r0;
        uint32_t op;
        bool written;
    };
    // 16 KB, 32-byte lines, 64 ways: 8 sets; 0x9000 is in set 0 and took way 0.
    const Case cases[] = {
        {"clean set 0 way 0", 0x00000000, 0xEE070F5A, true},        // c7, c10, 2
        {"clean+invalidate by set", 0x00000000, 0xEE070F5E, true},  // c7, c14, 2
        {"another way", 0x04000000, 0xEE070F5E, false},
        {"another set", 0x00000020, 0xEE070F5E, false},
        {"invalidate all", 0, 0xEE070F16, false},  // c7, c6, 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the program: it stores its counter into the cache again.
        const uint32_t before = Peek(0x9000);
        t6_->Restart();
        Run(1);
        HaltNow();
        ASSERT_EQ(core_->DirtyLines(), 1u);
        const uint32_t now = t6_->GetReg(2);
        t6_->SetReg(0, c.r0);
        ASSERT_TRUE(t6_->Exec(c.op));
        // The core stopped after the store of the counter or before the next one.
        if (c.written)
            EXPECT_TRUE(Peek(0x9000) == now || Peek(0x9000) == now - 1) << Peek(0x9000) << " " << now;
        else
            EXPECT_EQ(Peek(0x9000), before);
        ASSERT_TRUE(t6_->Exec(0xEE070F16));
        EXPECT_EQ(core_->DirtyLines(), 0u);
    }
    // With the caches off the store goes to memory.
    t6_->SetReg(0, 0x78);
    ASSERT_TRUE(t6_->Exec(0xEE010F10));  // control := r0
    t6_->Restart();
    Run(1);
    HaltNow();
    EXPECT_EQ(core_->DirtyLines(), 0u);
    const uint32_t last = t6_->GetReg(2);
    EXPECT_TRUE(Peek(0x9000) == last || Peek(0x9000) == last - 1) << Peek(0x9000) << " " << last;
}

// The instruction cache serves the running core's fetches from lines filled from memory, never
// from the data cache: a debugger's write over code the core has run is not what it runs until the
// instruction cache is invalidated (revision 0 drops the line at the debugger's store), and code
// still dirty in the data cache is not fetched until its line is cleaned.
TEST_P(Tarn6Test, InstructionCacheRunsWhatItFetchedUntilInvalidated) {
    const uint32_t patch = 0xE3A02055;  // MOV r2, #0x55 in place of ADD r2, r2, #1
    struct Case {
        const char* name;
        bool codeLineInDataCache;   // the program's stores share the code's line
        std::vector<uint32_t> ops;  // run after the debugger's store, r0 = the patched address
        bool runsPatch;
    };
    const Case cases[] = {
        {"no invalidate", false, {}, GetParam() == 0},
        {"instruction cache invalidated", false, {0xEE070F15}, true},             // c7, c5, 0
        {"the line's instruction entry invalidated", false, {0xEE070F35}, true},  // c7, c5, 1
        {"dirty in the data cache", true, {0xEE070F15}, false},
        {"cleaned, then invalidated", true, {0xEE070F3E, 0xEE070F15}, true},  // c7, c14, 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load(Tarn6Board(Rev(), " caches=yes"));
        Run(1);
        HaltNow();
        if (c.codeLineInDataCache) {
            t6_->SetReg(3, 0x8018);  // the loop's store now lands in its own code's line
            t6_->Restart();
            Run(1);
            HaltNow();
            ASSERT_EQ(core_->DirtyLines(), 2u);
        }
        t6_->SetReg(0, 0x8004);
        t6_->SetReg(1, patch);
        ASSERT_TRUE(t6_->Exec(0xE5801000));  // STR r1, [r0]
        for (uint32_t op : c.ops) ASSERT_TRUE(t6_->Exec(op));
        t6_->SetReg(2, 0x1000);
        t6_->Restart();
        Run(1);
        HaltNow();
        EXPECT_EQ(t6_->GetReg(2) == 0x55, c.runsPatch) << t6_->GetReg(2);
    }
}

// The program turns its instruction cache on: from then on it runs what the cache fetched, even
// after it stores a new instruction over that code.
TEST_P(Tarn6Test, InstructionCacheTurnedOnByTheProgramServesItsLines) {
    using namespace tasm;
    const uint32_t program[] = {
        Mrc(15, 0, R0, 1, 0, 0),         // 8000
        Dp(ORR, R0, R0, Imm(0x1000)),    // 8004 the instruction cache bit
        Mcr(15, 0, R0, 1, 0, 0),         // 8008
        Mov(R2, Imm(0x8100)),            // 800C
        BranchAt(0x8010, 0x8100, true),  // 8010 fills the routine's line
        Ldr(R1, R2, 0x100),              // 8014 the new instruction
        Str(R1, R2),                     // 8018 over the routine's first
        BranchAt(0x801C, 0x8100, true),  // 801C
        0xEAFFFFFE,                      // 8020
    };
    core_->Memory().LoadWords(kLoop, program, std::size(program));
    const uint32_t routine[] = {Mov(R5, Imm(0x11)), Mov(PC, R(LR))};
    core_->Memory().LoadWords(0x8100, routine, 2);
    const uint32_t patch = Mov(R5, Imm(0x55));
    core_->Memory().LoadWords(0x8200, &patch, 1);
    Run(1);
    EXPECT_EQ(core_->Cpu().Pc(), 0x8020u);
    EXPECT_EQ(Peek(0x8100), patch);
    EXPECT_EQ(core_->Cpu().Reg(5), 0x11u) << "the second call ran the cached line";
}

// Coprocessors 10 and 11 answer only while the enable register (coprocessor 10, opcode-1 7,
// register 8, bit 30) is set; the enable register and the identification register always answer.
TEST_P(Tarn6Test, NumericCoprocessorAnswersOnlyWhileEnabled) {
    Run(1);
    HaltNow();
    t6_->WriteCpsr(0xD3);
    ASSERT_TRUE(t6_->Exec(0xEEF10A10));  // MRC p10, 7, r0, c1, c0, 0: refused while off
    EXPECT_EQ(t6_->ReadCpsr() & 0x1F, 0x1Bu);
    t6_->WriteCpsr(0xD3);
    t6_->SetReg(0, 0xFFFFFFFF);
    ASSERT_TRUE(t6_->Exec(0xEEE80A10));  // MCR p10, 7, r0, c8, c0, 0
    EXPECT_EQ(core_->NumericEnable(), 1u << 30);
    t6_->SetReg(0, 0x1234);
    ASSERT_TRUE(t6_->Exec(0xEEE10B10));  // MCR p11, 7, r0, c1, c0, 0
    t6_->SetReg(0, 0);
    ASSERT_TRUE(t6_->Exec(0xEEF10A10));
    EXPECT_EQ(t6_->GetReg(0), 0x1234u);
    EXPECT_EQ(t6_->ReadCpsr() & 0x1F, 0x13u);
}

// A prefetch abort sets the instruction fault address (register 6 opcode-2 1). On revision 0 that
// register is read only: reads show what the last write to it copied from the live value.
TEST_P(Tarn6Test, InstructionFaultAddressAndTheRevisionZeroCopy) {
    const uint32_t jump = 0xE3A0F101;  // MOV pc, #0x40000000 (an aborting region)
    core_->Memory().LoadWords(0x8004, &jump, 1);
    Run(1);
    HaltNow();
    t6_->WriteCpsr(0xD3);
    ASSERT_TRUE(t6_->Exec(0xEE160F30));  // MRC p15, 0, r0, c6, c0, 1
    const uint32_t before = t6_->GetReg(0);
    t6_->SetReg(0, 0x777);
    ASSERT_TRUE(t6_->Exec(0xEE060F30));  // MCR p15, 0, r0, c6, c0, 1
    ASSERT_TRUE(t6_->Exec(0xEE160F30));
    const uint32_t after = t6_->GetReg(0);
    if (Rev() == 0) {
        EXPECT_EQ(before, 0u);
        EXPECT_EQ(after, 0x40000000u);
    } else {
        EXPECT_EQ(before, 0x40000000u);
        EXPECT_EQ(after, 0x777u);
    }
}

INSTANTIATE_TEST_SUITE_P(Revisions, Tarn6Test, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return "Rev" + std::to_string(i.param); });

TEST(Tarn6Board, TheTapMustCarryAFiveBitChainSelect) {
    std::string error;
    const std::string wrong =
        "tap name=Tarn611 irlen=4 idcode=0x06100F0F idcode_ir=14 scan_n=2 scsr=4\n"
        "device kind=tarn6 profile=Tarn611\n";
    EXPECT_FALSE(vtarget::ParseBoard(wrong, "test", vcores::CoreBoardKit().kinds, &error));
    EXPECT_NE(error.find("scsr=5"), std::string::npos) << error;
    const std::string tarn3 =
        "tap name=Tarn611 irlen=4 idcode=0x06100F0F idcode_ir=14 scan_n=2 scsr=5\n"
        "device kind=tarn6 profile=Tarn316\n";
    EXPECT_FALSE(vtarget::ParseBoard(tarn3, "test", vcores::CoreBoardKit().kinds, &error));
    EXPECT_NE(error.find("not a Tarn6"), std::string::npos) << error;
}

// The shipped Tarn6 boards: the cores sit behind their TAPs with the right select lengths and,
// left to run from reset, stay at the reset vector.
TEST(Tarn6Board, ShippedBoardsHoldTheCoresAtTheResetVector) {
    const char* src = std::getenv("POLYPROBE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    for (const char* file : {"tarn6.board", "tarn5_tarn6.board"}) {
        SCOPED_TRACE(file);
        std::string error;
        auto board = vtarget::LoadBoardFile(std::string(src) + "/vtarget/cores/boards/" + file,
                                            vcores::CoreBoardKit().kinds, &error);
        ASSERT_TRUE(board) << error;
        // Index 0 is nearest TDO: the Tarn6 core on both boards.
        const vtarget::Tap& tap = board->chain.TapAt(0);
        auto* core = dynamic_cast<Tarn6Device*>(tap.DeviceAt(0));
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(tap.Config().scanChainSelectLength, Tarn6Device::kSelectLength);
        for (int call = 0; call < 3; ++call) board->chain.DriverCall();
        EXPECT_FALSE(core->InDebugState());
        EXPECT_EQ(core->Cpu().Pc(), 0u);
        EXPECT_EQ(core->Cpu().Mode(), vtarget::TarnMode::Supervisor);
    }
}

// On the mixed chain the Tarn6 core's 5-bit chain select and the Tarn5 core's 4-bit one sit side
// by side: the Tarn6 core reads its identification while the Tarn5 core is in BYPASS.
TEST(Tarn6Board, MixedChainReachesTheTarn6CoreBesideATarn5Core) {
    const char* src = std::getenv("POLYPROBE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string error;
    auto board = vtarget::LoadBoardFile(std::string(src) + "/vtarget/cores/boards/tarn5_tarn6.board",
                                        vcores::CoreBoardKit().kinds, &error);
    ASSERT_TRUE(board) << error;
    Jtag jtag(board->chain);
    Tarn6Scans t6(jtag, 0);
    const uint32_t id = t6.Read32(0);
    EXPECT_EQ(id & 15, 1u);
    EXPECT_EQ((id >> 12) & 15, 6u);
    t6.Halt();
    EXPECT_EQ(t6.Read32(1) & 1, 1u);
}

}  // namespace
}  // namespace vcores::testing
