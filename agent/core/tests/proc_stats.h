// What /proc tells a benchmark of another process: its processor time and how often its threads
// went to sleep.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

namespace procstats {

// The processor time (user + system) of process pid so far, in seconds; negative when unknown.
inline double ProcessorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The times each thread of process pid went to sleep so far (its voluntary context switches), by
// the thread's name (threads of one name together).
inline std::map<std::string, unsigned long long> SleepsByThread(pid_t pid) {
    std::map<std::string, unsigned long long> sleeps;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps[name] += std::stoull(line.substr(24));
    }
    return sleeps;
}

// The times each thread of process pid went to sleep so far, by thread id.
inline std::map<pid_t, unsigned long long> SleepsByTask(pid_t pid) {
    std::map<pid_t, unsigned long long> sleeps;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sleeps[static_cast<pid_t>(std::stol(task.path().filename().string()))] = std::stoull(line.substr(24));
    }
    return sleeps;
}

// How often the threads of process pid went to sleep since `before` (SleepsByTask then). A thread
// that ended in between takes its count with it: the total never goes back.
inline unsigned long long SleepsSince(pid_t pid, const std::map<pid_t, unsigned long long>& before) {
    unsigned long long sleeps = 0;
    for (const auto& [tid, n] : SleepsByTask(pid)) {
        const auto old = before.find(tid);
        sleeps += old == before.end() ? n : n - std::min(n, old->second);
    }
    return sleeps;
}

}  // namespace procstats
