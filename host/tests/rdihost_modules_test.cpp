// rdihost, the agent and the server process on the shipped two-core board with the module
// server: the shipped descriptions give the Tarn316 core on TAP 0 its comms-channel, debug-cell,
// board and peripheral modules; their registers are read and written through code sequences
// run on the virtual core and through memory. Broken descriptions are reported by file while
// the rest still loads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using shelltest::Env;
using testsupport::HostRun;

class RdiHostModules : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        const bool started = server_.Start("rdihost-modules", "rdihostmux-", &error);
        dir_ = server_.dir;
        ASSERT_TRUE(started) << error;
    }
    static void TearDownTestSuite() { server_.Stop(); }
    void TearDown() override { unsetenv("TARNCONF"); }

    // rdihost with the module server on the Tarn316 core, the board and one peripheral named;
    // descriptions from the folders of TARNCONF.
    HostRun Host(const std::string& descriptionDirs, const std::string& commands) {
        setenv("TARNCONF", descriptionDirs.c_str(), 1);
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        std::ofstream(dir_ + "/modules.cfg") << "TARGET_BOARD=PolyTwo\nTARGET_COMPONENTS:UART0=peripheral\n";
        const std::string host = build + "/host/rdihost";
        std::vector<std::string> argv = {host,        "--agent",   build + "/agent/libPolyprobe.so",
                                         "--server",  "127.0.0.1", "--tap",
                                         "0",         "--driver",  "Tarn316",
                                         "--modules", "--config",  dir_ + "/modules.cfg",
                                         "-c",        commands};
        return testsupport::RunHostProgram(host, argv, dir_, 60000);
    }
    static std::string Shipped() { return Env("POLYPROBE_BUILD_DIR") + "/agent"; }
    // A description folder of its own (under the test's directory, named `name`) with one file,
    // name.xml, describing the module SYSREGS with `registers`; the folder.
    static std::string SysRegsModule(const std::string& name, const std::string& registers) {
        const std::string folder = dir_ + "/" + name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/" + name + ".xml")
            << "<?xml version=\"1.0\"?>\n<!DOCTYPE tarnperip SYSTEM \"tarnperip.dtd\">\n<tarnperip>\n"
               "<module version=\"2\"><type>SysRegs</type><name>SYSREGS</name>"
            << registers << "</module>\n</tarnperip>\n";
        return folder;
    }

    static std::string dir_;
    static testsupport::BoardServer server_;
};
std::string RdiHostModules::dir_;
testsupport::BoardServer RdiHostModules::server_;

using testsupport::ExpectInOrder;

TEST_F(RdiHostModules, DescribedRegistersReadAndWriteThroughTheAgent) {
    HostRun run = Host(Shipped(),
                       "open; modules; "
                       "write 0x9100 0x78 0x56 0x34 0x12; mreg SYSREGS ID; "
                       "mreg SYSREGS CTRL=0xcafef00d; read 0x9104 4; mreg sysregs ctrl; "
                       "write 0x9200 0x41 0 0 0; mreg UART DATA; "
                       "mreg DCC control; mreg DCC data=0x5a5a1234; mreg DCC control; "
                       "mreg DebugCellStopgate status; mreg DCC");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {
                               "Attaching to Tarn316 and PolyTwo and Debugcell\n",
                               "'DCC', 'EXTRAS', 'SYSREGS', 'DebugCellStopgate', 'UART'\n",
                               "module Tarn316_0: type ",
                               "module DCC: type , vector AGENTMUX\n",
                               "module EXTRAS: type , vector AGENTMUX\n",
                               "module SYSREGS: type , vector AGENTMUX\n",
                               "module DebugCellStopgate: type DebugCe, vector AGENTMUX\n",
                               "module UART: type , vector AGENTMUX\n",
                               // Memory-mapped registers read and write the board's memory.
                               "SYSREGS.ID = 0x12345678\n",
                               "0x00009104: 0d f0 fe ca\n",
                               "sysregs.CTRL = 0xcafef00d\n",
                               "UART.DATA = 0x00000041\n",
                               // The comms channel through code sequences on the core: the
                               // channel's version bits and nothing waiting, then the word the
                               // core wrote waits for the debugger.
                               "DCC.control = 0x40000000\n",
                               "DCC.control = 0x40000001\n",
                               "DebugCellStopgate.status = 0x",
                               "DCC.control (32 bits): Comms channel control\n",
                               "DCC.data (32 bits): Comms channel data\n",
                           });
}

