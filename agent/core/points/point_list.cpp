// The point records of a core and their two holders' handles.
#include "agent/core/points/point_list.h"

#include <new>

namespace wpbp {

namespace {

// Stops one short of 0xFFFFFFFF, which is kNoHandle where pointers have 32 bits.
constexpr uint32_t kLastHandle = 0xFFFFFFFEu;

// Wraps past 0, which marks a holder without a use: 0xFFFFFFFD gives 0xFFFFFFFE, and that gives 1.
uint32_t NextNumber(uint32_t last) { return last >= kLastHandle ? 1 : last + 1; }

uint32_t& HandleField(Point* p, Holder holder) { return holder == Holder::kDebugger ? p->handle : p->ownHandle; }

RDI_PointHandle AsPointHandle(uint32_t number) { return reinterpret_cast<RDI_PointHandle>(uintptr_t{number}); }

void FreeChain(Point* p) {
    while (p != nullptr) {
        Point* next = p->next;
        delete p;
        p = next;
    }
}

}  // namespace

PointList::~PointList() {
    FreeChain(head_);
    FreeChain(free_);
}

Point* PointList::NewRecord() {
    Point* p = free_;
    if (p != nullptr) {
        // Must come before the reset below, which clears next and would lose the rest of the free
        // chain.
        free_ = p->next;
        *p = Point{};
        return p;
    }
    return new (std::nothrow) Point{};
}

void PointList::Append(Point* p) {
    Point** link = &head_;
    while (*link != nullptr) link = &(*link)->next;
    *link = p;
    p->next = nullptr;
}

void PointList::Push(Point* p) {
    p->next = head_;
    head_ = p;
}

void PointList::Discard(Point* p) {
    p->next = free_;
    free_ = p;
}

int PointList::Unlink(Point* p) {
    for (Point** link = &head_; *link != nullptr; link = &(*link)->next) {
        if (*link == p) {
            *link = p->next;
            // Only after the link skips the record, since Discard points its next into the free
            // chain.
            Discard(p);
            return 0;
        }
    }
    return RDIError_NoSuchPoint;
}

void PointList::AddUse(Point* p, Holder holder) {
    ++p->uses;
    if (holder == Holder::kDebugger) ++p->debuggerUses;
}

int PointList::Release(Point* p, Holder holder) {
    if (!p->breakpoint || p->uses < 2) return Unlink(p);
    --p->uses;
    if (holder == Holder::kDebugger && p->debuggerUses > 0) --p->debuggerUses;
    // The agent's uses are not stored but derived. With uses 3 and debuggerUses 1, a release by
    // the debugger leaves 2 and 0: its handle is dropped, while the agent's stays valid for its 2
    // uses.
    const uint32_t holderUses = holder == Holder::kDebugger ? p->debuggerUses : p->uses - p->debuggerUses;
    if (holderUses == 0) HandleField(p, holder) = 0;
    return 0;
}

Point* PointList::FindNumber(uint32_t number, Holder holder) const {
    for (Point* p : *this)
        if (HandleField(p, holder) == number) return p;
    return nullptr;
}

// The next handle of the holder that none of its listed points holds.
uint32_t PointList::NewHandle(Holder holder) {
    uint32_t n = 0;
    do {
        n = holder == Holder::kAgent ? (lastOwnHandle_ = NextNumber(lastOwnHandle_)) : owner_.NextDebuggerHandle();
        // An owner's number of 0 or out of range falls back to the list's own counter.
        if (n == 0 || n > kLastHandle) n = lastHandle_ = NextNumber(lastHandle_);
    } while (FindNumber(n, holder) != nullptr);
    return n;
}

RDI_PointHandle PointList::HandleFor(Point* p, Holder holder) {
    uint32_t& h = HandleField(p, holder);
    if (h == 0) h = NewHandle(holder);
    return AsPointHandle(h);
}

Point* PointList::Find(RDI_PointHandle handle, bool breakpoint, Holder holder) const {
    const auto number = reinterpret_cast<uintptr_t>(handle);
    // Checked at full pointer width, before narrowing could turn 0x100000001 into 1. A 0 would
    // match a point this holder has no use of.
    if (number == 0 || number > kLastHandle) return nullptr;
    Point* p = FindNumber(static_cast<uint32_t>(number), holder);
    return p != nullptr && p->breakpoint == breakpoint ? p : nullptr;
}

Point* PointList::FirstBreakpointAt(uint32_t address) const {
    // Compares no process ID, so of several breakpoints at one address the earliest set is found.
    for (Point* p : *this)
        if (p->breakpoint && p->address == address) return p;
    return nullptr;
}

}  // namespace wpbp
