// Across processes, on the board with the Tarn521, Tarn522, Tarn519 and VantorA1 cache cores:
// the PolyprobeServer process, rdihost and the agent library. Each core's program turns its
// caches on itself and leaves data in them; the debugger sees that data, and code and data it
// patches while the core is stopped are what the core runs and loads when it goes again.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using shelltest::Env;

struct CoreCase {
    const char* driver;
    int tap;
    std::vector<uint32_t> cachesOn;  // the program's first words: its caches on
};
void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.driver; }

// Region 0 (both sides) the whole address space, cacheable and bufferable; protection unit, data
// cache and instruction cache on.
const std::vector<uint32_t> kProtectionUnitOn = {0xE3A0003F, 0xEE060F10, 0xEE060F30, 0xE3A00001, 0xEE020F10,
                                                 0xEE020F30, 0xEE030F10, 0xE3A00A01, 0xE3800005, 0xEE010F10};
// MMU, data cache and instruction cache on.
const std::vector<uint32_t> kMmuOn = {0xE3A00A01, 0xE3800005, 0xEE010F10};
// MOV r0, #2; MOV r1, #0x3F00000; ORR r1, r1, #0xF0000; STR r0, [r1]: the configuration word at
// 0x3FF0000 with the cache on.
const std::vector<uint32_t> kConfigWordOn = {0xE3A00002, 0xE3A0163F, 0xE381180F, 0xE5810000};

// The program after its first words: r4 = 1; r5 = the word at 0x9000; the word 0x33 to 0x9004
// (a write-back line stays dirty); B . (the breakpoint).
const std::vector<uint32_t> kBody = {0xE3A04001, 0xE3A03A09, 0xE5935000, 0xE3A00033, 0xE5830004, 0xEAFFFFFE};

std::string Bytes(uint32_t word) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%02X 0x%02X 0x%02X 0x%02X", word & 0xFF, (word >> 8) & 0xFF,
                  (word >> 16) & 0xFF, word >> 24);
    return text;
}

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// rdihost with the agent library against the server on this machine: TAP `tap`, driver `driver`,
// the host commands `commands`.
testsupport::HostRun RunHost(const testsupport::BoardServer& server, int tap, const std::string& driver,
                             const std::string& commands) {
    return testsupport::RunRdiHost(server, {std::to_string(tap), driver}, commands);
}

// The board of this file with one core's driver file, its text rewritten by `edit` when given,
// serving one rdihost run on that core's TAP. `tag` names the server's scratch folder.
testsupport::HostRun RunOnOwnServer(const char* tag, const coreprofiles::CoreProfile& profile, int tap,
                                    const std::string& commands, const std::string& from = "",
                                    const std::string& to = "") {
    testsupport::BoardServer server;
    server.boardFile = "tarn521_tarn519.board";
    server.configFile = "tarn521_tarn519.cfg";
    server.driverFiles = {&profile};
    std::string error;
    const bool started = server.Start(tag, std::string(tag) + "-", &error, {}, [&](const std::string& text) {
        std::string edited = text;
        if (!from.empty()) edited.replace(edited.find(from), from.size(), to);
        return edited;
    });
    EXPECT_TRUE(started) << error;
    if (!started) return {};
    testsupport::HostRun run = RunHost(server, tap, profile.header.name, commands);
    server.Stop();
    return run;
}

class CacheCoresServerEndToEnd : public ::testing::TestWithParam<CoreCase> {
protected:
    static void SetUpTestSuite() {
        server_.boardFile = "tarn521_tarn519.board";
        server_.configFile = "tarn521_tarn519.cfg";
        server_.driverFiles = {&vcores::Tarn521Profile(), &vcores::Tarn522Profile(), &vcores::Tarn519Profile(),
                               &vcores::VantorA1Profile()};
        std::string error;
        // The cores run a fixed budget per driver call: the Tarn521's runs count on it.
        const bool started = server_.Start("cache52x-server", "cache52x-", &error, {}, [](const std::string& text) {
            std::string edited = text;
            for (size_t at = edited.find("device kind=tarn"); at != std::string::npos;
                 at = edited.find("device kind=tarn", at + 1))
                edited.insert(edited.find('\n', at), " budget=20000");
            return edited;
        });
        ASSERT_TRUE(started) << error;
    }
    static void TearDownTestSuite() { server_.Stop(); }

