// The Vireo debug handler running on a virtual Vireo core: downloaded into the mini instruction
// cache with raw scans, entered through the reset vector, and spoken to word by word through
// the comms registers as the driver speaks to it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/drivers/vireo/vireo_handler.h"
#include "vtarget/cores/tests/chain_driver.h"
#include "vtarget/cores/vireo.h"

namespace {

using vcores::VireoCoreDevice;
using vcores::testing::Bits;
using vcores::testing::FromBits;
using vcores::testing::Jtag;
using vcores::testing::ToBits;

constexpr uint32_t kBase = 0xFF000000;  // the configured default
constexpr uint32_t kEntry = kBase + vireo::kHandlerEntryOffset;
constexpr uint32_t kHeader = 0x00B1009C;
constexpr uint32_t kIdle = 0x00B00000;
constexpr uint32_t kAck = 0x00800000;
constexpr uint32_t kBranchToSelf = 0xEAFFFFFE;
constexpr uint32_t kReturn = 0xE1A0F00E;  // mov pc, lr
constexpr size_t kBlockWords = 39;

uint32_t Branch(uint32_t from, uint32_t to) { return 0xEA000000 | (((to - from - 8) >> 2) & 0xFFFFFF); }

// A bounce line at `at`: word 0 into the handler, word 4 to the data-abort entry, the others to
// the common bounce entry.
std::vector<uint32_t> BounceLine(uint32_t at) {
    std::vector<uint32_t> line = {Branch(at, kEntry)};
    for (uint32_t i = 1; i < 8; ++i)
        line.push_back(
            Branch(at + 4 * i, kBase + (i == 4 ? vireo::kHandlerBounceAbortOffset : vireo::kHandlerBounceOffset)));
    return line;
}

// A vector line: word 0 into the handler, the others branch back to it.
std::vector<uint32_t> TrapLine(uint32_t at) {
    std::vector<uint32_t> line = {Branch(at, kEntry)};
    for (uint32_t i = 1; i < 8; ++i)
        line.push_back(0xEA000000 | ((static_cast<uint32_t>(-8 - 4 * int(i)) >> 2) & 0xFFFFFF));
    return line;
}

// Entry block positions (after the header).
enum : size_t {
    kPcPlus4 = 0,
    kR0 = 1,
    kCp14R0 = 2,
    kR1 = 3,
    kCpsr = 15,
    kUsrR14 = 16,
    kUsrR13 = 17,
    kFiqR8 = 18,
    kFiqR14 = 23,
    kFiqR13 = 24,
    kFiqSpsr = 25,
    kIrqR14 = 26,
    kSvcR14 = 29,
    kAbtR14 = 32,
    kUndR14 = 35,
    kCp15R15 = 38,
};

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = vcores::testing::LoadBoard(
            "tap name=Vireo irlen=5 idcode=0x1A0E1013 idcode_ir=30\n"
            "device kind=vireo\n"
            "ram base=0 size=0x100000\n"
            "abort base=0x40000000 size=0x1000\n"
            "word address=0 value=0xEAFFFFFE\n");
        ASSERT_TRUE(board_);
        jtag_ = std::make_unique<Jtag>(board_->chain);
        core_ = dynamic_cast<VireoCoreDevice*>(board_->chain.TapAt(0).DeviceAt(0));
        ASSERT_NE(core_, nullptr);
    }

    // ---- scans, as the driver makes them ----
    void Ir(uint64_t v) { jtag_->IrScan(0, v); }
    uint64_t Dr(uint64_t v, uint32_t n) { return FromBits(jtag_->DrScan(0, ToBits(v, n)), 0, n); }
    void WriteDcsr(uint32_t v, bool brk = false, bool hold = false) {
        Ir(9);
        Dr((uint64_t{v} << 3) | (brk ? 4 : 0) | (hold ? 2 : 0), 36);
    }
    void Send(uint32_t w) {
        Ir(2);
        for (int i = 0; i < 50; ++i)
            if ((Dr(0, 36) & 1) == 0) {
                Dr((uint64_t{w} << 3) | (uint64_t{1} << 35), 36);
                return;
            }
        ADD_FAILURE() << "the handler did not take a word";
    }
    void Send(const std::vector<uint32_t>& words) {
        for (uint32_t w : words) Send(w);
    }
    bool Poll(uint32_t* w) {
        Ir(16);
        const uint64_t v = Dr(0, 36);
        *w = static_cast<uint32_t>(v >> 3);
        return (v & 1) != 0;
    }
    uint32_t Receive() {
        uint32_t w = 0;
        for (int i = 0; i < 50; ++i)
            if (Poll(&w)) return w;
        ADD_FAILURE() << "no word from the handler";
        return 0xDEADDEAD;
    }
    std::vector<uint32_t> Receive(size_t n) {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < n; ++i) out.push_back(Receive());
        return out;
    }
    void LoadLine(uint32_t address, std::vector<uint32_t> words) {
        words.resize(vireo::kHandlerLineWords, vireo::kNopWord);
        Ir(7);
        Dr((uint64_t{address >> 5} << 6) | 3, 33);
        for (uint32_t w : words) Dr(w | (uint64_t(std::popcount(w) & 1) << 32), 33);
    }
    void Reset(bool asserted) { board_->chain.TapAt(0).SystemReset(asserted); }

    // Loads the handler at kBase (not line 0 of either half) and a trap line at 0.
    void LoadHandler() {
        const uint32_t* words = vireo::DebugHandlerWords();
        for (size_t line = 0; line < vireo::kHandlerWords / vireo::kHandlerLineWords; ++line) {
            if (line % 32 == 0) continue;
            const uint32_t* first = words + line * vireo::kHandlerLineWords;
            LoadLine(kBase + static_cast<uint32_t>(line * 32), {first, first + vireo::kHandlerLineWords});
        }
        LoadLine(0, TrapLine(0));
    }
    // The download with reset: the core is held in reset while the handler goes in, then
    // leaves it with the reset vector trapped.
    void DownloadWithReset() {
        Reset(true);
        WriteDcsr(0x40000000, false, true);
        Reset(false);
        WriteDcsr(0x40000000, false, true);
        LoadHandler();
        WriteDcsr(0x40010000, false, true);
        WriteDcsr(0x40010000);
    }
    // Header and block of an entry; the two zero words the driver sends after it.
    std::vector<uint32_t> TakeEntry() {
        EXPECT_EQ(Receive(), kHeader);
        std::vector<uint32_t> block = Receive(kBlockWords);
        Send({0, 0});
        return block;
    }
    uint32_t Moe() const { return (core_->Dcsr() >> 2) & 7; }

    // Exit block (restart: 40 words) from register values.
    struct Regs {
        uint32_t r[16] = {};
        uint32_t cpsr = 0xD3;
    };
    // The banked registers every block here carries: FIQ r8-r12 0x5008-0x500C; each bank's r13 a
    // stack of its own (FIQ 0x6000, IRQ 0x6100, Supervisor 0x6200, Abort 0x6300, Undefined
    // 0x6400), SPSR 0x1F, r14 0x50E0 + bank.
    static std::vector<uint32_t> ExitBlock(const Regs& g, uint32_t dcsr, bool restart) {
        std::vector<uint32_t> b = {0, g.r[13], g.r[14]};
        for (uint32_t r = 8; r < 13; ++r) b.push_back(0x5000 + r);
        for (uint32_t bank = 0; bank < 5; ++bank) {
            b.push_back(0x6000 + 0x100 * bank);
            b.push_back(0x1F);
            b.push_back(0x50E0 + bank);
        }
        for (int i = 1; i <= 11; ++i) b.push_back(g.r[i]);
        b.push_back(g.cpsr);
        b.push_back(g.r[12]);
        b.push_back(restart ? g.r[15] : g.r[15] + 4);
        b.push_back(g.r[0]);
        b.push_back(restart ? dcsr : 0);
        if (restart) b.push_back(0);
        return b;
    }

    std::unique_ptr<vtarget::Board> board_;
    std::unique_ptr<Jtag> jtag_;
    VireoCoreDevice* core_ = nullptr;
};

