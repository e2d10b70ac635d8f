// Named objects shared between processes of one user: shared memory, events,
// a robust mutex and a presence flag. Every object is created mode 0600 and
// its name is made per user, so users never see each other's objects.
//
// Names: a name starting with '/' is used as given; any other name is passed
// through PerUserName first. Objects are unlinked by the process that created
// them when it closes them (or when the object is destroyed).
#pragma once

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

// The per-user private directory for lock files: $XDG_RUNTIME_DIR/polyprobe
// when that directory belongs to the user, otherwise /tmp/polyprobe-<uid>.
// Created mode 0700 when missing; refused (empty string) when it exists but is
// not a directory owned by the user or is open to others.
std::string UserRuntimeDir();

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates the object (or opens it when it exists and exclusive is false;
    // then Created() is false). A new object is zero-filled.
    bool Create(const std::string& name, size_t size, bool exclusive = false);
    // Opens an existing object; fails when it is smaller than size, not owned by
    // this user or accessible to others.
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

// An event visible to every process of the user that knows its name.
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
    bool IsSet() const;

    bool IsOpen() const { return block_ != nullptr; }
    bool Created() const { return mem_.Created(); }
    const std::string& Error() const { return error_; }

private:
    struct Block;
    bool Attach(bool created, bool manualReset, bool initiallySet);
    SharedMemory mem_;
    Block* block_ = nullptr;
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

// A presence flag such as "SERVER_RUNNING": held by at most one live process
// of the user. It is an flock'ed file in UserRuntimeDir(), so the flag
// disappears with its owner even when the owner crashes.
class NamedFlag {
public:
    NamedFlag() = default;
    ~NamedFlag();
    NamedFlag(const NamedFlag&) = delete;
    NamedFlag& operator=(const NamedFlag&) = delete;

    // Raises the flag; false when another holder (process or object) has it, or
    // on failure (Error() tells which).
    bool Create(const std::string& name);
    // Lowers the flag held by this object.
    void Release();
    bool Held() const { return fd_ >= 0; }
    const std::string& Error() const { return error_; }

    // True when a live holder has the flag raised.
    static bool Exists(const std::string& name);

private:
    int fd_ = -1;
    std::string path_;
    std::string error_;
};

}  // namespace pp
