// The trace macrocell's registers over a fake driver's KRX operations.
#include <gtest/gtest.h>

#include <vector>

#include "agent/trace/trace_regs.h"

namespace {

// Runs the trace register layer over a fake macrocell held in the global g_cell. A table of three
// driver operations sends each open, close and register access to that object, which keeps values
// in an array and logs the accesses that succeed. The fixture seeds registers 0 and 1 before it
// opens, since the decoded state comes from them, and then empties the log so that a test sees its
// own accesses alone. SetUp replaces the shared fake before each test, and TearDown closes the
// handle if a test leaves one open.
struct Access {
    uint32_t read;
    uint32_t reg;
    uint32_t value;
};

struct FakeMacrocell {
    uint32_t regs[128] = {};
    std::vector<Access> log;
    int failAt = -1;  // the access (by count) that fails (kInstructionIncomplete)
    int finalised = 0;
    uint8_t openedTap = 0;
    uint32_t openedFamily = 0;
};
FakeMacrocell g_cell;

DriverStatus KrxOpen(uint8_t tap, DAD_AgentState*, const ppd::ProcDesc*, uint32_t family, KRXHandle* out,
                     const DriverServices*) {
    g_cell.openedTap = tap;
    g_cell.openedFamily = family;
    out->context = &g_cell;
    return DriverStatus::kOk;
}
DriverStatus KrxClose(KRXHandle h) {
    static_cast<FakeMacrocell*>(h.context)->finalised++;
    return DriverStatus::kOk;
}
DriverStatus KrxAccess(KRXHandle h, uint32_t readFlag, uint32_t reg, uint32_t* value) {
    auto* c = static_cast<FakeMacrocell*>(h.context);
    // A failing access returns before it touches a register or the log. The log's size therefore
    // stays at failAt, and later accesses fail too until the log is cleared or failAt is changed.
    if (static_cast<int>(c->log.size()) == c->failAt) return DriverStatus::kInstructionIncomplete;
    // The mask keeps the index inside the 128 entries: register 0x80 would land on register 0.
    if (readFlag)
        *value = c->regs[reg & 0x7F];
    else
        c->regs[reg & 0x7F] = *value;
    c->log.push_back({readFlag, reg, *value});
    return DriverStatus::kOk;
}

DADGenOp MakeTable() {
    DADGenOp t{};
    t.KRXInitialise = KrxOpen;
    t.KRXFinalise = KrxClose;
    t.KRXAccessReg = KrxAccess;
    return t;
}
const DADGenOp kTable = MakeTable();

class TraceRegs : public ::testing::Test {
protected:
    void SetUp() override { g_cell = FakeMacrocell{}; }
    void TearDown() override {
        // A test that closes the handle itself must set state to null, or it would be finalised a
        // second time here.
        if (state != nullptr) Trace_Finalise(state);
    }
    // Opens with the given control register and configuration code.
    int Open(uint32_t control, uint32_t code) {
        // Registers other than 0 and 1 keep what an earlier open in the same test left in them.
        g_cell.regs[0] = control;
        g_cell.regs[1] = code;
        const int s = StatusCode(Trace_Initialise(&state, nullptr, nullptr, &kTable, nullptr, '9', 3, nullptr));
        g_cell.log.clear();
        return s;
    }
    TraceRegState* state = nullptr;
};

TEST_F(TraceRegs, OpeningDecodesTheConfigurationAndControlRegisters) {
    g_cell.regs[0x79] = 0xC0FFEE;
    // The configuration code splits as version 8 in the top four bits and, in its low half 0xF5A3,
    // 3 (bits 0-3), 0xA (bits 4-7), 0x15 (bits 8-12) and 7 (bits 13-15).
    ASSERT_EQ(Open(0x0000002C, 0x8081F5A3), 0);  // control: width code 2, mode 3
    EXPECT_EQ(g_cell.openedTap, 3);
    EXPECT_EQ(g_cell.openedFamily, uint32_t{'9'});
    EXPECT_EQ(state->version, 8);
    EXPECT_EQ(state->flags, 3u) << "bit 1 from bit 23, bit 0 from bit 16";
    EXPECT_EQ(state->idRegister, 0xC0FFEEu) << "read from register 0x79 at version 8";
    const uint8_t fields[6] = {0, 0, 0x15, 7, 0xA, 3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(state->fields[i], fields[i]) << i;
    EXPECT_EQ(state->portWidth, 16);
    EXPECT_EQ(state->portMode, 3);
    uint32_t code = 0, format = 0;
    EXPECT_EQ(Trace_GetFormat(state, &code, &format), DriverStatus::kOk);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(format, 0x100000u + 0x200000u + 0x40000u);
    Trace_Finalise(state);
    state = nullptr;
    EXPECT_EQ(g_cell.finalised, 1);

    ASSERT_EQ(Open(0x00000070, 0x10000000), 0);  // width code 7: none; version 1
    // Register 0x79 still holds 0xC0FFEE from the first half of the test, so a zero here shows
    // that version 1 does not take its id from there.
    EXPECT_EQ(state->idRegister, 0u);
    EXPECT_EQ(state->portWidth, 0);
    EXPECT_EQ(Trace_GetFormat(state, &code, &format), DriverStatus::kOk);
    EXPECT_EQ(format, 0u);
}

TEST_F(TraceRegs, MaskBitsAddressTheBankInRisingOrder) {
    ASSERT_EQ(Open(0, 0x30000000), 0);
    const uint32_t values[2] = {0x11, 0x22};
    // Bank 3 starts at register 3 * 16 = 48, and mask 0x0005 picks offsets 0 and 2. The values are
    // packed: the second word goes to register 50, with no gap for the unselected 49.
    EXPECT_EQ(Trace_WriteReg(state, 3, 0x0005, values), DriverStatus::kOk);
    ASSERT_EQ(g_cell.log.size(), 2u);
    EXPECT_EQ(g_cell.log[0].reg, 48u);
    EXPECT_EQ(g_cell.log[0].value, 0x11u);
    EXPECT_EQ(g_cell.log[1].reg, 50u);
    uint32_t back[2] = {};
    EXPECT_EQ(Trace_ReadReg(state, 3, 0x0005, back), DriverStatus::kOk);
    EXPECT_EQ(back[0], 0x11u);
    EXPECT_EQ(back[1], 0x22u);

    // The first failing access ends the operation with its status.
    g_cell.log.clear();
    // Access 0, to register 48, is logged; access 1, to register 49, fails.
    g_cell.failAt = 1;
    EXPECT_EQ(Trace_WriteReg(state, 3, 0x0007, values), DriverStatus::kInstructionIncomplete);
    EXPECT_EQ(g_cell.log.size(), 1u);
}

TEST_F(TraceRegs, BadBanksAndMasksAreRefusedWithoutAccess) {
    ASSERT_EQ(Open(0, 0x30000000), 0);  // version 3: no bank 7
    uint32_t v[16] = {};
    struct Case {
        uint32_t bank, mask;
    };
    // Bank 8 would be register numbers past the scan's seven bits, wrapping onto bank 0.
    for (const Case c : {Case{7, 1}, Case{8, 1}, Case{9, 1}, Case{0, 0x10000}}) {
        EXPECT_EQ(Trace_ReadReg(state, c.bank, c.mask, v), DriverStatus::kIllegalBank) << c.bank << " " << c.mask;
        EXPECT_EQ(Trace_WriteReg(state, c.bank, c.mask, v), DriverStatus::kIllegalBank) << c.bank << " " << c.mask;
    }
    EXPECT_TRUE(g_cell.log.empty());
    EXPECT_EQ(Trace_ReadReg(nullptr, 0, 1, v), DriverStatus::kNotInitialised);
    EXPECT_EQ(Trace_Finalise(nullptr), DriverStatus::kNotInitialised);
    EXPECT_EQ(Trace_GetFormat(nullptr, v, v), DriverStatus::kNotInitialised);
}

TEST_F(TraceRegs, ForceProgramModeKeepsTheProgrammingBitOutOfTheCallersView) {
    ASSERT_EQ(Open(0x00000401, 0x10000000), 0);  // version 1
    EXPECT_EQ(Trace_ForceProgramMode(state, 1), DriverStatus::kOk);
    ASSERT_EQ(g_cell.log.size(), 1u);
    EXPECT_EQ(g_cell.log[0].value, 0x401u) << "register 0 rewritten from its shadow";

    const uint32_t value = 0x1000;
    EXPECT_EQ(Trace_WriteReg(state, 0, 1, &value), DriverStatus::kOk);
    // The caller's 0x1000 gains bit 10 (0x400) on its way to the core, while the shadow keeps the
    // value as the caller gave it.
    EXPECT_EQ(g_cell.regs[0], 0x1400u) << "written with the programming bit";
    EXPECT_EQ(state->controlShadow, 0x1000u);
    g_cell.regs[0] = 0x1408;  // the core shows the forced bit and another change
    uint32_t read = 0;
    EXPECT_EQ(Trace_ReadReg(state, 0, 1, &read), DriverStatus::kOk);
    EXPECT_EQ(read, 0x1008u) << "the shadow's bit 10 (clear), the other bits from the core";

    EXPECT_EQ(Trace_ForceProgramMode(state, 0), DriverStatus::kOk);
    // Bit 3, which came from the core and was never written by the caller, survives the change of
    // mode.
    EXPECT_EQ(g_cell.regs[0], 0x1008u) << "leaving force-program mode drops the forced bit";
    EXPECT_EQ(Trace_ReadReg(state, 0, 1, &read), DriverStatus::kOk);
    EXPECT_EQ(read, 0x1008u);

    // Version 2 and later have no force-program mode.
    Trace_Finalise(state);
    state = nullptr;
    ASSERT_EQ(Open(0x401, 0x20000000), 0);
    EXPECT_EQ(Trace_ForceProgramMode(state, 1), DriverStatus::kOk);
    EXPECT_TRUE(g_cell.log.empty());
    EXPECT_EQ(state->forceProgram, 0u);
}

}  // namespace
