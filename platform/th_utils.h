// Threads, locks and events with a small C-style face (module prefix th_), for code that keeps
// handles in plain records (the trace router's trace-ready record). Locks are recursive for the
// owning thread. Every thread started here is kept in a process-wide thread table (thread id ->
// thread handle) from its start until it ends or is killed.
//
// A null lock or event handle is a programming error: the call logs it and aborts the process.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThLock;
struct ThEvent;

typedef void (*ThThreadFunction)(void* argument);

// ---- locks ----
ThLock* th_CreateLock();  // null when out of memory
void th_DestroyLock(ThLock* lock);
void th_Lock(ThLock* lock);    // enter (recursive); the depth grows by one
void th_Unlock(ThLock* lock);  // leave; the depth shrinks by one
uint32_t th_LockDepth(const ThLock* lock);

// ---- events (manual reset) ----
ThEvent* th_CreateEvent(int initial);  // signalled at once when initial is 1; null when out of memory
void th_DestroyEvent(ThEvent* event);
void th_SetEvent(ThEvent* event);
void th_ResetEvent(ThEvent* event);
// 0 when the event was signalled within timeoutMs, 1 otherwise.
int th_WaitEvent(ThEvent* event, uint32_t timeoutMs);

// ---- threads ----
// Starts function(argument) on a new thread with the given stack size (0: the default) and
// registers it before it can end. The thread id (never 0), or 0 when the thread did not start.
uint32_t th_CreateThread(size_t stackSize, ThThreadFunction function, void* argument);
// Removes the calling thread from the table and ends it (exit code 0).
[[noreturn]] void th_ExitThread();
// Ends the thread with that id: 1 when the table held it and it was asked to end, 0 when the
// table holds no such thread (or ending it failed).
int th_KillThread(uint32_t id);
// The calling thread's id.
uint32_t th_CurrentThread();
// The number of threads the table holds (0 when there is no table).
uint32_t th_ThreadCount();
