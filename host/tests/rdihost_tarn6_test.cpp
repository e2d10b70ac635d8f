// rdihost against the PolyprobeServer process on the shipped Tarn6 board, for both revisions of
// the core's debug logic: the connection, registers of every mode, memory at every alignment
// and a 1 MiB load, and the core left running at close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"
#include "vtarget/cpu/tests/tasm.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using shelltest::Env;
using testsupport::ExpectInOrder;
using testsupport::HostRun;

class RdiHostTarn6 : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        server_.boardFile = "tarn6.board";
        server_.configFile = "tarn6.cfg";
        server_.driverFiles = {&coreprofiles::Tarn610Profile()};
        const std::string revision = GetParam();
        std::string error;
        const bool started = server_.Start("rdihost-tarn6", "rdihost-t6-", &error, {}, [&](const std::string& text) {
            std::string t = text;
            const std::string key = "revision=1";
            t.replace(t.find(key), key.size(), "revision=" + revision);
            return t;
        });
        ASSERT_TRUE(started) << error;
    }
    void TearDown() override { server_.Stop(); }

    HostRun Host(const std::string& commands) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        const std::vector<std::string> argv = {host,       "--agent",   build + "/agent/libPolyprobe.so",
                                               "--server", "127.0.0.1", "--tap",
                                               "0",        "--driver",  "Tarn610",
                                               "-c",       commands};
        return testsupport::RunHostProgram(host, argv, server_.dir, 60000);
    }
    std::string Program(const std::string& name, const std::vector<uint32_t>& words) {
        return testsupport::WriteProgramFile(server_.dir + "/" + name, words);
    }

    testsupport::BoardServer server_;
};

TEST_P(RdiHostTarn6, OpensAtTheResetVectorAndKeepsTheRegistersOfEveryMode) {
    HostRun run = Host(
        "open; reg pc; reg cpsr; read 0 4; "
        "reg cpsr=0xd2; reg r13=0x1213; reg r14=0x1214; "
        "reg cpsr=0xd1; reg r8=0x1108; reg r12=0x1112; reg r13=0x1113; "
        "reg cpsr=0xdb; reg r13=0x1b13; reg cpsr=0xd7; reg r13=0x1713; "
        "reg cpsr=0xdf; reg r8=0x1f08; reg r13=0x1f13; reg cpsr=0xd3; reg r13=0x1313; "
        "regs 0x12; regs 0x11; regs 0x1b; regs 0x17; regs 0x10; regs 0x13");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"Connected to TAP 0, Tarn610", "pc = 0x00000000\n", "cpsr = 0x000000d3\n",
                            "0x00000000: fe ff ff ea\n"});
    ExpectInOrder(run.out, {"sp   0x00001213", "lr   0x00001214",                     // IRQ
                            "r8   0x00001108", "r12  0x00001112", "sp   0x00001113",  // FIQ
                            "sp   0x00001b13", "sp   0x00001713",                     // undefined, abort
                            "r8   0x00001f08", "sp   0x00001f13",                     // user
                            "r8   0x00001f08", "sp   0x00001313"});                   // supervisor
}

TEST_P(RdiHostTarn6, MemoryRoundTripsAtEveryAlignment) {
    std::string cmds = "open";
    for (int a = 0; a < 4; ++a) {
        const std::string at = std::to_string(0x2000 + 16 * a + a);
        cmds += "; write " + at + " 0x11 0x22 0x33 0x44 0x55; read " + at + " 5";
    }
    HostRun run = Host(cmds);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    for (int a = 0; a < 4; ++a) ExpectInOrder(run.out, {": 11 22 33 44 55\n"});
    // A 1 MiB load reads back identical.
    std::vector<uint32_t> words(0x40000);
    for (uint32_t i = 0; i < words.size(); ++i) words[i] = 0x9E3779B9u * (i + 1);
    const std::string file = Program("block.bin", words);
    run = Host("open; load " + file + " 0x100000; read 0x100000 0x100000");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string expect;
    char line[16];
    for (uint32_t i = 0; i < words.size() * 4; ++i) {
        if (i % 16 == 0) {
            std::snprintf(line, sizeof line, "%s0x%08x:", i ? "\n" : "", 0x100000 + i);
            expect += line;
        }
        std::snprintf(line, sizeof line, " %02x", (words[i / 4] >> (8 * (i % 4))) & 0xFF);
        expect += line;
    }
    EXPECT_NE(run.out.find(expect + "\n"), std::string::npos);
}

TEST_P(RdiHostTarn6, CloseLeavesTheCoreRunningFromWhereItStopped) {
    using namespace tasm;
    const std::string loop = Program("run.bin", {
                                                    Mov(R0, Imm(0x9000)),      // 8000
                                                    Mov(R1, Imm(0)),           // 8004
                                                    Str(R1, R0),               // 8008 loop
                                                    Add(R1, R1, Imm(1)),       // 800C
                                                    BranchAt(0x8010, 0x8008),  // 8010
                                                });
    HostRun run = Host("open; load " + loop + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; close");
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    run = Host("open; read 0x9000 4");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_EQ(run.out.find("0x00009000: 00 00 00 00"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Revisions, RdiHostTarn6, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string("Rev") + i.param; });

}  // namespace
