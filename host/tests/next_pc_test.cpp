// The next-instruction decoder that rdihost steps with on cores without single step: one table
// of Tarn instructions and one of Wren instructions, each run against the same core state.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "host/next_pc.h"
#include "vtarget/cpu/tests/tasm.h"

namespace {

using namespace tasm;
using rdihost::CoreView;
using rdihost::NextAddress;

// Each row's instruction is taken to sit here, so falling through gives 0x8004 in Tarn state and
// 0x8002 in Wren state. An instruction that reads the PC sees 0x8008 or 0x8004 instead, which the
// PC-relative rows depend on.
constexpr uint32_t kPcAt = 0x8000;
constexpr uint32_t kFlagZ = 1u << 30;
constexpr uint32_t kFlagC = 1u << 29;
// Supervisor mode with IRQ and FIQ masked. The condition flags and the Wren state bit are clear,
// so EQ fails and NE passes until a test ORs in more bits.
constexpr uint32_t kSupervisor = 0xD3;

// A core stopped at 0x8000 with distinct register values and a little memory: a stack of return
// addresses at 0x9000 and a jump table at 0xA000.
struct Fixture {
    // Odd words check that bit 0 of a loaded PC selects Wren state and is dropped from the
    // address: 0x33331 becomes 0x33330 in Wren code. The word at 0x8010 serves `LDR pc, [pc, #8]`,
    // since 0x8000 + 8 + 8 = 0x8010.
    std::map<uint32_t, uint32_t> memory = {{0x9000, 0x11110}, {0x9004, 0x22220}, {0x9008, 0x33331}, {0x900C, 0x44440},
                                           {0xA000, 0xA100},  {0xA004, 0xA201},  {0xA008, 0xA300},  {0x8010, 0xBEEF0}};
    CoreView View(uint32_t cpsr) const {
        CoreView v;
        // r0 becomes 0, which the row with a register-specified shift uses as its shift amount.
        // The registers set below replace their pattern values.
        for (uint32_t i = 0; i < 15; ++i) v.r[i] = 0x100 * i;
        v.r[1] = 0xA000;  // table base
        v.r[2] = 4;       // table index in bytes
        v.r[3] = 0x5001;  // an odd (Wren) target
        v.r[4] = 0x6000;  // an even (Tarn) target
        v.r[5] = 0x9010;  // just above the stack's words
        v.r[6] = 0x9008;
        v.r[13] = 0x9000;  // stack
        v.r[14] = 0x7001;  // return address into Wren code
        v.r[15] = kPcAt;
        v.cpsr = cpsr;
        // The reader captures the Fixture by pointer, so the view must not outlive it. Addresses
        // match exactly: one that is not a key of the map returns false and leaves `*value`
        // unwritten, which is how a test provokes a failed load.
        v.readWord = [this](uint32_t address, uint32_t* value) {
            auto it = memory.find(address);
            if (it == memory.end()) return false;
            *value = it->second;
            return true;
        };
        return v;
    }
};

// `address` and `wren` describe where execution goes on and in which state. A row that leaves
// `vector` out still checks it, by expecting kNoVector; a row that raises an exception gives the
// following instruction as its address as well.
struct Case {
    const char* what;
    uint32_t instruction;
    uint32_t cpsr;
    uint32_t address;
    bool wren;
    uint32_t vector = rdihost::kNoVector;  // the exception the instruction raises
};

// Turns values into text so that a failed comparison prints addresses in hex. The longest result,
// "0x" and eight digits, fits the buffer with its terminator.
std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// Runs the half-open range [begin, end) against one Fixture, building a new view from each row's
// cpsr. A mismatch lets later rows run, but a decoder that returns false ends the loop, because
// ASSERT_TRUE returns from this function.
void RunCases(const Case* begin, const Case* end) {
    Fixture f;
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->what);
        // Declared inside the loop so that a field the decoder leaves unset cannot pass on the
        // previous row's result.
        NextAddress next;
        ASSERT_TRUE(rdihost::NextInstructionAddress(c->instruction, f.View(c->cpsr), &next));
        EXPECT_EQ(Hex(next.address), Hex(c->address));
        EXPECT_EQ(next.wren, c->wren);
        EXPECT_EQ(Hex(next.vector), Hex(c->vector));
    }
}