TEST_F(HandlerTest, EntryAfterAResetDownloadReportsEveryRegisterInItsPlace) {
    vtarget::TarnCore& cpu = core_->Cpu();
    for (unsigned r = 0; r < 13; ++r) cpu.SetRegInMode(vtarget::TarnMode::System, r, 0x100 + r);
    cpu.SetRegInMode(vtarget::TarnMode::System, 13, 0x1013);
    cpu.SetRegInMode(vtarget::TarnMode::System, 14, 0x1014);
    for (unsigned r = 8; r < 15; ++r) cpu.SetRegInMode(vtarget::TarnMode::Fiq, r, 0xF00 + r);
    const vtarget::TarnMode banks[] = {vtarget::TarnMode::Irq, vtarget::TarnMode::Supervisor, vtarget::TarnMode::Abort,
                                       vtarget::TarnMode::Undefined};
    for (size_t b = 0; b < 4; ++b) {
        cpu.SetRegInMode(banks[b], 13, 0x2013 + 0x100 * b);
        cpu.SetRegInMode(banks[b], 14, 0x2014 + 0x100 * b);
        cpu.SetSpsrInMode(banks[b], 0x10 + b);
    }
    cpu.SetSpsrInMode(vtarget::TarnMode::Fiq, 0x1F);

    DownloadWithReset();
    ASSERT_TRUE(core_->InDebugState());
    EXPECT_EQ(Moe(), 0u);  // the reset trap
    const std::vector<uint32_t> b = TakeEntry();
    EXPECT_EQ(b[kPcPlus4], 4u);  // stopped at the reset vector
    EXPECT_EQ(b[kR0], 0x100u);
    for (unsigned r = 1; r < 13; ++r) EXPECT_EQ(b[kR1 + r - 1], 0x100 + r) << "r" << r;
    EXPECT_EQ(b[kCpsr] & 0xFF, 0xD3u);
    EXPECT_EQ(b[kUsrR14], 0x1014u);
    EXPECT_EQ(b[kUsrR13], 0x1013u);
    for (unsigned r = 8; r < 13; ++r) EXPECT_EQ(b[kFiqR8 + r - 8], 0xF00 + r);
    EXPECT_EQ(b[kFiqR14], 0xF0Eu);
    EXPECT_EQ(b[kFiqR13], 0xF0Du);
    EXPECT_EQ(b[kFiqSpsr], 0x1Fu);
    for (size_t k = 0; k < 4; ++k) {
        const size_t at = kIrqR14 + 3 * k;
        EXPECT_EQ(b[at], 0x2014 + 0x100 * k) << k;
        EXPECT_EQ(b[at + 1], 0x2013 + 0x100 * k) << k;
        if (banks[k] != vtarget::TarnMode::Supervisor) {  // the reset put the old CPSR in SPSR_svc
            EXPECT_EQ(b[at + 2], 0x10 + k) << k;
        }
    }
    EXPECT_EQ(b[kCp15R15], 0u);
    EXPECT_EQ(b[kSvcR14], 0x2114u);
    EXPECT_EQ(b[kAbtR14], 0x2214u);
    EXPECT_EQ(b[kUndR14], 0x2314u);
}

