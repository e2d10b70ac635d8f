// Execution across processes: the PolyprobeServer process runs the shipped two-core virtual
// board; rdihost loads the agent library, which reaches the server over ONC RPC on a fixed
// test port, and runs programs on the Tarn316 core on TAP 0: semihosted console output, the
// program's exit, breakpoints, watchpoints and the user's stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board_server.h"
#include "tests/support/host_run.h"

namespace {

using shelltest::Env;
using testsupport::HostRun;

class ExecServerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        const bool started = server_.Start("exec-server", "exec-", &error);
        dir_ = server_.dir;
        ASSERT_TRUE(started) << error;
    }
    static void TearDownTestSuite() { server_.Stop(); }

    // rdihost with the agent, the server on the test port and the core on TAP 0; with
    // interruptAfterMs the host gets SIGINT (its user's stop) that long after it started.
    HostRun Host(const std::string& commands, int interruptAfterMs = 0) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        std::vector<std::string> argv = {host,       "--agent",   build + "/agent/libPolyprobe.so",
                                         "--server", "127.0.0.1", "--tap",
                                         "0",        "--driver",  "Tarn316",
                                         "-c",       commands};
        return testsupport::RunHostProgram(host, argv, dir_, 60000, interruptAfterMs);
    }

    // Writes a program image (little-endian words, then bytes) to a file for "load".
    static std::string Program(const std::string& name, const std::vector<uint32_t>& words,
                               const std::string& tail = "") {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (uint32_t w : words)
            for (int b = 0; b < 4; ++b) out.put(static_cast<char>(w >> (8 * b)));
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        out.put('\0');
        return path;
    }

    static std::string dir_;
    static testsupport::BoardServer server_;
};
std::string ExecServerEndToEnd::dir_;
testsupport::BoardServer ExecServerEndToEnd::server_;

constexpr uint32_t kSwi = 0xEF123456u;
constexpr uint32_t kLoop = 0xEAFFFFFEu;  // b .

