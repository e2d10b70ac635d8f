// The server document: the loaded TAP configuration, the 64 TAP slots with their driver entries and
// connection states, the user output bit settings, the run-control table and the server log (a ring
// of the last 100 lines and an optional log file). Used on the window (owner) thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/engine/driver_list.h"
#include "server/engine/notify.h"
#include "server/shell/config_file.h"
#include "server/shell/run_control.h"

namespace engine {
class Engine;
}  // namespace engine

namespace shell {

inline constexpr size_t kLogRingLines = 100;

// One driver entry of a TAP.
struct TapConnection {
    std::string driverName;
    std::string options;
    std::string connectedTo;
    std::string connectedAt;
    std::string versionRequired;
    int32_t connectionId = -1;
    uint32_t inUse = 0;
};

class TapConnectionArray {
public:
    void AddDriver(const DriverRecord& record);
    void RecordOpenedConnection(const std::string& driverName, const std::string& connectedTo, int32_t connectionId,
                                const std::string& connectedAt);
    int ClearConnection(int32_t connectionId);
    // 1 when the first entry named exactly driverName (case counts) has no connection; 0 when it is
    // in use or no entry has the name.
    int IsDriverFree(const std::string& driverName) const;
    void RemoveAll() { entries_.clear(); }
    const std::vector<TapConnection>& Entries() const { return entries_; }

private:
    std::vector<TapConnection> entries_;
};

// The driver table the document keeps for the engine's peers (the engine's driver-list provider):
// the document publishes it on the window thread whenever its configuration is loaded or reset, and
// the engine reads it on its own threads under the list's lock. Made with the engine (ServerEngine)
// and outliving every document that publishes into it.
class PublishedDriverList : public engine::DriverListProvider {
public:
    // The drivers of a loaded configuration in table order; `configured` false: none is loaded.
    void Publish(bool configured, std::vector<DriverRecord> drivers);
    // A driver is connected unless its TAP's list, with the open connections recorded in the order
    // they were opened as the window records them, holds it free.
    engine::DriverList CurrentDriverList(const std::vector<engine::OpenDriverConnection>& open) const override;

private:
    mutable std::mutex m_;
    bool configured_ = false;
    std::vector<DriverRecord> drivers_;
};

struct TapSlot {
    uint32_t irLength = 0;
    uint32_t present = 0;
    TapConnectionArray connections;
};

struct OutputBitSetting {
    uint32_t mode = 0;
    int32_t tap = -1;
};

// The interface unit as the About box shows it.
struct UnitDetails {
    uint8_t model = 0;
    uint8_t fpgaRevision = 0;
    uint8_t driverVersion = 0;
};

// The text the server shows when it must end; port: the port a kPortInUse notice names.
std::string FatalNoticeText(engine::FatalCause cause, const std::string& productName, uint32_t port = 0);

// What a window shows of the engine's notices, told after the document has taken each in (owner
// thread).
class DocumentObserver {
public:
    virtual ~DocumentObserver() = default;
    // A connection opened or closed: the chain view and the Connection menu change.
    virtual void ConnectionsChanged() = 0;
    // The run-control display states changed: the chain view is drawn again.
    virtual void RunControlStatesChanged() = 0;
    virtual void LoggingChanged() = 0;
    // The server ends: the text says why.
    virtual void Fatal(const std::string& text) = 0;
    virtual void TitleChanged(const std::string& title) = 0;
};

// The document takes the engine's notices on the owner thread, and is the window's one way to the
// engine: everything a window asks of or tells the engine is a call here.
class ServerDocument : public engine::EngineObserver {
public:
    // The engine whose notices the document takes and which its commands drive, and the driver
    // list the document keeps for the engine's peers (none: it keeps none).
    explicit ServerDocument(engine::Engine& eng, PublishedDriverList* driverList = nullptr);
    ~ServerDocument() override;

    // Whether the engine found and identified the interface unit.
    bool InterfaceReady() const;

