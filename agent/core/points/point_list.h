// The points of one core as the manager keeps them (point_manager.h): their records, and the
// handles each of their two holders has of them, numbered apart.
#pragma once

#include <cstdint>

#include "agent/core/points/point_owner.h"
#include "rdi/rdi.h"

namespace wpbp {

inline constexpr uint32_t kNoUnit = 0xFFFFFFFFu;
// The unit of software breakpoints on a core whose break instruction needs no comparator.
inline constexpr uint32_t kNoUnitNeeded = 0x0AAAAAAAu;
// The debugger's handle of a point only the agent holds.
inline const RDI_PointHandle kNoHandle = reinterpret_cast<RDI_PointHandle>(~uintptr_t{0});

// Who holds a use of a point.
enum class Holder { kAgent, kDebugger };

struct Point {
    Point* next = nullptr;
    uint32_t handle = 0;     // the debugger's handle; 0: it holds no use
    uint32_t ownHandle = 0;  // the agent's own handle; 0: it holds no use
    bool breakpoint = false;
    bool notPlaced = true;  // in neither a unit nor memory
    uint32_t unit = kNoUnit;
    uint32_t address = 0;
    uint32_t processId = 0;
    // breakpoints
    Size size = kSize32;
    Placement placement = kAny;
    uint32_t uses = 0;          // of both holders: a use is a set not yet cleared
    uint32_t debuggerUses = 0;  // of them, the debugger's
    bool software = false;
    bool placingFailed = false;  // its location did not take the pattern: never placed again
    uint32_t placedAt = 0;       // where its word was placed in memory
    bool asked = false;          // the question about a unit's breakpoint was settled
    // watchpoints
    WatchAccess access = kReads;
    uint32_t mask = 0;

    bool HeldByDebugger() const { return debuggerUses != 0; }
    bool PlacedInMemory() const { return breakpoint && software && !notPlaced; }
    bool InUnit() const { return !notPlaced && unit != kNoUnit; }
};

class PointList {
public:
    explicit PointList(PointOwner& owner) : owner_(owner) {}
    ~PointList();
    PointList(const PointList&) = delete;
    PointList& operator=(const PointList&) = delete;

    // The listed points in order (breakpoints in the order set, watchpoints newest first).
    class Iterator {
    public:
        explicit Iterator(Point* p) : p_(p) {}
        Point* operator*() const { return p_; }
        Iterator& operator++() {
            p_ = p_->next;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return p_ != other.p_; }

    private:
        Point* p_;
    };
    Iterator begin() const { return Iterator(head_); }
    Iterator end() const { return Iterator(nullptr); }

    // A blank record (a free one first); null when memory runs out.
    Point* NewRecord();
    // Lists a record: a breakpoint at the end, a watchpoint at the head.
    void Append(Point* p);
    void Push(Point* p);
    // A record that was never listed goes back to the free ones.
    void Discard(Point* p);
    // Takes a record out of the list to the free ones; RDIError_NoSuchPoint when it is not listed.
    int Unlink(Point* p);

    // One more use by a holder; one given up (a breakpoint still used stays listed, and the
    // holder keeps its handle while it has uses left; any other point leaves the list).
    static void AddUse(Point* p, Holder holder);
    int Release(Point* p, Holder holder);

    // The holder's handle of a point it holds, numbered at its first use.
    RDI_PointHandle HandleFor(Point* p, Holder holder);
    // The point (breakpoint or watchpoint) a holder's handle names; null for a handle the holder
    // was not given.
    Point* Find(RDI_PointHandle handle, bool breakpoint, Holder holder) const;
    // The first breakpoint at an address.
    Point* FirstBreakpointAt(uint32_t address) const;

private:
    uint32_t NewHandle(Holder holder);
    Point* FindNumber(uint32_t number, Holder holder) const;

    PointOwner& owner_;
    Point* head_ = nullptr;
    Point* free_ = nullptr;
    uint32_t lastHandle_ = 0;     // the debugger's handle given last, when the owner numbers none
    uint32_t lastOwnHandle_ = 0;  // the agent's own handle given last
};

}  // namespace wpbp