TEST_F(HandlerTest, MemoryMessagesPackElementsAndContinueAfterTheLastRead) {
    DownloadWithReset();
    TakeEntry();
    // Words, halfwords and bytes written, each with its own packing.
    Send({0x000D000C, 0x8000, 0x11223344, 0x55667788});  // two words
    EXPECT_EQ(Receive(), kAck);
    Send({0x000B000A, 0x8010, 0xBBBBAAAA, 0x0000CCCC});  // three halfwords: the first in bits 15-0
    EXPECT_EQ(Receive(), kAck);
    Send({0x00090007, 0x8020, 0x04030201});  // three bytes, the first in bits 7-0
    EXPECT_EQ(Receive(), kAck);
    uint32_t w = 0;
    core_->Memory().Read(0x8010, 4, w);
    EXPECT_EQ(w, 0xBBBBAAAAu);
    core_->Memory().Read(0x8020, 4, w);
    EXPECT_EQ(w, 0x00030201u);

    Send({0x000C0008, 0x8000, 8});
    EXPECT_EQ(Receive(3), (std::vector<uint32_t>{kAck, 0x11223344, 0x55667788}));
    EXPECT_EQ(Receive(), kAck);
    Send({0x000A0008, 0x8010, 6});  // halfwords: the first of each pair in bits 31-16
    EXPECT_EQ(Receive(4), (std::vector<uint32_t>{kAck, 0xAAAABBBB, 0xCCCC, kAck}));
    Send({0x00080008, 0x8020, 3});  // bytes: the first in bits 23-16 of a partial word
    EXPECT_EQ(Receive(3), (std::vector<uint32_t>{kAck, 0x010203, kAck}));

    // One word with its address, then the next one with the command word alone.
    Send({0x000C0004, 0x8000});
    EXPECT_EQ(Receive(3), (std::vector<uint32_t>{kAck, 0x11223344, kAck}));
    Send(0x000C0000);
    EXPECT_EQ(Receive(3), (std::vector<uint32_t>{kAck, 0x55667788, kAck}));

    // An aborted access: the data still comes, the final status is the refusal, and the next
    // access is clean again.
    Send({0x000C0008, 0x40000000, 4});
    EXPECT_EQ(Receive(3), (std::vector<uint32_t>{kAck, 0, 0x000C0000}));
    Send({0x000D0008, 0x40000000, 1});
    EXPECT_EQ(Receive(), 0x000D0000u);
    EXPECT_EQ(core_->Dcsr() & VireoCoreDevice::kDcsrStickyAbort, 0u);
    Send({0x000C0004, 0x8004});
    EXPECT_EQ(Receive(3), (std::vector<uint32_t>{kAck, 0x55667788, kAck}));
}

