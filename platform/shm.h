// Named objects shared between processes of one user: shared memory, events,
// a robust mutex and a presence flag. Every object is a file of mode 0600 in
// the user's private runtime directory (UserRuntimeDir), so another user can
// neither reach nor pre-create it; an object found there with another owner or
// open to others is refused with a message that says so.
//
// Names: a name starting with '/' is taken as made by PerUserName already; any
// other name is passed through PerUserName first. Objects are unlinked by the
// process that created them when it closes them (or when the object is
// destroyed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace pp {

// "/polyprobe-<uid>-<base>", e.g. PerUserName("POLYPROBE_DATA_BUFFER"). When
// the environment variable POLYPROBE_INSTANCE is set (tests that run side by
// side), the name becomes "/polyprobe-<uid>-<instance>-<base>". Characters
// other than letters, digits, '_', '-' and '.' become '_'.
std::string PerUserName(std::string_view base);

// The per-user private directory of the named objects and lock files:
// $XDG_RUNTIME_DIR/polyprobe when $XDG_RUNTIME_DIR is a private directory of
// the user, otherwise /run/user/<uid>/polyprobe when the system made that
// directory for the user, otherwise <home>/.polyprobe-runtime when the home
// directory (from the account database) takes new entries from the user
// alone. Never a name in a directory that others may write to, where another
// user could make it first. Created mode 0700 when missing; refused (empty
// string, the reason in *why and on stderr) when there is no such place, or
// when it exists but is not a directory owned by the user and closed to others.
std::string UserRuntimeDir(std::string* why = nullptr);

// The file of a named object in UserRuntimeDir(); empty (the reason in *why)
// when there is no private runtime directory.
std::string NamedObjectPath(std::string_view name, std::string* why = nullptr);

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates the object (or opens it when it exists and exclusive is false;
    // then Created() is false). A new object is zero-filled and its pages are
    // reserved: it is not made when the file system cannot hold all of it.
    bool Create(const std::string& name, size_t size, bool exclusive = false);
    // Opens an existing object; fails when it is smaller than size, not owned by
    // this user or accessible to others (said on stderr as well as in Error()).
    bool Open(const std::string& name, size_t size);
    // Unmaps; the creator also unlinks the name.
    void Close();

    void* Data() const { return data_; }
    size_t Size() const { return size_; }
    bool IsOpen() const { return data_ != nullptr; }
    bool Created() const { return created_; }
    const std::string& Name() const { return name_; }
    const std::string& Error() const { return error_; }

    // Removes a name (e.g. one left behind by a crashed process).
    static bool Unlink(const std::string& name);

private:
    bool Map(int fd, size_t size);
    void* data_ = nullptr;
    size_t size_ = 0;
    bool created_ = false;
    std::string name_;
    std::string error_;
};

// A word of shared memory that one side changes and the other waits for (a futex, no lock): the
// waiter sleeps until the word holds `wanted`, at most ms (true when it does); the side that changes
// it wakes every waiter after the change.
bool WaitSharedWord(const std::atomic<uint32_t>& word, uint32_t wanted, uint32_t ms);
void WakeSharedWord(std::atomic<uint32_t>& word);
// Whether the thread of this system id (NamedLease::HolderThread) still exists; one system call.
bool ThreadExists(uint32_t tid);

// An event visible to every process of the user that knows its name. Its
// state is one shared word: a waiter sleeps on it (a futex), so an idle waiter
// costs no processor time, and a wake-up between two busy processes costs no
// system call when the waiter spins. It spins only on the events of a pair
// (Pair), and only while the process that will change the word is published
// as running on another processor, for a while learned from recent waits: a
// waiter never holds a processor that its peer needs. No lock is ever held
// inside the event, so a process killed in the middle of any call leaves it
// usable.
class NamedEvent {
public:
    NamedEvent() = default;
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Creates the event, or opens it when it already exists (Created() tells);
    // manualReset and initiallySet apply only to a new event.
    bool Create(const std::string& name, bool manualReset, bool initiallySet);
    // Opens an existing event; false when there is none.
    bool Open(const std::string& name);
    void Close();