    // How the document shows a message box (headless: the shell prints it).
    std::function<void(const std::string& text)> showMessage;
    // Messages given while nothing could show them (start-up, before the window exists), the
    // oldest first; the window shows them when it opens. At most kMaxUnshownMessages are kept.
    static constexpr size_t kMaxUnshownMessages = 16;
    std::vector<std::string> unshownMessages;
    void KeepUnshown(const std::string& text);
    std::string productName = "Polyprobe";
    // The window that shows the document's changes (none: headless).
    DocumentObserver* observer = nullptr;
    // True while a view's timer moves pending log lines into the ring; otherwise each log notice
    // does it at once.
    bool viewFlushesLog = false;
    // "Tarn - <product> Server".
    std::string WindowTitle() const;
    const std::string& Title() const { return title_; }
    void SetTitle(const std::string& title) { title_ = title; }
    // The cause of a fatal notice (0: none); read from any thread.
    uint32_t FatalCode() const { return fatal_.load(); }
    // The engine call of ApplyConfiguration (tests substitute their own).
    std::function<TAPOp_Error(uint32_t numTAPs, const uint8_t* irLengths, uint8_t identify,
                              engine::DeviceIdentity* info, uint8_t driverCount, const char* const* driverNames)>
        configureTAPs;
    // Runs a command's engine work that may take long (the chain set-up, auto-detection, resets,
    // closing connections): at once without a window; a window runs it on a thread of its own
    // and keeps handling its events, the engine's notices among them, until it has ended. The
    // work calls the engine only; what it fills in for the document (the TAP information of a
    // chain set-up) the window reads once a configuration is loaded, after the work.
    std::function<void(const std::function<void()>& work)> runEngineWork;
    template <typename F>
    auto EngineWork(F&& work) -> decltype(work()) {
        decltype(work()) result{};
        runEngineWork([&] { result = work(); });
        return result;
    }

    // ---- the interface unit and the TAPs' connections (window thread). The calls that take the
    // engine's hardware section or close connections run as engine work (runEngineWork). ----
    // The input bits for a timer that never waits on the chain: false (nothing written) while the
    // interface is not ready or another thread holds the hardware section.
    bool TryReadInputBits(uint32_t* in1, uint32_t* in2);
    // The unit's model and revisions; none while the interface is not ready.
    std::optional<UnitDetails> ReadUnitDetails();
    // The TAPs with open connections, in order.
    std::vector<uint32_t> ConnectedTaps() const;
    // Closes every connection of the TAPs, also where a client holds the chain.
    void CloseTapConnections(const std::vector<uint32_t>& taps);
    // Closes the TAP's connections unless a client holds the chain, asking again up to `retries`
    // times (giving way to the server's other threads in between); kErrChainSelected when it
    // stayed held.
    TAPOp_Error TryCloseTapConnections(uint32_t tap, int retries);
    // Resets the target with the reset lines of the active timing's choice (0 nTRST, 1 nSRST, 2
    // both); false when a connection kept the chain for the whole wait.
    bool ResetTarget();
    // The active timing record is published for the engine (an interface reset writes it again)
    // and written to the interface.
    void ApplyJTAGTiming();
    // Publishes the timing applied last (the window side's start).
    void PublishJTAGTiming() const;

    // ---- the log switches shared with the engine's service ----
    // RPC-call display: every protocol line is shown, not only those flagged for display.
    bool RpcCallsShown() const;
    void ShowRpcCalls(bool on);
    // Menu logging: lines go to the log file.
    bool MenuLogging() const;
    void SetMenuLogging(bool on);

    // ---- configuration ----
    TapConfiguration config;
    std::array<TapSlot, kMaxTAPSlots> slots;
    // Whether a configuration is loaded. Setting it publishes the driver table to the peers (an
    // empty one when none is loaded).
    bool ConfigLoaded() const { return configLoaded_; }
    void SetConfigLoaded(bool loaded);
    OutputBitSetting outputBits[2];
    RunControlDeviceTable runControl;
    // The run-control poll rate, 0..100: the engine polls running devices every (100 - rate) / 2 ms.
    uint32_t syncStopPollRate = 50;

