#include "platform/shm.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/debuglog.h"

namespace pp {
namespace {

constexpr uint32_t kEventMagic = 0x50504556;  // "PPEV"
constexpr uint32_t kMutexMagic = 0x50504D58;  // "PPMX"
constexpr uint32_t kAttachWaitMs = 1000;      // how long an opener waits for the creator's set-up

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

std::string Resolve(const std::string& name) { return (!name.empty() && name[0] == '/') ? name : PerUserName(name); }

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

timespec Deadline(uint32_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Checks that an object we are about to use belongs to this user and is
// closed to others (a name may have been taken by someone else first).
bool CheckPrivate(const struct stat& st, std::string* error) {
    if (st.st_uid != geteuid()) {
        *error = "object belongs to another user";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        *error = "object is accessible to other users";
        return false;
    }
    return true;
}

// Locks a robust mutex, repairing it when its owner died.
bool LockRobust(pthread_mutex_t* m) {
    int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        return true;
    }
    return rc == 0;
}

bool WaitForMagic(const uint32_t* magic, uint32_t expected) {
    const uint32_t start = MonotonicMs();
    while (__atomic_load_n(magic, __ATOMIC_ACQUIRE) != expected) {
        if (MonotonicMs() - start >= kAttachWaitMs) return false;
        SleepMs(1);
    }
    return true;
}

}  // namespace

std::string PerUserName(std::string_view base) {
    std::string name = "/polyprobe-" + std::to_string(geteuid()) + "-";
    const char* instance = std::getenv("POLYPROBE_INSTANCE");
    if (instance != nullptr && instance[0] != '\0') name += Sanitize(instance) + "-";
    name += Sanitize(base);
    return name;
}

std::string UserRuntimeDir() {
    const uid_t uid = geteuid();
    std::string dir;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (xdg != nullptr && xdg[0] == '/' && lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        (st.st_mode & 077) == 0) {
        dir = std::string(xdg) + "/polyprobe";
    } else {
        dir = "/tmp/polyprobe-" + std::to_string(uid);
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        DebugLog("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return {};
    }
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
        DebugLog("refusing runtime directory %s (not a private directory of this user)", dir.c_str());
        return {};
    }
    return dir;
}

// ---------------------------------------------------------------------------
// SharedMemory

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
    const std::string full = Resolve(name);
    int fd = shm_open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST && !exclusive) return Open(name, size);
        error_ = Errno("shm_open");
        return false;
    }
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error_ = Errno("ftruncate");
        close(fd);
        shm_unlink(full.c_str());
        return false;
    }
    if (!Map(fd, size)) {
        shm_unlink(full.c_str());
        return false;
    }
    created_ = true;
    name_ = full;
    return true;
}

bool SharedMemory::Open(const std::string& name, size_t size) {
    Close();
    error_.clear();
    const std::string full = Resolve(name);
    int fd = shm_open(full.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        error_ = Errno("shm_open");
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
    if (!CheckPrivate(st, &error_)) {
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
    name_ = full;
    return true;
}

void SharedMemory::Close() {
    if (data_ != nullptr) munmap(data_, size_);
    if (created_ && !name_.empty()) shm_unlink(name_.c_str());
    data_ = nullptr;
    size_ = 0;
    created_ = false;
    name_.clear();
}

bool SharedMemory::Unlink(const std::string& name) { return shm_unlink(Resolve(name).c_str()) == 0; }

// ---------------------------------------------------------------------------
// NamedEvent: a flag guarded by a robust mutex and a condition variable, all
// in a small shared object of its own.

struct NamedEvent::Block {
    uint32_t magic;  // written last by the creator
    uint32_t manual;
    uint32_t set;
    uint32_t reserved;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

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
    if (!mem_.Open(name, sizeof(Block))) {
        error_ = mem_.Error();
        return false;
    }
    return Attach(false, false, false);
}

bool NamedEvent::Attach(bool created, bool manualReset, bool initiallySet) {
    auto* b = static_cast<Block*>(mem_.Data());
    if (created) {
        pthread_mutexattr_t ma;
        pthread_mutexattr_init(&ma);
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&b->mutex, &ma);
        pthread_mutexattr_destroy(&ma);
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        pthread_cond_init(&b->cond, &ca);
        pthread_condattr_destroy(&ca);
        b->manual = manualReset ? 1 : 0;
        b->set = initiallySet ? 1 : 0;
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
    mem_.Close();
}

void NamedEvent::Set() {
    if (block_ == nullptr || !LockRobust(&block_->mutex)) return;
    block_->set = 1;
    // Broadcast even for an auto-reset event: only one waiter takes the flag
    // and the others wait again, and a waiter that died in the wait cannot
    // swallow the wake-up.
    pthread_cond_broadcast(&block_->cond);
    pthread_mutex_unlock(&block_->mutex);
}

void NamedEvent::Reset() {
    if (block_ == nullptr || !LockRobust(&block_->mutex)) return;
    block_->set = 0;
    pthread_mutex_unlock(&block_->mutex);
}

bool NamedEvent::IsSet() const {
    if (block_ == nullptr || !LockRobust(&block_->mutex)) return false;
    bool set = block_->set != 0;
    pthread_mutex_unlock(&block_->mutex);
    return set;
}

bool NamedEvent::Wait(uint32_t ms) {
    if (block_ == nullptr || !LockRobust(&block_->mutex)) return false;
    const timespec deadline = Deadline(ms == kInfinite ? 0 : ms);
    while (block_->set == 0) {
        int rc = ms == kInfinite ? pthread_cond_wait(&block_->cond, &block_->mutex)
                                 : pthread_cond_timedwait(&block_->cond, &block_->mutex, &deadline);
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&block_->mutex);
        } else if (rc == ETIMEDOUT) {
            break;
        } else if (rc != 0) {
            DebugLog("named event wait failed: %s", std::strerror(rc));
            break;
        }
    }
    const bool got = block_->set != 0;
    if (got && block_->manual == 0) block_->set = 0;
    pthread_mutex_unlock(&block_->mutex);
    return got;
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

NamedMutex::LockResult NamedMutex::Lock(uint32_t ms) {
    if (block_ == nullptr) return LockResult::Error;
    int rc;
    if (ms == kInfinite) {
        rc = pthread_mutex_lock(&block_->mutex);
    } else {
        const timespec deadline = Deadline(ms);
        rc = pthread_mutex_clocklock(&block_->mutex, CLOCK_MONOTONIC, &deadline);
    }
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

void NamedMutex::Unlock() {
    if (block_ == nullptr) return;
    int rc = pthread_mutex_unlock(&block_->mutex);
    if (rc != 0) DebugLog("named mutex unlock failed: %s", std::strerror(rc));
}

// ---------------------------------------------------------------------------
// NamedFlag

namespace {

std::string FlagPath(const std::string& name) {
    std::string dir = UserRuntimeDir();
    if (dir.empty()) return {};
    std::string full = Resolve(name);
    return dir + "/" + Sanitize(std::string_view(full).substr(1)) + ".lock";
}

}  // namespace

NamedFlag::~NamedFlag() { Release(); }

bool NamedFlag::Create(const std::string& name) {
    Release();
    error_.clear();
    const std::string path = FlagPath(name);
    if (path.empty()) {
        error_ = "no private runtime directory";
        return false;
    }
    // A holder that lowers the flag unlinks the file before unlocking it, so a
    // lock won on a file that is no longer at path is worthless: try again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_ = Errno("open");
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error_ = errno == EWOULDBLOCK ? "flag is held by another instance" : Errno("flock");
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