    void Set();
    void Reset();
    // As Event::Wait: true when signalled, false on time-out or when not open.
    bool Wait(uint32_t ms = kInfinite);
    // What the caller of a wait expects of it, and what it learns at its end.
    struct WaitHint {
        uint32_t expectUs = 0;  // in: a wait like this one lasted about this long (0: not known)
        uint32_t tookUs = 0;    // out: how long a wait that slept lasted (0: over within its spin)
    };
    // As Wait. A paired wait expected to outlast the longest spin by far sleeps until shortly
    // before its expected end and spins from there, so that a signal on time finds it awake; a
    // signal during that sleep wakes it as it wakes any sleeper.
    bool Wait(uint32_t ms, WaitHint& hint);
    // Waits until the event is set (set true) or clear (set false) without
    // taking the signal; false on time-out or when not open.
    bool WaitUntil(bool set, uint32_t ms = kInfinite);
    // Waits until the event is set and holds its signal while the caller
    // handles it: the event counts as set for everybody else until EndHold
    // clears it. A Set in the meantime is a new signal, which EndHold leaves
    // in place. False on time-out or when not open.
    bool WaitAndHold(uint32_t ms = kInfinite);
    void EndHold();
    bool IsSet() const;
    // Threads asleep on the event now (a sleeper killed in its wait counts on).
    uint32_t Sleepers() const;

    // Makes two open events one end of a channel between two processes: this
    // process sets `mine` and the peer sets `theirs` (for a reply channel, one
    // the request event and the other the reply event). Each set, clear or
    // hold this process makes on either event publishes, in `mine`, the
    // processor it runs on; a sleep in a wait on either publishes that it
    // sleeps. A wait on either spins only while the peer is published, in
    // `theirs`, as running on another processor. Unpaired events never spin.
    // Pair again after reopening either event.
    static void Pair(NamedEvent& mine, NamedEvent& theirs);

    bool IsOpen() const { return block_ != nullptr; }
    bool Created() const { return mem_.Created(); }
    const std::string& Error() const { return error_; }

private:
    struct Block;
    bool Attach(bool created, bool manualReset, bool initiallySet);
    uint32_t* PresenceWord() const;
    void Store(uint32_t value);
    bool WaitFor(int how, uint32_t ms, WaitHint* hint = nullptr);
    SharedMemory mem_;
    Block* block_ = nullptr;
    // This process's and the peer's presence (paired events only). Pairing happens on the thread
    // that waits while another thread of the process may already set the event: both are atomic.
    std::atomic<uint32_t*> own_{nullptr};
    std::atomic<uint32_t*> peer_{nullptr};
    std::atomic<uint32_t> quick_{1024};    // the share of recent waits over within the spin, of 1024
    std::atomic<uint32_t> shortSpins_{0};  // waits with the shortest spin, every 8th of which spins the longest
    std::string error_;
};

// A robust, recursive mutex shared between processes of the user.
class NamedMutex {
public:
    enum class LockResult {
        Ok,         // the caller owns the mutex
        Timeout,    // not acquired within the time-out
        Abandoned,  // the caller owns the mutex; its previous owner died holding it
        Error       // not open or system failure
    };

    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates the mutex or opens it when it already exists (Created() tells).
    bool Create(const std::string& name);
    // Opens an existing mutex; false when there is none.
    bool Open(const std::string& name);
    // Unmaps. Unlock first: a mutex unmapped while held is not reported as
    // abandoned when the process ends.
    void Close();

    LockResult Lock(uint32_t ms = kInfinite);
    void Unlock();
    // True when another thread or process holds the mutex now (a holder that
    // died does not count).
    bool HeldByAnother();

    bool IsOpen() const { return block_ != nullptr; }
    bool Created() const { return mem_.Created(); }
    const std::string& Error() const { return error_; }

private:
    struct Block;
    bool Attach(bool created);
    SharedMemory mem_;
    Block* block_ = nullptr;
    std::string error_;
};

