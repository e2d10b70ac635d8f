#include "platform/shm.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/debuglog.h"
#include "platform/thread.h"

namespace pp {
namespace {

constexpr uint32_t kEventMagic = 0x50504546;  // "PPEF": the futex event
constexpr uint32_t kMutexMagic = 0x50504D58;  // "PPMX"
constexpr uint32_t kLeaseMagic = 0x50504C53;  // "PPLS"
constexpr uint32_t kAttachWaitMs = 1000;      // how long an opener waits for the creator's set-up
// A waiter spins for at most about what a sleep and a wake-up cost it (tens of microseconds on a
// virtual machine, more on a busy one): a wait over within the spin saves that much, one that is
// not wastes no more.
constexpr uint64_t kMaxSpinUs = 100;
constexpr uint64_t kMinSpinUs = 2;      // the spin while most recent waits outlast the longest
constexpr uint32_t kQuickAll = 1024;    // every recent wait was over within kMaxSpinUs
constexpr uint32_t kQuickEnough = 256;  // a quarter of them: spinning still pays
// A wait expected to last at least kNapFromUs naps until kNapEarlyUs before its expected end: a
// sleeper's timer fires up to about a hundred microseconds late on a virtual machine.
constexpr uint64_t kNapFromUs = 400;
constexpr uint64_t kNapEarlyUs = 150;

std::string Sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        out.push_back(ok ? c : '_');
    }
    return out;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A refusal that a person has to act on is said on stderr whether or not the
// diagnostic log is on.
void SayRefused(const std::string& text) {
    std::fprintf(stderr, "Polyprobe: %s\n", text.c_str());
    DebugLog("%s", text.c_str());
}

std::string ModeText(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Why `path` (described by st) may not be used as this user's private object or
// directory; empty when it may.
std::string WhyNotPrivate(const std::string& path, const struct stat& st, bool directory) {
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return path + (directory ? " is not a directory" : " is not a regular file");
    if (st.st_uid != geteuid())
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ", not " +
               std::to_string(geteuid()) + ")";
    if ((st.st_mode & 077) != 0)
        return path + " is accessible to other users (mode " + ModeText(st.st_mode) + ", expected " +
               (directory ? "0700" : "0600") + ")";
    return {};
}

timespec DeadlineUs(uint64_t us, clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts{};
    clock_gettime(clock, &ts);
    ts.tv_sec += static_cast<time_t>(us / 1000000);
    ts.tv_nsec += static_cast<long>(us % 1000000) * 1000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

timespec Deadline(uint32_t ms, clockid_t clock = CLOCK_MONOTONIC) { return DeadlineUs(uint64_t{ms} * 1000, clock); }

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool WaitForMagic(const uint32_t* magic, uint32_t expected) {
    const uint32_t start = MonotonicMs();
    while (__atomic_load_n(magic, __ATOMIC_ACQUIRE) != expected) {
        if (MonotonicMs() - start >= kAttachWaitMs) return false;
        SleepMs(1);
    }
    return true;
}

// Sleeps while *word == blocked, until woken or the absolute monotonic deadline
// (none: no limit). False only on time-out.
bool FutexWait(uint32_t* word, uint32_t blocked, const timespec* deadline) {
    long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET, blocked, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == 0 || errno != ETIMEDOUT;
}

void FutexWakeAll(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }
void FutexWakeOne(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

// The futex of an atomic word (lock-free, so the word itself).
uint32_t* FutexOf(const std::atomic<uint32_t>& word) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(&word));
}

}  // namespace

bool WaitSharedWord(const std::atomic<uint32_t>& word, uint32_t wanted, uint32_t ms) {
    uint32_t now = word.load(std::memory_order_acquire);
    if (now == wanted) return true;
    if (ms == 0) return false;
    const timespec deadline = Deadline(ms);
    while (now != wanted) {
        if (!FutexWait(FutexOf(word), now, ms == kInfinite ? nullptr : &deadline))
            return word.load(std::memory_order_acquire) == wanted;
        now = word.load(std::memory_order_acquire);
    }
    return true;
}

void WakeSharedWord(std::atomic<uint32_t>& word) { FutexWakeAll(FutexOf(word)); }

bool ThreadExists(uint32_t tid) { return tid != 0 && (kill(static_cast<pid_t>(tid), 0) == 0 || errno == EPERM); }

std::string PerUserName(std::string_view base) {
    std::string name = "/polyprobe-" + std::to_string(geteuid()) + "-";
    const char* instance = std::getenv("POLYPROBE_INSTANCE");
    if (instance != nullptr && instance[0] != '\0') name += Sanitize(instance) + "-";
    name += Sanitize(base);
    return name;
}

namespace {

// Whether only the user (and the system) can create entries in the directory `path`: it is a
// directory (not a link) owned by the user or by root, and neither its group nor others may write
// to it. A folder name in a directory others may write to could be made first by another user.
bool OnlyUserCreatesIn(const std::string& path, uid_t uid) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == uid || st.st_uid == 0) &&
           (st.st_mode & 022) == 0;
}

// The user's home directory from the account database (the same for the server and its clients,
// whatever their environment says).
std::string HomeOf(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char text[4096];
    if (getpwuid_r(uid, &entry, text, sizeof text, &found) != 0 || found == nullptr || entry.pw_dir == nullptr)
        return {};
    return entry.pw_dir;
}

// Where the runtime directory is made: $XDG_RUNTIME_DIR/polyprobe when that is private to the user;
// else the session directory the system made for the user (/run/user/<uid>/polyprobe); else a
// folder in the user's home directory. Each is a place where only the user can create the folder.
// Empty when there is none.
std::string RuntimeDirCandidate(uid_t uid) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (xdg != nullptr && xdg[0] == '/' && lstat(xdg, &st) == 0 && WhyNotPrivate(xdg, st, true).empty())
        return std::string(xdg) + "/polyprobe";
    const std::string session = "/run/user/" + std::to_string(uid);
    if (lstat(session.c_str(), &st) == 0 && WhyNotPrivate(session, st, true).empty()) return session + "/polyprobe";
    const std::string home = HomeOf(uid);
    if (!home.empty() && home[0] == '/' && OnlyUserCreatesIn(home, uid)) return home + "/.polyprobe-runtime";
    return {};
}

}  // namespace

