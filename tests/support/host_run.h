// Runs a host program (rdihost and the like) as a child with stdin from /dev/null and its
// output collected through files in a scratch directory. Header-only: the tests that use it
// link no more than the platform library.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"

namespace testsupport {

struct HostRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts path with argv (argv[0] included), stdin from stdinPath, stdout and stderr going to
// dir/out and dir/err. A start failure is a test failure (false).
inline bool StartHostProgram(const std::string& path, const std::vector<std::string>& argv, const std::string& dir,
                             const std::string& stdinPath, pid_t* pid) {
    int out = open((dir + "/out").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    int err = open((dir + "/err").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    int in = open(stdinPath.c_str(), O_RDONLY);
    pp::SpawnOptions options;
    options.stdinFd = in;
    options.stdoutFd = out;
    options.stderrFd = err;
    std::string error;
    const bool started = pp::SpawnProcess(path, argv, pid, options, &error);
    close(out);
    close(err);
    close(in);
    EXPECT_TRUE(started) << error;
    return started;
}

// Ends a child that did not end (so that it holds no connection for the tests after it) and
// collects its output.
inline void FinishHostRun(pid_t pid, bool ended, const std::string& dir, HostRun* run) {
    if (!ended) pp::TerminateProcess(pid, 1000);
    run->out = ReadTextFile(dir + "/out");
    run->err = ReadTextFile(dir + "/err");
}

// Starts path as StartHostProgram does and waits up to timeoutMs for it to exit. With
// interruptAfterMs the child gets SIGINT (its user's stop) that long after it started. A start or
// wait failure is a test failure.
inline HostRun RunHostProgramFrom(const std::string& path, const std::vector<std::string>& argv, const std::string& dir,
                                  const std::string& stdinPath, uint32_t timeoutMs, int interruptAfterMs = 0) {
    HostRun run;
    pid_t pid = 0;
    if (!StartHostProgram(path, argv, dir, stdinPath, &pid)) return run;
    if (interruptAfterMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interruptAfterMs));
        kill(pid, SIGINT);
    }
    const bool ended = pp::WaitProcess(pid, timeoutMs, &run.exitCode);
    EXPECT_TRUE(ended) << path << " did not end within " << timeoutMs << " ms";
    FinishHostRun(pid, ended, dir, &run);
    return run;
}

// As RunHostProgramFrom with stdin from /dev/null, but the child gets `signal` once its output
// (dir/out) holds `text`: what a user does on seeing the program wait. Not seeing the text within
// timeoutMs is a test failure (the child is then ended).
inline HostRun RunHostProgramSignalledAt(const std::string& path, const std::vector<std::string>& argv,
                                         const std::string& dir, uint32_t timeoutMs, int signal,
                                         const std::string& text) {
    HostRun run;
    pid_t pid = 0;
    if (!StartHostProgram(path, argv, dir, "/dev/null", &pid)) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool seen = false, exited = false;
    while (!(seen = ReadTextFile(dir + "/out").find(text) != std::string::npos) &&
           std::chrono::steady_clock::now() < deadline && !(exited = pp::WaitProcess(pid, 0, &run.exitCode)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(seen) << path << " never wrote: " << text;
    if (seen && !exited) kill(pid, signal);
    const bool ended = exited || (seen && pp::WaitProcess(pid, timeoutMs, &run.exitCode));
    EXPECT_TRUE(ended) << path << " did not end within " << timeoutMs << " ms";
    FinishHostRun(pid, ended, dir, &run);
    return run;
}

// As RunHostProgramFrom with stdin from /dev/null.
inline HostRun RunHostProgram(const std::string& path, const std::vector<std::string>& argv, const std::string& dir,
                              uint32_t timeoutMs, int interruptAfterMs = 0) {
    return RunHostProgramFrom(path, argv, dir, "/dev/null", timeoutMs, interruptAfterMs);
}

// As RunHostProgramFrom with `input` as the child's whole input (kept in dir/in): what a user
// types at a prompt.
inline HostRun RunHostProgramWithInput(const std::string& path, const std::vector<std::string>& argv,
                                       const std::string& dir, const std::string& input, uint32_t timeoutMs) {
    std::ofstream(dir + "/in") << input;
    return RunHostProgramFrom(path, argv, dir, dir + "/in", timeoutMs);
}

// Writes Tarn words, little-endian, to path (a program image for "load"); answers path.
inline std::string WriteProgramFile(const std::string& path, const std::vector<uint32_t>& words) {
    std::ofstream out(path, std::ios::binary);
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) out.put(static_cast<char>(w >> (8 * b)));
    return path;
}

// The texts of `expected` appear in `text` in this order.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const std::string& e : expected) {
        const size_t found = text.find(e, at);
        ASSERT_NE(found, std::string::npos) << "missing, in order: " << e << "\n" << text;
        at = found + e.size();
    }
}

}  // namespace testsupport
