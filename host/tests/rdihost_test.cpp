// rdihost driving the real agent library (libPolyprobe.so) through its exports and
// RDI vector: version negotiation, the call log, error texts and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/host_run.h"

namespace {

using testsupport::HostRun;

std::string P(uintptr_t value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%p", reinterpret_cast<void*>(value));
    return buffer;
}

class RdiHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("POLYPROBE_BUILD_DIR");
        ASSERT_NE(build, nullptr) << "run through ctest";
        host_ = std::string(build) + "/host/rdihost";
        agent_ = std::string(build) + "/agent/libPolyprobe.so";
        setenv("POLYPROBE_CONFIG_DIR", "/nonexistent/polyprobe-test", 1);
        setenv("POLYPROBE_MACHINE_CONFIG", "/nonexistent/polyprobe-test/machine.ini", 1);
        unsetenv("POLYPROBE_POLYPROBE_USERDIVERSION");
        char pattern[] = "/tmp/pp-rdihost-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (const char* f : {"/out", "/err", "/script"}) unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
        unsetenv("POLYPROBE_POLYPROBE_USERDIVERSION");
    }

    HostRun Start(std::vector<std::string> args) {
        std::vector<std::string> argv = {host_};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::RunHostProgram(host_, argv, dir_, 30000);
    }
    HostRun WithAgent(std::vector<std::string> args) {
        args.insert(args.begin(), {"--agent", agent_});
        return Start(args);
    }

    std::string host_, agent_, dir_;
};

// Without a display the configuration sheet cannot be shown: the agent answers as its headless
// form does and the host's settings stay as they were (also with the sheet's plug-in beside it).
TEST_F(RdiHostTest, ConfigWithoutADisplayLeavesTheSettings) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
    HostRun run = WithAgent({"--server", "elsewhere", "-c", "config"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("configuration unchanged\n"), std::string::npos) << run.out;
}

