// The Vireo vector lines, the handler-address check and the simulation of the instruction at a
// restart vector.
#include <gtest/gtest.h>

#include <map>

#include "agent/drivers/vireo/vireo_vectors.h"
#include "agent/tapclient/dad_status.h"

namespace vireo {
namespace {

VectorSettings Modes(uint32_t low, uint32_t high) {
    VectorSettings s;
    s.words[0] = low;
    s.words[9] = high;
    for (int i = 1; i < 8; ++i) {
        s.words[1 + i] = 0xE1A00000 + static_cast<uint32_t>(i);
        s.words[10 + i] = 0xE1A00010 + static_cast<uint32_t>(i);
    }
    return s;
}

TEST(VireoBranchTest, EncodesMovesBranchesAndRefusesWhatItCannotReach) {
    const struct {
        uint32_t from, to;
        DriverStatus status;
        uint32_t word;
    } cases[] = {
        {0, 0xFF000020, DriverStatus::kOk, 0xEAC00006},           // backwards, wrapping through address 0
        {4, 0x100, DriverStatus::kOk, 0xE3A0FC01},                // 0x100 is 1 rotated right by 24
        {0xFFFF0000, 0xFFFF0400, DriverStatus::kOk, 0xEA0000FE},  // a plain forward branch
        {0x100, 0x100, DriverStatus::kBadHandlerAddress, 0},
        {4, 0x101, DriverStatus::kBadHandlerAddress, 0},  // no branch lands on an odd address
        {0, 0x02000020, DriverStatus::kBadHandlerAddress, 0},
        {0xFFFF0000, 0x01FF0020, DriverStatus::kBadHandlerAddress, 0},
    };
    for (const auto& c : cases) {
        uint32_t word = 0;
        EXPECT_EQ(EncodeBranch(c.from, c.to, &word), c.status) << std::hex << c.from << " -> " << c.to;
        if (!Failed(c.status)) {
            EXPECT_EQ(word, c.word) << std::hex << c.from << " -> " << c.to;
        }
    }
}

TEST(VireoBranchTest, LinesOfTheModes) {
    const uint32_t entry = 0xFF000020;
    const VectorSettings s = Modes(2, 1);
    VectorLine trap, bounce, preload;
    ASSERT_EQ(BuildTrapLine(entry, kLowTable, s, &trap), DriverStatus::kOk);
    EXPECT_EQ(trap[0], 0xEAC00006u);
    EXPECT_EQ(trap[1], 0xEAFFFFFDu);  // back to word 0
    EXPECT_EQ(trap[7], 0xEAFFFFF7u);

    ASSERT_EQ(BuildBounceLine(entry, kHighTable, s, &bounce), DriverStatus::kOk);
    uint32_t abort = 0, other = 0;
    EncodeBranch(kHighTable + 16, 0xFF000700, &abort);
    EncodeBranch(kHighTable + 4, 0xFF000710, &other);
    EXPECT_EQ(bounce[4], abort);
    EXPECT_EQ(bounce[1], other);

    ASSERT_EQ(BuildPreloadLine(entry, kLowTable, s, &preload), DriverStatus::kOk);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(preload[i], 0xE1A00000u + static_cast<uint32_t>(i));
    EXPECT_EQ(BuildPreloadLine(entry, 0x1000, s, &preload), DriverStatus::kBadHandlerAddress);
}

TEST(VireoBranchTest, HandlerAddressCheck) {
    // The entry must be a 2 KB boundary plus 0x20.
    EXPECT_EQ(CheckBaseAddress(0xFF000020, Modes(0, 0)), DriverStatus::kOk);
    EXPECT_EQ(CheckBaseAddress(0xFF000820, Modes(0, 0)), DriverStatus::kOk);
    EXPECT_EQ(CheckBaseAddress(0xFF000000, Modes(0, 0)), DriverStatus::kBadHandlerAddress);
    EXPECT_EQ(CheckBaseAddress(0xFF000420, Modes(0, 0)), DriverStatus::kBadHandlerAddress);
    // Out of reach from both tables.
    EXPECT_EQ(CheckBaseAddress(0x02000020, Modes(0, 0)), DriverStatus::kBadHandlerAddress);
    // The high table cannot reach 0x01FF0020; with the low table's trap line at the base it
    // branches there instead.
    for (uint32_t low : {0u, 1u, 2u})
        EXPECT_EQ(CheckBaseAddress(0x01FF0020, Modes(low, 0)), DriverStatus::kBadHandlerAddress) << low;
    for (uint32_t low : {3u, 4u}) EXPECT_EQ(CheckBaseAddress(0x01FF0020, Modes(low, 0)), DriverStatus::kOk) << low;

    VectorLines lines;
    ASSERT_EQ(BuildVectorLinesUnconnected(0x01FF0020, Modes(3, 4), &lines), DriverStatus::kOk);
    EXPECT_EQ(lines.address[0], 0x01FF0000u);  // trap lines at the base and base + 0x400
    EXPECT_EQ(lines.address[1], 0x01FF0400u);
    EXPECT_TRUE(lines.hasOverwrite[0]);
    EXPECT_FALSE(lines.hasOverwrite[1]);
}

TEST(VireoConditionTest, TableFollowsTheFlags) {
    EXPECT_EQ(kConditionTable[0], 0x56AA);
    EXPECT_EQ(kConditionTable[15], 0x6655);
    EXPECT_FALSE(ConditionPasses(1, 0x40000000));  // NE with Z
    EXPECT_TRUE(ConditionPasses(0, 0x40000000));
    EXPECT_TRUE(ConditionPasses(14, 0));
    EXPECT_FALSE(ConditionPasses(15, 0xF0000000));
}

class SimulateTest : public ::testing::Test {
protected:
    void SetUp() override {
        regs.fill(0);
        regs[kCopyCpsr] = 0xD3;
    }
    DriverStatus Simulate(uint32_t pc, uint32_t op) {
        regs[kCopyPc] = pc;
        memory[pc] = op;
        return SimulateVectorInstruction(regs, [this](uint32_t a, uint32_t* w) {
            const auto it = memory.find(a);
            if (it == memory.end()) return DriverStatus::kDataAbort;
            *w = it->second;
            return DriverStatus::kOk;
        });
    }
    RegisterCopy regs{};
    std::map<uint32_t, uint32_t> memory;
};

TEST_F(SimulateTest, BranchesLoadsAndMovesReachTheCopy) {
    // A branch with a negative offset from the high vectors lands below them.
    ASSERT_EQ(Simulate(0xFFFF0000, 0xEAFFFFF0), DriverStatus::kOk);
    EXPECT_EQ(regs[kCopyPc], 0xFFFF0000u + 8 - 64);

    // A load of the PC from PC + 0x18.
    memory[0xFFFF0020] = 0x8000;
    ASSERT_EQ(Simulate(0xFFFF0000, 0xE59FF018), DriverStatus::kOk);
    EXPECT_EQ(regs[kCopyPc], 0x8000u);

    // A move of r14 (of the current mode: Supervisor) into the PC.
    regs[CopyIndex(0x13, 14)] = 0x1234;
    ASSERT_EQ(Simulate(0, 0xE1A0F00E), DriverStatus::kOk);
    EXPECT_EQ(regs[kCopyPc], 0x1234u);

    // r0 := PC + 0x10 (ADD r0, pc, #0x10): the PC moves on, r0 takes the result.
    ASSERT_EQ(Simulate(0, 0xE28F0010), DriverStatus::kOk);
    EXPECT_EQ(regs[0], 0x18u);
    EXPECT_EQ(regs[kCopyPc], 4u);

    // A failing condition (NE with Z set) only moves the PC on.
    regs[kCopyCpsr] = 0x400000D3;
    ASSERT_EQ(Simulate(0, 0x1AFFFFF0), DriverStatus::kOk);
    EXPECT_EQ(regs[kCopyPc], 4u);
}

TEST_F(SimulateTest, RefusesWhatItDoesNotSimulate) {
    const struct {
        const char* name;
        uint32_t cpsr, op;
        DriverStatus status;
    } cases[] = {
        {"branch with link", 0xD3, 0xEB000010, DriverStatus::kVectorNotSimulated},
        {"never condition", 0xD3, 0xFA000010, DriverStatus::kVectorNotSimulated},
        {"flags set", 0xD3, 0xE3B00001, DriverStatus::kVectorNotSimulated},
        {"shifted register", 0xD3, 0xE1A0F10E, DriverStatus::kVectorNotSimulated},
        {"compare without flags (MRS)", 0xD3, 0xE10F0000, DriverStatus::kVectorNotSimulated},
        {"multiply", 0xD3, 0xE0000291, DriverStatus::kVectorNotSimulated},
        {"Wren state", 0xF3, 0xEA000000, DriverStatus::kVectorWrenState},
        {"a mode the core does not have", 0xC5, 0xE1A0F00E, DriverStatus::kVectorNotSimulated},
    };
    for (const auto& c : cases) {
        regs[kCopyCpsr] = c.cpsr;
        EXPECT_EQ(Simulate(0, c.op), c.status) << c.name;
        EXPECT_EQ(regs[kCopyPc], 0u) << c.name;
    }
    // The reader's failure is the result.
    regs[kCopyCpsr] = 0xD3;
    regs[kCopyPc] = 0x40000000;
    EXPECT_EQ(SimulateVectorInstruction(regs, [](uint32_t, uint32_t*) { return DriverStatus::kDataAbort; }),
              DriverStatus::kDataAbort);
}

TEST(VireoCopyIndexTest, ModesAndRegistersMapIntoTheCopy) {
    EXPECT_EQ(CopyIndex(0x10, 13), 13);
    EXPECT_EQ(CopyIndex(0x1F, 14), 14);
    EXPECT_EQ(CopyIndex(0x13, 13), 17);
    EXPECT_EQ(CopyIndex(0x17, 14), 21);
    EXPECT_EQ(CopyIndex(0x1B, 13), 23);
    EXPECT_EQ(CopyIndex(0x12, 14), 27);
    EXPECT_EQ(CopyIndex(0x11, 8), 29);
    EXPECT_EQ(CopyIndex(0x11, 14), 35);
    EXPECT_EQ(CopyIndex(0x12, 8), 8);
    EXPECT_EQ(CopyIndex(0x12, 15), 15);
    EXPECT_EQ(CopyIndex(0x15, 0), -1);
    EXPECT_EQ(CopyIndex(0x13, 16), -1);
}

}  // namespace
}  // namespace vireo
