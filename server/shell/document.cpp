/*
 * Carries a TAP configuration from its file to the engine and takes the engine's notices back into
 * the window's data. A load runs reset, read, slot building and chain set-up in that order, and
 * the driver table is published to the engine's peers once the chain is in force. Connection
 * notices then update the slots and the run-control table, which is handed to the engine again
 * after a change. Engine work that may take long goes through runEngineWork, so a window can keep
 * handling events meanwhile. Log text is assembled into lines that pass through a pending list
 * into a ring, and optionally into a file.
 */
#include "server/shell/document.h"

#include <strings.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "server/engine/chain_config.h"
#include "server/engine/connections.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/flags.h"
#include "server/engine/hw_interface.h"
#include "server/engine/resets.h"
#include "server/engine/service/service.h"
#include "server/engine/startup.h"
#include "server/engine/sync_start.h"

namespace shell {

// The new entry starts free, with connection id -1. Names are not checked for duplicates, so one
// TAP can hold several entries of the same name.
void TapConnectionArray::AddDriver(const DriverRecord& record) {
    TapConnection c;
    c.driverName = record.name;
    c.options = record.options;
    c.versionRequired = std::to_string(record.versionRequired);
    entries_.push_back(std::move(c));
}

void TapConnectionArray::RecordOpenedConnection(const std::string& driverName, const std::string& connectedTo,
                                                int32_t connectionId, const std::string& connectedAt) {
    // Two entries of one name each keep their own connection: a free entry of the name is taken
    // first, and only when every one is in use does the first one take the new id.
    TapConnection* target = nullptr;
    // With two entries "X", a first connection 7 goes to entry one and a second connection 8 to
    // entry two. A third, 9, finds both in use and replaces id 7 in entry one, after which
    // ClearConnection(7) finds nothing. Names are compared without regard to case, and a name that
    // is not listed leaves the array unchanged.
    for (TapConnection& c : entries_) {
        if (strcasecmp(c.driverName.c_str(), driverName.c_str()) != 0) continue;
        if (target == nullptr) target = &c;
        if (!c.inUse) {
            target = &c;
            break;
        }
    }
    if (target == nullptr) return;
    target->inUse = 1;
    target->connectedTo = connectedTo;
    target->connectionId = connectionId;
    target->connectedAt = connectedAt;
}

// Frees the first entry that holds this id and returns 1, or returns 0 when none does. The name,
// options and version stay, so the entry can take a later connection.
int TapConnectionArray::ClearConnection(int32_t connectionId) {
    for (TapConnection& c : entries_) {
        // The id goes back to -1, the value of an entry without a connection, so a later notice
        // with the old id cannot match this entry.
        if (c.connectionId == connectionId) {
            c.inUse = 0;
            c.connectedTo.clear();
            c.connectedAt.clear();
            c.connectionId = -1;
            return 1;
        }
    }
    return 0;
}

int TapConnectionArray::IsDriverFree(const std::string& driverName) const {
    for (const TapConnection& c : entries_)
        if (c.driverName == driverName) return c.inUse ? 0 : 1;
    return 0;
}

// Flag and table change under one lock, so a reader on an engine thread sees either the old pair
// or the new pair, never a mix.
void PublishedDriverList::Publish(bool configured, std::vector<DriverRecord> drivers) {
    std::lock_guard<std::mutex> l(m_);
    configured_ = configured;
    drivers_ = std::move(drivers);
}

engine::DriverList PublishedDriverList::CurrentDriverList(const std::vector<engine::OpenDriverConnection>& open) const {
    engine::DriverList list;
    std::vector<DriverRecord> drivers;
    {
        // The lock is held just long enough to copy the table. The connection replay below works
        // on the copy and does not hold up a Publish from the window thread.
        std::lock_guard<std::mutex> l(m_);
        if (!configured_) return list;
        drivers = drivers_;
    }
    list.configured = true;
    std::array<TapConnectionArray, kMaxTAPSlots> taps;
    // Rebuilds temporary per-TAP lists and replays the open connections into them, so the
    // document's own slots, which belong to the window thread, are not touched. The order of
    // `open` matters, because RecordOpenedConnection picks entries by what is already in use.
    for (const DriverRecord& d : drivers)
        if (d.tapPosition < kMaxTAPSlots) taps[d.tapPosition].AddDriver(d);
    for (const engine::OpenDriverConnection& c : open)
        if (c.tapNumber < kMaxTAPSlots)
            taps[c.tapNumber].RecordOpenedConnection(c.driverName, {}, static_cast<int32_t>(c.connectionId), {});
    for (const DriverRecord& d : drivers) {
        // The lookup uses the spelling from the same record that made the entry, so the
        // case-sensitive match finds it. A driver with a TAP position of 64 or more has no list
        // and is reported as connected.
        const bool listedFree = d.tapPosition < kMaxTAPSlots && taps[d.tapPosition].IsDriverFree(d.name) != 0;
        list.drivers.push_back({d.tapPosition, d.versionRequired, d.name, d.options, !listedFree});
    }
    return list;
}

// Installs working defaults for both replaceable calls: the chain set-up goes to the engine, and
// engine work runs at once on the calling thread. The driver list may be null; otherwise it must
// outlive the document, as the destructor publishes into it once more.
ServerDocument::ServerDocument(engine::Engine& eng, PublishedDriverList* driverList)
    : engine_(eng), driverList_(driverList) {
    configureTAPs = [this](uint32_t n, const uint8_t* ir, uint8_t identify, engine::DeviceIdentity* info,
                           uint8_t driverCount, const char* const* driverNames) {
        return engine::TAPOp_ConfigTAPs(engine_, n, ir, identify, info, driverCount, driverNames);
    };
    runEngineWork = [](const std::function<void()>& work) { work(); };
    config.userTiming = TimingSettings{};
    config.fileTiming = TimingSettings{};
    SetConfigLoaded(false);
}

ServerDocument::~ServerDocument() {
    // Without the document no configuration is offered.
    SetConfigLoaded(false);
    CloseLogFile();
}

// Publishes a copy of table_ as it is at this moment, so table_ must be complete before this is
// called with true. With false an empty list goes out, whatever table_ holds.
void ServerDocument::SetConfigLoaded(bool loaded) {
    configLoaded_ = loaded;
    if (driverList_ != nullptr) driverList_->Publish(loaded, loaded ? table_ : std::vector<DriverRecord>{});
}

// ApplyConfiguration adds to the slots without emptying them, so clearSlots must be true before a
// new load; otherwise an IR length left in a slot counts as a second device on that TAP.
void ServerDocument::ResetConfiguration(bool clearSlots) {
    config.Reset();
    table_.clear();
    SetConfigLoaded(false);
    if (clearSlots) {
        for (TapSlot& s : slots) {
            s.irLength = 0;
            s.present = 0;
            s.connections.RemoveAll();
        }
    }
    // Publishing after Free replaces the device list the engine was given for the previous chain.
    runControl.Free();
    PublishRunControl();
}

// The engine works on what it is handed here, so a change to runControl or the poll rate has no
// effect there until this is called.
void ServerDocument::PublishRunControl() {
    engine::SetRunControlPollRate(engine_, syncStopPollRate);
    engine::SetRunControlDevices(engine_, runControl.EngineDevices(config.engineTAPCount));
}

// A mode above 3 leaves config.runControlMode as it was and publishes nothing.
void ServerDocument::SetRunControlMode(uint32_t mode) {
    if (mode > 3) {
        runControl.UpdateRunControlData(mode);  // reports the unexpected option, changes nothing
        return;
    }
    config.runControlMode = mode;
    runControl.UpdateRunControlData(mode);
    PublishRunControl();
}

// Rates above 100 are cut to 100, since the engine's interval of (100 - rate) / 2 ms would
// otherwise go below zero. The default of 50 gives 25 ms.
void ServerDocument::SetSyncStopPollRate(uint32_t rate) {
    syncStopPollRate = std::min<uint32_t>(rate, 100);
    PublishRunControl();
}

void ServerDocument::EndRunControlSnapshot(int restore) {
    runControl.EndRunControlSnapshot(restore, config.runControlMode);
    PublishRunControl();
}

void ServerDocument::RefreshRunControlDisplayStates() {
    engine::WithRunControlDevices(
        engine_, [this](std::vector<engine::RunControlDevice>& devices) { runControl.TakeDisplayStates(devices); });
}

// Bits are numbered from 1 and stored from index 0; any other bit number is ignored. The level on
// the unit is not written here, only the setting the engine reads.
void ServerDocument::SetOutputBit(uint32_t bit, uint32_t mode, int32_t tap) {
    if (bit < 1 || bit > 2) return;
    outputBits[bit - 1].mode = mode;
    outputBits[bit - 1].tap = tap;
    PublishOutputBits();
}

// Both bits go out in one snapshot. A bit without a TAP has tap -1, which the cast turns into
// 0xFFFFFFFF.
void ServerDocument::PublishOutputBits() const {
    engine::UserOutputBitSettings s;
    s.setting1 = outputBits[0].mode;
    s.tap1 = static_cast<uint32_t>(outputBits[0].tap);
    s.setting2 = outputBits[1].mode;
    s.tap2 = static_cast<uint32_t>(outputBits[1].tap);
    engine::PublishUserOutputBitSettings(engine_, s);
}

void ServerDocument::WriteOutputBit(uint32_t bit, uint32_t level) {
    if (bit < 1 || bit > 2) return;
    // A nonzero level counts as high, and the bit that is not addressed is passed as -1: bit 2
    // with level 5 calls WriteOutputBits with -1 and 1.
    const int32_t v = level != 0 ? 1 : 0;
    runEngineWork([&] { engine::WriteOutputBits(engine_, bit == 1 ? v : -1, bit == 2 ? v : -1); });
}

int32_t ServerDocument::RefreshOutputBit(uint32_t bit) {
    if (bit < 1 || bit > 2 || outputBits[bit - 1].tap < 0) return -1;
    // TAP and mode are read before the work starts, so work on another thread does not depend on
    // outputBits, which the window may change while it handles events.
    const auto tap = static_cast<uint32_t>(outputBits[bit - 1].tap);
    const bool follows = outputBits[bit - 1].mode == 4;
    return EngineWork([&] {
        uint32_t value = 0;
        engine::TAPOp_GiveCurrentDriverBitSetting(engine_, tap, bit, &value);
        const int32_t v = value != 0 ? 1 : 0;
        if (follows) engine::WriteOutputBits(engine_, bit == 1 ? v : -1, bit == 2 ? v : -1);
        return v;
    });
}

void ServerDocument::FollowOutputBitFlag(uint32_t bit) {
    if (bit < 1 || bit > 2) return;
    const OutputBitSetting& s = outputBits[bit - 1];
    // Each bit has its own following mode. Bit 1 in mode 3, or bit 2 in mode 2, returns here
    // without any engine work.
    const uint32_t followingMode = bit == 1 ? 2u : 3u;
    if (s.mode != followingMode || s.tap < 0) return;
    const auto tap = static_cast<uint32_t>(s.tap);
    runEngineWork([&] {
        uint32_t flag = 0;
        if (bit == 1)
            engine::TAPHasPrivateFlag8(engine_, tap, &flag);
        else
            engine::TAPHasPrivateFlag1(engine_, tap, &flag);
        const int32_t v = flag != 0 ? 1 : 0;
        engine::WriteOutputBits(engine_, bit == 1 ? v : -1, bit == 2 ? v : -1);
    });
}

bool ServerDocument::InterfaceReady() const { return engine::InterfaceReady(engine_); }

bool ServerDocument::TryReadInputBits(uint32_t* in1, uint32_t* in2) {
    return InterfaceReady() && engine::TryReadInputBits(engine_, in1, in2);
}

std::optional<UnitDetails> ServerDocument::ReadUnitDetails() {
    if (!InterfaceReady()) return std::nullopt;
    UnitDetails d;
    // The work fills d by reference, so runEngineWork must not return before the work has ended.
    // If the read fails, the partly filled record is dropped.
    const bool read = EngineWork([&] {
        return engine::ReadUnitDetails(engine_, &d.model, &d.fpgaRevision, &d.driverVersion) == engine::HwError::kOk;
    });
    return read ? std::optional<UnitDetails>(d) : std::nullopt;
}

std::vector<uint32_t> ServerDocument::ConnectedTaps() const {
    uint32_t count = 0;
    uint32_t* list = nullptr;
    // The engine hands over a list that must go back through FreeConnectedTAPList, so it is copied
    // into the vector first.
    engine::GetConnectedTAPList(engine_, &count, &list);
    std::vector<uint32_t> taps(list, list + count);
    engine::FreeConnectedTAPList(list);
    return taps;
}

void ServerDocument::CloseTapConnections(const std::vector<uint32_t>& taps) {
    if (taps.empty()) return;
    runEngineWork([&] {
        // The last argument, 1, closes a TAP's connections even while a client holds the chain;
        // TryCloseTapConnections passes 0 to respect the holder.
        for (uint32_t t : taps) engine::TAPOp_CloseTapConnection(engine_, t, 1);
    });
}

// Repeats the call only for kErrChainSelected; any other result, success included, ends the loop
// at once. With retries 3 the engine is asked at most four times.
TAPOp_Error ServerDocument::TryCloseTapConnections(uint32_t tap, int retries) {
    return EngineWork([&] {
        TAPOp_Error r = engine::TAPOp_CloseTapConnection(engine_, tap, 0);
        for (int i = 0; r == engine::kErrChainSelected && i < retries; ++i) {
            std::this_thread::yield();
            r = engine::TAPOp_CloseTapConnection(engine_, tap, 0);
        }
        return r;
    });
}

bool ServerDocument::ResetTarget() {
    // Choice 0 gives nTRST 1 and nSRST 0, choice 1 gives 0 and 1, choice 2 gives 1 and 1. Any
    // other value asks for neither line.
    const int choice = config.ActiveTiming().reset;
    const uint32_t nTRST = choice == 0 || choice == 2 ? 1 : 0;
    const uint32_t nSRST = choice == 1 || choice == 2 ? 1 : 0;
    return EngineWork([&] { return engine::PerformReset(engine_, nTRST, nSRST); }) != engine::kResetChainHeld;
}

void ServerDocument::ApplyJTAGTiming() {
    const TimingSettings& t = config.ActiveTiming();
    // timing1 carries the high period and timing2 the low one; swapping them would exchange the
    // two clock phases.
    timing_.timing1 = static_cast<uint32_t>(t.high);
    timing_.timing2 = static_cast<uint32_t>(t.low);
    timing_.adaptive = static_cast<uint32_t>(t.adaptive);
    PublishJTAGTiming();
    // The work uses a local copy, because a window may run it on another thread and handle events
    // that change timing_ in the meantime.
    const engine::JTAGTiming timing = timing_;
    runEngineWork([&] { engine::WriteSettingsForJTAG(engine_, timing.timing1, timing.timing2, timing.adaptive); });
}

void ServerDocument::PublishJTAGTiming() const { engine::PublishJTAGTiming(engine_, timing_); }

bool ServerDocument::RpcCallsShown() const { return engine::service::Switches(engine_).display.load() != 0; }

void ServerDocument::ShowRpcCalls(bool on) { engine::service::Switches(engine_).display = on ? 1 : 0; }

bool ServerDocument::MenuLogging() const { return engine::service::Switches(engine_).menu.load() != 0; }

// Turning this off does not close an open log file. UpdateLogging does that, once the remote
// switch is off as well.
void ServerDocument::SetMenuLogging(bool on) { engine::service::Switches(engine_).menu = on ? 1 : 0; }

// Trailing newlines are removed for the message box, and exactly one is added for the log so that
// the line is completed at once. Flag 1 shows the line even when the display switch is off.
void ServerDocument::ReportMessage(const std::string& text) {
    std::string shown = text;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    if (showMessage)
        showMessage(shown);
    else
        KeepUnshown(shown);
    AppendLogText((shown + "\n").c_str(), 1);
}

void ServerDocument::KeepUnshown(const std::string& text) {
    // Once the list is full, further messages are dropped, so the earliest ones, which tend to
    // name the first cause, survive.
    if (unshownMessages.size() < kMaxUnshownMessages) unshownMessages.push_back(text);
}

namespace {
// fmt must hold exactly one conversion, for an int. Text beyond 511 characters is cut.
std::string FormatInt(const char* fmt, int v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}
// Replaces the first "%s" only. The value is inserted as plain text, so percent signs in it have
// no effect.
std::string Substitute(std::string text, const std::string& value) {
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// The message for an engine result that refused the chain. The IR lengths are those passed, in TAP
// order; the engine refuses one device's IR above 63 bits and a whole chain above 255 bits with the
// same result, so the message names the limit that was passed.
std::string ConfigureFailureMessage(TAPOp_Error rc, const std::vector<uint8_t>& irLengths,
                                    const std::string& productName) {
    if (rc == engine::kErrIRLength) {
        // Looks for a single device over the limit first. Lengths 4 and 70 name TAP 1 with 70
        // bits; five devices of 60 bits each pass this loop, and their sum of 300 leads to the
        // message about the combined length.
        for (size_t i = 0; i < irLengths.size(); ++i) {
            if (irLengths[i] > engine::kMaxIRLength) {
                char buf[160];
                std::snprintf(buf, sizeof buf,
                              "The instruction register of the device on TAP %zu is %u bits long; at most %u bits "
                              "are allowed.",
                              i, static_cast<unsigned>(irLengths[i]), engine::kMaxIRLength);
                return buf;
            }
        }
        return FormatInt("The combined length of all the devices' IRs must be <= %d bits",
                         static_cast<int>(engine::kMaxTotalIRBits));
    }
    if (rc == engine::kErrTooManyTAPs)
        return FormatInt("The JTAG chain must hold between 1 and %d TAPs.", static_cast<int>(kMaxTAPSlots));
    if (rc == engine::kErrTargetPowerOff || rc == engine::kErrInterfaceTimeout)
        return Substitute(
            "TAP configuration failed.  Please check that the target hardware and the %s unit are properly connected "
            "and powered up.",
            productName);
    return "An error occurred whilst attempting to set up the TAP configuration.";
}
}  // namespace

TAPOp_Error ServerDocument::ConfigureEngineTAPs(const std::vector<uint8_t>& irLengths) {
    // The count is stored before the engine answers, since PublishRunControl passes it on when the
    // device list is built.
    config.engineTAPCount = static_cast<uint32_t>(irLengths.size());
    // The driver table goes with the chain: its count (at most 64, one byte) and the names.
    std::vector<const char*> names;
    for (const DriverRecord& e : table_) {
        if (names.size() >= kMaxDrivers) break;
        // These pointers refer to strings inside table_, so table_ must not change until the
        // engine work below has ended.
        names.push_back(e.name.c_str());
    }
    return EngineWork([&] {
        return configureTAPs(static_cast<uint32_t>(irLengths.size()), irLengths.data(),
                             static_cast<uint8_t>(config.readCoreInfo ? 1 : 0), config.tapInfo.data(),
                             static_cast<uint8_t>(names.size()), names.empty() ? nullptr : names.data());
    });
}

// Expects slots freshly cleared by ResetConfiguration. On an error it reports once and returns 0,
// leaving the slots and table_ partly filled; since the loaded flag is not set here, nothing of
// that reaches the peers.
int ServerDocument::ApplyConfiguration() {
    // 1. Driver entries into their TAP slots; one non-zero IR length per TAP.
    size_t n = std::min(config.drivers.size(), kMaxDrivers);
    table_.clear();
    for (size_t i = 0; i < n; ++i) {
        const DriverRecord& d = config.drivers[i];
        TapSlot& slot = slots[d.tapPosition];
        slot.present = 1;
        slot.connections.AddDriver(d);
        uint8_t ir = i < config.driverIRLength.size() ? config.driverIRLength[i] : 0;
        // Several drivers may share a TAP as long as one at most has a nonzero length: 4 and 0
        // give the slot length 4, while 4 and 5 are refused.
        if (ir > 0) {
            if (slot.irLength != 0) {
                ReportMessage(
                    FormatInt("There was more than one device with non-zero instruction register length "
                              "attached to TAP %d.",
                              d.tapPosition));
                return 0;
            }
            slot.irLength = ir;
        }
        table_.push_back(d);
    }
    // 2. Every TAP below the highest present one must be defined.
    int highest = -1;
    for (int t = 0; t < static_cast<int>(kMaxTAPSlots); ++t)
        if (slots[t].present) highest = t;
    std::string missing;
    int missingCount = 0;
    // Drivers on TAPs 0 and 3 give highest 3 and the text "1, 2" with a count of 2. With no
    // drivers highest stays -1, the checks pass over and the engine receives an empty chain.
    for (int t = 0; t < highest; ++t) {
        if (!slots[t].present) {
            missing += (missingCount++ ? ", " : "") + std::to_string(t);
        }
    }
    if (missingCount == 1) {
        ReportMessage(Substitute("Expected definition for TAP %s was not found.", missing));
        return 0;
    }
    if (missingCount > 1) {
        ReportMessage(Substitute("Expected definition for TAPS %s were not found.", missing));
        return 0;
    }
    // A TAP whose drivers all have IR length 0 cannot be a TAP of the engine's chain; left out, it
    // would move every later TAP to the wrong position (the agents open connections by the file's
    // TAP numbers).
    for (int t = 0; t <= highest; ++t) {
        if (slots[t].irLength == 0) {
            ReportMessage(
                FormatInt("No device with a non-zero instruction register length was attached to TAP %d.", t));
            return 0;
        }
    }
    // 3. The engine's chain.
    std::vector<uint8_t> irLengths;
    for (int t = 0; t <= highest; ++t) irLengths.push_back(static_cast<uint8_t>(slots[t].irLength));
    TAPOp_Error rc = ConfigureEngineTAPs(irLengths);
    if (rc == engine::kOk) {
        // ResetConfiguration keeps the previous run-control mode, so it is set back to 0 here,
        // matching the UpdateRunControlData(0) that follows Build.
        config.runControlMode = 0;
        std::vector<DriverEntryView> views;
        // Stopping at the first slot that is not present loses nothing, because the checks above
        // have shown that the slots up to the highest are all defined.
        for (uint32_t t = 0; t < kMaxTAPSlots && slots[t].present; ++t)
            for (const TapConnection& c : slots[t].connections.Entries())
                views.push_back({t, c.driverName, c.inUse != 0, c.connectionId});
        runControl.Build(views);
        runControl.UpdateRunControlData(0);
        PublishRunControl();
        return 1;
    }
    ReportMessage(ConfigureFailureMessage(rc, irLengths, productName));
    return 0;
}

int ServerDocument::LoadAndApply(const std::string& path, const ConfigEnvironment& env) {
    ResetConfiguration(true);
    ConfigEnvironment e = env;
    auto outer = env.report;
    // The caller's reporter is captured by value and used when there is one; otherwise reading
    // errors take the same way as the document's own messages.
    e.report = [this, outer](const std::string& text) {
        if (outer)
            outer(text);
        else
            ReportMessage(text);
    };
    if (!LoadConfigFile(path, config, e)) return 0;
    if (!ApplyConfiguration()) return 0;
    // The flag comes last, so peers are offered the table only after the engine has accepted the
    // chain. Either early return leaves the document marked as not loaded.
    SetConfigLoaded(true);
    return 1;
}

void ServerDocument::OnConnectionOpened(uint32_t tapNumber, const std::string& debuggerName,
                                        const std::string& driverName, uint32_t connectionId) {
    // A TAP number of 64 or more has no slot, so nothing is recorded, but the observer is still
    // told.
    if (tapNumber < kMaxTAPSlots) {
        std::time_t now = std::time(nullptr);
        char buf[32] = {};
        struct tm tmv;
        localtime_r(&now, &tmv);
        std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S", &tmv);
        slots[tapNumber].connections.RecordOpenedConnection(driverName, debuggerName,
                                                            static_cast<int32_t>(connectionId), buf);
        // The engine gets a new run-control table only when this connection changed an entry in
        // it.
        if (runControl.RunControlDeviceConnected(tapNumber, driverName, connectionId)) PublishRunControl();
    }
    if (observer != nullptr) observer->ConnectionsChanged();
}

void ServerDocument::OnConnectionClosed(uint32_t tapNumber, uint32_t connectionId) {
    if (tapNumber < kMaxTAPSlots) slots[tapNumber].connections.ClearConnection(static_cast<int32_t>(connectionId));
    // Run control finds the device by connection id alone, so this step needs no check of the TAP
    // number.
    if (runControl.RunControlDeviceDisconnected(connectionId)) PublishRunControl();
    if (observer != nullptr) observer->ConnectionsChanged();
}

void ServerDocument::OnLogText(const std::string& text, uint8_t displayFlag) {
    AppendLogText(text.c_str(), displayFlag);
    // Without a view timer nothing else would empty the pending list, so the lines go into the
    // ring right away.
    if (!viewFlushesLog) FlushPendingLines();
}

void ServerDocument::OnFatal(engine::FatalCause cause, uint32_t port) {
    const std::string text = FatalNoticeText(cause, productName, port);
    std::fprintf(stderr, "%s\n", text.c_str());
    // The text is kept and the cause stored before the observer is called, so the observer finds
    // both in place.
    KeepUnshown(text);
    fatal_ = static_cast<uint32_t>(cause);
    if (observer != nullptr) observer->Fatal(text);
}

void ServerDocument::OnLoggingChanged() {
    // The log file is brought into line with the switches before the observer reads them.
    UpdateLogging();
    if (observer != nullptr) observer->LoggingChanged();
}

void ServerDocument::OnRedraw() {
    RefreshRunControlDisplayStates();
    if (observer != nullptr) observer->RunControlStatesChanged();
}

void ServerDocument::OnUnitIdentified() {
    title_ = WindowTitle();
    if (observer != nullptr) observer->TitleChanged(title_);
}

std::string ServerDocument::WindowTitle() const { return "Tarn - " + productName + " Server"; }

// The port is used for kPortInUse alone. A cause outside the three cases gives an empty string.
std::string FatalNoticeText(engine::FatalCause cause, const std::string& productName, uint32_t port) {
    switch (cause) {
        case engine::FatalCause::kPortInUse:
            return "Port " + std::to_string(port) + " is already in use by another program, so " + productName +
                   " cannot serve network connections on it. End the program that uses the port, or start the "
                   "server with another --port. The server will terminate.";
        case engine::FatalCause::kRpcServiceFailed:
            return "A fatal RPC error occurred. There appears to be a problem with your TCP/IP protocol stack. " +
                   productName +
                   " requires network services (including a port mapper) because network connections have been "
                   "enabled. The server will terminate.";
        case engine::FatalCause::kAnotherServerRunning:
            return "There appears to be another Server running on this machine.\nOnly one Server can run on a "
                   "machine as it is addressed by the machine's network name or IP address. This application will "
                   "terminate.";
    }
    return {};
}

void ServerDocument::AppendLogText(const char* text, uint8_t flag) {
    if (!text) return;
    // Ends the current line. It goes to the pending list if RPC display is on or its flag is 1,
    // and separately to the file if menu or remote logging is on. The file is opened at the first
    // line that needs it and flushed after each one, so the text is on its way to disk if the
    // server ends abruptly.
    auto complete = [this] {
        engine::LogSwitches& sw = engine::service::Switches(engine_);
        if (sw.display.load() || partialFlag_ == 1) pending_.push_back(partial_);
        if (sw.menu.load() || sw.remote.load()) {
            if (!logFile_ && !logFileName_.empty()) OpenLogFile();
            if (logFile_) {
                std::fprintf(logFile_, "%s\n", partial_.c_str());
                std::fflush(logFile_);
            }
        }
        partial_.clear();
    };
    // Text with another flag ends an unfinished line, and this must come before partialFlag_
    // changes, because the old text is judged by its own flag. "ab" with flag 0 and then "c\n"
    // with flag 1 give two lines, "ab" and "c".
    if (!partial_.empty() && partialFlag_ != flag) complete();
    partialFlag_ = flag;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            complete();
        } else {
            partial_.push_back(*p);
        }
    }
}