// With a display but no usable sheet plug-in beside the agent, the agent says why the sheet
// cannot be shown instead of answering as a cancelled sheet would without a word.
TEST_F(RdiHostTest, ConfigSaysWhyThePlugInCannotBeUsed) {
    namespace fs = std::filesystem;
    const std::string lib = dir_ + "/lib";
    struct Case {
        const char* what;
        const char* content;  // of PolyprobeConfig.so; null: no file
        fs::perms mode;
        const char* reason;
    } cases[] = {{"missing", nullptr, fs::perms::none, "PolyprobeConfig.so is missing"},
                 {"broken", "not a library", fs::perms::owner_read | fs::perms::owner_write,
                  "PolyprobeConfig.so cannot be loaded: "},
                 {"writable by others", "not a library", fs::perms::all,
                  "PolyprobeConfig.so is refused: other users may change it (mode 777)"}};
    // An unreachable display: the plug-in is never started, so none is needed.
    setenv("DISPLAY", ":9999", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(lib);
        fs::create_directories(lib);
        fs::copy_file(agent_, lib + "/libPolyprobe.so");
        if (c.content != nullptr) {
            std::ofstream(lib + "/PolyprobeConfig.so") << c.content;
            fs::permissions(lib + "/PolyprobeConfig.so", c.mode);
        }
        HostRun run = Start({"--agent", lib + "/libPolyprobe.so", "--server", "elsewhere", "-c", "config"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.err.find("the configuration sheet cannot be shown: " + lib + "/" + c.reason), std::string::npos)
            << run.err;
    }
    fs::remove_all(lib);
    unsetenv("DISPLAY");
}

TEST_F(RdiHostTest, NegotiatesTheRdiVersion) {
    struct Case {
        const char* requested;
        const char* registry;
        const char* shown;
    } cases[] = {{"151", nullptr, "RDI version 151\n"},
                 {"150", nullptr, "RDI version 150\n"},
                 {"152", nullptr, "RDI version 150\n"},  // unknown versions fall back to 150
                 {"150", "1.51", "RDI version 151\n"},   // the settings store override wins
                 {"151", "150", "RDI version 150\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        if (c.registry)
            setenv("POLYPROBE_POLYPROBE_USERDIVERSION", c.registry, 1);
        else
            unsetenv("POLYPROBE_POLYPROBE_USERDIVERSION");
        HostRun run = WithAgent({"--rdi", c.requested, "-c", "quit"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.shown);
        EXPECT_NE(run.err.find("Connect the Tarn Debugger to a Polyprobe unit attached to target hardware."),
                  std::string::npos);
    }
}

TEST_F(RdiHostTest, LogsEveryRdiCallWithItsWrapperLine) {
    // A server but no processor configured: open agent fails after creating the agent
    // state, so the log can be switched on without any server.
    HostRun run = WithAgent({"--log", "--server", "benchhost", "-c", "open; read 0x8000 16; info 11; close"});
    EXPECT_EQ(run.exitCode, 1);
    const std::string core = P(0xAAAAAAAAu);
    EXPECT_NE(run.err.find("rdihost: open agent failed: 264: Before you can use the debugger, you must select\n"),
              std::string::npos)
        << run.err;
    // The call that switches the log on is not logged itself (the level was 0 when it began).
    EXPECT_EQ(run.err.find("RDIInfo_SetLog"), std::string::npos) << run.err;
    size_t read = run.err.find("RDI_Read(mh=0x" + core + ", source=0x8000, dest=0x");
    ASSERT_NE(read, std::string::npos) << run.err;
    const std::string tail = ", *nbytes=0x10, type=0) => err=166, *nbytes=0x10\n";
    EXPECT_EQ(run.err.compare(run.err.find(", *nbytes", read), tail.size(), tail), 0) << run.err.substr(read, 120);
    EXPECT_NE(run.err.find("RDI_Info(mh=0x" + core + ", type=RDIInfo #11, arg1=, arg2=) => err=254, arg1=, arg2=\n"),
              std::string::npos);
    EXPECT_NE(run.err.find("RDI_ErrMess(agent=0x" + P(0) + ", buf=0x"), std::string::npos);
    EXPECT_NE(run.err.find("RDI_CloseAgent(agent=0x" + P(0) + ") => err=Unknown\n"), std::string::npos);
}

TEST_F(RdiHostTest, WithoutLogNothingIsLogged) {
    HostRun run = WithAgent({"--server", "benchhost", "-c", "open; read 0 4"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.find("RDI_"), std::string::npos) << run.err;
}

TEST_F(RdiHostTest, ErrorTextsAndExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* text;
    } cases[] = {
        // Nothing configured: the user is sent to the configuration dialog.
        {{"-c", "open"}, 1, "open agent failed: 264: Before you can use the debugger, you must select\na processor"},
        // The processor is missing from the configuration of an RDI 1.5 host too.
        {{"--rdi", "150", "--server", "h", "-c", "open"}, 1, "open agent failed: 264"},
        // Calls before any open agent have no state to work on.
        {{"-c", "regs"}, 1, "regs failed: 160: no such module, or it is not open"},
        {{"-c", "bogus"}, 1, "unknown command bogus"},
        {{"-c", "read 0"}, 1, "read ADDR LEN"},
        {{"-c", "quit; open"}, 0, ""},  // quit ends the session before open
        {{"-c", ""}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        HostRun run = WithAgent(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    }
}

TEST_F(RdiHostTest, CommandLineOptions) {
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> texts;  // every one is in the error output
    } bad[] = {
        {{"--server"}, {"rdihost: --server needs a value"}},
        {{"-c"}, {"rdihost: -c needs a value"}},
        {{"--answer"}, {"rdihost: --answer needs a value"}},
        {{"--answer", "maybe"}, {"rdihost: --answer yes|no|ok|cancel|abort|retry|ignore|N"}},
        {{"--answer", "7"}, {"rdihost: --answer yes|no|ok|cancel|abort|retry|ignore|N"}},
        // A number option without its value names both the missing value and the option's form.
        {{"--tap"}, {"rdihost: --tap needs a value", "rdihost: --tap N (0-255)"}},
        {{"--tap", "256"}, {"rdihost: --tap N (0-255)"}},
        {{"--tap", "x"}, {"rdihost: --tap N (0-255)"}},
        {{"--rdi", "1001"}, {"rdihost: --rdi 150|151"}},
        {{"--bytesex", "middle"}, {"rdihost: --bytesex little|big"}},
        {{"--bytesex"}, {"rdihost: --bytesex needs a value"}},
        {{"--logs"}, {"rdihost: unknown option --logs\nusage: rdihost --agent PATH", "--script FILE]"}},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
        HostRun run = WithAgent(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        for (const char* text : c.texts) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    }
    // The limits themselves, and every kind of option together, are taken.
    HostRun run = WithAgent({"--tap",    "255",   "--rdi",        "1000",      "--log", "--answer", "1",
                             "--answer", "Retry", "--monitor",    "--bytesex", "Big",   "--server", "h",
                             "--driver", "d",     "--connection", "c",         "-c",    "quit"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const char* text : {"needs a value", "unknown option", "--tap N", "--rdi 150|151"})
        EXPECT_EQ(run.err.find(text), std::string::npos) << run.err;
}

TEST_F(RdiHostTest, HelpPrintsTheUsageAndSucceeds) {
    // No agent needed; the other options given with it are not acted on.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--agent", "/nonexistent/libPolyprobe.so", "--help", "-c", "open"}}) {
        SCOPED_TRACE(args.front());
        HostRun run = Start(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("usage: rdihost --agent PATH", 0), 0u) << run.out;
        for (const char* text : {"--script FILE]\n", "  -h, --help ", "commands: open, close,", "step [N]",
                                 "yes, no, ok, cancel, abort, retry or ignore", "--monitor", "dcc N [WORD...]"})
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
}

// A command used wrongly fails with its own form, the one help lists; the session goes on to
// the next command, and the aliases end it as quit does.
TEST_F(RdiHostTest, WrongUseSaysTheCommandsForm) {
    struct Case {
        const char* use;
        const char* form;
    } cases[] = {
        {"regs x", "regs [mode]"},
        {"reg", "reg NAME[=VALUE]"},
        {"cp 16 0", "cp CPNUM REG[=VALUE]"},
        {"read 0", "read ADDR LEN"},
        {"write 0", "write ADDR BYTES..."},
        {"load f", "load FILE ADDR"},
        {"break", "break ADDR [16|32]"},
        {"watch 0 x", "watch ADDR [r|w]"},
        {"clear", "clear ID"},
        {"step x", "step [N]"},
        {"dcc 0", "dcc N [WORD...]"},
        {"info", "info CODE [ARG1 [ARG2]]"},
        {"prop x", "prop ID[=VALUE]"},
        {"mreg", "mreg MODULE [NAME[=VALUE]]"},
        {"proxy on", "proxy [off]"},
        {"treg 0", "treg BANK MASK[=VALUE,...]"},
        {"vtrace", "vtrace on|off|clear|read OFFSET COUNT|reg MASK[=VALUE,...]"},
    };
    std::string commands;
    for (const Case& c : cases) commands += std::string(c.use) + "; ";
    HostRun run = WithAgent({"-c", commands + "break 0x8000 8; bogus; exit; read 0"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const HostRun help = Start({"--help"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.use);
        EXPECT_NE(run.err.find("rdihost: " + std::string(c.form) + "\n"), std::string::npos) << run.err;
        EXPECT_NE(help.out.find(std::string(" ") + c.form + ","), std::string::npos) << help.out;
    }
    EXPECT_NE(run.err.find("rdihost: break ADDR [16|32]: an instruction is 16 or 32 bits wide\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("rdihost: unknown command bogus\n"), std::string::npos) << run.err;
    // exit ended the session: the read after it did not run.
    const size_t read = run.err.find("rdihost: read ADDR LEN\n");
    EXPECT_EQ(run.err.find("rdihost: read ADDR LEN\n", read + 1), std::string::npos) << run.err;
    EXPECT_NE(help.out.find(", quit\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("exit"), std::string::npos) << help.out;
}

TEST_F(RdiHostTest, ScriptFilesAndBadAgents) {
    std::ofstream(dir_ + "/script") << "# a comment\n\ninfo 2048\nquit\nopen\n";
    HostRun run = WithAgent({"--script", dir_ + "/script"});
    EXPECT_EQ(run.exitCode, 1);  // info without an agent: 160
    EXPECT_NE(run.err.find("info failed: 160"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("open agent"), std::string::npos);

    run = Start({"--agent", "/nonexistent/libPolyprobe.so", "-c", "quit"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("cannot load agent"), std::string::npos);
    run = Start({"-c", "quit"});
    EXPECT_EQ(run.exitCode, 2);
    run = Start({"--agent", host_, "-c", "quit"});  // not a shared library
    EXPECT_EQ(run.exitCode, 2);
}

}  // namespace
