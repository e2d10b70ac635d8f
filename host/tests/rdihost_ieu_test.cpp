// rdihost against the PolyprobeServer process on the shipped board whose Tarn316 core has an
// external breakpoint unit beside it on its TAP (driver "IEU"): the agent finds the unit at open,
// reaches it through a connection of its own, places breakpoints in it that the core's two units
// could not hold, and gives that connection back at close.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "vtarget/cores/core_profiles.h"
#include "vtarget/cpu/tests/tasm.h"

namespace {

using testsupport::ExpectInOrder;
using testsupport::HostRun;

// A counting loop in ROM at 0x500000 (beyond the core's RAM), where only hardware can hold a
// breakpoint.
constexpr uint32_t kRom = 0x500000;

std::string RomLoop() {
    using namespace tasm;
    const uint32_t words[] = {
        Mov(R1, Imm(0)),                  // 500000
        Add(R1, R1, Imm(1)),              // 500004
        Add(R1, R1, Imm(1)),              // 500008
        Add(R1, R1, Imm(1)),              // 50000C
        BranchAt(kRom + 0x10, kRom + 4),  // 500010
    };
    char line[96];
    std::snprintf(line, sizeof line, "rom base=0x%x size=0x1000\n", kRom);
    std::string text = line;
    for (uint32_t i = 0; i < std::size(words); ++i) {
        std::snprintf(line, sizeof line, "word address=0x%x value=0x%08x\n", kRom + 4 * i, words[i]);
        text += line;
    }
    return text;
}

class RdiHostIeu : public ::testing::Test {
protected:
    void SetUp() override {
        server_.boardFile = "tarn316_ieu.board";
        server_.configFile = "tarn316_ieu.cfg";
        server_.driverFiles = {&vcores::Tarn316Profile()};
        std::string error;
        // The ROM goes with the core's memory, before the unit's line.
        ASSERT_TRUE(server_.Start("rdihost-ieu", "rdihost-ieu-", &error, {}, [](const std::string& text) {
            const size_t unit = text.find("device kind=tarn_ieu");
            return text.substr(0, unit) + RomLoop() + text.substr(unit);
        })) << error;
    }
    void TearDown() override { server_.Stop(); }

    HostRun Host(const std::string& commands) {
        return testsupport::RunRdiHost(server_, testsupport::RdiHostSession("0", "Tarn316"), commands);
    }

    testsupport::BoardServer server_;
};

// Three breakpoints in ROM, with the temporary one each go steps off with, are more than the
// core's two units: the unit's units take them. A second session finds the unit free again.
TEST_F(RdiHostIeu, BreakpointsTheCoreCannotHoldStopItThroughTheExternalUnit) {
    HostRun run = Host(
        "open; reg cpsr=0xd3; reg pc=0x500000; break 0x500004; break 0x500008; break 0x50000c; "
        "go; reg r1; go; reg r1; go; reg r1; go; reg r1; close");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"stopped at breakpoint 1: breakpoint reached, pc = 0x00500004\n", "r1 = 0x00000000\n",
                            "stopped at breakpoint 2: breakpoint reached, pc = 0x00500008\n", "r1 = 0x00000001\n",
                            "stopped at breakpoint 3: breakpoint reached, pc = 0x0050000c\n", "r1 = 0x00000002\n",
                            "stopped at breakpoint 1: breakpoint reached, pc = 0x00500004\n", "r1 = 0x00000003\n"});

    run = Host("open; reg pc=0x500000; break 0x500004; break 0x500008; break 0x50000c; go; go; reg r1");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"breakpoint reached, pc = 0x00500008\n", "r1 = 0x00000001\n"});
}

}  // namespace