TEST(NextInstructionAddress, TarnState) {
    const uint32_t z = kSupervisor | kFlagZ, nz = kSupervisor;
    // Worked rows: `ADD pc, pc, r2, LSL #2` gives 0x8008 + (4 << 2) = 0x8018. `LDR pc, [r1, r2]`
    // reads 0xA004, finds 0xA201 and enters Wren code at 0xA200. `MOV pc, lr` drops bit 0 of
    // 0x7001 yet stays in Tarn state, unlike BX. For block loads the PC takes the highest address:
    // LDMDB from 0x9010 with two registers reads 0x9008 and 0x900C, so it goes to 0x44440.
    const Case cases[] = {
        {"data processing, sequential", Add(R0, R0, Imm(1)), nz, 0x8004, false},
        {"store, sequential", Str(R1, R0), nz, 0x8004, false},
        {"SWI raises its exception, then goes on to the next instruction", Swi(0x123456), nz, 0x8004, false,
         rdihost::kSwiVector},
        {"SWIEQ not taken raises nothing", (Swi(0x12) & 0x0FFFFFFFu) | (uint32_t{EQ} << 28), nz, 0x8004, false},
        {"the permanently undefined instruction", 0xE7F000F0u, nz, 0x8004, false, rdihost::kUndefinedVector},
        {"a coprocessor instruction is not foreseen", 0xEE000710u, nz, 0x8004, false},
        {"branch forward", BranchAt(kPcAt, 0x8100), nz, 0x8100, false},
        {"branch to itself", BranchAt(kPcAt, kPcAt), nz, kPcAt, false},
        {"branch backward with link", BranchAt(kPcAt, 0x7F00, true), nz, 0x7F00, false},
        {"BEQ taken", BranchAt(kPcAt, 0x8100, false, EQ), z, 0x8100, false},
        {"BEQ not taken", BranchAt(kPcAt, 0x8100, false, EQ), nz, 0x8004, false},
        {"BHI needs C set and Z clear", BranchAt(kPcAt, 0x8100, false, HI), kSupervisor | kFlagC, 0x8100, false},
        {"BHI not taken with Z set", BranchAt(kPcAt, 0x8100, false, HI), kSupervisor | kFlagC | kFlagZ, 0x8004, false},
        {"BLX immediate into Wren code", BlxImmAt(kPcAt, 0x8102), nz, 0x8102, true},
        {"BX to an odd address enters Wren state", Bx(R3), nz, 0x5000, true},
        {"BX to an even address stays in Tarn state", Bx(R4), nz, 0x6000, false},
        {"BLX register", BlxReg(R3), nz, 0x5000, true},
        {"BXNE not taken", Bx(R4, NE), z, 0x8004, false},
        {"MOV pc, lr", Mov(PC, R(LR)), nz, 0x7000, false},
        {"ADD pc, pc, r2, LSL #2 (a jump table)", Add(PC, PC, R(R2, LSL, 2)), nz, 0x8018, false},
        {"SUB pc, lr, #4", Sub(PC, LR, Imm(4)), nz, 0x6FFC, false},
        {"MOV pc, r4, by a register shift of 0", Mov(PC, RS(R4, LSL, R0)), nz, 0x6000, false},
        {"MOVEQ pc not taken", Mov(PC, R(R4), EQ), nz, 0x8004, false},
        {"CMP with pc as its destination bits writes nothing", Dp(CMP, PC, R0, Imm(0)), nz, 0x8004, false},
        {"LDR pc from a jump table with a register offset", XferReg(true, false, PC, R1, R2, LSL, 0, true), nz, 0xA200,
         true},
        {"LDR pc, [pc, #8]", Ldr(PC, PC, 8), nz, 0xBEEF0, false},
        {"LDR pc, [sp], #4 (post-indexed)", Ldr(PC, SP, 4, false), nz, 0x11110, false},
        {"LDR r0 leaves the PC alone", Ldr(R0, R1), nz, 0x8004, false},
        {"LDM IA with the PC last", Pop((1u << R4) | (1u << PC)), nz, 0x22220, false},
        {"LDMIB", Block(true, IB, SP, (1u << R0) | (1u << PC)), nz, 0x33330, true},
        {"LDMDB", Block(true, DB, R5, (1u << R0) | (1u << PC)), nz, 0x44440, false},
        {"LDMDA", Block(true, DA, R6, (1u << R0) | (1u << PC)), nz, 0x33330, true},
        {"LDMNE not taken", Block(true, IA, SP, 1u << PC, false, false, NE), z, 0x8004, false},
        {"STM with the PC in its list", Push((1u << R0) | (1u << PC)), nz, 0x8004, false},
    };
    RunCases(std::begin(cases), std::end(cases));
}