// A register moves what its width carries: the shipped two-byte switches register writes its two
// bytes; a three-word register described without a width is shown and moved as 96 bits; one whose
// width cannot carry its count is not offered, and the debugger is told by file and name.
TEST_F(RdiHostModules, RegistersMoveWhatTheirWidthCarries) {
    const std::string wide =
        SysRegsModule("wide",
                      "<register><name>SWITCHES</name><width>16</width><access>RW</access>"
                      "<memory base=\"$SYSBASE\" width=\"byte\" offset=\"12\" count=\"2\"/>"
                      "</register><register><name>TRIPLE</name><access>RW</access>"
                      "<memory base=\"$SYSBASE\" width=\"word\" offset=\"16\" count=\"3\"/>"
                      "</register><register><name>NARROW</name><width>32</width><access>RW</access>"
                      "<memory base=\"$SYSBASE\" width=\"word\" offset=\"16\" count=\"3\"/>"
                      "</register>");
    HostRun run = Host(wide + ":" + Shipped(),
                       "open; write 0x9100 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
                       "0 0 0 0 0 0 0 0; mreg SYSREGS; mreg SYSREGS SWITCHES=0x1234beef; "
                       "mreg SYSREGS TRIPLE=0x2222222211111111; read 0x910c 24; mreg SYSREGS TRIPLE; "
                       "mreg SYSREGS SWITCHES");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"AGENTMUX: " + wide +
                                "/wide.xml: width 32 of register NARROW does not match the 96 "
                                "bits its memory access moves\n",
                            "SYSREGS.SWITCHES (16 bits)\n", "SYSREGS.TRIPLE (96 bits)\n",
                            "0x0000910c: ef be 00 00 11 11 11 11 22 22 22 22 00 00 00 00\n"
                            "0x0000911c: 00 00 00 00 00 00 00 00\n",
                            "SYSREGS.TRIPLE = 0x11111111 0x22222222 0x00000000\n", "SYSREGS.SWITCHES = 0x0000beef\n"});
    EXPECT_EQ(run.out.find("NARROW ("), std::string::npos) << run.out;
}

// A register the debugger could not name is not offered: the debugger is told by file and line,
// and the registers around it are offered and move as described.
TEST_F(RdiHostModules, ARegisterWithoutANameIsRefusedByFileAndLine) {
    // The module starts on line 4, each register on a line of its own after it.
    const std::string nameless = SysRegsModule(
        "nameless",
        "\n<register><name>FIRST</name><access>RW</access><memory base=\"$SYSBASE\" offset=\"0\"/></register>\n"
        "<register><access>RW</access><memory base=\"$SYSBASE\" offset=\"4\"/></register>\n"
        "<register><name></name><access>RW</access>\n<memory base=\"$SYSBASE\" offset=\"8\"/></register>\n"
        "<register><name>LAST</name><access>RW</access><memory base=\"$SYSBASE\" offset=\"12\"/></register>\n");
    HostRun run = Host(nameless + ":" + Shipped(),
                       "open; write 0x9100 1 0 0 0 2 0 0 0 3 0 0 0 4 0 0 0; mreg SYSREGS; mreg SYSREGS FIRST; "
                       "mreg SYSREGS LAST");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const std::string file = "AGENTMUX: " + nameless + "/nameless.xml:";
    ExpectInOrder(run.out, {file + "6: register without a name ignored\n",
                            file + "7: register without a name ignored\n", "SYSREGS.FIRST (32 bits)\n",
                            "SYSREGS.LAST (32 bits)\n", "SYSREGS.FIRST = 0x00000001\n", "SYSREGS.LAST = 0x00000004\n"});
}

// Registers of coprocessors the Tarn316 does not have: the core refuses the instruction, and the
// debugger hears that (an undefined instruction), not that a user interrupted the run.
TEST_F(RdiHostModules, RegistersOfCoprocessorsTheCoreLacksAreUndefinedInstructions) {
    HostRun run = Host(Shipped(), "open; mreg EXTRAS pair; mreg EXTRAS block; mreg SYSREGS ID");
    EXPECT_EQ(run.exitCode, 1) << run.err << run.out;
    EXPECT_EQ(run.err.find("failed: 147"), std::string::npos) << run.err;
    ExpectInOrder(run.err, {"mreg failed: 2", "mreg failed: 2"});
    EXPECT_NE(run.out.find("SYSREGS.ID = 0x"), std::string::npos) << "the core goes on serving\n" << run.out;
}

