// The window side of the engine's tests: an owner thread that runs posted and synchronous calls
// and the tick that reads the input bits, and a record of what a window would show (log lines,
// connections, message boxes, fatal notices, title, redraws), with a driver table the test sets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/owner_thread.h"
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

class HeadlessWindow : public EngineWindow, public EngineObserver, public DriverDocument {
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
    void OnFatal(FatalCause cause) override;
    void OnLoggingChanged() override;
    void OnRedraw() override;
    void OnUnitIdentified() override;
    TAPOp_Error OnDriverDetailsRequest(uint8_t* records, uint32_t* count, uint32_t* version) override;

    // DriverDocument
    bool HasConfiguration() const override;
    size_t DriverCount() const override;
    const DriverTableEntry& Driver(size_t i) const override;
    bool IsDriverInUse(uint32_t tapPosition, const std::string& name) const override;

    // Waits until everything posted so far, queued notices included, has been handled.
    void Sync();

    ShellState Snapshot() const;
    void ClearLog();

    // Settings the window holds; published to the engine's snapshot.
    void SetUserOutputBits(const UserOutputBitSettings& s);
    void SetJTAGTiming(const JTAGTiming& t);
    // The document's driver table.
    void SetDriverTable(bool configured, std::vector<DriverTableEntry> drivers);
    // Marks a driver of a TAP as listed but not connected.
    void SetDriverIdle(uint32_t tapPosition, const std::string& name, bool idle);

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
    bool configured_ = false;
    std::vector<DriverTableEntry> drivers_;
    std::set<std::pair<uint32_t, std::string>> idle_;
};

}  // namespace engine