    void ResetConfiguration(bool clearSlots);
    // Builds the TAP slots, configures the engine's chain and sets up run control; 1 when in force.
    int ApplyConfiguration();
    TAPOp_Error ConfigureEngineTAPs(const std::vector<uint8_t>& irLengths);
    // The whole load: reset, read, apply; sets the loaded flag. 1 on success.
    int LoadAndApply(const std::string& path, const ConfigEnvironment& env);

    // ---- run control: every change reaches the engine's table ----
    // Hands the run-control table and the poll rate to the engine.
    void PublishRunControl();
    // The Run Control menu's mode setter: 0 Independent, 1 All Run/Stop, 2 All Run, 3 Custom.
    void SetRunControlMode(uint32_t mode);
    void SetSyncStopPollRate(uint32_t rate);
    void SnapshotRunControlLists() { runControl.SnapshotRunControlLists(); }
    void EndRunControlSnapshot(int restore);
    // The engine's redraw notice: the display states it wrote for the chain view.
    void RefreshRunControlDisplayStates();

    // ---- user output bits (bit 1 or 2): the engine reads them from its snapshot ----
    void SetOutputBit(uint32_t bit, uint32_t mode, int32_t tap);
    void PublishOutputBits() const;
    // The bits on the interface unit, each call one piece of engine work:
    // Drives the bit low (0) or high (1).
    void WriteOutputBit(uint32_t bit, uint32_t level);
    // The debugger's or driver's last setting of the bit for the bit's TAP (0 or 1), which the bit
    // takes as well in mode 4 (set by the debugger); -1 when the bit has no TAP.
    int32_t RefreshOutputBit(uint32_t bit);
    // A bit that follows a private flag of its TAP's connections (bit 1 in mode 2: flag 0x8; bit 2
    // in mode 3: executing, 0x1) is driven high when one of them has the flag, else low.
    void FollowOutputBitFlag(uint32_t bit);

    // engine::EngineObserver. A connection notice for a TAP of the 64 slots updates its
    // connection list (the time of opening kept) and run control.
    void OnLogText(const std::string& text, uint8_t displayFlag) override;
    void OnConnectionOpened(uint32_t tapNumber, const std::string& debuggerName, const std::string& driverName,
                            uint32_t connectionId) override;
    void OnConnectionClosed(uint32_t tapNumber, uint32_t connectionId) override;
    void OnFatal(engine::FatalCause cause, uint32_t port) override;
    void OnLoggingChanged() override;
    void OnRedraw() override;
    void OnUnitIdentified() override;

    // ---- log ----
    void AppendLogText(const char* text, uint8_t flag);
    void AddToLogRing(const std::string& line);
    bool GetLogLine(size_t i, std::string* line) const;
    size_t GetLogLineCount() const { return ring_.size(); }
    void ClearLog();
    // The log view's timer: pending lines into the ring.
    void FlushPendingLines();
    size_t PendingLineCount() const { return pending_.size(); }
    void SetLogFileName(const std::string& name) { logFileName_ = name; }
    const std::string& LogFileName() const { return logFileName_; }
    bool OpenLogFile();
    void CloseLogFile();
    void UpdateLogging();
    // Shows a message and logs it as a line that is always displayed.
    void ReportMessage(const std::string& text);

private:
    engine::Engine& engine_;
    PublishedDriverList* driverList_;
    // The JTAG timing applied last, in the engine's words.
    engine::JTAGTiming timing_;
    bool configLoaded_ = false;
    // The driver table of the configuration applied last, in file order.
    std::vector<DriverRecord> table_;
    std::vector<std::string> ring_;
    std::vector<std::string> pending_;
    std::string partial_;
    uint8_t partialFlag_ = 0;
    size_t writeIndex_ = 0;
    std::string logFileName_;
    FILE* logFile_ = nullptr;
    std::string title_;
    std::atomic<uint32_t> fatal_{0};
};

}  // namespace shell
