// Dynamic libraries, child processes, the diagnostic log and the clock.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/debuglog.h"
#include "platform/dynlib.h"
#include "platform/spawn.h"

namespace pp {
namespace {

TEST(PlatformDynamicLibrary, RefusesRelativePathsWithAReason) {
    for (const char* path : {"libm.so.6", "./libpp_platform_testlib.so", "lib/x.so", "", "~/x.so"}) {
        DynamicLibrary lib;
        std::string error;
        EXPECT_FALSE(lib.Load(path, &error)) << path;
        EXPECT_FALSE(lib.IsLoaded());
        EXPECT_NE(error.find("absolute"), std::string::npos) << path << ": " << error;
        EXPECT_EQ(lib.Error(), error);
    }
}

TEST(PlatformDynamicLibrary, LoadsAbsolutePathFindsSymbolsAndUnloads) {
    const std::string path = PP_TESTLIB_PATH;
    {
        DynamicLibrary lib;
        ASSERT_TRUE(lib.Load(path)) << lib.Error();
        auto answer = lib.SymbolAs<int (*)()>("pp_testlib_answer");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        EXPECT_EQ(lib.Symbol("no_such_symbol"), nullptr);
        EXPECT_FALSE(lib.Error().empty());
        DynamicLibrary moved = std::move(lib);
        EXPECT_FALSE(lib.IsLoaded());
        EXPECT_TRUE(moved.IsLoaded());
        EXPECT_EQ(moved.Path(), path);
    }
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded after destruction";

    DynamicLibrary missing;
    std::string error;
    EXPECT_FALSE(missing.Load("/nonexistent/libnothing.so", &error));
    EXPECT_FALSE(error.empty());
}

// Runs path with argv, collecting its standard output through a pipe.
std::string RunAndCapture(const std::string& path, const std::vector<std::string>& argv, int* exitCode) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "<pipe>";
    SpawnOptions options;
    options.stdoutFd = fds[1];
    pid_t pid = -1;
    std::string error;
    const bool started = SpawnProcess(path, argv, &pid, options, &error);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (started && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (!started) return "<spawn: " + error + ">";
    if (!WaitProcess(pid, 10000, exitCode)) return "<no exit>";
    return out;
}

TEST(PlatformSpawn, ArgumentsReachTheChildLiterally) {
    int code = -1;
    const std::string out =
        RunAndCapture("/usr/bin/printf", {"printf", "[%s]", "a;b $(x)", "*", "`id`", "two  spaces", "'q\"", ""}, &code);
    EXPECT_EQ(out, "[a;b $(x)][*][`id`][two  spaces]['q\"][]");
    EXPECT_EQ(code, 0);
}

TEST(PlatformSpawn, ReportsExitStatusAndFailures) {
    int code = -1;
    RunAndCapture("/bin/false", {}, &code);
    EXPECT_EQ(code, 1);

    pid_t pid = -1;
    std::string error;
    EXPECT_FALSE(SpawnProcess("/nonexistent/program", {"program"}, &pid, &error));
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
    EXPECT_FALSE(SpawnProcess("", {}, &pid, &error));
}

TEST(PlatformSpawn, ChildInheritsOnlyTheStandardStreams) {
    // A descriptor without close-on-exec (as a careless library might leave).
    int leaked = dup2(STDERR_FILENO, 57);
    ASSERT_EQ(leaked, 57);
    int code = -1;
    const std::string out = RunAndCapture("/bin/ls", {"ls", "/proc/self/fd"}, &code);
    close(leaked);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.find("57"), std::string::npos) << out;
    EXPECT_NE(out.find("0\n1\n2\n"), std::string::npos) << out;
}

TEST(PlatformSpawn, WaitIsBoundedAndTerminateEndsTheChild) {
    pid_t pid = -1;
    ASSERT_TRUE(SpawnProcess("/bin/sleep", {"sleep", "30"}, &pid));
    EXPECT_FALSE(WaitProcess(pid, 20));
    EXPECT_TRUE(TerminateProcess(pid, 2000));
    EXPECT_FALSE(WaitProcess(pid, 0)) << "already reaped";
}

// What became of a stopped child when the process group its parent runs in lost its link to the
// rest of the session: 'S' still stopped, 'H' ended by SIGHUP, '?' anything else. The parent runs
// in a group led by another process (as a test runs in its runner's group); that leader ends while
// the child is stopped, as a runner's shell ends when it was started in the background.
char StoppedChildAfterItsGroupLostItsLink(bool ownProcessGroup) {
    int result[2];
    if (pipe(result) != 0) return '?';
    const pid_t leader = fork();
    if (leader == 0) {
        setpgid(0, 0);
        int stopped[2];
        if (pipe(stopped) != 0) _exit(1);
        if (fork() == 0) {  // the child's parent, in the leader's group
            SpawnOptions options;
            options.ownProcessGroup = ownProcessGroup;
            pid_t child = 0;
            if (!SpawnProcess("/bin/sleep", {"sleep", "30"}, &child, options)) _exit(1);
            int status = 0;
            kill(child, SIGSTOP);
            waitpid(child, &status, WUNTRACED);
            (void)!write(stopped[1], "s", 1);
            SleepMs(500);  // the leader has ended meanwhile
            char what = '?';
            if (waitpid(child, &status, WNOHANG | WUNTRACED) == 0) what = 'S';
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) what = 'H';
            (void)!write(result[1], &what, 1);
            kill(child, SIGKILL);
            _exit(0);
        }
        char c;
        (void)!read(stopped[0], &c, 1);
        _exit(0);
    }
    close(result[1]);
    int code = 0;
    WaitProcess(leader, 10000, &code);
    char what = '?';
    if (read(result[0], &what, 1) != 1) what = '?';
    close(result[0]);
    return what;
}