TEST_F(HandlerTest, ExecuteRunsTheLineAtZeroWithAReturnIntoTheHandler) {
    DownloadWithReset();
    TakeEntry();
    LoadLine(0, {Branch(0, kEntry), 0xE0800001 /* add r0, r0, r1 */, kReturn});
    Send({0x001C0008, 2, 40});
    EXPECT_EQ(Receive(3), (std::vector<uint32_t>{kAck, 42, 40}));
    LoadLine(0, {Branch(0, kEntry), 0xE1A0000E /* mov r0, lr */, kReturn});
    Send(0x001C0004);
    Send(0);
    EXPECT_EQ(Receive(), kAck);
    const uint32_t lr = Receive();
    EXPECT_EQ(lr & ~0x7FFu, kBase);  // the link lies in the handler's own 2 KB block

    // The process ID and domain access: the previous domain access comes back.
    Send({0x001E0004, 0x02000000, 0x55555555});
    EXPECT_EQ(Receive(2), (std::vector<uint32_t>{kAck, 0}));
    EXPECT_EQ(core_->Cp15Register(13), 0x02000000u);
    Send({0x001E0004, 0, 0xFFFFFFFF});
    EXPECT_EQ(Receive(2), (std::vector<uint32_t>{kAck, 0x55555555}));

    // A command the handler does not serve is answered with its number; its words are dropped.
    Send(0x00190000);
    EXPECT_EQ(Receive(), 0x00190000u);
    Send({0x00420008, 1, 2});
    EXPECT_EQ(Receive(), 0x00420000u);
    Send({0x000C0004, 0});
    EXPECT_EQ(Receive(), kAck);
}