TEST(NextInstructionAddress, WrenState) {
    // The state bit in cpsr is what tells the decoder to read the instruction as a 16-bit Wren
    // one.
    const uint32_t z = kSupervisor | rdihost::kCpsrWren | kFlagZ, nz = kSupervisor | rdihost::kCpsrWren;
    // The second half of BL adds twice its offset field to lr: 0x7001 + 0x20 = 0x7021, so
    // execution goes on at 0x7020. `BX pc` reads 0x8004, whose clear bit 0 selects Tarn state.
    // `ADD pc, r2` gives 0x8004 + 4 = 0x8008 and keeps Wren state.
    const Case cases[] = {
        {"sequential", w::kNop, nz, 0x8002, true},
        {"SWI raises its exception, then goes on to the next instruction", w::Swi(0xAB), nz, 0x8002, true,
         rdihost::kSwiVector},
        {"the undefined conditional branch", 0xDE00, nz, 0x8002, true, rdihost::kUndefinedVector},
        {"BEQ taken", w::BcondAt(EQ, kPcAt, 0x8040), z, 0x8040, true},
        {"BEQ not taken", w::BcondAt(EQ, kPcAt, 0x8040), nz, 0x8002, true},
        {"B backward", w::BAt(kPcAt, 0x7F00), nz, 0x7F00, true},
        {"B to itself", w::BAt(kPcAt, kPcAt), nz, kPcAt, true},
        {"BL first half goes on to the second", 0xF000 | 0x001, nz, 0x8002, true},
        {"BL second half", 0xF800 | 0x10, nz, 0x7020, true},
        {"BLX second half enters Tarn state", 0xE800 | 0x10, nz, 0x7020, false},
        {"BX to an odd address", w::Bx(R3), nz, 0x5000, true},
        {"BX to an even address enters Tarn state", w::Bx(R4), nz, 0x6000, false},
        {"BX pc", w::Bx(PC), nz, 0x8004, false},
        {"BLX register", w::Blx(R3), nz, 0x5000, true},
        {"MOV pc, r4", w::Hi(2, PC, R4), nz, 0x6000, true},
        {"ADD pc, r2", w::Hi(0, PC, R2), nz, 0x8008, true},
        {"MOV r0, r4 leaves the PC alone", w::Hi(2, R0, R4), nz, 0x8002, true},
        {"POP with the PC", w::Pop((1u << R0) | (1u << R1), true), nz, 0x33330, true},
        {"POP with the PC, an even address", w::Pop(1u << R0, true), nz, 0x22220, false},
        {"POP without the PC", w::Pop(1u << R0, false), nz, 0x8002, true},
    };
    RunCases(std::begin(cases), std::end(cases));
}

TEST(NextInstructionAddress, AnUnreadableLoadAddressFails) {
    Fixture f;
    NextAddress next;
    // r4 holds 0x6000, which has no word in the Fixture's memory.
    EXPECT_FALSE(rdihost::NextInstructionAddress(Ldr(PC, R4), f.View(kSupervisor), &next));
    // Eight low registers come off the stack first, so the PC's word would be at 0x9000 + 32 =
    // 0x9020, past the last stack word at 0x900C.
    EXPECT_FALSE(rdihost::NextInstructionAddress(w::Pop(0xFF, true), f.View(kSupervisor | rdihost::kCpsrWren), &next));
    // A branch needs no memory.
    EXPECT_TRUE(rdihost::NextInstructionAddress(BranchAt(kPcAt, 0x8100), f.View(kSupervisor), &next));
}

}  // namespace
