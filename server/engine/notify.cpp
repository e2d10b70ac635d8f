/*
 * Turns engine events into closures on one queue and runs them in order against the window's
 * observer, normally on the window's owner thread. A Notify_ call copies its arguments into a
 * closure, Queue appends it, and Deliver drains at once, posts a drain or waits for one, depending
 * on the calling thread and the locks it holds. Message boxes skip the queue but follow the same
 * thread rule. User output bits and JTAG timing travel the other way, as snapshots published under
 * a mutex and read by the engine without asking the window.
 */
#include "server/engine/notify.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/debuglog.h"
#include "server/engine/engine.h"
#include "server/engine/errors.h"
#include "server/engine/locks.h"

namespace engine {
namespace {

using QueuedNotice = std::function<void(EngineObserver&)>;

std::string Cut(const char* text, size_t maxChars) {
    // strnlen stops at maxChars, so a longer text is never scanned to its end. Null becomes an
    // empty string.
    return text ? std::string(text, strnlen(text, maxChars)) : std::string();
}

// Delivers the queue to the window. `mayWait` is false for texts that must never wait.
void Deliver(Engine& eng, bool mayWait) {
    EngineWindow* w = eng.notices().window.load();
    if (!w) return;
    // The owner thread cannot wait for itself, so it drains right here.
    if (w->IsOwnerThread()) {
        DrainNotifications(eng);
        return;
    }
    // Waiting while holding the hardware section could deadlock with an owner thread that wants
    // the section, so such callers only post.
    if (!mayWait || HWSectionHeldByMe(eng)) {
        // One posted drain empties the whole queue, so while one is outstanding further notices
        // just join it. Ten log lines in a row may cost a single post.
        if (!eng.notices().drainPosted.exchange(true)) w->PostToOwner([&eng] { DrainNotifications(eng); });
        return;
    }
    w->SendToOwner([&eng] { DrainNotifications(eng); });
}

void Queue(Engine& eng, QueuedNotice n, bool mayWait) {
    if (!eng.notices().window.load()) return;  // before the frame exists a send has no effect
    {
        // Released before Deliver, which may drain on this same thread and lock the mutex again.
        std::lock_guard<std::mutex> l(eng.notices().queueMutex);
        eng.notices().queue.push_back(std::move(n));
    }
    Deliver(eng, mayWait);
}

// Runs fn on the owner thread: inline there, posted when the caller holds the hardware section,
// otherwise waited for.
void RunOnWindow(Engine& eng, EngineWindow* w, std::function<void()> fn) {
    if (w->IsOwnerThread()) {
        fn();
    } else if (HWSectionHeldByMe(eng)) {
        w->PostToOwner(std::move(fn));
    } else {
        w->SendToOwner(fn);
    }
}

}  // namespace

void SetNotificationWindow(Engine& eng, EngineWindow* window) {
    eng.notices().window = window;
    // The window is already null, so new notices are dropped while the old ones are cleared.
    // Resetting drainPosted matters for the next window: if a posted drain never ran, the flag
    // would stay set and log texts would not post another.
    if (!window) {
        std::lock_guard<std::mutex> l(eng.notices().queueMutex);
        eng.notices().queue.clear();
        eng.notices().drainPosted = false;
    }
}

EngineWindow* NotificationWindow(Engine& eng) { return eng.notices().window.load(); }

void DrainNotifications(Engine& eng) {
    NoticeState& n0 = eng.notices();
    const std::thread::id self = std::this_thread::get_id();
    // Reached when an observer sends a notice while handling one. Returning keeps the order and
    // avoids nested deliveries.
    if (n0.drainer.load() == self) return;  // the outer drain on this thread picks up what was added
    const std::thread::id outer = n0.drainer.exchange(self);
    // Cleared before the loop, not after it: a notice added just after the queue was found empty
    // can then post a fresh drain instead of being left behind.
    eng.notices().drainPosted = false;
    for (;;) {
        QueuedNotice n;
        {
            // Held only to take one notice out. The notice runs unlocked, so its observer may
            // queue more.
            std::lock_guard<std::mutex> l(eng.notices().queueMutex);
            if (eng.notices().queue.empty()) break;
            n = std::move(eng.notices().queue.front());
            eng.notices().queue.pop_front();
        }
        // Read again for each notice, since the one before may have removed the window; the rest
        // are then dropped.
        EngineWindow* w = eng.notices().window.load();
        if (w) n(w->Observer());
    }
    n0.drainer.store(outer);
}

size_t PendingNotifications(Engine& eng) {
    std::lock_guard<std::mutex> l(eng.notices().queueMutex);
    return eng.notices().queue.size();
}

// The text is copied before this returns, so callers may reuse a stack buffer at once, as
// TAPOp_DisplayMacro does.
void Notify_LogText(Engine& eng, const char* text, uint32_t flag) {
    Queue(
        eng,
        [t = Cut(text, kNoticeTextMaxChars), f = static_cast<uint8_t>(flag & 0xFF)](EngineObserver& o) {
            o.OnLogText(t, f);
        },
        false);
}

void Notify_ConnectionOpened(Engine& eng, uint32_t tapNumber, const char* debuggerName, const char* driverName,
                             uint32_t connectionId) {
    // Passing true makes the caller wait until the window has handled the notice, unless it holds
    // the hardware section.
    Queue(
        eng,
        [tapNumber, debugger = Cut(debuggerName, kNoticeTextMaxChars),
         driver = Cut(driverName, kNoticeDriverNameMaxChars),
         connectionId](EngineObserver& o) { o.OnConnectionOpened(tapNumber, debugger, driver, connectionId); },
        true);
}

void Notify_ConnectionClosed(Engine& eng, uint32_t tapNumber, uint32_t connectionId) {
    Queue(
        eng, [tapNumber, connectionId](EngineObserver& o) { o.OnConnectionClosed(tapNumber, connectionId); }, true);
}

void Notify_Fatal(Engine& eng, FatalCause cause, uint32_t port) {
    Queue(
        eng, [cause, port](EngineObserver& o) { o.OnFatal(cause, port); }, true);
}

void Notify_LoggingChanged(Engine& eng) {
    Queue(
        eng, [](EngineObserver& o) { o.OnLoggingChanged(); }, true);
}

void Notify_Redraw(Engine& eng) {
    Queue(
        eng, [](EngineObserver& o) { o.OnRedraw(); }, true);
}

void Notify_UpdateTitle(Engine& eng) {
    Queue(
        eng, [](EngineObserver& o) { o.OnUnitIdentified(); }, true);
}

void Notify_GetUserOutputBits(Engine& eng, uint32_t* setting1, uint32_t* tap1, uint32_t* setting2, uint32_t* tap2) {
    // One lock covers all four reads, so the values come from the same publication. Null pointers
    // skip a value.
    std::lock_guard<std::mutex> l(eng.notices().snapshotMutex);
    if (setting1) *setting1 = eng.notices().userBits.setting1;
    if (tap1) *tap1 = eng.notices().userBits.tap1;
    if (setting2) *setting2 = eng.notices().userBits.setting2;
    if (tap2) *tap2 = eng.notices().userBits.tap2;
}

void Notify_GetJTAGTiming(Engine& eng, uint32_t* timing1, uint32_t* timing2, uint32_t* adaptive) {
    std::lock_guard<std::mutex> l(eng.notices().snapshotMutex);
    if (timing1) *timing1 = eng.notices().timing.timing1;
    if (timing2) *timing2 = eng.notices().timing.timing2;
    if (adaptive) *adaptive = eng.notices().timing.adaptive;
}

void PublishUserOutputBitSettings(Engine& eng, const UserOutputBitSettings& settings) {
    std::lock_guard<std::mutex> l(eng.notices().snapshotMutex);
    eng.notices().userBits = settings;
}

void PublishJTAGTiming(Engine& eng, const JTAGTiming& timing) {
    std::lock_guard<std::mutex> l(eng.notices().snapshotMutex);
    eng.notices().timing = timing;
}

// An unknown id gives an empty string, never null. Some texts hold a %s or %d that the caller has
// to fill in.
const char* EngineString(uint32_t id) {
    switch (id) {
        case 228:
            return "This version of the server requires parallel port driver V1.8 or greater - please reinstall";
        case 509:
            return "Failed to open parallel port. The port may be in use.";
        case 510:
            return "Could not find the %s hardware. Please check that the hardware is properly connected to the "
                   "parallel port and powered up.";
        case 511:
            return "Polyprobe device driver failure. Please check that the Polyprobe device driver is installed and "
                   "running and there is no other %s Server running.";
        case 514:
            return "Some parts of the server failed to initialise. Please check there are no other servers running "
                   "on the machine and try again.";
        case 551:
            return "WARNING: Connection %d has deselected with nTRST asserted!\n";
        default:
            return "";
    }
}

void ServerWarningBox(Engine& eng, const char* text) {
    EngineWindow* w = eng.notices().window.load();
    if (!w || !text || !*text) return;
    std::string t(text);
    // The text is captured by value because a posted box may open after this function has
    // returned.
    RunOnWindow(eng, w, [w, t] { w->ShowMessageBox(t, "Warning", MessageIcon::kExclamation); });
}

void ShowInitialiseError(Engine& eng, HwError error) {
    EngineWindow* w = eng.notices().window.load();
    if (!w) return;
    uint32_t id;
    const char* caption = "Error";
    MessageIcon icon = MessageIcon::kStop;
    switch (error) {
        case HwError::kDriverCall:
            id = 509;
            break;
        case HwError::kNoPort:
            id = 510;
            caption = "Warning";
            icon = MessageIcon::kExclamation;
            break;
        case HwError::kNoDriver:
            id = 511;
            break;
        case HwError::kNotInitialised:
            id = 514;
            break;
        case HwError::kDriverTooOld:
            id = 228;
            break;
        default:
            // Other codes show no box, so `id` is set whenever the code below is reached.
            return;
    }
    // The product name is plain text, substituted without treating it as a format.
    std::string text = EngineString(id);
    // Replaces the first %s only; 509, 514 and 228 have none and stay as they are.
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, w->ProductName());
    std::string cap(caption);
    RunOnWindow(eng, w, [w, text, cap, icon] { w->ShowMessageBox(text, cap, icon); });
}

}  // namespace engine