    testsupport::HostRun Host(const std::string& commands) {
        return RunHost(server_, GetParam().tap, GetParam().driver, commands);
    }

    static testsupport::BoardServer server_;
};
testsupport::BoardServer CacheCoresServerEndToEnd::server_;

// The program (its caches on, then the body) loaded and run to its breakpoint, the data it left
// read, then the patch (r4 = 2 and the data word 0x22) and the body run again.
std::string PatchCommands(const std::vector<uint32_t>& cachesOn) {
    std::vector<uint32_t> program = cachesOn;
    const uint32_t body = 0x8000 + 4 * static_cast<uint32_t>(program.size());
    program.insert(program.end(), kBody.begin(), kBody.end());
    std::string load;
    for (size_t i = 0; i < program.size(); ++i) load += "write " + Hex(0x8000 + 4 * i) + " " + Bytes(program[i]) + "; ";
    const uint32_t stop = 0x8000 + 4 * static_cast<uint32_t>(program.size() - 1);
    const std::string first = load + "write 0x9000 " + Bytes(0x11) + "; write 0x9004 " + Bytes(0) + "; break " +
                              Hex(stop) + "; reg pc=0x8000; go; reg r4; reg r5; read 0x9004 4; ";
    return first + "write " + Hex(body) + " " + Bytes(0xE3A04002) + "; write 0x9000 " + Bytes(0x22) +
           "; reg pc=" + Hex(body) + "; go; reg r4; reg r5; ";
}

// What PatchCommands shows: the first run's registers, the word the core left in its data cache,
// and the patched run's registers.
void ExpectPatchesReachedTheCore(const testsupport::HostRun& run) {
    const size_t firstRun = run.out.find("r4 = 0x00000001");
    ASSERT_NE(firstRun, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("r5 = 0x00000011", firstRun), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("0x00009004: 33 00 00 00", firstRun), std::string::npos) << run.out;
    const size_t second = run.out.find("r4 = 0x00000002", firstRun);
    ASSERT_NE(second, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("r5 = 0x00000022", second), std::string::npos) << run.out;
}

TEST_P(CacheCoresServerEndToEnd, DebuggerSeesTheCachedDataAndThePatchesReachTheCore) {
    testsupport::HostRun run = Host("open; " + PatchCommands(GetParam().cachesOn) + "close");
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    ExpectPatchesReachedTheCore(run);
}