TEST_F(RdiHostModules, BrokenDescriptionsAreReportedByFileAndTheRestLoads) {
    const std::string bad = dir_ + "/bad";
    std::filesystem::create_directories(bad);
    const std::string head = "<?xml version=\"1.0\"?>\n<!DOCTYPE tarnperip SYSTEM \"tarnperip.dtd\">\n";
    std::ofstream(bad + "/broken.xml") << head << "<tarnperip><board><name>Half</name></tarnperip>\n";
    std::ofstream(bad + "/extra.xml")
        << head
        << "<tarnperip><gizmo/>\n"
           "<displaytype><name>ring</name><requires>round</requires><definition>R</definition></displaytype>\n"
           "<displaytype><name>round</name><requires>ring</requires><definition>O</definition></displaytype>\n"
           "<module><type>CommsChannel</type><name>DCC</name>"
           "<register><name>control</name><width>thirty</width><cpreg cp=\"14\"/></register></module>\n"
           "</tarnperip>\n";
    HostRun run = Host(bad + ":" + Shipped(), "open; modules; mreg SYSREGS ID");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    for (const std::string& text : std::vector<std::string>{
             "AGENTMUX: " + bad + "/broken.xml: ", "AGENTMUX: " + bad + "/extra.xml: unknown element <gizmo> ignored\n",
             "AGENTMUX: " + bad + "/extra.xml: display type \"ring\" requires itself",
             "AGENTMUX: " + bad + "/extra.xml: bad number \"thirty\" in <width> of register control\n",
             "AGENTMUX: " + bad + "/extra.xml: register control ignored\n", "module SYSREGS: type , vector AGENTMUX\n",
             "SYSREGS.ID = 0x"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    // The parser's complaint and its consequence on one line, each note with one prefix.
    const size_t broken = run.out.find("AGENTMUX: " + bad + "/broken.xml: ");
    ASSERT_NE(broken, std::string::npos) << run.out;
    const std::string line = run.out.substr(broken, run.out.find('\n', broken) - broken);
    EXPECT_EQ(line.rfind("; file ignored"), line.size() - std::strlen("; file ignored")) << line;
    EXPECT_EQ(line.find(" ;"), std::string::npos) << line;
    EXPECT_EQ(run.out.find("AGENTMUX: AGENTMUX:"), std::string::npos) << run.out;

    // No description anywhere: the agent says so and serves its own modules.
    run = Host(dir_ + "/nowhere", "open; modules");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out,
                  {"AGENTMUX: No module server configuration files found (*.xml)\n", "module Tarn316_0: type "});
    EXPECT_EQ(run.out.find("vector AGENTMUX"), std::string::npos) << run.out;
}

// A long requires chain of display types (each type requiring the next, 3000 links), a DCC
// module of a higher version whose register shows the chain's first type, and many modules:
// the agent opens, the module server takes the new DCC, and its registers are read. A
// description file in the working directory is never read.
TEST_F(RdiHostModules, LongRequiresChainsOpenAndTheWorkingDirectoryIsNotRead) {
    const std::string big = dir_ + "/big";
    const std::string here = dir_ + "/here";
    std::filesystem::create_directories(big);
    std::filesystem::create_directories(here);
    const std::string head = "<?xml version=\"1.0\"?>\n<!DOCTYPE tarnperip SYSTEM \"tarnperip.dtd\">\n";
    {
        std::ofstream out(big + "/chain.xml");
        out << head << "<tarnperip>\n";
        const int links = 3000;
        for (int i = 0; i < links; ++i) {
            out << "<displaytype><name>link" << i << "</name>";
            if (i + 1 < links) out << "<requires>link" << i + 1 << "</requires>";
            out << "<definition>D" << i << "</definition></displaytype>\n";
        }
        for (int i = 0; i < 3000; ++i)
            out << "<module><type>Spare" << i << "</type><name>spare" << i << "</name></module>\n";
        out << "<module version=\"2\"><type>CommsChannel</type><name>DCC</name>"
               "<register><name>chained</name><description>Shown through the chain</description>"
               "<display>link0</display><access>R</access><cpreg cp=\"14\" crn=\"0\" crm=\"0\"/></register>"
               "</module>\n</tarnperip>\n";
    }
    std::ofstream(here + "/local.xml") << head
                                       << "<tarnperip><board><name>PolyTwo</name><core>Tarn316</core>"
                                          "<component><name>LOCAL</name><type>SysRegs</type></component>"
                                          "</board></tarnperip>\n";
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(here);
    HostRun run = Host(big + ":" + Shipped(), "open; modules; mreg DCC; mreg DCC chained");
    std::filesystem::current_path(old);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectInOrder(run.out, {"module DCC: type , vector AGENTMUX\n", "module SYSREGS: type , vector AGENTMUX\n",
                            "DCC.chained (32 bits): Shown through the chain\n", "DCC.chained = 0x"});
    EXPECT_EQ(run.out.find("LOCAL"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("requires itself"), std::string::npos) << run.out;
}

}  // namespace
