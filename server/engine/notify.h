// The notification bridge: how engine threads hand log texts, connection changes and fatal notices
// to the window thread, and the engine's two message-box services.
//
// Rules kept here:
// - Notices only notify: no observer call answers the engine. What the engine asks of the window
//   side it reads from data the window publishes (below) or asks a provider the engine is handed
//   (the driver list, driver_list.h); neither waits for the window thread.
// - Every notice goes through one ordered queue that the window thread drains. A log text is
//   queued and the window is woken without waiting; other notices wait for the window thread
//   unless the sender holds the hardware section (which the window thread takes on its timer
//   tick), in which case they are posted as well. Each queued notice carries its own fields, so
//   two senders never share them; on the window thread it becomes one call of the window's
//   EngineObserver.
// - The user output bit settings and the JTAG timing are read from a snapshot that the window
//   publishes, under a leaf lock, so asking for them never waits for the window thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "server/engine/engine_state.h"
#include "server/engine/errors.h"

namespace engine {

class Engine;

// Longest texts a notice carries: a log text or a debugger name, and a driver name. Longer
// texts are cut.
inline constexpr size_t kNoticeTextMaxChars = 999;
inline constexpr size_t kNoticeDriverNameMaxChars = 99;

// Why the server must end.
enum class FatalCause : uint32_t {
    kRpcServiceFailed = 1,      // the RPC service could not run
    kAnotherServerRunning = 2,  // a server already runs for this user
    kPortInUse = 3,             // the service's fixed port is taken by another program
};

enum class MessageIcon { kStop, kExclamation, kInformation };

// What the engine tells the window side: one method per notice. Each runs on the owner thread,
// in the order the engine sent the notices; none may take an engine lock.
class EngineObserver {
public:
    virtual ~EngineObserver() = default;
    // A piece of the log. displayFlag: 0 protocol log text (shown only while RPC-call display is
    // on), 1 the engine's own messages (always shown).
    virtual void OnLogText(const std::string& text, uint8_t displayFlag) = 0;
    // tapNumber is the TAP as the client gave it (TAPPos).
    virtual void OnConnectionOpened(uint32_t tapNumber, const std::string& debuggerName, const std::string& driverName,
                                    uint32_t connectionId) = 0;
    virtual void OnConnectionClosed(uint32_t tapNumber, uint32_t connectionId) = 0;
    // port: the port that is in use (kPortInUse), else 0.
    virtual void OnFatal(FatalCause cause, uint32_t port) = 0;
    // The logging switches changed (remote logging set or cleared).
    virtual void OnLoggingChanged() = 0;
    // Run-control display states changed: the chain view is drawn again.
    virtual void OnRedraw() = 0;
    // The interface unit was identified: the window sets its title again.
    virtual void OnUnitIdentified() = 0;
};

// The window side as the engine sees it: its owner thread and message boxes, and the observer
// its notices go to. The shell implements it.
class EngineWindow {
public:
    virtual ~EngineWindow() = default;
    virtual bool IsOwnerThread() const = 0;
    // Runs fn on the owner thread and waits; from the owner thread itself runs it inline.
    virtual void SendToOwner(const std::function<void()>& fn) = 0;
    // Runs fn later on the owner thread; never waits.
    virtual void PostToOwner(std::function<void()> fn) = 0;
    // Runs fn on the owner thread and returns its result (the window's direct engine calls).
    template <typename F>
    auto Call(F&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        if constexpr (std::is_void_v<R>) {
            SendToOwner([&] { fn(); });
        } else {
            R r{};
            SendToOwner([&] { r = fn(); });
            return r;
        }
    }
    // Receives the notices, on the owner thread.
    virtual EngineObserver& Observer() = 0;
    virtual void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
    virtual std::string ProductName() const = 0;
};

// Records the main window (null: sends have no effect). Called by the shell before engine start-up.
void SetNotificationWindow(Engine& eng, EngineWindow* window);
EngineWindow* NotificationWindow(Engine& eng);

void Notify_LogText(Engine& eng, const char* text, uint32_t flag);
void Notify_ConnectionOpened(Engine& eng, uint32_t tapNumber, const char* debuggerName, const char* driverName,
                             uint32_t connectionId);
void Notify_ConnectionClosed(Engine& eng, uint32_t tapNumber, uint32_t connectionId);
void Notify_Fatal(Engine& eng, FatalCause cause, uint32_t port = 0);
void Notify_LoggingChanged(Engine& eng);
void Notify_Redraw(Engine& eng);
void Notify_UpdateTitle(Engine& eng);
void Notify_GetUserOutputBits(Engine& eng, uint32_t* setting1, uint32_t* tap1, uint32_t* setting2, uint32_t* tap2);
void Notify_GetJTAGTiming(Engine& eng, uint32_t* timing1, uint32_t* timing2, uint32_t* adaptive);

// The window publishes its current settings for the engine's snapshot.
void PublishUserOutputBitSettings(Engine& eng, const UserOutputBitSettings& settings);
void PublishJTAGTiming(Engine& eng, const JTAGTiming& timing);

// Runs on the owner thread: delivers every queued notice in order. Safe to call at any time.
void DrainNotifications(Engine& eng);
// Number of notices waiting (diagnostics).
size_t PendingNotifications(Engine& eng);

void ServerWarningBox(Engine& eng, const char* text);
// The message box for an interface result of start-up; results without a text show none.
void ShowInitialiseError(Engine& eng, HwError error);

// The string table entries the engine's boxes use.
const char* EngineString(uint32_t id);

}  // namespace engine