TEST_F(HandlerTest, RestartRunsTheProgramAndABreakReportsItAgain) {
    DownloadWithReset();
    TakeEntry();
    // A program at 0x1000 that counts in r2 and stores the count at 0x9000.
    const uint32_t program[] = {0xE3A03A09, 0xE2822001, 0xE5832000, 0xEAFFFFFC};
    core_->Memory().LoadWords(0x1000, program, 4);
    Regs g;
    for (unsigned r = 0; r < 13; ++r) g.r[r] = 0x70 + r;
    g.r[2] = 0;
    g.r[13] = 0x7D;
    g.r[14] = 0x7E;
    g.r[15] = 0x1000;
    g.cpsr = 0x10;  // User mode
    Send(0x000300A0);
    EXPECT_EQ(Receive(), kAck);
    Send(ExitBlock(g, 0xC001001C, true));
    core_->RunFor(1000);
    EXPECT_FALSE(core_->InDebugState());
    EXPECT_EQ(Moe(), 7u);  // the restart's method of entry
    EXPECT_EQ(core_->Cpu().Cpsr() & 0x1F, 0x10u);
    uint32_t count = 0;
    core_->Memory().Read(0x9000, 4, count);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(core_->Cpu().Reg(7), 0x77u);

    WriteDcsr(core_->Dcsr(), true);
    const std::vector<uint32_t> b = TakeEntry();
    EXPECT_EQ(Moe(), 4u);
    EXPECT_GE(b[kPcPlus4], 0x1008u);
    EXPECT_LE(b[kPcPlus4], 0x1010u);
    EXPECT_EQ(b[kCpsr] & 0x1F, 0x10u);
    EXPECT_EQ(b[kR1 + 6], 0x77u);  // r7
    EXPECT_EQ(b[kUsrR13], 0x7Du);
    EXPECT_EQ(b[kR1 + 2], 0x9000u);  // r3, set by the program
    EXPECT_EQ(b[kFiqR13], 0x6000u);
}

// The trace messages: 0x18 sends the 256 trace bytes newest first, four to a word with the first
// in bits 31-24; 0x17 clears the buffer; either with parameter words is refused.
TEST_F(HandlerTest, TraceMessagesReadTheBufferNewestFirstAndClearIt) {
    DownloadWithReset();
    TakeEntry();
    const uint32_t loop[] = {0xE2822001, 0xEAFFFFFD};  // add r2, r2, #1; b to the add
    core_->Memory().LoadWords(0x1000, loop, 2);
    Regs g;
    g.r[15] = 0x1000;
    g.cpsr = 0x10;
    std::vector<uint32_t> exit = ExitBlock(g, 0xC001001C, true);
    exit.back() = 1u << 30;  // the trace enable goes on as the core leaves
    Send(0x000300A0);
    EXPECT_EQ(Receive(), kAck);
    Send(exit);
    core_->RunFor(1000);
    WriteDcsr(core_->Dcsr(), true);
    TakeEntry();
    const std::vector<uint8_t> oldestFirst = core_->TraceBytes();
    ASSERT_EQ(oldestFirst.size(), 256u) << "the loop filled the buffer";

    Send(0x00180000);
    EXPECT_EQ(Receive(), kAck);
    const std::vector<uint32_t> words = Receive(64);
    for (size_t k = 0; k < 64; ++k) {
        uint32_t expected = 0;
        for (size_t i = 0; i < 4; ++i) expected = expected << 8 | oldestFirst[255 - (4 * k + i)];
        ASSERT_EQ(words[k], expected) << "word " << k;
    }
    EXPECT_EQ(words[0] >> 24, 0x00u) << "the newest byte: the last of the branch target 0x1000";

    Send({0x00180004, 7});  // a parameter word: refused, the word dropped
    EXPECT_EQ(Receive(), 0x00180000u);
    Send(0x00170000);
    EXPECT_EQ(Receive(), kAck);
    EXPECT_TRUE(core_->TraceBytes().empty());
    Send(0x00180000);
    std::vector<uint32_t> empty(65, 0);
    empty[0] = kAck;
    EXPECT_EQ(Receive(65), empty);
}

TEST_F(HandlerTest, WriteBackTakesTheRegistersAndEntersAgain) {
    DownloadWithReset();
    TakeEntry();
    Regs g;
    for (unsigned r = 0; r < 13; ++r) g.r[r] = 0xA0 + r;
    g.r[13] = 0xAD;
    g.r[14] = 0xAE;
    g.r[15] = 0x2000;
    g.cpsr = 0x600000D3;
    Send(0x0014009C);
    EXPECT_EQ(Receive(), kAck);
    Send(ExitBlock(g, 0, false));
    const std::vector<uint32_t> b = TakeEntry();
    EXPECT_TRUE(core_->InDebugState());
    EXPECT_EQ(b[kPcPlus4], 0x2004u);
    EXPECT_EQ(b[kR0], 0xA0u);
    for (unsigned r = 1; r < 13; ++r) EXPECT_EQ(b[kR1 + r - 1], 0xA0 + r) << "r" << r;
    EXPECT_EQ(b[kCpsr], 0x600000D3u);
    EXPECT_EQ(b[kUsrR13], 0xADu);
    EXPECT_EQ(b[kUsrR14], 0xAEu);
    EXPECT_EQ(b[kFiqR8], 0x5008u);
    EXPECT_EQ(b[kFiqR13], 0x6000u);
    EXPECT_EQ(b[kFiqSpsr], 0x1Fu);
    EXPECT_EQ(b[kUndR14], 0x50E4u);
}