// A child in a process group of its own stays stopped when its parent's group loses its link; in
// its parent's group the kernel ends it with SIGHUP.
TEST(PlatformSpawn, AStoppedChildInAGroupOfItsOwnOutlivesItsParentsGroupLosingItsLink) {
    EXPECT_EQ(StoppedChildAfterItsGroupLostItsLink(true), 'S');
    EXPECT_EQ(StoppedChildAfterItsGroupLostItsLink(false), 'H');
}

TEST(PlatformDebugLog, EscapeControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {"del\x7f", "del\\x7F"},
        {"\x1f", "\\x1F"},
        {"caf\xc3\xa9 %s", "caf\xc3\xa9 %s"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(EscapeControl(in), out) << in;
}

TEST(PlatformDebugLog, SwitchableAndOneLinePerCall) {
    std::vector<std::string> lines;
    SetDebugLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
    SetDebugLogEnabled(false);
    DebugLog("hidden %d", 1);
    EXPECT_TRUE(lines.empty());
    SetDebugLogEnabled(true);
    EXPECT_TRUE(DebugLogEnabled());
    DebugLog("value %d of %s\n", 7, "x");
    DebugLog("%s", std::string(5000, 'y').c_str());  // longer than a line: cut, not overrun
    SetDebugLogSink(nullptr);
    SetDebugLogEnabled(false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "value 7 of x");
    EXPECT_GT(lines[1].size(), 100u);
    EXPECT_LT(lines[1].size(), 5000u);
}

TEST(PlatformClock, SleepLastsAtLeastItsTime) {
    const uint64_t us0 = MonotonicUs();
    const uint32_t ms0 = MonotonicMs();
    SleepMs(20);
    SleepMs(0);
    EXPECT_GE(MonotonicUs() - us0, 20000u);
    EXPECT_GE(static_cast<uint32_t>(MonotonicMs() - ms0), 20u);
}

}  // namespace
}  // namespace pp