std::string UserRuntimeDir(std::string* why) {
    const uid_t uid = geteuid();
    std::string dir = RuntimeDirCandidate(uid);
    struct stat st {};
    if (dir.empty()) {
        const std::string reason =
            "no private runtime directory: XDG_RUNTIME_DIR is unset or not private, and neither /run/user/" +
            std::to_string(uid) +
            " nor the home directory is the user's alone; set XDG_RUNTIME_DIR to a private "
            "directory";
        SayRefused(reason);
        if (why != nullptr) *why = reason;
        return {};
    }
    std::string reason;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = "cannot create " + dir + ": " + std::strerror(errno);
    } else if (lstat(dir.c_str(), &st) != 0) {
        reason = "cannot examine " + dir + ": " + std::strerror(errno);
    } else {
        reason = WhyNotPrivate(dir, st, true);
    }
    if (reason.empty()) return dir;
    reason = "refusing the runtime directory: " + reason + "; set XDG_RUNTIME_DIR to a private directory";
    SayRefused(reason);
    if (why != nullptr) *why = reason;
    return {};
}

std::string NamedObjectPath(std::string_view name, std::string* why) {
    const std::string dir = UserRuntimeDir(why);
    if (dir.empty()) return {};
    const std::string full = (!name.empty() && name[0] == '/') ? std::string(name) : PerUserName(name);
    return dir + "/" + Sanitize(std::string_view(full).substr(1));
}

// ---------------------------------------------------------------------------
// SharedMemory: a file of the runtime directory, mapped shared.

SharedMemory::~SharedMemory() { Close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        Close();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        created_ = std::exchange(other.created_, false);
        name_ = std::move(other.name_);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool SharedMemory::Map(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        error_ = Errno("mmap");
        return false;
    }
    data_ = p;
    size_ = size;
    return true;
}

bool SharedMemory::Create(const std::string& name, size_t size, bool exclusive) {
    Close();
    error_.clear();
    if (size == 0) {
        error_ = "size is zero";
        return false;
    }
    const std::string path = NamedObjectPath(name, &error_);
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST && !exclusive) return Open(name, size);
        error_ = Errno("open") + " (" + path + ")";
        return false;
    }
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error_ = Errno("ftruncate");
        close(fd);
        unlink(path.c_str());
        return false;
    }
    // Every page is reserved now: a mapping whose pages the file system could not supply later
    // (it filled up meanwhile) would end whoever touches them with SIGBUS.
    if (const int rc = posix_fallocate(fd, 0, static_cast<off_t>(size)); rc != 0) {
        error_ =
            std::string("cannot reserve ") + std::to_string(size) + " bytes for " + path + ": " + std::strerror(rc);
        close(fd);
        unlink(path.c_str());
        return false;
    }
    if (!Map(fd, size)) {
        unlink(path.c_str());
        return false;
    }
    created_ = true;
    name_ = path;
    return true;
}

bool SharedMemory::Open(const std::string& name, size_t size) {
    Close();
    error_.clear();
    const std::string path = NamedObjectPath(name, &error_);
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error_ = Errno("open") + " (" + path + ")";
        return false;
    }
    struct stat st {};
    // A creator sizes its object right after creating it; an opener that comes
    // in between sees it empty for a moment.
    const uint32_t start = MonotonicMs();
    for (;;) {
        if (fstat(fd, &st) != 0) {
            error_ = Errno("fstat");
            close(fd);
            return false;
        }
        if (st.st_size != 0 || MonotonicMs() - start >= kAttachWaitMs) break;
        SleepMs(1);
    }
    error_ = WhyNotPrivate(path, st, false);
    if (!error_.empty()) {
        SayRefused("refusing a shared object: " + error_);
        close(fd);
        return false;
    }
    if (size == 0) size = static_cast<size_t>(st.st_size);
    if (size == 0 || static_cast<size_t>(st.st_size) < size) {
        error_ = "object is smaller (" + std::to_string(st.st_size) + " bytes) than expected";
        close(fd);
        return false;
    }
    if (!Map(fd, size)) return false;
    created_ = false;
    name_ = path;
    return true;
}

void SharedMemory::Close() {
    if (data_ != nullptr) munmap(data_, size_);
    if (created_ && !name_.empty()) unlink(name_.c_str());
    data_ = nullptr;
    size_ = 0;
    created_ = false;
    name_.clear();
}