// A debugger read that aborts (with the caches on) is reported, and the next accesses work.
TEST_P(CacheCoresServerEndToEnd, AfterADataAbortTheNextAccessWorks) {
    std::vector<uint32_t> program = GetParam().cachesOn;
    program.push_back(0xEAFFFFFE);
    std::string load;
    for (size_t i = 0; i < program.size(); ++i) load += "write " + Hex(0x8000 + 4 * i) + " " + Bytes(program[i]) + "; ";
    const std::string commands = "open; " + load + "break " + Hex(0x8000 + 4 * (program.size() - 1)) +
                                 "; reg pc=0x8000; go; read 0x40000000 4; write 0x1000 " + Bytes(0xA5A5A5A5) +
                                 "; read 0x1000 4; close";
    testsupport::HostRun run = Host(commands);
    EXPECT_EQ(run.exitCode, 1) << run.err << run.out;  // the aborted read
    EXPECT_NE(run.err.find("read failed"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("0x00001000: a5 a5 a5 a5"), std::string::npos) << run.err << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cores, CacheCoresServerEndToEnd,
                         ::testing::Values(CoreCase{"Tarn521", 0, kProtectionUnitOn},
                                           CoreCase{"Tarn522", 1, kProtectionUnitOn}, CoreCase{"Tarn519", 2, kMmuOn},
                                           CoreCase{"VantorA1", 3, kConfigWordOn}),
                         [](const ::testing::TestParamInfo<CoreCase>& i) { return std::string(i.param.driver); });

// A Tarn519 whose transfers never finish: the debugger's stop ends with the time-out status
// (121 + 256) instead of waiting for ever, and the host goes on to its next commands.
TEST(Tarn519ServerEndToEnd, ATransferThatNeverFinishesEndsWithAnError) {
    const testsupport::HostRun run = RunOnOwnServer(
        "tarn519-stuck", vcores::Tarn519Profile(), 2, "open; read 0x1000 4; close",
        "cp15=transfer48 cp15_id=0x54055190 cp15_delay=2", "cp15=transfer48 cp15_id=0x54055190 cp15_delay=never");
    EXPECT_EQ(run.exitCode, 1) << run.err << run.out;
    EXPECT_NE(run.err.find("open processor failed: 377"), std::string::npos) << run.err << run.out;
}

// A Tarn521 of revision 0 invalidates its caches by register-7 writes that only the core itself
// can make: the agent's coprocessor write runs them. The code the debugger patches over the
// program's instruction-cache lines is what the core runs after the restart; after a debugger
// read that aborts (the protection unit on), the next accesses work.
TEST(Tarn521Revision0ServerEndToEnd, PatchesReachTheCoreAndAbortsAreRecovered) {
    const std::string commands = "open; " + PatchCommands(kProtectionUnitOn) + "read 0x40000000 4; write 0x1000 " +
                                 Bytes(0xA5A5A5A5) + "; read 0x1000 4; close";
    const testsupport::HostRun run =
        RunOnOwnServer("tarn521r0", vcores::Tarn521Profile(), 0, commands, "idcode=0x15210F2F", "idcode=0x05210F2F");
    EXPECT_EQ(run.exitCode, 1) << run.err << run.out;  // the aborted read
    EXPECT_NE(run.err.find("read failed"), std::string::npos) << run.err;
    ExpectPatchesReachedTheCore(run);
    EXPECT_NE(run.out.find("0x00001000: a5 a5 a5 a5"), std::string::npos) << run.err << run.out;
}

// The VantorA1's configuration register, read by the debugger in debug state, is the user's
// word, although the agent keeps the cache off there.
TEST(VantorA1ServerEndToEnd, TheDebuggerReadsTheUsersConfigurationWord) {
    std::string load;
    std::vector<uint32_t> program = kConfigWordOn;
    program.push_back(0xE3A03A09);  // MOV r3, #0x9000
    program.push_back(0xE5935000);  // LDR r5, [r3]: a line in the cache
    program.push_back(0xEAFFFFFE);
    for (size_t i = 0; i < program.size(); ++i) load += "write " + Hex(0x8000 + 4 * i) + " " + Bytes(program[i]) + "; ";
    const std::string commands = "open; " + load + "break " + Hex(0x8000 + 4 * (program.size() - 1)) +
                                 "; reg pc=0x8000; go; read 0x9000 4; read 0x3FF0000 4; read 0x3FF0000 8; close";
    const testsupport::HostRun run = RunOnOwnServer("vantor-server", vcores::VantorA1Profile(), 3, commands);
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("0x03ff0000: 02 00 00 00"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("0x03ff0000: 02 00 00 00 00 00 00 00"), std::string::npos) << run.out;
}

// The configuration register at the special-register base the debugger configured (the default
// one, or another): register 1 written through coprocessor 15 is what a read of that address
// shows at once, also when the address was read (and held by the agent's read-ahead) just before.
TEST(VantorA1ServerEndToEnd, RegisterOneIsTheWordAtTheConfiguredBase) {
    struct Case {
        uint32_t base;
        const char* setUp;
    };
    const Case cases[] = {
        {0x3FF0000, ""},
        {0x100000, "prop 1=0x100000; write 0x100000 0xFF 0xFF 0xFF 0xFF; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.base));
        const std::string read = "read " + Hex(c.base) + " 4";
        const std::string commands =
            std::string("open; ") + c.setUp + "cp 15 1=2; " + read + "; cp 15 1=0; " + read + "; cp 15 1; close";
        const testsupport::HostRun run = RunOnOwnServer("vantor-base", vcores::VantorA1Profile(), 3, commands);
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        char shown[2][48];
        std::snprintf(shown[0], sizeof shown[0], "0x%08x: 02 00 00 00\n", c.base);
        std::snprintf(shown[1], sizeof shown[1], "0x%08x: 00 00 00 00\n", c.base);
        testsupport::ExpectInOrder(run.out, {shown[0], shown[1], "cp15 r1 = 0x00000000\n"});
    }
}

}  // namespace
