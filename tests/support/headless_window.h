// The window side of the engine's tests: an owner thread that runs posted and synchronous calls
// and the tick that reads the input bits, and a record of what a window would show (log lines,
// connections, message boxes, fatal notices, title, redraws), and a driver table the test sets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/owner_thread.h"
#include "server/engine/driver_list.h"
#include "server/engine/engine.h"
#include "server/engine/notify.h"

namespace engine {

struct ShellLogLine {
    std::string text;
    uint32_t flag = 0;
};

struct ShellConnection {
    uint32_t tapNumber = 0;
    std::string debuggerName;
    std::string driverName;
};

struct ShellMessageBox {
    std::string text;
    std::string caption;
    MessageIcon icon = MessageIcon::kStop;
};

struct ShellState {
    std::vector<ShellLogLine> log;
    std::map<uint32_t, ShellConnection> connections;  // by connection id
    std::vector<ShellMessageBox> boxes;
    std::string title;
    uint32_t titleUpdates = 0;
    uint32_t fatalCode = 0;
    bool exitRequested = false;
    uint32_t loggingChanged = 0;
    uint32_t redraws = 0;
    uint32_t ticks = 0;
    uint32_t inputBit1 = 0;
    uint32_t inputBit2 = 0;
};

class HeadlessWindow : public EngineWindow, public EngineObserver {
public:
    // A window on `eng`: its tick reads the engine's input bits.
    explicit HeadlessWindow(Engine& eng, std::string productName = "PolyprobeServer", uint32_t tickMs = 250);
    ~HeadlessWindow() override;

    // Starts the owner thread and records this window for the engine's notifications.
    void Start();
    // Forgets the window for notifications and ends the owner thread after its queue ran.
    void Stop();

    // EngineWindow
    bool IsOwnerThread() const override;
    void SendToOwner(const std::function<void()>& fn) override;
    void PostToOwner(std::function<void()> fn) override;
    EngineObserver& Observer() override { return *this; }
    void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) override;
    std::string ProductName() const override { return productName_; }

    // EngineObserver: records what a window would show.
    void OnLogText(const std::string& text, uint8_t displayFlag) override;
    void OnConnectionOpened(uint32_t tapNumber, const std::string& debuggerName, const std::string& driverName,
                            uint32_t connectionId) override;
    void OnConnectionClosed(uint32_t tapNumber, uint32_t connectionId) override;
    void OnFatal(FatalCause cause, uint32_t port) override;
    void OnLoggingChanged() override;
    void OnRedraw() override;
    void OnUnitIdentified() override;

    // Waits until everything posted so far, queued notices included, has been handled.
    void Sync();

    ShellState Snapshot() const;
    void ClearLog();

    // Settings the window holds; published to the engine's snapshot.
    void SetUserOutputBits(const UserOutputBitSettings& s);
    void SetJTAGTiming(const JTAGTiming& t);

private:
    void Tick();

    Engine& engine_;
    std::string productName_;
    uint32_t tickMs_;
    pp::OwnerThread owner_;

    mutable std::mutex stateMutex_;
    ShellState state_;
    UserOutputBitSettings userBits_;
    JTAGTiming timing_;
};

// A driver table the test sets, handed to the engine it builds. A driver is connected when one of
// the open connections the engine hands over is on its TAP with its exact name; the last hand-over
// is kept for the test.
class TestDriverList : public DriverListProvider {
public:
    void Set(bool configured, std::vector<DriverListEntry> drivers);
    DriverList CurrentDriverList(const std::vector<OpenDriverConnection>& open) const override;
    std::vector<OpenDriverConnection> LastOpen() const;

private:
    mutable std::mutex m_;
    DriverList list_;
    mutable std::vector<OpenDriverConnection> lastOpen_;
};

}  // namespace engine
