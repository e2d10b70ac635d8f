// Named objects shared between processes: shared memory, events, the robust
// mutex and the presence flag. Cross-process cases fork a child that reports
// through its exit status (it never touches gtest).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/shm.h"
#include "platform/spawn.h"

namespace pp {
namespace {

constexpr uint32_t kLong = 5000;

std::string Unique(const char* what) {
    static int counter = 0;
    return std::string("test-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Runs body in a forked child; returns the child's pid. body's result is the exit status. The
// child leads a process group of its own: a child that stops itself is then never a stopped job of
// the test runner's group, which the kernel ends with SIGHUP should that group lose its last link
// to the rest of the session (a runner started in the background whose shell has ended).
pid_t Fork(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        _exit(body());
    }
    return pid;
}

int ExitOf(pid_t pid) {
    int code = -1;
    if (!WaitProcess(pid, 10000, &code)) {
        TerminateProcess(pid, 0);
        return -1;
    }
    return code;
}

TEST(PlatformNames, PerUserNameCarriesTheUidAndOnlySafeCharacters) {
    const std::string uid = std::to_string(geteuid());
    EXPECT_EQ(PerUserName("POLYPROBE_DATA_BUFFER"), "/polyprobe-" + uid + "-POLYPROBE_DATA_BUFFER");
    EXPECT_EQ(PerUserName("a/b c"), "/polyprobe-" + uid + "-a_b_c");
    setenv("POLYPROBE_INSTANCE", "t1", 1);
    EXPECT_EQ(PerUserName("X"), "/polyprobe-" + uid + "-t1-X");
    unsetenv("POLYPROBE_INSTANCE");
}

TEST(PlatformSharedMemory, CreatedPrivateZeroFilledAndSharedWithAnotherProcess) {
    const std::string name = Unique("shm");
    SharedMemory mem;
    ASSERT_TRUE(mem.Create(name, 4096, true)) << mem.Error();
    EXPECT_TRUE(mem.Created());
    struct stat st {};
    ASSERT_EQ(stat(NamedObjectPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto* bytes = static_cast<unsigned char*>(mem.Data());
    for (size_t i = 0; i < mem.Size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
    bytes[0] = 41;

    pid_t child = Fork([&] {
        SharedMemory other;
        if (!other.Open(name, 4096)) return 10;
        auto* p = static_cast<unsigned char*>(other.Data());
        p[100] = static_cast<unsigned char>(p[0] + 1);
        return 0;
    });
    EXPECT_EQ(ExitOf(child), 0);
    EXPECT_EQ(bytes[100], 42);
}

TEST(PlatformSharedMemory, OpenAndCreateRules) {
    const std::string name = Unique("rules");
    SharedMemory missing;
    EXPECT_FALSE(missing.Open(name, 16));
    EXPECT_FALSE(missing.Error().empty());

    SharedMemory owner;
    ASSERT_TRUE(owner.Create(name, 256));
    SharedMemory second;
    EXPECT_FALSE(second.Create(name, 256, true)) << "exclusive create of an existing name";
    ASSERT_TRUE(second.Create(name, 256, false));
    EXPECT_FALSE(second.Created());
    static_cast<char*>(owner.Data())[7] = 'x';
    EXPECT_EQ(static_cast<char*>(second.Data())[7], 'x');
    SharedMemory tooBig;
    EXPECT_FALSE(tooBig.Open(name, 4096)) << "must not map beyond the object";
    SharedMemory whole;
    ASSERT_TRUE(whole.Open(name, 0));
    EXPECT_EQ(whole.Size(), 256u);
    second.Close();  // an opener does not remove the name
    SharedMemory again;
    EXPECT_TRUE(again.Open(name, 256));
    owner.Close();  // the creator does
    EXPECT_FALSE(SharedMemory().Open(name, 256));
}

TEST(PlatformSharedMemory, RefusesAnObjectOthersCanReach) {
    const std::string full = PerUserName(Unique("open"));
    int fd = open(NamedObjectPath(full).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    ASSERT_EQ(ftruncate(fd, 64), 0);
    close(fd);
    SharedMemory mem;
    EXPECT_FALSE(mem.Open(full, 64));
    EXPECT_NE(mem.Error().find("accessible to other users (mode 0666"), std::string::npos) << mem.Error();
    EXPECT_NE(mem.Error().find(NamedObjectPath(full)), std::string::npos) << "names the object: " << mem.Error();
    EXPECT_FALSE(mem.Create(full, 64)) << "Create falls back to the same checks";
    SharedMemory::Unlink(full);
}

TEST(PlatformNamedEvent, SignalsBetweenProcessesBothWays) {
    const std::string ping = Unique("ping"), pong = Unique("pong");
    NamedEvent pingEv, pongEv;
    ASSERT_TRUE(pingEv.Create(ping, false, false)) << pingEv.Error();
    ASSERT_TRUE(pongEv.Create(pong, false, false));
    pid_t child = Fork([&] {
        NamedEvent in, out;
        if (!in.Open(ping) || !out.Open(pong)) return 10;
        if (!in.Wait(kLong)) return 11;
        if (in.IsSet()) return 12;  // auto-reset: taken by this wait
        out.Set();
        return 0;
    });
    pingEv.Set();
    EXPECT_TRUE(pongEv.Wait(kLong));
    EXPECT_EQ(ExitOf(child), 0);
    EXPECT_FALSE(pongEv.Wait(20));
}

TEST(PlatformNamedEvent, CreateOpensAnExistingEventWithItsState) {
    const std::string name = Unique("ready");
    NamedEvent first;
    ASSERT_TRUE(first.Create(name, true, false));
    EXPECT_TRUE(first.Created());
    NamedEvent second;
    ASSERT_TRUE(second.Create(name, false, false));  // arguments ignored for an existing event
    EXPECT_FALSE(second.Created());
    EXPECT_FALSE(second.Wait(20));
    first.Set();
    EXPECT_TRUE(second.Wait(0));
    EXPECT_TRUE(second.Wait(0)) << "manual reset stays set";
    second.Reset();
    EXPECT_FALSE(first.IsSet());
    EXPECT_FALSE(NamedEvent().Open(Unique("none")));
    NamedEvent closed;
    EXPECT_FALSE(closed.Wait(0));
}

TEST(PlatformNamedEvent, WaitUntilWatchesTheStateWithoutTakingIt) {
    const std::string name = Unique("state");
    NamedEvent ev;
    ASSERT_TRUE(ev.Create(name, false, false));
    EXPECT_TRUE(ev.WaitUntil(false, 0));
    EXPECT_FALSE(ev.WaitUntil(true, 20));
    pid_t child = Fork([&] {
        NamedEvent e;
        if (!e.Open(name)) return 10;
        SleepMs(50);  // long enough for the parent to be asleep on the word
        e.Set();
        if (!e.WaitUntil(false, kLong)) return 11;
        return 0;
    });
    EXPECT_TRUE(ev.WaitUntil(true, kLong));
    EXPECT_TRUE(ev.IsSet()) << "an auto-reset event keeps its signal through WaitUntil";
    SleepMs(50);
    ev.Reset();
    EXPECT_EQ(ExitOf(child), 0) << "a process waiting for the clear state is woken by Reset";
    EXPECT_FALSE(ev.Wait(0));
}

// A held signal counts as set until its holder ends the hold; a Set during the hold is a new
// signal that outlives it.
TEST(PlatformNamedEvent, AHeldSignalStaysSetUntilTheHoldEnds) {
    const std::string name = Unique("hold");
    NamedEvent ev, other;
    ASSERT_TRUE(ev.Create(name, false, false));
    ASSERT_TRUE(other.Open(name));
    EXPECT_FALSE(ev.WaitAndHold(20));
    other.Set();
    ASSERT_TRUE(ev.WaitAndHold(kLong));
    EXPECT_TRUE(other.IsSet());
    EXPECT_FALSE(other.WaitUntil(false, 20));
    EXPECT_FALSE(other.Wait(20)) << "a held signal is not taken by a plain wait";
    ev.EndHold();
    EXPECT_TRUE(other.WaitUntil(false, 0));

    other.Set();
    ASSERT_TRUE(ev.WaitAndHold(kLong));
    other.Set();
    ev.EndHold();
    EXPECT_TRUE(ev.WaitAndHold(0)) << "the second signal is still there";
    ev.EndHold();
    EXPECT_FALSE(ev.IsSet());
}

// Two paired ends in two processes answer each other many times over, with the spin deciding
// by the presence words on every round.
TEST(PlatformNamedEvent, PairedEndsExchangeManyRounds) {
    const std::string req = Unique("req"), rep = Unique("rep");
    NamedEvent request, reply;
    ASSERT_TRUE(request.Create(req, false, false));
    ASSERT_TRUE(reply.Create(rep, false, false));
    constexpr int kRounds = 2000;
    pid_t server = Fork([&] {
        NamedEvent in, out;
        if (!in.Open(req) || !out.Open(rep)) return 10;
        NamedEvent::Pair(out, in);
        for (int i = 0; i < kRounds; ++i) {
            if (!in.WaitAndHold(kLong)) return 11;
            out.Set();
            in.EndHold();
        }
        return 0;
    });
    NamedEvent::Pair(request, reply);
    int answered = 0;
    for (int i = 0; i < kRounds; ++i) {
        if (!request.WaitUntil(false, kLong)) break;
        reply.Reset();
        request.Set();
        if (!reply.Wait(kLong)) break;
        ++answered;
    }
    EXPECT_EQ(answered, kRounds);
    EXPECT_EQ(ExitOf(server), 0);
}

namespace {

uint64_t ThreadCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The processors this process may use.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// A request and a reply event with the peer's ends of both opened beside them, as two processes
// would have them.
struct Channel {
    NamedEvent request, reply, peerRequest, peerReply;
    bool Open() {
        const std::string req = Unique("req"), rep = Unique("rep");
        return request.Create(req, false, false) && reply.Create(rep, false, false) && peerRequest.Open(req) &&
               peerReply.Open(rep);
    }
};

}  // namespace

// A waiter on a paired event never holds its processor through a wait the peer does not answer:
// it sleeps at once when the peer is asleep, has never said where it runs, or runs on the
// waiter's own processor, and spins only briefly when the peer runs elsewhere. The processor
// time of a 300 ms wait shows which: a spinning wait would use all of it.
TEST(PlatformNamedEvent, APairedWaiterSpinsOnlyWhileItsPeerRunsElsewhere) {
    const std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    enum class Peer { NeverSaid, Asleep, OnTheWaitersProcessor, OnAnotherProcessor };
    for (Peer peer : {Peer::NeverSaid, Peer::Asleep, Peer::OnTheWaitersProcessor, Peer::OnAnotherProcessor}) {
        if (peer == Peer::OnAnotherProcessor && cpus.size() < 2) continue;
        SCOPED_TRACE(static_cast<int>(peer));
        Channel ch;
        ASSERT_TRUE(ch.Open());
        const int waiterCpu = cpus[0];
        const int peerCpu = peer == Peer::OnAnotherProcessor ? cpus[1] : cpus[0];
        std::thread sleeper;
        if (peer != Peer::NeverSaid) {
            std::thread([&] {
                PinTo(peerCpu);
                NamedEvent::Pair(ch.peerReply, ch.peerRequest);  // says where the peer runs
            }).join();
        }
        if (peer == Peer::Asleep) {
            sleeper = std::thread([&] { ch.peerRequest.Wait(kInfinite); });
            const uint32_t t0 = MonotonicMs();
            while (ch.peerRequest.Sleepers() == 0 && MonotonicMs() - t0 < 10000) SleepMs(1);
            ASSERT_EQ(ch.peerRequest.Sleepers(), 1u);
        }
        uint64_t used = 0;
        bool got = true;
        std::thread waiter([&] {
            PinTo(waiterCpu);
            NamedEvent::Pair(ch.request, ch.reply);
            const uint64_t before = ThreadCpuUs();
            got = ch.reply.Wait(300);
            used = ThreadCpuUs() - before;
        });
        waiter.join();
        EXPECT_FALSE(got);
        EXPECT_LT(used, 30000u) << "the waiter spun through its wait";
        if (sleeper.joinable()) {
            ch.request.Set();
            sleeper.join();
        }
    }
}

// A wait its caller expects to be long naps until shortly before the expected end and stays a
// wait like any other: a set during the nap wakes it, a set after the nap and the spin that
// follows wakes it from the sleep after that, and its own time-out ends it even mid-nap. The
// setter runs on another processor (so that the waiter would spin) and sets once it sees the
// waiter asleep; each wait reports how long it took.
TEST(PlatformNamedEvent, AWaitExpectedToBeLongIsWokenDuringItsNapAndKeepsItsTimeOut) {
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "a waiter spins, and so naps, only for a peer on another processor";
    // A nap far longer than any delay a busy machine puts on a wake-up: a wait that ends in half of
    // it was ended by the set or the time-out, not by the nap.
    constexpr uint32_t kLongNapMs = 20000;
    struct Case {
        const char* what;
        uint32_t expectMs;
        int setAfterMs;  // after the waiter is first seen asleep; negative: never
        uint32_t timeoutMs;
    };
    const Case cases[] = {
        {"set early in a long nap", kLongNapMs, 0, kLong},
        {"set about when expected", 20, 20, kLong},
        {"set after the nap and its spin", 5, 60, kLong},
        {"never set: the time-out ends the nap", kLongNapMs, -1, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Channel ch;
        ASSERT_TRUE(ch.Open());
        std::atomic<bool> peerSaid{false}, sawAsleep{false};
        std::thread setter([&] {
            PinTo(cpus[1]);
            NamedEvent::Pair(ch.peerReply, ch.peerRequest);  // runs elsewhere from here on
            peerSaid = true;
            if (c.setAfterMs < 0) return;
            const uint32_t t0 = MonotonicMs();
            while (ch.reply.Sleepers() == 0 && MonotonicMs() - t0 < 10000) std::this_thread::yield();
            sawAsleep = ch.reply.Sleepers() != 0;
            SleepMs(static_cast<uint32_t>(c.setAfterMs));
            ch.peerReply.Set();
        });
        while (!peerSaid) std::this_thread::yield();
        bool got = false;
        uint64_t elapsed = 0;
        NamedEvent::WaitHint hint{c.expectMs * 1000};
        std::thread waiter([&] {
            PinTo(cpus[0]);
            NamedEvent::Pair(ch.request, ch.reply);
            const uint64_t t0 = MonotonicUs();
            got = ch.reply.Wait(c.timeoutMs, hint);
            elapsed = MonotonicUs() - t0;
        });
        waiter.join();
        setter.join();
        EXPECT_EQ(ch.reply.Sleepers(), 0u);
        if (c.setAfterMs < 0) {
            EXPECT_FALSE(got);
            EXPECT_GE(elapsed, uint64_t{c.timeoutMs} * 1000 - 1000);
            EXPECT_LT(elapsed, kLongNapMs * 500ULL) << "the nap outlasted the wait's time-out";
            continue;
        }
        EXPECT_TRUE(sawAsleep);
        EXPECT_TRUE(got);
        EXPECT_GT(hint.tookUs, 0u);
        EXPECT_LE(hint.tookUs, elapsed);
        if (c.setAfterMs == 0) {
            EXPECT_LT(elapsed, kLongNapMs * 500ULL) << "the set did not end the nap";
        }
        if (c.setAfterMs >= 60) {
            EXPECT_GE(elapsed, 60000u);
        }
    }
}

// A process killed while it waits leaves nothing held: the next waiters and setters, in this
// process and in another, work as before, and a timed wait still ends on time.
TEST(PlatformNamedEvent, AWaiterKilledInItsWaitLeavesTheEventWorking) {
    const std::string name = Unique("killed");
    NamedEvent ev;
    ASSERT_TRUE(ev.Create(name, false, false));
    pid_t victim = Fork([&] {
        NamedEvent e;
        if (!e.Open(name)) return 10;
        e.Wait(kInfinite);
        return 11;
    });
    SleepMs(100);
    kill(victim, SIGKILL);
    EXPECT_EQ(ExitOf(victim), 128 + SIGKILL);

    const uint32_t t0 = MonotonicMs();
    EXPECT_FALSE(ev.Wait(100));
    EXPECT_GE(MonotonicMs() - t0, 100u);
    EXPECT_LT(MonotonicMs() - t0, 2000u);
    pid_t waiter = Fork([&] {
        NamedEvent e;
        return e.Open(name) && e.Wait(kLong) ? 0 : 12;
    });
    SleepMs(50);
    ev.Set();
    EXPECT_EQ(ExitOf(waiter), 0);
    EXPECT_FALSE(ev.IsSet()) << "taken by the one waiter";
}

TEST(PlatformNamedMutex, HeldByAnotherSeesLiveHoldersOnly) {
    const std::string name = Unique("alive"), held = Unique("alive-held");
    NamedMutex mutex;
    NamedEvent heldEv;
    ASSERT_TRUE(mutex.Create(name));
    ASSERT_TRUE(heldEv.Create(held, true, false));
    EXPECT_FALSE(mutex.HeldByAnother());
    pid_t child = Fork([&] {
        NamedMutex m;
        NamedEvent h;
        if (!m.Open(name) || !h.Open(held) || m.Lock(kLong) != NamedMutex::LockResult::Ok) return 10;
        h.Set();
        SleepMs(300);
        _exit(0);  // dies holding it
        return 0;
    });
    ASSERT_TRUE(heldEv.Wait(kLong));
    EXPECT_TRUE(mutex.HeldByAnother());
    EXPECT_EQ(ExitOf(child), 0);
    EXPECT_FALSE(mutex.HeldByAnother()) << "a holder that died is gone";
    EXPECT_EQ(mutex.Lock(0), NamedMutex::LockResult::Ok) << "and the mutex is usable again";
    mutex.Unlock();
}

TEST(PlatformNamedMutex, ExcludesAnotherProcessWithTimedLock) {
    const std::string name = Unique("busy"), held = Unique("held"), release = Unique("release");
    NamedMutex mutex;
    NamedEvent heldEv, releaseEv;
    ASSERT_TRUE(mutex.Create(name)) << mutex.Error();
    ASSERT_TRUE(heldEv.Create(held, true, false));
    ASSERT_TRUE(releaseEv.Create(release, true, false));
    pid_t child = Fork([&] {
        NamedMutex m;
        NamedEvent h, r;
        if (!m.Open(name) || !h.Open(held) || !r.Open(release)) return 10;
        if (m.Lock(kLong) != NamedMutex::LockResult::Ok) return 11;
        h.Set();
        r.Wait(kLong);
        m.Unlock();
        return 0;
    });
    ASSERT_TRUE(heldEv.Wait(kLong));
    EXPECT_EQ(mutex.Lock(0), NamedMutex::LockResult::Timeout) << "a zero wait answers at once";
    EXPECT_EQ(mutex.Lock(20), NamedMutex::LockResult::Timeout);
    releaseEv.Set();
    EXPECT_EQ(mutex.Lock(kLong), NamedMutex::LockResult::Ok);
    EXPECT_EQ(mutex.Lock(0), NamedMutex::LockResult::Ok) << "recursive for its owner";
    mutex.Unlock();
    mutex.Unlock();
    EXPECT_EQ(ExitOf(child), 0);
}

TEST(PlatformNamedMutex, ReportsAnOwnerThatDiedHoldingIt) {
    const std::string name = Unique("abandoned");
    NamedMutex mutex;
    ASSERT_TRUE(mutex.Create(name));
    // Every kind of wait finds the abandonment: unlimited, timed and zero.
    for (uint32_t wait : {kLong, 20u, 0u}) {
        pid_t child = Fork([&] {
            NamedMutex m;
            if (!m.Open(name) || m.Lock(kLong) != NamedMutex::LockResult::Ok) return 10;
            _exit(0);  // dies holding the lock, mapping still in place
            return 0;
        });
        ASSERT_EQ(ExitOf(child), 0);
        EXPECT_EQ(mutex.Lock(wait), NamedMutex::LockResult::Abandoned) << wait;
        mutex.Unlock();
        EXPECT_EQ(mutex.Lock(wait), NamedMutex::LockResult::Ok) << "repaired after the abandonment, " << wait;
        mutex.Unlock();
    }
    EXPECT_EQ(NamedMutex().Lock(0), NamedMutex::LockResult::Error);
}

TEST(PlatformNamedFlag, OneHolderAndGoneWithItsProcess) {
    const std::string name = Unique("SERVER_RUNNING");
    EXPECT_FALSE(NamedFlag::Exists(name));
    {
        NamedFlag flag;
        ASSERT_TRUE(flag.Create(name)) << flag.Error();
        EXPECT_TRUE(NamedFlag::Exists(name));
        NamedFlag second;
        EXPECT_FALSE(second.Create(name));
        EXPECT_FALSE(second.Held());
    }
    EXPECT_FALSE(NamedFlag::Exists(name)) << "released by the destructor";

    // A process that crashes with the flag raised leaves a file but no holder.
    pid_t child = Fork([&] {
        NamedFlag f;
        _exit(f.Create(name) ? 0 : 10);  // no destructor, no clean-up
        return 0;
    });
    ASSERT_EQ(ExitOf(child), 0);
    EXPECT_FALSE(NamedFlag::Exists(name)) << "fooled by a stale flag";
    NamedFlag after;
    EXPECT_TRUE(after.Create(name));
    EXPECT_TRUE(NamedFlag::Exists(name));

    // While this process holds it, another process sees it.
    pid_t observer = Fork([&] { return NamedFlag::Exists(name) ? 0 : 10; });
    EXPECT_EQ(ExitOf(observer), 0);
}

// Another user could pre-create the runtime directory or make it reachable; the directory is then
// refused with a reason that names it, and nothing is created in it.
TEST(PlatformNamedFlag, ARuntimeDirectoryThatIsNotPrivateIsRefusedWithItsReason) {
    char base[] = "/tmp/pp-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string dir = std::string(base) + "/polyprobe";
    const char* savedXdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = savedXdg != nullptr ? savedXdg : "";
    setenv("XDG_RUNTIME_DIR", base, 1);
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"open to others",
         [&] {
             mkdir(dir.c_str(), 0700);
             chmod(dir.c_str(), 0755);
         },
         "is accessible to other users"},
        {"a link", [&] { static_cast<void>(symlink("/tmp", dir.c_str())); }, "is not a directory"},
        {"a file", [&] { close(open(dir.c_str(), O_CREAT | O_WRONLY, 0600)); }, "is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        std::string why;
        EXPECT_EQ(UserRuntimeDir(&why), "");
        EXPECT_NE(why.find(dir + " " + c.reason), std::string::npos) << why;
        SharedMemory mem;
        EXPECT_FALSE(mem.Create(Unique("squat"), 64));
        EXPECT_NE(mem.Error().find(c.reason), std::string::npos) << mem.Error();
        NamedFlag flag;
        EXPECT_FALSE(flag.Create(Unique("SERVER_RUNNING")));
        EXPECT_FALSE(flag.HeldElsewhere()) << "not mistaken for another running instance";
        EXPECT_NE(flag.Error().find(c.reason), std::string::npos) << flag.Error();
        if (rmdir(dir.c_str()) != 0) unlink(dir.c_str());
    }
    NamedFlag flag;
    EXPECT_TRUE(flag.Create(Unique("SERVER_RUNNING"))) << "a private directory is made and used: " << flag.Error();
    flag.Release();
    rmdir(dir.c_str());
    rmdir(base);
    if (savedXdg != nullptr)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// Without XDG_RUNTIME_DIR the runtime directory is made where only the user can make it: never in
// a directory others may write to (such as /dev/shm or /tmp), where another user could make the
// folder first and so keep the server from starting.
TEST(PlatformNamedFlag, WithoutXdgRuntimeDirTheFolderIsWhereOnlyTheUserCanMakeIt) {
    const char* savedXdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = savedXdg != nullptr ? savedXdg : "";
    for (const char* xdg : {static_cast<const char*>(nullptr), "/tmp", "relative"}) {
        SCOPED_TRACE(xdg != nullptr ? xdg : "unset");
        if (xdg != nullptr)
            setenv("XDG_RUNTIME_DIR", xdg, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::string why;
        const std::string dir = UserRuntimeDir(&why);
        ASSERT_FALSE(dir.empty()) << why;
        const std::string parent = dir.substr(0, dir.rfind('/'));
        struct stat st {};
        ASSERT_EQ(lstat(parent.c_str(), &st), 0) << parent;
        EXPECT_TRUE(st.st_uid == geteuid() || st.st_uid == 0) << parent << " belongs to uid " << st.st_uid;
        EXPECT_EQ(st.st_mode & 022, 0u) << parent << " is writable by others";
    }
    if (savedXdg != nullptr)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(PlatformNamedFlag, RuntimeDirectoryIsPrivate) {
    const std::string dir = UserRuntimeDir();
    ASSERT_FALSE(dir.empty());
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

}  // namespace
}  // namespace pp

namespace pp {
namespace {

// A holder of a lease in another process: running, stopped, or gone. A stopped holder loses the
// lease once its lease has run out, and learns so when it goes on; a running one keeps it however
// long it holds it; a dead one loses it at once.
TEST(PlatformNamedLease, AStoppedOrDeadHolderIsTakenOverAndARunningOneIsNot) {
    enum class Holder { kRunning, kStopped, kDead };
    struct Case {
        const char* what;
        Holder holder;
        NamedLease::LockResult expected;
    };
    const Case cases[] = {
        {"running", Holder::kRunning, NamedLease::LockResult::Timeout},
        {"stopped", Holder::kStopped, NamedLease::LockResult::TakenOver},
        {"dead", Holder::kDead, NamedLease::LockResult::TakenOver},
    };
    const std::string name = Unique("lease");
    NamedLease lease;
    ASSERT_TRUE(lease.Create(name)) << lease.Error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = Fork([&] {
            NamedLease mine;
            if (!mine.Open(name) || mine.Lock(1000, 100) != NamedLease::LockResult::Ok) return 10;
            (void)!write(ready[1], "x", 1);
            if (c.holder == Holder::kDead) return 0;
            if (c.holder == Holder::kStopped) {
                raise(SIGSTOP);
                return mine.StillHeld() ? 11 : 0;  // taken over meanwhile
            }
            SleepMs(1500);
            const bool held = mine.StillHeld();
            mine.Unlock();
            return held ? 0 : 12;
        });
        char b;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        close(ready[0]);
        close(ready[1]);
        if (c.holder == Holder::kStopped) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);  // it is stopped now
        }
        const uint32_t t0 = MonotonicMs();
        EXPECT_EQ(lease.Lock(c.holder == Holder::kRunning ? 500 : 10000, 100), c.expected);
        if (c.expected == NamedLease::LockResult::TakenOver) {
            EXPECT_TRUE(lease.StillHeld());
            EXPECT_LT(MonotonicMs() - t0, 5000u);
            lease.Unlock();
            EXPECT_FALSE(lease.StillHeld());
        }
        if (c.holder == Holder::kStopped) kill(child, SIGCONT);
        EXPECT_EQ(ExitOf(child), 0);
    }
}

// The lease names its holder by thread id, which each thread asks of the system once. A child of
// fork is another thread: the lease it takes and dies holding names the child, so the parent's
// thread that forked it takes the lease over rather than waiting on itself as the holder.
TEST(PlatformNamedLease, AChildOfForkHoldsTheLeaseUnderItsOwnThreadId) {
    const std::string name = Unique("forklease");
    NamedLease lease;
    ASSERT_TRUE(lease.Create(name)) << lease.Error();
    ASSERT_EQ(lease.Lock(1000, 100), NamedLease::LockResult::Ok);  // this thread's id is known now
    lease.Unlock();
    const pid_t child = Fork([&] {
        NamedLease mine;
        if (!mine.Open(name) || mine.Lock(1000, 100) != NamedLease::LockResult::Ok) return 10;
        return mine.StillHeld() ? 0 : 11;  // dies holding it
    });
    ASSERT_EQ(ExitOf(child), 0);
    EXPECT_EQ(lease.Lock(10000, 100), NamedLease::LockResult::TakenOver);
    EXPECT_TRUE(lease.StillHeld());
    lease.Unlock();
}

// A thread that waits through a lease it opened (a client of the server's lease) counts itself
// as a sleeper in the shared object, so the holders wake the word only when someone sleeps on it.
TEST(PlatformNamedLease, AWaiterThroughAnOpenedLeaseCountsItselfAsASleeper) {
    const std::string name = Unique("sleeperlease");
    NamedLease lease;
    ASSERT_TRUE(lease.Create(name)) << lease.Error();
    SharedMemory view;
    ASSERT_TRUE(view.Open(name, 0)) << view.Error();
    ASSERT_GE(view.Size(), 5 * sizeof(uint32_t));
    const auto* sleepers = static_cast<const uint32_t*>(view.Data()) + 4;
    ASSERT_EQ(lease.Lock(1000, 30000), NamedLease::LockResult::Ok);
    std::atomic<int> got{-1};
    std::thread waiter([&] {
        NamedLease mine;
        if (!mine.Open(name)) {
            got = 0;
            return;
        }
        got = mine.Lock(30000, 30000) == NamedLease::LockResult::Ok ? 1 : 0;
        mine.Unlock();
    });
    const uint32_t start = MonotonicMs();
    while (__atomic_load_n(sleepers, __ATOMIC_SEQ_CST) == 0 && MonotonicMs() - start < 20000) SleepMs(1);
    EXPECT_EQ(__atomic_load_n(sleepers, __ATOMIC_SEQ_CST), 1u);
    lease.Unlock();
    waiter.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(__atomic_load_n(sleepers, __ATOMIC_SEQ_CST), 0u);
}

// A process that takes the lease (from a stopped writer too, once its lease has run out), begins
// its writes, says in which area, and stops there. When it goes on it has lost the lease: it
// exits 0 when its EndWrite fails as it should.
pid_t StoppedWriter(const std::string& name, uint32_t* area) {
    int said[2];
    if (pipe(said) != 0) return -1;
    const pid_t child = Fork([&] {
        NamedLease mine;
        if (!mine.Open(name)) return 10;
        const NamedLease::LockResult got = mine.Lock(10000, 100);
        uint32_t in = 0;
        if ((got != NamedLease::LockResult::Ok && got != NamedLease::LockResult::TakenOver) || !mine.BeginWrite(&in))
            return 11;
        (void)!write(said[1], &in, sizeof in);
        raise(SIGSTOP);
        return mine.EndWrite() || mine.StillHeld() ? 12 : 0;
    });
    close(said[1]);
    if (read(said[0], area, sizeof *area) != sizeof *area) *area = NamedLease::kAreas;
    close(said[0]);
    int status = 0;
    if (waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return child;
}

// Ends the stopped children a test leaves when it fails half-way (they would hold its output):
// those not reaped yet, so that no pid used again meanwhile is hit.
struct KillAtEnd {
    std::vector<pid_t> pids;
    ~KillAtEnd() {
        for (pid_t pid : pids) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// One hold of the caller's: taken (within ms), written, committed and answered as the owner does.
// The area it wrote into, or kAreas when it was not taken.
uint32_t Hold(NamedLease& lease, NamedLease::LockResult expected, uint32_t ms = 10000) {
    uint32_t area = NamedLease::kAreas;
    uint32_t generation = 0;
    uint32_t served = NamedLease::kAreas;
    if (lease.Lock(ms, 100) != expected) return NamedLease::kAreas;
    if (!lease.BeginWrite(&area) || !lease.EndWrite() || !lease.CommittedUnanswered(&generation, &served) ||
        served != area) {
        lease.Unlock();
        return NamedLease::kAreas;
    }
    lease.Answer(generation);
    const bool answered = lease.Answered();
    lease.Unlock();
    return answered ? area : NamedLease::kAreas;
}

// A holder stopped inside its writes would finish them when it goes on. A waiter takes it over
// once its lease has run out and holds in another area; the stopped writer, going on, finishes
// into its own area and fails its EndWrite, which frees the area. While every area is stale or
// held by a stopped writer, a waiter waits; a stale writer that dies frees its area.
TEST(PlatformNamedLease, AHolderStoppedInItsWritesIsTakenOverIntoAnotherArea) {
    const std::string name = Unique("arealease");
    NamedLease lease;
    ASSERT_TRUE(lease.Create(name)) << lease.Error();

    KillAtEnd left;
    uint32_t stoppedIn = 0;
    const pid_t writer = StoppedWriter(name, &stoppedIn);
    ASSERT_GT(writer, 0);
    left.pids.push_back(writer);
    EXPECT_EQ(stoppedIn, 0u) << "a lease nobody was taken over from holds in the first area";
    const uint32_t elsewhere = Hold(lease, NamedLease::LockResult::TakenOver);
    ASSERT_LT(elsewhere, NamedLease::kAreas);
    EXPECT_NE(elsewhere, stoppedIn);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Hold(lease, NamedLease::LockResult::Ok), elsewhere) << i;
    kill(writer, SIGCONT);
    EXPECT_EQ(ExitOf(writer), 0) << "10: no lease, 11: no hold, 12: its late writes were committed";

    // Stopped writers one after another, each taking the lease over from the one before, take
    // every area; then a waiter waits, until one of them dies and frees its area.
    std::vector<pid_t> writers;
    std::vector<uint32_t> areas;
    for (uint32_t i = 0; i < NamedLease::kAreas; ++i) {
        uint32_t area = 0;
        writers.push_back(StoppedWriter(name, &area));
        ASSERT_GT(writers.back(), 0) << i;
        left.pids.push_back(writers.back());
        areas.push_back(area);
    }
    for (uint32_t i = 0; i < NamedLease::kAreas; ++i)
        for (uint32_t j = 0; j < i; ++j) EXPECT_NE(areas[i], areas[j]) << i << " " << j;
    EXPECT_EQ(Hold(lease, NamedLease::LockResult::Timeout, 500), NamedLease::kAreas);
    kill(writers[1], SIGKILL);
    EXPECT_EQ(ExitOf(writers[1]), 128 + SIGKILL);
    EXPECT_EQ(Hold(lease, NamedLease::LockResult::TakenOver), areas[1]);
    for (pid_t pid : {writers[0], writers[2]}) kill(pid, SIGCONT);
    EXPECT_EQ(ExitOf(writers[0]), 0);
    EXPECT_EQ(ExitOf(writers[2]), 0);
}

// A thread asleep on a held lease gets it when the holder gives it up, and so does each of
// several in turn, every holder alone while it holds it.
TEST(PlatformNamedLease, SleepersGetTheLeaseInTurnAsItIsGivenUp) {
    const std::string name = Unique("turnlease");
    NamedLease lease;
    ASSERT_TRUE(lease.Create(name)) << lease.Error();
    ASSERT_EQ(lease.Lock(1000, 1000), NamedLease::LockResult::Ok);
    constexpr int kThreads = 4;
    constexpr int kTurns = 200;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            NamedLease mine;
            if (!mine.Open(name)) {
                ++failures;
                return;
            }
            for (int i = 0; i < kTurns; ++i) {
                if (mine.Lock(30000, 30000) != NamedLease::LockResult::Ok) {
                    ++failures;
                    return;
                }
                if (inside.fetch_add(1) != 0) ++overlaps;
                inside.fetch_sub(1);
                mine.Unlock();
            }
        });
    SleepMs(20);  // most of them asleep on the held lease by now; the test holds either way
    lease.Unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace pp
