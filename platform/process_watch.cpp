/*
 * Watches processes from one thread and calls back when they end. Watch stores a descriptor for
 * the process and signals the wake descriptor; the thread polls the wake together with the process
 * descriptors, which become readable when their process ends. Sleep gathers the ended ids under
 * the mutex, and Run calls back with it released, so the callback may call Watch. Stop joins the
 * thread before it closes the remaining descriptors.
 */
#include "platform/process_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/thread.h"

namespace pp {

struct ProcessWatch::State {
    Ended ended;
    int wake = -1;                     // an event descriptor: something to watch, or stop
    std::mutex m;                      // guards what follows
    std::map<uint32_t, int> watched;   // process -> its descriptor
    std::vector<uint32_t> endedEarly;  // watched after it had ended
    bool stop = false;
    Thread thread;
};

namespace {

// The descriptor stays tied to this very process, even if its number is given to another one
// later.
int OpenProcess(uint32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)); }

void Signal(int fd) {
    const uint64_t one = 1;
    // The event's counter stays readable until it is read, so a signal sent before poll starts is
    // not lost, and several merge into one.
    static_cast<void>(!write(fd, &one, sizeof one));
}

// The descriptors to sleep on: the wake first, then one per watched process (in `pids`' order).
std::vector<pollfd> Descriptors(ProcessWatch::State& s, std::vector<uint32_t>* pids) {
    std::vector<pollfd> fds{{s.wake, POLLIN, 0}};
    pids->clear();
    // Both lists grow in step, so fds[i] belongs to pids[i - 1]; index 0 is the wake.
    for (const auto& [pid, fd] : s.watched) {
        fds.push_back({fd, POLLIN, 0});
        pids->push_back(pid);
    }
    return fds;
}

// The processes that ended since the last look (and are watched no more); false when the watch
// is to stop.
bool Sleep(ProcessWatch::State& s, std::vector<uint32_t>* ended) {
    std::vector<uint32_t> pids;
    std::vector<pollfd> fds;
    {
        // The lock covers only the copying, so Watch can add a process while poll sleeps. While
        // the thread runs, it alone closes process descriptors, so the copied ones stay valid.
        std::lock_guard<std::mutex> l(s.m);
        if (s.stop) return false;
        fds = Descriptors(s, &pids);
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) {
        uint64_t count = 0;
        // Resets the counter to 0; otherwise each later poll would return at once.
        static_cast<void>(!read(s.wake, &count, sizeof count));
    }
    std::lock_guard<std::mutex> l(s.m);
    // Run hands over an empty list, so the swap also empties endedEarly and each early end is
    // delivered once.
    ended->swap(s.endedEarly);
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        close(fds[i].fd);
        s.watched.erase(pids[i - 1]);
        ended->push_back(pids[i - 1]);
    }
    return !s.stop;
}

void Run(ProcessWatch::State& s) {
    std::vector<uint32_t> ended;
    while (Sleep(s, &ended)) {
        for (const uint32_t pid : ended) s.ended(pid);
        ended.clear();
    }
}

}  // namespace

ProcessWatch::ProcessWatch(Ended ended) : state_(std::make_shared<State>()) {
    state_->ended = std::move(ended);
    state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wake < 0) return;
    State* s = state_.get();
    if (!state_->thread.Start([s] { Run(*s); }, "pp-process-end")) {
        // A wake of -1 marks a watch without a thread: Watch and Stop then return at once.
        close(state_->wake);
        state_->wake = -1;
    }
}

ProcessWatch::~ProcessWatch() { Stop(); }

bool ProcessWatch::Running() const { return state_->wake >= 0 && state_->thread.Joinable(); }

void ProcessWatch::Watch(uint32_t pid) {
    State& s = *state_;
    if (s.wake < 0 || pid == 0) return;
    {
        std::lock_guard<std::mutex> l(s.m);
        if (s.stop || s.watched.count(pid) != 0) return;
        // ESRCH means the process is already gone. Its end is queued for the thread, so the
        // callback does not run inside Watch.
        const int fd = OpenProcess(pid);
        if (fd >= 0)
            s.watched.emplace(pid, fd);
        else if (errno == ESRCH)
            s.endedEarly.push_back(pid);
        else
            return;
    }
    Signal(s.wake);
}

void ProcessWatch::Stop() {
    State& s = *state_;
    if (s.wake < 0) return;
    {
        std::lock_guard<std::mutex> l(s.m);
        // Set before the signal, so that the thread finds the flag when it wakes.
        s.stop = true;
    }
    Signal(s.wake);
    s.thread.Join();
    std::lock_guard<std::mutex> l(s.m);
    for (const auto& [pid, fd] : s.watched) close(fd);
    s.watched.clear();
    close(s.wake);
    // Makes a second Stop, such as the destructor's, do nothing.
    s.wake = -1;
}

// The Tgid line of a thread's status holds the id of its process; strtoul skips the blank before
// the number. The result is 0 when the file cannot be opened.
uint32_t ProcessWatch::ProcessOfThread(uint32_t tid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/status", tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    uint32_t pid = 0;
    char line[128];
    while (pid == 0 && std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "Tgid:", 5) == 0) pid = static_cast<uint32_t>(std::strtoul(line + 5, nullptr, 10));
    std::fclose(f);
    return pid;
}

}  // namespace pp
