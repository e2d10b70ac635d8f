// The notification bridge: how engine threads hand log texts, connection changes, fatal notices
// and questions to the window thread, and the engine's two message-box services.
//
// Rules kept here:
// - Every notice goes through one ordered queue that the window thread drains. A log text is
//   queued and the window is woken without waiting; other notices wait for the window thread
//   unless the sender holds the hardware section (which the window thread takes on its timer
//   tick), in which case they are posted as well. Each queued notice carries its own block, so
//   two senders never share one.
// - The user output bit settings and the JTAG timing are read from a snapshot that the window
//   publishes, under a leaf lock, so asking for them never waits for the window thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace engine {

inline constexpr uint32_t kEngineNotificationMessage = 0x401;  // WM_USER + 1

// wParam of the notification.
inline constexpr uint32_t kRequestNotice = 0;
inline constexpr uint32_t kRequestDriverDetails = 1;
inline constexpr uint32_t kRequestUserOutputBits = 2;
inline constexpr uint32_t kRequestJTAGTiming = 3;
inline constexpr uint32_t kRequestTitle = 4;

// Notice sub-kinds.
inline constexpr uint32_t kNoticeLogText = 0;
inline constexpr uint32_t kNoticeConnectionOpened = 1;
inline constexpr uint32_t kNoticeConnectionClosed = 2;
inline constexpr uint32_t kNoticeFatal = 3;
inline constexpr uint32_t kNoticeLoggingChanged = 4;
inline constexpr uint32_t kNoticeRedraw = 5;

inline constexpr size_t kNoticeText1Bytes = 1000;
inline constexpr size_t kNoticeText2Bytes = 100;

struct NoticeBlock {
    uint32_t subKind = 0;
    char text1[kNoticeText1Bytes] = {};
    char text2[kNoticeText2Bytes] = {};
    uint32_t a = 0;
    uint32_t b = 0;
};

struct DriverDetailsBlock {
    uint8_t* records = nullptr;  // count x kDrvDetailsBytes
    uint32_t* count = nullptr;   // in: capacity in records, out: records written
    uint32_t* version = nullptr;
    uint32_t result = 0;
};

// User output bit settings: 0 low, 1 high, 2 follows private flag 0x8, 3 follows 0x1, 4 debugger.
struct UserOutputBitSettings {
    uint32_t setting1 = 0;
    uint32_t tap1 = 0;
    uint32_t setting2 = 0;
    uint32_t tap2 = 0;
};

// timing1: register 1 of bank 3; timing2: register 0 of bank 3; adaptive clocking flag.
struct JTAGTiming {
    uint32_t timing1 = 0;
    uint32_t timing2 = 0;
    uint32_t adaptive = 0;
};

enum class MessageIcon { kStop, kExclamation, kInformation };

// The driver record handed to agents (byte image).
inline constexpr size_t kDrvDetailsBytes = 513;
inline constexpr size_t kDrvDetailsNameBytes = 255;
inline constexpr uint32_t kProtocolVersion = 37;
inline constexpr size_t kMaxDocumentDrivers = 64;

struct DriverTableEntry {
    uint32_t tapPosition = 0;
    uint32_t versionRequired = 0;
    std::string name;  // empty: end of the table
    std::string options;
};

// What FillDriverDetails needs of the window's document.
class DriverDocument {
public:
    virtual ~DriverDocument() = default;
    virtual bool HasConfiguration() const = 0;
    virtual size_t DriverCount() const = 0;
    virtual const DriverTableEntry& Driver(size_t i) const = 0;
    // 1 when the TAP's connection list holds an entry with this name that has no connection.
    virtual bool IsDriverInUse(uint32_t tapPosition, const std::string& name) const = 0;
};

// The window side as the engine sees it. The window application implements it; so does the
// headless shell.
class EngineWindow {
public:
    virtual ~EngineWindow() = default;
    virtual bool IsOwnerThread() const = 0;
    // Runs fn on the owner thread and waits; from the owner thread itself runs it inline.
    virtual void SendToOwner(const std::function<void()>& fn) = 0;
    // Runs fn later on the owner thread; never waits.
    virtual void PostToOwner(std::function<void()> fn) = 0;
    // Handler of the engine notification, on the owner thread. `data` is the NoticeBlock for
    // kRequestNotice, the DriverDetailsBlock for kRequestDriverDetails, null for kRequestTitle.
    virtual uint32_t OnEngineNotification(uint32_t wParam, void* data) = 0;
    virtual void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
    virtual std::string ProductName() const = 0;
};

// Records the main window (null: sends have no effect). Called by the shell before engine start-up.
void SetNotificationWindow(EngineWindow* window);
EngineWindow* NotificationWindow();

void Notify_LogText(const char* text, uint32_t flag);
void Notify_ConnectionOpened(uint32_t tapNumber, const char* debuggerName, const char* driverName,
                             uint32_t connectionId);
void Notify_ConnectionClosed(uint32_t tapNumber, uint32_t connectionId);
void Notify_Fatal(uint32_t code);
void Notify_LoggingChanged();
void Notify_Redraw();
void Notify_UpdateTitle();
uint32_t Notify_GetDriverDetails(uint8_t* records, uint32_t* count, uint32_t* version);
void Notify_GetUserOutputBits(uint32_t* setting1, uint32_t* tap1, uint32_t* setting2, uint32_t* tap2);
void Notify_GetJTAGTiming(uint32_t* timing1, uint32_t* timing2, uint32_t* adaptive);

// The window publishes its current settings for the engine's snapshot.
void PublishUserOutputBitSettings(const UserOutputBitSettings& settings);
void PublishJTAGTiming(const JTAGTiming& timing);

// Runs on the owner thread: delivers every queued notice in order. Safe to call at any time.
void DrainNotifications();
// Number of notices waiting (diagnostics).
size_t PendingNotifications();

// Runs on the window thread for request 1.
uint32_t FillDriverDetails(const DriverDocument* document, uint8_t* records, uint32_t* count, uint32_t* version);

void ServerWarningBox(const char* text);
void ShowInitialiseError(uint32_t code);

// The string table entries the engine's boxes use.
const char* EngineString(uint32_t id);

}  // namespace engine