TEST_F(ExecServerEndToEnd, SemihostedHelloPrintsThroughTheHostConsole) {
    const std::string hello = Program("hello.bin",
                                      {0xE3A00004u,  // mov r0, #4          write0
                                       0xE28F1014u,  // add r1, pc, #0x14   the string at 0x8020
                                       kSwi,
                                       0xE3A00018u,  // mov r0, #0x18       report exception
                                       0xE59F1004u,  // ldr r1, [pc, #4]    application exit
                                       kSwi, kLoop, 0x00020026u},
                                      "hello\n");
    HostRun run = Host("open; info 385 1; load " + hello + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc");
    EXPECT_NE(run.out.find("hello\n"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("program exited, pc = 0x00008014"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("pc = 0x00008014"), std::string::npos) << run.out;
}

TEST_F(ExecServerEndToEnd, BreakpointAndWatchpointStops) {
    const std::string prog = Program("points.bin",
                                     {0xE3A00A09u,  // mov r0, #0x9000
                                      0xE3A01005u,  // mov r1, #5
                                      0xE1A00000u,  // nop
                                      0xE5801000u,  // str r1, [r0]
                                      0xE1A00000u, 0xE1A00000u, kLoop});
    HostRun run = Host("open; load " + prog + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; break 0x8008; go; reg pc");
    EXPECT_NE(run.out.find("breakpoint reached, pc = 0x00008008"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("pc = 0x00008008"), std::string::npos) << run.out;
    run = Host("open; load " + prog + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; watch 0x9000 w; go; read 0x9000 4");
    EXPECT_NE(run.out.find("watchpoint accessed"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("05 00 00 00"), std::string::npos) << run.out;
}

TEST_F(ExecServerEndToEnd, TheUsersStopEndsExecution) {
    const std::string loop = Program("loop.bin", {kLoop});
    HostRun run = Host("open; load " + loop + " 0x8000; reg cpsr=0xd3; reg pc=0x8000; go; reg pc", 3000);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("interrupted"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("pc = 0x00008000"), std::string::npos) << run.out;
}

// Semihosting writes a string the program's memory cannot give: at unmapped addresses, or without
// its terminator at the end of RAM. Served by SWI the call writes what can be read and returns at
// once. Over the comms channel the handler's read aborts (the program's abort vector holds the
// core), and the call is served as by SWI: it returns at once the same. On the Tarn3 core over RPC
// and on the Tarn5 core over shared memory.
struct UnreadableString {
    const char* name;
    const char* tap;
    const char* driver;
    const char* server;    // "localhost": shared memory
    uint32_t address;      // the string
    const char* readable;  // what of it the SWI path writes
};

class UnreadableStringEndToEnd : public ::testing::TestWithParam<UnreadableString> {
protected:
    static void SetUpTestSuite() {
        std::string error;
        server_.driverFiles = {&vcores::Tarn316Profile(), &vcores::Tarn512Profile()};
        const bool started = server_.Start("unreadable", "unreadable-", &error);
        ASSERT_TRUE(started) << error;
    }
    static void TearDownTestSuite() { server_.Stop(); }

    std::vector<std::string> Argv(const std::string& commands) const {
        const UnreadableString& c = GetParam();
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        return {build + "/host/rdihost",
                "--agent",
                build + "/agent/libPolyprobe.so",
                "--server",
                c.server,
                "--tap",
                c.tap,
                "--driver",
                c.driver,
                "-c",
                commands};
    }

    // A marker string, then the string under test, then the program's exit; the abort vector
    // holds the core; the string's last bytes at the end of RAM have no terminator.
    std::string Session(const std::string& semihosting) const {
        const std::string dir = server_.dir;
        const std::string program = testsupport::WriteProgramFile(
            dir + "/unreadable.bin", {0xE3A00004u,  // 8000 mov r0, #4
                                      0xE28F1020u,  // 8004 add r1, pc, #0x20: "begin\n"
                                      kSwi,         // 8008
                                      0xE3A00004u,  // 800C mov r0, #4
                                      0xE59F100Cu,  // 8010 ldr r1, [pc, #0xC]: the string
                                      kSwi,         // 8014
                                      0xE3A00018u,  // 8018 mov r0, #0x18
                                      0xE59F1004u,  // 801C ldr r1, [pc, #4]: application exit
                                      kSwi,         // 8020
                                      GetParam().address, 0x00020026u, 0x69676562u, 0x000A6E});  // 802C "begin\n"
        const std::string vector = testsupport::WriteProgramFile(dir + "/abortvector.bin", {kLoop});
        const std::string tail = testsupport::WriteProgramFile(dir + "/tail.bin", {0x44434241u, 0x48474645u});
        return "open; info 385 " + semihosting + "; load " + program + " 0x8000; load " + vector + " 0x10; load " +
               tail + " 0x3FFFF8; reg cpsr=0xd3; reg sp=0x30000; reg pc=0x8000; go; reg pc; reg sp";
    }

    static testsupport::BoardServer server_;
};
testsupport::BoardServer UnreadableStringEndToEnd::server_;

TEST_P(UnreadableStringEndToEnd, TheCallReturnsAtOnceBySwiAndOverTheCommsChannel) {
    for (const char* semihosting : {"1", "2"}) {
        SCOPED_TRACE(std::string("semihosting mode ") + semihosting);
        const std::vector<std::string> argv = Argv(Session(semihosting));
        HostRun run = testsupport::RunHostProgram(argv.front(), argv, server_.dir, 60000);
        EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
        testsupport::ExpectInOrder(
            run.out, {"begin\n" + std::string(GetParam().readable) + "stopped: program exited, pc = 0x00008020\n",
                      "pc = 0x00008020\n", "sp = 0x00030000\n"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cores, UnreadableStringEndToEnd,
    ::testing::Values(UnreadableString{"Tarn316RpcUnmapped", "0", "Tarn316", "127.0.0.1", 0x500000, ""},
                      UnreadableString{"Tarn316RpcEndOfRam", "0", "Tarn316", "127.0.0.1", 0x3FFFF8, "ABCDEFGH"},
                      UnreadableString{"Tarn512SharedMemoryUnmapped", "1", "Tarn512", "localhost", 0x500000, ""},
                      UnreadableString{"Tarn512SharedMemoryEndOfRam", "1", "Tarn512", "localhost", 0x3FFFF8,
                                       "ABCDEFGH"}),
    [](const ::testing::TestParamInfo<UnreadableString>& i) { return std::string(i.param.name); });

// Two debuggers, one per core of the two-core board, with the server in the All Run/Stop mode:
// both cores form one synchronised-start group and each one's stop stops the other.
class SyncRunControlEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        log_ = "/tmp/pp-sync-server-" + std::to_string(getpid()) + ".log";
        const bool started = server_.Start("sync-server", "sync-", &error, {"--run-control", "1", "--log", log_});
        dir_ = server_.dir;
        ASSERT_TRUE(started) << error;
        auto built = ppdbuild::BuildPpdImage(vcores::Tarn512Profile(), ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        std::ofstream(dir_ + "/Tarn512.ppd", std::ios::binary)
            .write(reinterpret_cast<const char*>(built.image.data()), static_cast<std::streamsize>(built.image.size()));
    }
    static void TearDownTestSuite() {
        server_.Stop();
        std::remove(log_.c_str());
    }

    // A command script fed to rdihost while it runs, one command a line, through a named pipe:
    // the test decides when each debugger gets its next command.
    class Script {
    public:
        explicit Script(std::string path) : path_(std::move(path)) { mkfifo(path_.c_str(), 0600); }
        ~Script() { End(); }
        Script(const Script&) = delete;
        Script& operator=(const Script&) = delete;
        const std::string& Path() const { return path_; }
        // Waits for the host to open its script, up to 60 s.
        bool Connect() {
            for (int i = 0; i < 6000 && fd_ < 0; ++i) {
                fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
            return fd_ >= 0;
        }
        void Send(const std::vector<std::string>& commands) {
            for (const std::string& c : commands) {
                const std::string line = c + "\n";
                ASSERT_EQ(write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            }
        }
        // The script ends: the host runs what it has and exits.
        void End() {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
        }

    private:
        std::string path_;
        int fd_ = -1;
    };

    // rdihost on one core, its commands from `script`; its output files go to a directory of its own.
    static HostRun Host(const std::string& name, const std::string& tap, const std::string& driver,
                        const std::string& script) {
        const std::string build = Env("POLYPROBE_BUILD_DIR");
        const std::string host = build + "/host/rdihost";
        const std::string dir = dir_ + "/" + name;
        std::filesystem::create_directories(dir);
        std::vector<std::string> argv = {host,       "--agent",   build + "/agent/libPolyprobe.so",
                                         "--server", "127.0.0.1", "--tap",
                                         tap,        "--driver",  driver,
                                         "--script", script};
        return testsupport::RunHostProgram(host, argv, dir, 120000);
    }

    static std::string Program(const std::string& name, const std::vector<uint32_t>& words) {
        return testsupport::WriteProgramFile(dir_ + "/" + name, words);
    }

    // Waits until the protocol log holds `count` lines with `text`, up to 60 s.
    static bool WaitForLogLines(const std::string& text, size_t count) {
        for (int i = 0; i < 600; ++i) {
            const std::string log = testsupport::ReadTextFile(log_);
            size_t found = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
            if (found >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The little-endian word that "read ADDRESS 4" printed last.
    static uint64_t LastWordRead(const std::string& out) {
        std::istringstream lines(out);
        std::string line;
        uint64_t word = ~0ull;
        while (std::getline(lines, line)) {
            unsigned b[4];
            char tail = 0;
            // A dump line starts with its address ("0x00009000: ").
            const size_t colon = line.find(": ");
            const std::string bytes = colon == std::string::npos ? line : line.substr(colon + 2);
            if (std::sscanf(bytes.c_str(), "%2x %2x %2x %2x%c", &b[0], &b[1], &b[2], &b[3], &tail) == 4)
                word = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint64_t>(b[3]) << 24;
        }
        return word;
    }

    static std::string dir_;
    static std::string log_;
    static testsupport::BoardServer server_;
};
std::string SyncRunControlEndToEnd::dir_;
std::string SyncRunControlEndToEnd::log_;
testsupport::BoardServer SyncRunControlEndToEnd::server_;

TEST_F(SyncRunControlEndToEnd, GoStartsTheGroupTogetherAndOneCoresStopStopsTheOther) {
    // Both cores count loops at 0x9000; the Tarn316 stops at a breakpoint after 0x10000 loops,
    // the Tarn512 would count for ever.
    const std::string counted = Program("counted.bin", {0xE3A00A09u,  // mov r0, #0x9000
                                                        0xE3A01000u,  // mov r1, #0
                                                        0xE2811001u,  // add r1, r1, #1
                                                        0xE5801000u,  // str r1, [r0]
                                                        0xE3510801u,  // cmp r1, #0x10000
                                                        0x1AFFFFFBu,  // bne 0x8008
                                                        0xE1A00000u,  // nop (the breakpoint)
                                                        kLoop});
    const std::string endless = Program("endless.bin", {0xE3A00A09u,    // mov r0, #0x9000
                                                        0xE3A01000u,    // mov r1, #0
                                                        0xE2811001u,    // add r1, r1, #1
                                                        0xE5801000u,    // str r1, [r0]
                                                        0xEAFFFFFCu});  // b 0x8008
    Script script316(dir_ + "/tarn316.script"), script512(dir_ + "/tarn512.script");
    HostRun run316, run512;
    std::thread host512([&] { run512 = Host("tarn512", "1", "Tarn512", script512.Path()); });
    std::thread host316([&] { run316 = Host("tarn316", "0", "Tarn316", script316.Path()); });
    const bool connected = script512.Connect() && script316.Connect();
    EXPECT_TRUE(connected);
    if (connected) {
        script512.Send({"open", "load " + endless + " 0x8000", "reg cpsr=0xd3", "reg pc=0x8000"});
        script316.Send({"open", "load " + counted + " 0x8000", "reg cpsr=0xd3", "reg pc=0x8000", "break 0x8018"});
        // Both debuggers have registered their control macros: the group is complete.
        EXPECT_TRUE(WaitForLogLines("TAPOp_SetControlMacros(", 2));
        // The Tarn512's go alone starts nothing: its core waits, ready, for the Tarn316's.
        script512.Send({"go", "read 0x9000 4"});
        script512.End();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        script316.Send({"go", "read 0x9000 4"});
    }
    script316.End();
    script512.End();
    host316.join();
    host512.join();

    EXPECT_NE(run316.out.find("breakpoint reached, pc = 0x00008018"), std::string::npos) << run316.out << run316.err;
    // The server stopped the Tarn512 when the Tarn316 stopped: its go ends with nobody interrupting it.
    EXPECT_EQ(run512.exitCode, 0) << run512.err;
    EXPECT_NE((run512.out + run512.err).find("Server stopped the processor"), std::string::npos)
        << run512.out << run512.err;
    const uint64_t counted316 = LastWordRead(run316.out), counted512 = LastWordRead(run512.out);
    EXPECT_EQ(counted316, 0x10000u) << run316.out;
    EXPECT_GE(counted512, counted316) << "the Tarn512 ran no shorter than the Tarn316\n" << run512.out;

    // The protocol log: nobody was started before both debuggers were ready, then one merged start
    // started both: each read its flags with 0x20 (started) and 0x400 (started by the group).
    const std::string log = testsupport::ReadTextFile(log_);
    std::istringstream lines(log);
    std::string line;
    int readyWrites = 0;
    bool startedBeforeBothReady = false;
    bool startedByGroup[2] = {false, false};
    while (std::getline(lines, line)) {
        // A write answered "chain held by another connection" is retried: only the one that took
        // effect counts.
        if (line.find("TAPOp_WritePrivateFlags(flags=0x10) => err=0") != std::string::npos) ++readyWrites;
        const size_t conn = line.find("ConId ");
        const size_t flags = line.find("TAPOp_ReadPrivateFlags() => err=0, flags=0x");
        if (conn == std::string::npos || flags == std::string::npos) continue;
        const unsigned id = std::stoul(line.substr(conn + 6));
        const unsigned value = std::stoul(line.substr(flags + 43), nullptr, 16);
        if ((value & 0x20) && readyWrites < 2) startedBeforeBothReady = true;
        if (id < 2 && (value & 0x420) == 0x420) startedByGroup[id] = true;
    }
    EXPECT_EQ(readyWrites, 2) << log;
    EXPECT_FALSE(startedBeforeBothReady) << log;
    EXPECT_TRUE(startedByGroup[0] && startedByGroup[1]) << log;
}

}  // namespace