bool SharedMemory::Unlink(const std::string& name) {
    const std::string path = NamedObjectPath(name);
    return !path.empty() && unlink(path.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// NamedEvent: one shared word, a count of the sleepers and a presence word.
// The word is 0 (clear), 1 (set) or 2 (set, and its signal held by a waiter
// that is still handling it). A setter wakes the word only when somebody
// sleeps on it. A sleeper killed in its wait leaves the count one too high,
// which costs its peers a spare wake-up, nothing more.
//
// The presence word belongs to the process that sets the event: the processor
// it runs on plus one, with kAsleep added while it sleeps in a wait of its own
// (0: never published). A waiter of a paired event spins only while the peer
// is published as running on another processor than the waiter's, and only
// for a while learned from recent waits; otherwise it sleeps at once, so it
// never holds a processor the peer needs. A peer killed while published as
// running costs a waiter one bounded spin per wait.

struct NamedEvent::Block {
    uint32_t magic;  // written last by the creator
    uint32_t manual;
    uint32_t state;     // the futex word
    uint32_t waiters;   // threads asleep (or about to sleep) on the word
    uint32_t presence;  // of the process that sets the event (see above)
};

namespace {

constexpr uint32_t kClear = 0;
constexpr uint32_t kSet = 1;
constexpr uint32_t kHeld = 2;
constexpr uint32_t kAsleep = 0x80000000U;
// An event made by an earlier build has no presence word: its waiters never spin.
constexpr size_t kBlockWithoutPresence = 4 * sizeof(uint32_t);

uint32_t RunningHere() {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<uint32_t>(cpu) + 1;
}

void Publish(uint32_t* presence, uint32_t value) {
    if (presence != nullptr && __atomic_load_n(presence, __ATOMIC_RELAXED) != value)
        __atomic_store_n(presence, value, __ATOMIC_RELAXED);
}

// The peer runs on a processor other than the caller's, as far as it has said.
bool PeerRunsElsewhere(const uint32_t* presence) {
    if (presence == nullptr) return false;
    const uint32_t peer = __atomic_load_n(presence, __ATOMIC_RELAXED);
    return peer != 0 && (peer & kAsleep) == 0 && peer != RunningHere();
}

enum class Take {
    Consume,       // Wait: an auto-reset event is cleared by the waiter that takes it
    Hold,          // WaitAndHold: set -> held
    ObserveSet,    // WaitUntil(true)
    ObserveClear,  // WaitUntil(false)
};

bool Ready(uint32_t cur, bool manual, Take how) {
    switch (how) {
        case Take::Consume:
            return manual ? cur != kClear : cur == kSet;
        case Take::Hold:
            return cur == kSet;
        case Take::ObserveSet:
            return cur != kClear;
        case Take::ObserveClear:
            return cur == kClear;
    }
    return false;
}

// Makes the state change of a wait that found the word at `cur` ready; false when the word
// changed in between (the caller looks again).
bool Claim(uint32_t* state, uint32_t cur, bool manual, Take how) {
    uint32_t next = cur;
    if (how == Take::Consume && !manual) next = kClear;
    if (how == Take::Hold) next = kHeld;
    return next == cur || __atomic_compare_exchange_n(state, &cur, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// How long a wait may spin: the longest spin while at least a quarter of the recent waits were
// over within it, the shortest otherwise (a peer that answers slowly as a rule). The share
// counts waits, not their length: on a busy machine a peer that is put off its processor now and
// then makes a few waits long, and an average of their lengths would then end the spinning for
// every wait, so that each hand-over paid a sleep and a wake-up, and took longer still.
// A wait that sleeps is over no sooner than its wake-up, which on a busy machine alone can take
// longer than the longest spin; so every 8th wait with the shortest spin spins the longest, to
// find out whether the peer answers quickly again.
uint64_t SpinBudgetUs(uint32_t quick, std::atomic<uint32_t>& shortSpins) {
    if (quick >= kQuickEnough) return kMaxSpinUs;
    return shortSpins.fetch_add(1, std::memory_order_relaxed) % 8 == 7 ? kMaxSpinUs : kMinSpinUs;
}

// The share of quick waits moves an eighth of the way towards each new wait's (all or none); a
// wait that slept counts as quick when it was over within the longest spin, so the spinning
// comes back after a few quick answers.
void Learn(std::atomic<uint32_t>& quick, uint64_t waitedUs) {
    const uint32_t sample = waitedUs <= kMaxSpinUs ? kQuickAll : 0;
    const uint32_t old = quick.load(std::memory_order_relaxed);
    quick.store(old - old / 8 + sample / 8, std::memory_order_relaxed);
}

struct WaitSide {
    uint32_t* own = nullptr;         // this process's presence, published while it sleeps
    const uint32_t* peer = nullptr;  // the presence of the process that changes the word
    std::atomic<uint32_t>* quick = nullptr;
    std::atomic<uint32_t>* shortSpins = nullptr;
    NamedEvent::WaitHint* hint = nullptr;  // what the caller expects of the wait (may be null)
};

// How many spins pass between two looks at the peer and the clock.
constexpr unsigned kSpinsPerLook = 64;

// A wait that is over at once (the common case between two busy peers) reads no clock, nor does
// one that is over within the first spins: the clock is first read at the end of the first
// kSpinsPerLook spins (about a microsecond), and the spin budget runs from there. A wait that
// ends while it spins was over within the longest spin, so it is learned as quick without a
// clock read; only a wait that slept reads the clock at its end.
// The time a wait has taken, read from the first look at the clock on.
struct WaitClock {
    uint64_t start = 0;     // of the wait
    uint64_t spinFrom = 0;  // of the current spin
    uint64_t spinBudgetUs = 0;
    bool timing = false;

    void StartAt(uint64_t now, const WaitSide& side) {
        timing = true;
        start = spinFrom = now;
        spinBudgetUs =
            side.quick != nullptr ? SpinBudgetUs(side.quick->load(std::memory_order_relaxed), *side.shortSpins) : 0;
    }
    // A spin of its own after a nap: for the margin the nap left and the longest spin.
    void SpinAfterNap(uint64_t now) {
        spinFrom = now;
        spinBudgetUs = kNapEarlyUs + kMaxSpinUs;
    }
    // Before spin i: whether to go on spinning (looked at once every kSpinsPerLook spins).
    bool KeepSpinning(unsigned i, const WaitSide& side) {
        if (i % kSpinsPerLook != kSpinsPerLook - 1) return true;
        const uint64_t now = MonotonicUs();
        if (!timing) StartAt(now, side);
        return PeerRunsElsewhere(side.peer) && now - spinFrom < spinBudgetUs;
    }
};

// The nap a wait begins with, in microseconds; 0: none. Only a wait that would spin naps (its
// peer runs elsewhere and will set the word), and only one its caller expects to be long.
uint64_t NapUs(const WaitSide& side) {
    const uint64_t expect = side.hint != nullptr ? side.hint->expectUs : 0;
    return expect >= kNapFromUs ? expect - kNapEarlyUs : 0;
}

// The sleeping part of a wait: counted among the word's sleepers, and published as asleep, while
// it sleeps until the wait's deadline, or until the end of a nap.
struct Sleeper {
    uint32_t* waiters;
    uint32_t* own;
    uint32_t ms;
    timespec deadline{};  // of the wait, set at its first sleep
    bool haveDeadline = false;
    timespec napEnd{};
    bool napping = false;
    bool asleep = false;

    enum class Woke { Signal, NapOver, TimedOut };

    // Makes the first sleep a nap of `us` microseconds (none for 0); true when it does.
    bool StartNap(uint64_t us) {
        if (us == 0) return false;
        napping = true;
        napEnd = DeadlineUs(us);
        return true;
    }
    void FallAsleep() {
        asleep = true;
        if (!haveDeadline) {
            haveDeadline = true;
            deadline = Deadline(ms == kInfinite ? 0 : ms);
        }
        __atomic_add_fetch(waiters, 1, __ATOMIC_SEQ_CST);
        Publish(own, RunningHere() | kAsleep);
    }
    void WakeUp() {
        if (!asleep) return;
        asleep = false;
        __atomic_sub_fetch(waiters, 1, __ATOMIC_SEQ_CST);
        Publish(own, RunningHere());
    }
    // One sleep on the word while it holds `cur`. A nap that ends before the deadline wakes the
    // sleeper up.
    Woke SleepOn(uint32_t* state, uint32_t cur) {
        const bool napEndsFirst = napping && (ms == kInfinite || Before(napEnd, deadline));
        const timespec* until = napEndsFirst ? &napEnd : ms == kInfinite ? nullptr : &deadline;
        if (FutexWait(state, cur, until)) return Woke::Signal;
        if (!napEndsFirst) return Woke::TimedOut;
        napping = false;
        WakeUp();
        return Woke::NapOver;
    }
};

// What a wait that got the word learns, and tells its caller. A wait that ended while it spun was
// over within the longest spin: quick, no clock read. A wait expected to be long says nothing of
// the quick ones.
void LearnFromWait(const WaitSide& side, const WaitClock& clock, bool got, bool slept, bool napped) {
    const uint64_t took = got && slept ? MonotonicUs() - clock.start : 0;
    if (got && side.quick != nullptr && !napped) Learn(*side.quick, took);
    if (side.hint != nullptr) side.hint->tookUs = static_cast<uint32_t>(std::min<uint64_t>(took, UINT32_MAX));
}

// A wait whose caller expects it to be long naps first (NapUs): it sleeps as any sleeper, so a
// set during the nap wakes it, until shortly before the expected end, then spins for the margin
// and the longest spin. A set on time then finds it awake, and the wake-up it would have cost
// (tens of microseconds on a virtual machine) is saved. After that spin it sleeps as any wait
// does. The wait's own time-out holds throughout.
bool WaitState(uint32_t* state, uint32_t* waiters, bool manual, Take how, uint32_t ms, const WaitSide& side) {
    WaitClock clock;
    Sleeper sleeper{waiters, side.own, ms};
    bool waited = false;  // the word was not ready at the first look
    bool spinning = false;
    bool napped = false;  // the wait began with a nap
    bool got = false;
    for (unsigned i = 0;; ++i) {
        const uint32_t cur = __atomic_load_n(state, __ATOMIC_SEQ_CST);
        if (Ready(cur, manual, how)) {
            if (!Claim(state, cur, manual, how)) continue;
            got = true;
            break;
        }
        if (ms == 0) break;
        if (!waited) {
            waited = true;
            spinning = PeerRunsElsewhere(side.peer);
            napped = spinning && sleeper.StartNap(NapUs(side));
            spinning = spinning && !napped;
        }
        if (spinning) {
            spinning = clock.KeepSpinning(i, side);
            if (spinning) CpuRelax();
            continue;
        }
        if (!sleeper.asleep) {
            if (!clock.timing) clock.StartAt(MonotonicUs(), side);
            sleeper.FallAsleep();
            continue;  // look once more now that setters know of the sleeper
        }
        const Sleeper::Woke woke = sleeper.SleepOn(state, cur);
        if (woke == Sleeper::Woke::NapOver) {
            // Awake again, spinning while the peer runs elsewhere.
            spinning = PeerRunsElsewhere(side.peer);
            clock.SpinAfterNap(MonotonicUs());
        }
        if (woke != Sleeper::Woke::TimedOut) continue;
        const uint32_t last = __atomic_load_n(state, __ATOMIC_SEQ_CST);
        got = Ready(last, manual, how) && Claim(state, last, manual, how);
        break;
    }
    const bool slept = sleeper.asleep || napped;
    sleeper.WakeUp();
    if (waited) LearnFromWait(side, clock, got, slept, napped);
    return got;
}

// Setting or clearing the word: the caller runs, here. A sleeper that is woken counts as running
// on the processor it slept on, so that its peer may spin for it until it says where it runs.
void WakeSleepers(uint32_t* state, const uint32_t* waiters, uint32_t* sleeperPresence) {
    if (__atomic_load_n(waiters, __ATOMIC_SEQ_CST) == 0) return;
    FutexWakeAll(state);
    if (sleeperPresence != nullptr) __atomic_and_fetch(sleeperPresence, ~kAsleep, __ATOMIC_RELAXED);
}

}  // namespace

NamedEvent::~NamedEvent() { Close(); }

bool NamedEvent::Create(const std::string& name, bool manualReset, bool initiallySet) {
    Close();
    if (!mem_.Create(name, sizeof(Block))) {
        error_ = mem_.Error();
        return false;
    }
    return Attach(mem_.Created(), manualReset, initiallySet);
}

bool NamedEvent::Open(const std::string& name) {
    Close();
    if (!mem_.Open(name, 0)) {
        error_ = mem_.Error();
        return false;
    }
    if (mem_.Size() < kBlockWithoutPresence) {
        error_ = "shared object is too small for an event";
        mem_.Close();
        return false;
    }
    return Attach(false, false, false);
}

bool NamedEvent::Attach(bool created, bool manualReset, bool initiallySet) {
    auto* b = static_cast<Block*>(mem_.Data());
    if (created) {
        b->manual = manualReset ? 1 : 0;
        b->state = initiallySet ? 1 : 0;
        b->waiters = 0;
        b->presence = 0;
        __atomic_store_n(&b->magic, kEventMagic, __ATOMIC_RELEASE);
    } else if (!WaitForMagic(&b->magic, kEventMagic)) {
        error_ = "shared object is not an event";
        mem_.Close();
        return false;
    }
    block_ = b;
    return true;
}

void NamedEvent::Close() {
    block_ = nullptr;
    own_.store(nullptr);
    peer_.store(nullptr);
    mem_.Close();
}

uint32_t* NamedEvent::PresenceWord() const {
    return block_ != nullptr && mem_.Size() >= sizeof(Block) ? &block_->presence : nullptr;
}

void NamedEvent::Pair(NamedEvent& mine, NamedEvent& theirs) {
    uint32_t* own = mine.PresenceWord();
    uint32_t* peer = theirs.PresenceWord();
    if (own == nullptr || peer == nullptr) own = peer = nullptr;
    for (NamedEvent* ev : {&mine, &theirs}) {
        ev->own_.store(own);
        ev->peer_.store(peer);
    }
    Publish(own, RunningHere());
}

uint32_t NamedEvent::Sleepers() const {
    return block_ != nullptr ? __atomic_load_n(&block_->waiters, __ATOMIC_SEQ_CST) : 0;
}

void NamedEvent::Store(uint32_t value) {
    if (block_ == nullptr) return;
    Publish(own_.load(), RunningHere());
    __atomic_store_n(&block_->state, value, __ATOMIC_SEQ_CST);
    WakeSleepers(&block_->state, &block_->waiters, peer_.load());
}

void NamedEvent::Set() { Store(kSet); }

void NamedEvent::Reset() { Store(kClear); }

bool NamedEvent::IsSet() const {
    return block_ != nullptr && __atomic_load_n(&block_->state, __ATOMIC_SEQ_CST) != kClear;
}

bool NamedEvent::WaitFor(int how, uint32_t ms, WaitHint* hint) {
    if (hint != nullptr) hint->tookUs = 0;
    if (block_ == nullptr) return false;
    uint32_t* const own = own_.load();
    const WaitSide side{own, peer_.load(), own != nullptr ? &quick_ : nullptr, &shortSpins_, hint};
    return WaitState(&block_->state, &block_->waiters, block_->manual != 0, static_cast<Take>(how), ms, side);
}

bool NamedEvent::Wait(uint32_t ms) { return WaitFor(static_cast<int>(Take::Consume), ms); }

bool NamedEvent::Wait(uint32_t ms, WaitHint& hint) { return WaitFor(static_cast<int>(Take::Consume), ms, &hint); }

bool NamedEvent::WaitUntil(bool set, uint32_t ms) {
    return WaitFor(static_cast<int>(set ? Take::ObserveSet : Take::ObserveClear), ms);
}

bool NamedEvent::WaitAndHold(uint32_t ms) { return WaitFor(static_cast<int>(Take::Hold), ms); }

void NamedEvent::EndHold() {
    if (block_ == nullptr) return;
    Publish(own_.load(), RunningHere());
    uint32_t held = kHeld;
    if (__atomic_compare_exchange_n(&block_->state, &held, kClear, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        WakeSleepers(&block_->state, &block_->waiters, peer_.load());
}

// ---------------------------------------------------------------------------
// NamedMutex

struct NamedMutex::Block {
    uint32_t magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

NamedMutex::~NamedMutex() { Close(); }

bool NamedMutex::Create(const std::string& name) {
    Close();
    if (!mem_.Create(name, sizeof(Block))) {
        error_ = mem_.Error();
        return false;
    }
    return Attach(mem_.Created());
}

bool NamedMutex::Open(const std::string& name) {
    Close();
    if (!mem_.Open(name, sizeof(Block))) {
        error_ = mem_.Error();
        return false;
    }
    return Attach(false);
}

bool NamedMutex::Attach(bool created) {
    auto* b = static_cast<Block*>(mem_.Data());
    if (created) {
        pthread_mutexattr_t ma;
        pthread_mutexattr_init(&ma);
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&b->mutex, &ma);
        pthread_mutexattr_destroy(&ma);
        __atomic_store_n(&b->magic, kMutexMagic, __ATOMIC_RELEASE);
    } else if (!WaitForMagic(&b->magic, kMutexMagic)) {
        error_ = "shared object is not a mutex";
        mem_.Close();
        return false;
    }
    block_ = b;
    return true;
}

void NamedMutex::Close() {
    block_ = nullptr;
    mem_.Close();
}

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A zero wait is a try; a timed wait tries first (the uncontended case) and then waits against the
// monotonic clock. ThreadSanitizer does not see a lock taken by pthread_mutex_clocklock (it then
// reports the unlock as one of an unlocked mutex, and misses the ordering the mutex gives), so its
// builds wait against the real-time clock, which it does see.
int LockMutex(pthread_mutex_t* mutex, uint32_t ms) {
    if (ms == kInfinite) return pthread_mutex_lock(mutex);
    const int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    if (ms == 0) return ETIMEDOUT;
    if (kThreadSanitizer) {
        const timespec deadline = Deadline(ms, CLOCK_REALTIME);
        return pthread_mutex_timedlock(mutex, &deadline);
    }
    const timespec deadline = Deadline(ms);
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
}

}  // namespace

NamedMutex::LockResult NamedMutex::Lock(uint32_t ms) {
    if (block_ == nullptr) return LockResult::Error;
    const int rc = LockMutex(&block_->mutex, ms);
    switch (rc) {
        case 0:
            return LockResult::Ok;
        case EOWNERDEAD:
            pthread_mutex_consistent(&block_->mutex);
            return LockResult::Abandoned;
        case ETIMEDOUT:
            return LockResult::Timeout;
        default:
            error_ = std::string("lock: ") + std::strerror(rc);
            return LockResult::Error;
    }
}

bool NamedMutex::HeldByAnother() {
    if (block_ == nullptr) return false;
    int rc = pthread_mutex_trylock(&block_->mutex);
    if (rc == EBUSY) return true;
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&block_->mutex);
    if (rc == 0 || rc == EOWNERDEAD) pthread_mutex_unlock(&block_->mutex);
    return false;
}

void NamedMutex::Unlock() {
    if (block_ == nullptr) return;
    int rc = pthread_mutex_unlock(&block_->mutex);
    if (rc != 0) DebugLog("named mutex unlock failed: %s", std::strerror(rc));
}

// ---------------------------------------------------------------------------
// NamedLease

struct NamedLease::Block {
    uint32_t magic;
    uint32_t holder;      // the holder's thread id and area (kWriting added while it writes), 0 when free
    uint32_t generation;  // raised by every take
    uint32_t deadline;    // end of the holder's lease, monotonic milliseconds
    uint32_t sleepers;    // threads asleep (or about to sleep) on the holder word
    uint32_t committed;   // the hold that last finished its writes: its generation and its area
    uint32_t answered;    // the generation the owner last answered
    uint32_t waking;      // 1 from a give-up's wake-up until a sleeper runs again
    uint32_t lastArea;    // the area the last hold took: the next take uses it again while it may
    uint32_t stale[NamedLease::kAreas];  // per area, a writer taken over in its writes there (0: none)
};

namespace {

// The holder word: the thread id in the low 22 bits (thread ids stay below 2^22), the area of the
// hold in the two above them, and kWriting while the holder writes into that area.
constexpr uint32_t kWriting = 0x80000000U;
constexpr uint32_t kAreaShift = 22;
constexpr uint32_t kTidMask = (1U << kAreaShift) - 1;
constexpr uint32_t kNoArea = NamedLease::kAreas;
static_assert(NamedLease::kAreas <= 4, "the area takes two bits of the holder word");

uint32_t TidOf(uint32_t word) { return word & kTidMask; }
uint32_t AreaOf(uint32_t word) { return (word >> kAreaShift) & 3U; }
uint32_t HolderWord(uint32_t tid, uint32_t area) { return tid | (area << kAreaShift); }

// The committed word: the generation's low 30 bits and the area its request is in. A commit only
// ever raises it, so a holder taken over between its last look at the word and its commit cannot
// take back the commit of the hold after it.
constexpr uint32_t kGenerationBits = 30;
constexpr uint32_t kGenerationMask = (1U << kGenerationBits) - 1;
uint32_t CommitWord(uint32_t generation, uint32_t area) { return (generation << 2) | area; }
bool CommitOf(uint32_t committed, uint32_t generation) { return (committed >> 2) == (generation & kGenerationMask); }
bool NewerCommit(uint32_t candidate, uint32_t current) {
    const uint32_t ahead = ((candidate >> 2) - (current >> 2)) & kGenerationMask;
    return ahead != 0 && ahead < (1U << (kGenerationBits - 1));
}

// The calling thread's id, asked of the system once per thread (the lease looks at it several
// times a request). A child of fork starts with the forking thread's copy, which the fork
// handler clears in the child before anything else runs there.
// One per thread, not process-wide.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local uint32_t t_threadId = 0;

void ForgetThreadIdInChild() { t_threadId = 0; }

uint32_t CurrentThreadId() {
    if (t_threadId == 0) {
        // Registered before any thread keeps its id, so no child of a later fork keeps a stale one.
        static const bool registered = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild) == 0;
        static_cast<void>(registered);
        t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_threadId;
}

// The scheduling state of a thread ('R', 'S', 'T' stopped, 't' traced, 'Z' ...), 0 when it is gone.
char ThreadState(uint32_t tid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(text, ')');  // the name may hold anything but ends at the last ')'
    if (n == 0 || close == nullptr || close[1] != ' ') return 0;
    return close[2];
}

bool Gone(char state) { return state == 0 || state == 'Z' || state == 'X'; }
bool Stopped(char state) { return state == 'T' || state == 't'; }

// Whether an area may be used by a new hold: nobody taken over in its writes there may still
// write. A stale writer that died writes no more, and the mark is cleared. Only a mark the area has
// costs a look at /proc.
bool AreaFree(uint32_t* stale) {
    uint32_t writer = __atomic_load_n(stale, __ATOMIC_ACQUIRE);
    if (writer == 0) return true;
    if (!Gone(ThreadState(writer))) return false;
    __atomic_compare_exchange_n(stale, &writer, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return true;
}

}  // namespace

NamedLease::~NamedLease() { Close(); }

bool NamedLease::Create(const std::string& name) {
    Close();
    if (!mem_.Create(name, sizeof(Block))) {
        error_ = mem_.Error();
        return false;
    }
    return Attach(mem_.Created());
}

bool NamedLease::Open(const std::string& name) {
    Close();
    if (!mem_.Open(name, 0)) {
        error_ = mem_.Error();
        return false;
    }
    if (mem_.Size() < sizeof(Block)) {
        error_ = "shared object is too small for a lease (made by an earlier build?)";
        mem_.Close();
        return false;
    }
    return Attach(false);
}

bool NamedLease::Attach(bool created) {
    auto* b = static_cast<Block*>(mem_.Data());
    if (created) {
        __atomic_store_n(&b->holder, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&b->sleepers, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&b->committed, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&b->answered, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&b->waking, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&b->lastArea, 0u, __ATOMIC_RELAXED);
        for (uint32_t& mark : b->stale) __atomic_store_n(&mark, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&b->magic, kLeaseMagic, __ATOMIC_RELEASE);
    } else if (!WaitForMagic(&b->magic, kLeaseMagic)) {
        error_ = "shared object is not a lease";
        mem_.Close();
        return false;
    }
    block_ = b;
    return true;
}

void NamedLease::Close() {
    block_ = nullptr;
    mem_.Close();
}

// The area a new hold uses: the last hold's while it is free (nearly always: one load), else the
// first free one; never `avoid` unless `avoidLast` allows it as the last resort. kNoArea when none
// is free.
uint32_t NamedLease::PickArea(uint32_t avoid, bool avoidLast) {
    const uint32_t last = __atomic_load_n(&block_->lastArea, __ATOMIC_RELAXED) % kAreas;
    if (last != avoid && AreaFree(&block_->stale[last])) return last;
    for (uint32_t area = 0; area < kAreas; ++area)
        if (area != avoid && area != last && AreaFree(&block_->stale[area])) return area;
    if (avoidLast && avoid < kAreas && AreaFree(&block_->stale[avoid])) return avoid;
    return kNoArea;
}

// A waiter takes the lease from the holder word `word` when the holder died, or when it is stopped
// and its lease has run out. A holder stopped in the middle of its writes (not committed) would
// finish them when it goes on: its area is marked stale before the take, and the taker moves to an
// area with no live stale writer; while there is none, the holder keeps the lease. Any take moves
// to another area when there is one, away from a request the owner may still be reading. The
// area of the take, or kNoArea when the holder keeps the lease.
uint32_t NamedLease::TakeOverArea(uint32_t word) {
    const char state = ThreadState(TidOf(word));
    const bool gone = Gone(state);
    const bool expired =
        static_cast<int32_t>(MonotonicCoarseMs() - __atomic_load_n(&block_->deadline, __ATOMIC_ACQUIRE)) >= 0;
    if (!gone && !(expired && Stopped(state))) return kNoArea;
    const uint32_t from = AreaOf(word);
    const bool writing = (word & kWriting) != 0 && !CommitOf(__atomic_load_n(&block_->committed, __ATOMIC_ACQUIRE),
                                                             __atomic_load_n(&block_->generation, __ATOMIC_ACQUIRE));
    if (gone || !writing) return PickArea(from, true);
    const uint32_t area = PickArea(from, false);
    // Marked before the take: from the take on, every waiter sees the area as stale. A mark left by
    // a take that then fails names a thread that is not writing there; it is cleared when that
    // thread next locks or dies.
    if (area != kNoArea) __atomic_store_n(&block_->stale[from], TidOf(word), __ATOMIC_SEQ_CST);
    return area;
}

// Clears the stale marks that name `tid`, a thread that is not writing now. A mark is made only
// before a take-over of its writer, so a mark that names the caller's thread is over.
void NamedLease::ClearMarksOf(uint32_t tid) {
    for (uint32_t& mark : block_->stale) {
        uint32_t writer = tid;
        if (__atomic_load_n(&mark, __ATOMIC_RELAXED) == tid)
            __atomic_compare_exchange_n(&mark, &writer, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
}

// A waiter sleeps until the holder gives the lease up, which wakes one sleeper, and only one at a
// time: a holder that gives it up while a sleeper it woke has not run yet wakes nobody more (the
// one woken takes the turn, or sleeps again and is counted again). A waiter looks at how the holder
// is doing only after a slice passed without a wake-up: a running holder gives the turn up within
// it, while one that died or is stopped past its lease wakes nobody. So a waiter costs next to
// nothing while the others take their turns.
NamedLease::LockResult NamedLease::Lock(uint32_t ms, uint32_t leaseMs) {
    if (block_ == nullptr) return LockResult::Error;
    const uint32_t self = CurrentThreadId();
    ClearMarksOf(self);  // a thread that locks writes nowhere
    // The clock is read from the first look that finds the lease held: a free lease (nearly
    // every request's) costs the deadline's read alone.
    uint32_t start = 0;
    bool timing = false;
    bool lookAtHolder = false;
    for (;;) {
        uint32_t holder = 0;
        uint32_t area = PickArea(kNoArea, false);
        bool taken = area != kNoArea && __atomic_compare_exchange_n(&block_->holder, &holder, HolderWord(self, area),
                                                                    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        if (area == kNoArea) holder = __atomic_load_n(&block_->holder, __ATOMIC_ACQUIRE);
        bool over = false;
        if (!taken && holder != 0 && lookAtHolder) {
            area = TakeOverArea(holder);
            // Exactly the word looked at: a holder that began or ended its writes meanwhile keeps it.
            if (area != kNoArea)
                taken = over = __atomic_compare_exchange_n(&block_->holder, &holder, HolderWord(self, area), false,
                                                           __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        }
        // An area picked before the take may have been marked stale meanwhile (its writer taken
        // over, the lease given up again): no mark is made on a hold that is not writing, so one
        // look after the take settles it.
        if (taken && !AreaFree(&block_->stale[area])) {
            uint32_t mine = HolderWord(self, area);
            area = PickArea(area, false);
            taken = area != kNoArea && __atomic_compare_exchange_n(&block_->holder, &mine, HolderWord(self, area),
                                                                   false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
            if (!taken) {
                Release(mine);
                holder = 0;
            }
        }
        if (taken) {
            __atomic_store_n(&block_->deadline, MonotonicCoarseMs() + leaseMs, __ATOMIC_RELEASE);
            if (area != __atomic_load_n(&block_->lastArea, __ATOMIC_RELAXED))
                __atomic_store_n(&block_->lastArea, area, __ATOMIC_RELAXED);
            generation_ = __atomic_add_fetch(&block_->generation, 1u, __ATOMIC_ACQ_REL);
            return over ? LockResult::TakenOver : LockResult::Ok;
        }
        if (!timing) {
            timing = true;
            start = MonotonicMs();
        }
        const uint32_t elapsed = MonotonicMs() - start;
        if (ms != kInfinite && elapsed >= ms) return LockResult::Timeout;
        // Sleeps while the word stays as it was, for a slice of at most 10 ms.
        const uint32_t slice = ms == kInfinite ? 10 : std::min<uint32_t>(10, ms - elapsed);
        const timespec deadline = Deadline(slice);
        __atomic_add_fetch(&block_->sleepers, 1u, __ATOMIC_SEQ_CST);
        lookAtHolder = !FutexWait(&block_->holder, holder, &deadline);
        __atomic_sub_fetch(&block_->sleepers, 1u, __ATOMIC_SEQ_CST);
        // Running again: a holder giving the turn up may wake another.
        __atomic_store_n(&block_->waking, 0u, __ATOMIC_SEQ_CST);
    }
}

bool NamedLease::StillHeld() const {
    return block_ != nullptr && TidOf(__atomic_load_n(&block_->holder, __ATOMIC_ACQUIRE)) == CurrentThreadId() &&
           __atomic_load_n(&block_->generation, __ATOMIC_ACQUIRE) == generation_.load();
}

bool NamedLease::BeginWrite(uint32_t* area) {
    if (block_ == nullptr) return false;
    const uint32_t self = CurrentThreadId();
    uint32_t word = __atomic_load_n(&block_->holder, __ATOMIC_ACQUIRE);
    // Marked as writing only while the word still names this thread: a lease taken over meanwhile
    // is never written to. The area is the one of the word marked.
    if (TidOf(word) != self || (word & kWriting) != 0 ||
        !__atomic_compare_exchange_n(&block_->holder, &word, word | kWriting, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_ACQUIRE))
        return false;
    if (__atomic_load_n(&block_->generation, __ATOMIC_ACQUIRE) == generation_.load()) {
        if (area != nullptr) *area = AreaOf(word);
        return true;
    }
    uint32_t marked = word | kWriting;
    __atomic_compare_exchange_n(&block_->holder, &marked, word, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE);
    return false;
}

bool NamedLease::EndWrite() {
    if (block_ == nullptr) return false;
    const uint32_t self = CurrentThreadId();
    uint32_t marked = __atomic_load_n(&block_->holder, __ATOMIC_ACQUIRE);
    bool held = TidOf(marked) == self && (marked & kWriting) != 0;
    if (held) {
        // Committed first: from here a holder stopped before it clears the mark may be taken over
        // as one that writes no more.
        const uint32_t mine = CommitWord(generation_.load(), AreaOf(marked));
        uint32_t committed = __atomic_load_n(&block_->committed, __ATOMIC_ACQUIRE);
        while (NewerCommit(mine, committed) && !__atomic_compare_exchange_n(&block_->committed, &committed, mine, false,
                                                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
        held = __atomic_compare_exchange_n(&block_->holder, &marked, marked & ~kWriting, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_ACQUIRE);
    }
    // Taken over in its writes or not, they are finished now: an area marked stale for them is
    // free again.
    ClearMarksOf(self);
    return held;
}

uint32_t NamedLease::HolderThread() const {
    return block_ != nullptr ? TidOf(__atomic_load_n(&block_->holder, __ATOMIC_ACQUIRE)) : 0;
}

uint32_t NamedLease::Sleepers() const {
    return block_ != nullptr ? __atomic_load_n(&block_->sleepers, __ATOMIC_SEQ_CST) : 0;
}

bool NamedLease::Answered() const {
    return block_ != nullptr && __atomic_load_n(&block_->answered, __ATOMIC_ACQUIRE) == generation_.load();
}

bool NamedLease::CommittedUnanswered(uint32_t* generation, uint32_t* area) const {
    if (block_ == nullptr) return false;
    const uint32_t holder = __atomic_load_n(&block_->holder, __ATOMIC_ACQUIRE);
    const uint32_t current = __atomic_load_n(&block_->generation, __ATOMIC_ACQUIRE);
    if (holder == 0 || (holder & kWriting) != 0) return false;
    const uint32_t committed = __atomic_load_n(&block_->committed, __ATOMIC_ACQUIRE);
    if (!CommitOf(committed, current)) return false;
    if (__atomic_load_n(&block_->answered, __ATOMIC_ACQUIRE) == current) return false;
    *generation = current;
    if (area != nullptr) *area = committed & 3U;
    return true;
}

void NamedLease::Answer(uint32_t generation) {
    if (block_ != nullptr) __atomic_store_n(&block_->answered, generation, __ATOMIC_RELEASE);
}

void NamedLease::Unlock() {
    if (!StillHeld()) return;
    const uint32_t word = __atomic_load_n(&block_->holder, __ATOMIC_ACQUIRE);
    if (TidOf(word) == CurrentThreadId()) Release(word);
}

// Frees the lease from the caller's holder word `word`, unless it changed.
void NamedLease::Release(uint32_t word) {
    if (!__atomic_compare_exchange_n(&block_->holder, &word, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) return;
    // A sleeper counts itself before it looks at the word in its wait: either it is counted here,
    // or its wait finds the word changed and does not sleep. One is woken, unless one woken earlier
    // has not run yet.
    if (__atomic_load_n(&block_->sleepers, __ATOMIC_SEQ_CST) != 0 &&
        __atomic_exchange_n(&block_->waking, 1u, __ATOMIC_SEQ_CST) == 0)
        FutexWakeOne(&block_->holder);
}

// ---------------------------------------------------------------------------
// NamedFlag

namespace {

std::string FlagPath(const std::string& name, std::string* why = nullptr) {
    std::string path = NamedObjectPath(name, why);
    return path.empty() ? path : path + ".lock";
}

}  // namespace

NamedFlag::~NamedFlag() { Release(); }

bool NamedFlag::Create(const std::string& name) {
    Release();
    error_.clear();
    heldElsewhere_ = false;
    const std::string path = FlagPath(name, &error_);
    if (path.empty()) return false;
    // A holder that lowers the flag unlinks the file before unlocking it, so a
    // lock won on a file that is no longer at path is worthless: try again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_ = Errno("open");
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            heldElsewhere_ = errno == EWOULDBLOCK;
            error_ = heldElsewhere_ ? "flag is held by another instance" : Errno("flock");
            close(fd);
            return false;
        }
        struct stat held {
        }, now{};
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            std::string pid = std::to_string(getpid()) + "\n";
            if (ftruncate(fd, 0) == 0) {
                ssize_t rc = pwrite(fd, pid.data(), pid.size(), 0);
                (void)rc;  // the pid is only a hint for people
            }
            fd_ = fd;
            path_ = path;
            return true;
        }
        close(fd);
    }
    error_ = "flag file keeps changing";
    return false;
}

void NamedFlag::Release() {
    if (fd_ < 0) return;
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
    path_.clear();
}

void NamedFlag::KeepUntilExit() {
    fd_ = -1;
    path_.clear();
}

bool NamedFlag::Exists(const std::string& name) {
    const std::string path = FlagPath(name);
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
    } else {
        flock(fd, LOCK_UN);
    }
    close(fd);
    return held;
}

}  // namespace pp
