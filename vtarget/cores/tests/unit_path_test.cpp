// The default board's Tarn3 core driven through the virtual interface unit's ring entries, as
// the server's interface layer drives it: windowed scans, short IR shifts and Run-Test/Idle clocks.
#include <gtest/gtest.h>

#include "vtarget/cores/registration.h"
#include "vtarget/cores/tarn_core.h"
#include "vtarget/cores/tests/chain_driver.h"
#include "vtarget/tests/ring_helper.h"

namespace vcores {
namespace {

using vtarget::testing::Ring;

class UnitPathTest : public vtarget::testing::BoardFixture {
protected:
    UnitPathTest() : BoardFixture(CoreBoardKit()) {}
    template <class F>
    auto WithCore(F&& fn) {
        return system_.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) {
            return fn(dynamic_cast<TarnCoreDevice&>(*b.chain.TapAt(0).DeviceAt(0)));
        });
    }
    void SetUp() override {
        Load(vcores::testing::Deterministic(DefaultCoreBoardText()));     // the program runs at the first batch
        const uint32_t program[] = {0xE3A05A07, 0xE2855001, 0xEAFFFFFD};  // MOV r5, #0x7000; ADD; B back
        WithCore([&](TarnCoreDevice& c) {
            c.Memory().LoadWords(0, program, 3);
            const uint32_t data = 0xD00DFEED;
            c.Memory().LoadWords(0x3000, &data, 1);
            return 0;
        });
        Ring r;
        r.Start();
        r.Cmd(0x01);
        r.Cmd(0x00);
        r.Clocks(2, 0b10, 0);  // Run-Test/Idle, Select-DR-Scan
        Run(r);
    }
    void Ir(uint8_t v) {
        Ring r;
        r.Start();
        r.Write8(0x53, v);  // 4-bit IR shift ending in Select-DR-Scan
        Run(r);
    }
    // One windowed scan of `length` bits, then `clocks` Run-Test/Idle clocks; gives the TDO window.
    uint64_t Scan(uint8_t length, uint64_t tdi, unsigned clocks) {
        Ring r;
        r.Start();
        r.Write8(0xBA, length);
        r.Write8(0xBB, 0);
        r.Write8(0xBC, clocks == 0 ? 1 : 0);
        r.Write40(0xB7, 0xFFFFFFFFFF);
        r.Write40(0xA7, tdi);
        const uint8_t s = r.Read40(0xC7);
        if (clocks) r.Clocks(clocks, uint64_t{1} << (clocks - 1), 0);
        Run(r);
        return r.Data(s);
    }
    void SelectChain(uint64_t chain) {
        Ir(2);
        Scan(4, chain, 0);
        Ir(12);
    }
};

TEST_F(UnitPathTest, HaltReadRegistersAndSystemSpeedLoadThroughTheUnit) {
    SelectChain(2);
    Scan(38, 0x2000000002, 0);  // debug control := request
    Scan(38, 0x0100000000, 0);
    EXPECT_EQ(Scan(38, 0x0100000000, 0) & 0x9, 0x9u);  // debug status: in debug state
    Scan(38, 0x2000000000, 0);                         // release the request

    const auto& p = WithCore([](TarnCoreDevice& c) -> const coreprofiles::CoreProfile& { return c.Profile(); });
    const uint32_t nop = p.desc.nop;
    SelectChain(1);
    Scan(33, 0xE880FFFF, 1);  // block store of r0..r15 to [r0]
    Scan(33, nop, p.nodeArrayA->word0 - 1);
    std::vector<uint32_t> regs;
    for (int i = 0; i < 16; ++i)
        regs.push_back(static_cast<uint32_t>(Scan(33, nop, i == 15 ? p.nodeArrayA->word1 : 1)));
    WithCore([&](TarnCoreDevice& c) {
        for (unsigned r = 0; r < 15; ++r) EXPECT_EQ(regs[r], c.Cpu().Reg(r)) << "r" << r;
        // The stored PC: block store address + 12, the prefetch standing past the entry as a
        // request leaves it.
        EXPECT_EQ(regs[15], c.EntryAddress() + 4 * c.Layout().pipeline.onRequest + 12);
        return 0;
    });
    EXPECT_GE(regs[5], 0x7000u);

    // r0 := 0x3000, PC := 0x10000; then a system-speed load of r1 from [r0].
    Scan(33, 0xE8918001 & ~0x00010000u, 1);  // block load of r0 and the PC from [r0]
    Scan(33, nop, p.nodeArrayB->word0 - 1);
    Scan(33, 0x3000, 1);
    Scan(33, 0x10000, p.nodeArrayB->word1 + 1);
    Scan(33, nop, p.desc.clocksAfterInstruction - 1);
    Scan(33, nop, 1);
    Scan(33, nop | uint64_t{1} << 32, 1);  // the breakpoint flag: the next instruction at system speed
    Scan(33, 0xE8900002, 1);               // block load of r1 from [r0]
    Ring r;
    r.Start();
    r.Write8(0x43, 4);  // RESTART, ending in Run-Test/Idle
    r.Clocks(1, 1, 0);  // one Run-Test/Idle clock
    Run(r);
    SelectChain(2);
    Scan(38, 0x0100000000, 0);
    EXPECT_EQ(Scan(38, 0x0100000000, 0) & 0x9, 0x9u);
    EXPECT_EQ(WithCore([](TarnCoreDevice& c) { return c.Cpu().Reg(1); }), 0xD00DFEEDu);
}

}  // namespace
}  // namespace vcores