void ServerDocument::AddToLogRing(const std::string& line) {
    // While the ring grows, writeIndex_ equals its size. The 100th line sets it to 0, and from
    // then on it marks the oldest line, which the next one overwrites.
    if (ring_.size() < kLogRingLines && writeIndex_ == ring_.size()) {
        ring_.push_back(line);
        writeIndex_ = ring_.size() < kLogRingLines ? ring_.size() : 0;  // full: the oldest line is next
        return;
    }
    ring_[writeIndex_] = line;
    writeIndex_ = (writeIndex_ + 1) % ring_.size();
}

// Index 0 is the oldest line. After 101 lines writeIndex_ is 1, so index 0 reads ring_[1], the
// second line logged, and index 99 reads ring_[0], the newest. In a ring still growing the offset
// is a multiple of the size and drops out.
bool ServerDocument::GetLogLine(size_t i, std::string* line) const {
    if (ring_.empty() || i >= ring_.size()) return false;
    *line = ring_[(writeIndex_ + i) % ring_.size()];
    return true;
}

void ServerDocument::ClearLog() {
    ring_.clear();
    writeIndex_ = 0;
    partialFlag_ = 0;
}

void ServerDocument::FlushPendingLines() {
    for (const std::string& l : pending_) AddToLogRing(l);
    pending_.clear();
}

bool ServerDocument::OpenLogFile() {
    // Mode "w" empties an existing file, so reopening after a close starts the log anew. An
    // already open file is kept, and the result is false when no name is set or the open fails.
    if (!logFile_ && !logFileName_.empty()) logFile_ = std::fopen(logFileName_.c_str(), "w");
    return logFile_ != nullptr;
}

void ServerDocument::CloseLogFile() {
    if (logFile_) {
        std::fflush(logFile_);
        std::fclose(logFile_);
        logFile_ = nullptr;
    }
}

void ServerDocument::UpdateLogging() {
    engine::LogSwitches& sw = engine::service::Switches(engine_);
    // Either switch alone keeps the file open, since menu and remote logging share it.
    if (!sw.menu.load() && !sw.remote.load()) CloseLogFile();
}

}  // namespace shell
