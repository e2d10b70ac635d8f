#include "platform/th_utils.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/debuglog.h"
#include "platform/event.h"
#include "platform/hash_table.h"

struct ThLock {
    std::recursive_mutex mutex;
    uint32_t depth = 0;  // entries minus leaves
};

struct ThEvent {
    pp::Event event{true, false};
};

namespace {

[[noreturn]] void NullHandle(const char* call) {
    pp::DebugLog("%s: null handle", call);
    std::abort();
}

template <typename Handle>
Handle* Checked(Handle* handle, const char* call) {
    if (handle == nullptr) NullHandle(call);
    return handle;
}

constexpr uint16_t kThreadTableBuckets = 37;

// The thread table. Its lock lives as long as the process: a thread that is about to take it
// must never find it destroyed by the last holder of the table going away. The table itself
// exists while references are held: one per registered thread and one per open access.
struct ThreadTable {
    std::recursive_mutex lock;
    uint32_t references = 0;
    HashTable* table = nullptr;
};

ThreadTable& Table() {
    // The process's threads (see above).
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static auto* table = new ThreadTable;  // never destroyed: detached threads may use it at exit
    return *table;
}

// Both with the table's lock held.
bool AcquireLocked(ThreadTable& t) {
    if (t.table == nullptr) t.table = hash_Create(kThreadTableBuckets);
    if (t.table == nullptr) return false;
    ++t.references;
    return true;
}
void ReleaseLocked(ThreadTable& t) {
    if (t.references == 0 || --t.references != 0) return;
    hash_Destroy(t.table);
    t.table = nullptr;
}

// Removes id with the reference its registration holds: true when the table held it.
bool UnregisterLocked(ThreadTable& t, uint32_t id) {
    if (t.table == nullptr || !hash_Delete(t.table, id)) return false;
    ReleaseLocked(t);
    return true;
}

void Unregister(uint32_t id) {
    ThreadTable& t = Table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    UnregisterLocked(t, id);
}

struct StartRecord {
    ThThreadFunction function;
    void* argument;
    pp::Event started{true, false};
    uint32_t id = 0;
};

void* ThreadEntry(void* raw) {
    auto* record = static_cast<StartRecord*>(raw);
    const ThThreadFunction function = record->function;
    void* const argument = record->argument;
    record->id = th_CurrentThread();
    record->started.Set();  // the creator frees the record once it has the id
    function(argument);
    // Registration happened under the table lock before the creator let go of it, so this
    // removal always finds the entry.
    Unregister(th_CurrentThread());
    return nullptr;
}

}  // namespace

// ---- locks ----

ThLock* th_CreateLock() { return new (std::nothrow) ThLock; }

void th_DestroyLock(ThLock* lock) { delete Checked(lock, "th_DestroyLock"); }

void th_Lock(ThLock* lock) {
    Checked(lock, "th_Lock")->mutex.lock();
    ++lock->depth;
}

void th_Unlock(ThLock* lock) {
    --Checked(lock, "th_Unlock")->depth;
    lock->mutex.unlock();
}

uint32_t th_LockDepth(const ThLock* lock) { return Checked(lock, "th_LockDepth")->depth; }

// ---- events ----

ThEvent* th_CreateEvent(int initial) {
    auto* event = new (std::nothrow) ThEvent;
    if (event != nullptr && initial == 1) event->event.Set();
    return event;
}

void th_DestroyEvent(ThEvent* event) { delete Checked(event, "th_DestroyEvent"); }
void th_SetEvent(ThEvent* event) { Checked(event, "th_SetEvent")->event.Set(); }
void th_ResetEvent(ThEvent* event) { Checked(event, "th_ResetEvent")->event.Reset(); }
int th_WaitEvent(ThEvent* event, uint32_t timeoutMs) {
    return Checked(event, "th_WaitEvent")->event.Wait(timeoutMs) ? 0 : 1;
}

// ---- threads ----

uint32_t th_CreateThread(size_t stackSize, ThThreadFunction function, void* argument) {
    if (function == nullptr) return 0;
    ThreadTable& t = Table();
    // The lock is held from the start to the registration: a thread that ends at once waits
    // for its entry to exist before it removes it.
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (!AcquireLocked(t)) return 0;
    StartRecord record{function, argument};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const auto minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
    pthread_t handle{};
    const int started = pthread_create(&handle, &attr, ThreadEntry, &record);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        ReleaseLocked(t);
        return 0;
    }
    record.started.Wait();
    if (!hash_Add(t.table, record.id, static_cast<uintptr_t>(handle))) {
        // Out of memory: the thread runs unregistered and holds no reference.
        ReleaseLocked(t);
    }
    return record.id;
}

void th_ExitThread() {
    Unregister(th_CurrentThread());
    pthread_exit(nullptr);
}

int th_KillThread(uint32_t id) {
    ThreadTable& t = Table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (t.table == nullptr) return 0;
    const uintptr_t handle = hash_Get(t.table, id);
    if (handle == 0) return 0;
    // A killed thread never reaches its own removal.
    UnregisterLocked(t, id);
    return pthread_cancel(static_cast<pthread_t>(handle)) == 0 ? 1 : 0;
}

uint32_t th_CurrentThread() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t th_ThreadCount() {
    ThreadTable& t = Table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    return t.table != nullptr ? t.table->entryCount : 0;
}
