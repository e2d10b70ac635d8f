/*
 * Stands in for a real window: the engine's notices are turned into entries and counters in one
 * record, which tests read as a copy. A timer on the owner thread adds the input bits to the same
 * record, so one mutex guards it. Settings are kept here as well as published, and Start publishes
 * them again. The driver table at the end has its own lock and works apart from the window.
 */
#include "tests/support/headless_window.h"

#include <algorithm>
#include <utility>

#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/hw_interface.h"
#include "server/engine/startup.h"

namespace engine {

HeadlessWindow::HeadlessWindow(Engine& eng, std::string productName, uint32_t tickMs)
    : engine_(eng), productName_(std::move(productName)), tickMs_(tickMs) {}

HeadlessWindow::~HeadlessWindow() { Stop(); }

void HeadlessWindow::Start() {
    // A second Start while the thread runs changes nothing, not even the registration with the
    // engine.
    if (owner_.Running()) return;
    owner_.Start([this] { Tick(); }, tickMs_);
    SetNotificationWindow(engine_, this);
    PublishUserOutputBitSettings(engine_, userBits_);
    PublishJTAGTiming(engine_, timing_);
}

void HeadlessWindow::Stop() {
    // The registration is cleared only if it is still this window's, so stopping an old window
    // leaves a newer one in place. This comes before the thread ends, so that the engine no longer
    // finds a window whose queue is closing.
    if (NotificationWindow(engine_) == this) SetNotificationWindow(engine_, nullptr);
    owner_.Stop();
}

bool HeadlessWindow::IsOwnerThread() const { return owner_.IsOwnerThread(); }

// The frame timer: input bits while the interface is ready. The timer never waits on the chain:
// while a call holds it the bits keep their last value.
void HeadlessWindow::Tick() {
    uint32_t in1 = 0, in2 = 0;
    // The engine is asked before the mutex is taken, so a slow read does not hold up Snapshot. The
    // tick is counted even when the read fails.
    bool ready = InterfaceReady(engine_) && TryReadInputBits(engine_, &in1, &in2);
    std::lock_guard<std::mutex> l(stateMutex_);
    ++state_.ticks;
    if (ready) {
        state_.inputBit1 = in1;
        state_.inputBit2 = in2;
    }
}

void HeadlessWindow::SendToOwner(const std::function<void()>& fn) { owner_.Send(fn); }

void HeadlessWindow::PostToOwner(std::function<void()> fn) { owner_.Post(std::move(fn)); }

void HeadlessWindow::Sync() {
    SendToOwner([&] { DrainNotifications(engine_); });
}

void HeadlessWindow::OnLogText(const std::string& text, uint8_t displayFlag) {
    std::lock_guard<std::mutex> l(stateMutex_);
    state_.log.push_back({text, displayFlag});
}

void HeadlessWindow::OnConnectionOpened(uint32_t tapNumber, const std::string& debuggerName,
                                        const std::string& driverName, uint32_t connectionId) {
    std::lock_guard<std::mutex> l(stateMutex_);
    // A repeated connection id replaces the earlier entry.
    state_.connections[connectionId] = {tapNumber, debuggerName, driverName};
}

void HeadlessWindow::OnConnectionClosed(uint32_t, uint32_t connectionId) {
    std::lock_guard<std::mutex> l(stateMutex_);
    state_.connections.erase(connectionId);
}

void HeadlessWindow::OnFatal(FatalCause cause, uint32_t) {
    std::lock_guard<std::mutex> l(stateMutex_);
    // Only the request to exit is recorded; the process goes on, so a test can check the code
    // afterwards.
    state_.fatalCode = static_cast<uint32_t>(cause);
    state_.exitRequested = true;
}

void HeadlessWindow::OnLoggingChanged() {
    std::lock_guard<std::mutex> l(stateMutex_);
    ++state_.loggingChanged;
}

void HeadlessWindow::OnRedraw() {
    std::lock_guard<std::mutex> l(stateMutex_);
    ++state_.redraws;
}

void HeadlessWindow::OnUnitIdentified() {
    std::lock_guard<std::mutex> l(stateMutex_);
    ++state_.titleUpdates;
    state_.title = UnitName(engine_) + " " + productName_;
}

void HeadlessWindow::ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
    std::lock_guard<std::mutex> l(stateMutex_);
    state_.boxes.push_back({text, caption, icon});
}

ShellState HeadlessWindow::Snapshot() const {
    std::lock_guard<std::mutex> l(stateMutex_);
    return state_;
}

void HeadlessWindow::ClearLog() {
    std::lock_guard<std::mutex> l(stateMutex_);
    // Only the log is emptied; counters, boxes and connections keep their values.
    state_.log.clear();
}

void HeadlessWindow::SetUserOutputBits(const UserOutputBitSettings& s) {
    {
        // The lock covers the stored copy alone and is released before the engine is called.
        std::lock_guard<std::mutex> l(stateMutex_);
        userBits_ = s;
    }
    PublishUserOutputBitSettings(engine_, s);
}

void HeadlessWindow::SetJTAGTiming(const JTAGTiming& t) {
    {
        std::lock_guard<std::mutex> l(stateMutex_);
        timing_ = t;
    }
    PublishJTAGTiming(engine_, t);
}

void TestDriverList::Set(bool configured, std::vector<DriverListEntry> drivers) {
    std::lock_guard<std::mutex> l(m_);
    list_.configured = configured;
    list_.drivers = std::move(drivers);
}

DriverList TestDriverList::CurrentDriverList(const std::vector<OpenDriverConnection>& open) const {
    std::lock_guard<std::mutex> l(m_);
    lastOpen_ = open;
    // The flags are set on a copy, so each call works them out afresh and whatever Set stored in
    // them is overwritten. With one open connection on TAP 0 named Tarn316, an entry Tarn316 at
    // position 0 is connected, but the same name at position 1 is not.
    DriverList out = list_;
    for (DriverListEntry& e : out.drivers)
        e.connected = std::any_of(open.begin(), open.end(), [&](const OpenDriverConnection& c) {
            return c.tapNumber == e.tapPosition && c.driverName == e.name;
        });
    return out;
}

std::vector<OpenDriverConnection> TestDriverList::LastOpen() const {
    std::lock_guard<std::mutex> l(m_);
    return lastOpen_;
}

}  // namespace engine