// A lock between processes whose holder can be taken over: the shared word names the holding
// thread, and the holder's lease runs for leaseMs from the moment it took the lock. A waiter
// takes it over when the holder has died, or when the holder is stopped (it cannot be making
// progress) and its lease has run out; a running holder keeps it however long it takes. A holder
// that may have been stopped checks StillHeld() before it relies on its hold again (fail closed).
//
// What the lease guards is kAreas areas (blocks of shared memory of one layout); each hold uses
// one of them, named by the holder word, and is written by the holder only between BeginWrite and
// EndWrite. BeginWrite succeeds only while the lease is still the caller's and tells its area, so
// a holder stopped and taken over outside its writes never writes again when it goes on. A holder
// stopped inside its writes would finish them when it goes on: the waiter that takes it over marks
// the holder's area stale (naming the holder's thread) and moves to an area with no live stale
// writer, and no hold uses a stale area until its writer has finished (its EndWrite fails and
// clears the mark), locks again, or died. While every other area is stale, such a holder keeps the
// lease. EndWrite commits the hold's writes; the lease's owner (the server the areas' requests go
// to) serves only a request committed by the current holder and not yet answered
// (CommittedUnanswered, which names its area), and says so (Answer), which the holder sees
// (Answered). A hold uses the area of the one before it while that is free, so the areas other
// than the first are used only after a take-over.
class NamedLease {
public:
    static constexpr uint32_t kAreas = 3;

    enum class LockResult {
        Ok,         // the caller holds the lease
        Timeout,    // not acquired within the time-out
        TakenOver,  // the caller holds the lease; its previous holder died or was stopped past its lease
        Error       // not open
    };

    NamedLease() = default;
    ~NamedLease();
    NamedLease(const NamedLease&) = delete;
    NamedLease& operator=(const NamedLease&) = delete;

    bool Create(const std::string& name);
    bool Open(const std::string& name);
    void Close();
    bool Created() const { return mem_.Created(); }
    const std::string& Error() const { return error_; }

    LockResult Lock(uint32_t ms, uint32_t leaseMs);
    // Whether the calling thread still holds the lease it took last (not taken over meanwhile).
    bool StillHeld() const;
    // Gives the lease up when the calling thread still holds it.
    void Unlock();

    // The holder's writes: false from BeginWrite when the lease is no longer the caller's (write
    // nothing then), otherwise *area (when given) is the area to write into and to read the answer
    // from; false from EndWrite when the lease was taken over meanwhile.
    bool BeginWrite(uint32_t* area = nullptr);
    bool EndWrite();
    // Whether the owner answered the caller's hold.
    bool Answered() const;

    // The owner's side: the generation of the current hold (and the area of its request) when its
    // holder committed its writes and it has not been answered yet; false otherwise (a request
    // signalled by a holder that lost the lease, one still being written, or one signalled twice).
    bool CommittedUnanswered(uint32_t* generation, uint32_t* area = nullptr) const;
    void Answer(uint32_t generation);
    // Threads asleep waiting for the lease now (a sleeper killed in its wait counts on).
    uint32_t Sleepers() const;
    // The system's id of the thread holding the lease now; 0 when it is free.
    uint32_t HolderThread() const;

private:
    struct Block;
    bool Attach(bool created);
    uint32_t PickArea(uint32_t avoid, bool avoidLast);
    uint32_t TakeOverArea(uint32_t word);
    void Release(uint32_t word);
    void ClearMarksOf(uint32_t tid);
    SharedMemory mem_;
    Block* block_ = nullptr;
    std::atomic<uint32_t> generation_{0};
    std::string error_;
};

// A presence flag such as "SERVER_RUNNING": held by at most one live process
// of the user. It is an flock'ed file in UserRuntimeDir(), so the flag
// disappears with its owner even when the owner crashes.
class NamedFlag {
public:
    NamedFlag() = default;
    ~NamedFlag();
    NamedFlag(const NamedFlag&) = delete;
    NamedFlag& operator=(const NamedFlag&) = delete;

    // Raises the flag; false when another holder (process or object) has it
    // (HeldElsewhere()), or on failure (Error() tells which).
    bool Create(const std::string& name);
    // Lowers the flag held by this object.
    void Release();
    // Leaves the flag raised until the process ends: this object forgets it, and the kernel lowers
    // it when it closes the process's descriptors at exit.
    void KeepUntilExit();
    bool Held() const { return fd_ >= 0; }
    bool HeldElsewhere() const { return heldElsewhere_; }
    const std::string& Error() const { return error_; }

    // True when a live holder has the flag raised.
    static bool Exists(const std::string& name);

private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
    std::string path_;
    std::string error_;
};

}  // namespace pp
