// The window test programs' main. The server's RPC service thread lives as long as its process
// (the library it runs on keeps its transports process-wide), so a process holds one server:
// run whole, the program runs each selected test in a process of its own, itself with the test
// as its filter; a single selected test (as ctest runs them) runs here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kAloneVariable = "POLYPROBE_GUI_TEST_ALONE";

// Runs this program with args and the test alone; its exit status, or -1.
int RunSelf(const std::vector<std::string>& args, const std::string& extra, std::string* output) {
    int pipeFds[2] = {-1, -1};
    if (output != nullptr && pipe(pipeFds) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (output != nullptr) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        setenv(kAloneVariable, "1", 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(const_cast<char*>(extra.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    if (output != nullptr) {
        close(pipeFds[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
        close(pipeFds[0]);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The selected tests as "Suite.Name", from the program's own list.
std::vector<std::string> SelectedTests(const std::vector<std::string>& args) {
    std::string list;
    if (RunSelf(args, "--gtest_list_tests", &list) != 0) return {};
    std::vector<std::string> tests;
    std::string suite;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find('\n', at);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const size_t comment = line.find("  #");
        if (comment != std::string::npos) line.erase(comment);
        if (line[0] != ' ') {
            suite = line;
        } else {
            tests.push_back(suite + line.substr(line.find_first_not_of(' ')));
        }
    }
    return tests;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    bool listing = false;
    for (const std::string& a : args) listing = listing || a.rfind("--gtest_list_tests", 0) == 0;
    if (std::getenv(kAloneVariable) == nullptr && !listing) {
        const std::vector<std::string> tests = SelectedTests(args);
        if (tests.size() > 1) {
            std::vector<std::string> failed;
            for (const std::string& test : tests) {
                std::fflush(stdout);
                if (RunSelf(args, "--gtest_filter=" + test, nullptr) != 0) failed.push_back(test);
            }
            std::printf("[==========] %zu tests, each in a process of its own.\n", tests.size());
            if (failed.empty()) {
                std::printf("[  PASSED  ] %zu tests.\n", tests.size());
                return 0;
            }
            for (const std::string& test : failed) std::printf("[  FAILED  ] %s\n", test.c_str());
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