// A branch to the reset vector (a call through a null pointer) with the low and with the high
// vectors: the handler stops the core itself and reports the stop at the vector, with the mode,
// flags and registers the program had, twice (the second report stands for the one after the
// driver's break request, which finds the core in debug state already).
TEST_F(HandlerTest, BranchToTheResetVectorStopsThereAsTheProgramWas) {
    struct Case {
        const char* name;
        uint32_t control;  // CP15 c1 the program sets
        uint32_t cpsr;     // the program's: flags Z and C, and its mode
        uint32_t vector;
        uint32_t branchTo[2];  // mov r2, #a; orr r2, r2, #b
    } cases[] = {{"low vectors, User mode", 0, 0x60000010, 0, {0xE3A02000, 0xE3822000}},
                 {"high vectors, System mode", 0x2000, 0x6000001F, 0xFFFF0000, {0xE3A024FF, 0xE38228FF}}};
    DownloadWithReset();
    TakeEntry();
    LoadLine(0xFFFF0000, TrapLine(0xFFFF0000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t program[] = {
            0xEE013F10,     // 1000 mcr p15, 0, r3, c1, c0, 0
            c.branchTo[0],  // 1004
            c.branchTo[1],  // 1008
            0xE1A0F002,     // 100C mov pc, r2
        };
        core_->Memory().LoadWords(0x1000, program, 4);
        Regs g;
        g.r[0] = 0x1234;
        g.r[3] = c.control;
        g.r[13] = 0x7000;
        g.r[15] = 0x1000;
        g.cpsr = c.cpsr;
        Send(0x000300A0);
        EXPECT_EQ(Receive(), kAck);
        Send(ExitBlock(g, 0xC000001C, true));
        EXPECT_EQ(Receive(), kHeader);
        EXPECT_TRUE(core_->InDebugState());
        EXPECT_EQ(Moe(), 7u);
        const std::vector<uint32_t> first = Receive(kBlockWords);
        EXPECT_EQ(first[kPcPlus4], c.vector + 4);
        EXPECT_EQ(first[kR0], 0x1234u);
        EXPECT_EQ(first[kCpsr], c.cpsr);
        EXPECT_EQ(first[kUsrR13], 0x7000u);
        EXPECT_EQ(first[kSvcR14], 0x50E2u);  // the other banks as the program left them
        EXPECT_EQ(first[kFiqR8], 0x5008u);
        EXPECT_EQ(Receive(), kHeader);
        EXPECT_EQ(Receive(kBlockWords), first);
        Send({0, 0});
    }
}

// An exception whose vector instruction the bounce entries do not follow is reported outside
// debug state, where it happened (its r14 and SPSR); the driver's break request then stops the
// core in the handler's loop and the handler reports once more.
TEST_F(HandlerTest, ExceptionTheBounceEntryDoesNotFollowIsReportedWhereItHappened) {
    DownloadWithReset();
    TakeEntry();
    LoadLine(0, BounceLine(0));
    const uint32_t undefinedVector = 0xE1A00000;  // no branch and no load of the PC: not followed
    core_->Memory().LoadWords(4, &undefinedVector, 1);
    core_->Memory().LoadWords(0x1000, std::vector<uint32_t>{0xE7F000F0}.data(), 1);
    Regs g;
    g.r[13] = 0x9000;  // the Undefined bank's stack comes from the exit block: 0x6400
    g.r[15] = 0x1000;
    Send(0x000300A0);
    EXPECT_EQ(Receive(), kAck);
    Send(ExitBlock(g, 0xC000001C, true));
    EXPECT_EQ(Receive(), kHeader);
    EXPECT_FALSE(core_->InDebugState());
    EXPECT_EQ(Moe(), 7u);
    const std::vector<uint32_t> first = Receive(kBlockWords);
    EXPECT_EQ(first[kPcPlus4], 0x1004u);  // the undefined instruction's return address
    EXPECT_EQ(first[kCpsr] & 0xFF, 0xD3u);
    WriteDcsr(core_->Dcsr(), true);
    EXPECT_EQ(Receive(), kHeader);
    EXPECT_TRUE(core_->InDebugState());
    const std::vector<uint32_t> second = Receive(kBlockWords);
    EXPECT_EQ(second[kPcPlus4] & ~0x7FFu, kBase);
    Send({0, 0});
}

// Halt mode off (as a close to monitor mode leaves it), then a target reset: nobody listens, so
// the handler shows it is idle and waits for a word; once halt mode is back (the driver's
// download without a reset) the word makes it stop at the reset vector.
TEST_F(HandlerTest, WithoutHaltModeAResetShowsTheHandlerIdle) {
    DownloadWithReset();
    TakeEntry();
    Regs g;
    g.r[15] = 0x1004;
    core_->Memory().LoadWords(0x1004, &kBranchToSelf, 1);
    Send(0x000300A0);
    EXPECT_EQ(Receive(), kAck);
    Send(ExitBlock(g, 0x8000001C, true));
    core_->RunFor(100);
    EXPECT_FALSE(core_->InDebugState());
    Reset(true);
    Reset(false);
    EXPECT_EQ(Receive(), kIdle);
    uint32_t w = 0;
    EXPECT_FALSE(Poll(&w));
    WriteDcsr(0x40000000);
    Send(0);
    EXPECT_EQ(Receive(), kHeader);
    EXPECT_TRUE(core_->InDebugState());
    const std::vector<uint32_t> block = Receive(kBlockWords);
    EXPECT_EQ(block[kPcPlus4], 4u);
    EXPECT_EQ(block[kCpsr] & 0x1F, 0x13u);  // the mode a reset leaves
    EXPECT_EQ(Receive(), kHeader);
    EXPECT_EQ(Receive(kBlockWords), block);
}

TEST_F(HandlerTest, BounceEntriesFollowTheRealVectorInMemory) {
    DownloadWithReset();
    TakeEntry();
    LoadLine(0, BounceLine(0));
    // Memory's own vectors: undefined branches to 0x3000, SWI loads the PC from 0x100, data
    // abort branches to 0x3100; each handler records its arrival in r10 and stops.
    const uint32_t vectors[] = {kBranchToSelf, Branch(4, 0x3000), 0xE59FF0F0 /* ldr pc, [pc, #0xF0] */, kBranchToSelf,
                                Branch(0x10, 0x3100)};
    core_->Memory().LoadWords(0, vectors, 5);
    const uint32_t swiTarget = 0x3200;
    core_->Memory().LoadWords(0x100, &swiTarget, 1);
    for (uint32_t at : {0x3000u, 0x3100u, 0x3200u}) {
        const uint32_t handler[] = {0xE3A0A000 | ((at >> 8) & 0xFF) | 0xC00 /* mov r10, #at */, kBranchToSelf};
        core_->Memory().LoadWords(at, handler, 2);
    }
    const struct {
        const char* name;
        uint32_t instruction;
        uint32_t arrival;
        uint32_t mode;
    } cases[] = {
        {"undefined", 0xE7F000F0, 0x3000, 0x1B},
        {"SWI", 0xEF000000, 0x3200, 0x13},
        {"data abort", 0xE5921000 /* ldr r1, [r2] */, 0x3100, 0x17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core_->Memory().LoadWords(0x1000, &c.instruction, 1);
        Regs g;
        g.r[2] = 0x40000000;
        g.r[15] = 0x1000;
        Send(0x000300A0);
        ASSERT_EQ(Receive(), kAck);
        Send(ExitBlock(g, 0xC000001C, true));
        core_->RunFor(200);
        EXPECT_FALSE(core_->InDebugState());
        EXPECT_EQ(core_->Cpu().Reg(10), c.arrival);
        EXPECT_EQ(core_->Cpu().Cpsr() & 0x1F, c.mode);
        WriteDcsr(core_->Dcsr(), true);
        TakeEntry();
    }
}

}  // namespace
