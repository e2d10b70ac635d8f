// The run-control model: one record per driver entry of every configured TAP, with its stop and
// synchronised-start choices and the connection bound to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/engine/sync_start.h"

namespace shell {

inline constexpr size_t kMaxRememberedLists = 4;

struct DeviceList {
    std::vector<int32_t> indices;
};

// What the parse of a typed device list gives: accepted, or the message that refuses it (the
// numbers are the messages' own).
enum class DeviceListResult : uint32_t {
    kAccepted = 0,
    kIllegalCharacters = 213,
    kInvalidDevice = 214,
    kBadlyFormatted = 215,
    kInvalidRange = 216,
    kDuplicate = 218,
    kNoValidEntries = 221,
};

// The message shown for a refused list ("" for kAccepted).
const char* DeviceListMessage(DeviceListResult result);

// Reads a device list as typed for device ownIndex of deviceCount: numbers and ranges ("3-5")
// separated by commas, blanks or both. On acceptance *indices holds the devices in ascending
// order without the own index (empty for an empty text). Numbers saturate, so a number too large
// for any device is an invalid device and never wraps round to a valid one.
DeviceListResult ParseDeviceList(const std::string& text, uint32_t ownIndex, uint32_t deviceCount,
                                 std::vector<int32_t>* indices);

// The text of an ascending list: runs of consecutive devices as "first-last", single devices as
// the number, separated by ", " (0-2, 5, 7-8).
std::string FormatDeviceList(const std::vector<int32_t>& indices);

// The run-control settings of one device as the custom set-up and the settings files keep them.
class RunControlDeviceList {
public:
    uint32_t GetAllDevices() const { return allDevices_; }
    void SetAllDevices(uint32_t f) { allDevices_ = f; }
    uint32_t GetStopMode() const { return stopMode_; }
    void SetStopMode(uint32_t m) { stopMode_ = m; }
    uint32_t GetSyncStart() const { return syncStart_; }
    void SetSyncStart(uint32_t s) { syncStart_ = s; }
    size_t GetListCount() const { return lists_.size(); }
    const DeviceList* GetList(size_t i) const { return i < lists_.size() ? &lists_[i] : nullptr; }
    // Builds the array of every other device index (once) and returns it.
    const std::vector<uint32_t>& GetOtherDevices(uint32_t ownIndex, uint32_t deviceCount);
    void UseAllDevices(uint32_t deviceCount, uint32_t ownIndex);
    void AddRecentList(const std::vector<int32_t>& indices);
    void AppendList(const std::vector<int32_t>& indices);
    void RemoveAllLists() { lists_.clear(); }
    // Sets the dependant count and the dependants as given (count entries of indices).
    void SetDependants(uint32_t count, const uint32_t* indices);
    // Replaces everything here by a deep copy of other: this object keeps its own arrays and
    // shares nothing with other.
    void CopyFrom(const RunControlDeviceList& other);

    // The dependants as applied by mode 3 (custom).
    uint32_t dependantCount = 0;
    std::vector<uint32_t> dependants;

private:
    uint32_t allDevices_ = 1;
    uint32_t stopMode_ = 0;
    uint32_t syncStart_ = 0;
    bool haveOthers_ = false;
    std::vector<uint32_t> others_;
    std::vector<DeviceList> lists_;
};

// One device: the shell's fields, and the engine's fields created zero.
struct RunControlDevice {
    uint32_t tapIndex = 0;
    std::string driverName;
    uint32_t dependantCount = 0;
    std::vector<uint32_t> dependants;
    uint32_t stopMode = 0;
    uint32_t syncStart = 0;
    uint32_t connectionId = 0xFFFFFFFFu;
    RunControlDeviceList settings;
    uint32_t displayState = 0;
    // Engine-owned.
    uint8_t flags = 0;
    uint8_t eventMacroNo = 0;
    uint8_t stopMacroNo = 0;
    uint64_t eventMask = 0;
    uint64_t eventXOR = 0;
    uint32_t pollPending = 0;
    uint32_t marks = 0;
};

struct DriverEntryView {
    uint32_t tapIndex;
    std::string driverName;
    bool inUse;
    int32_t connectionId;
};

class RunControlDeviceTable {
public:
    // Builds one record per driver entry of the present TAP slots, in TAP order.
    void Build(const std::vector<DriverEntryView>& entries);
    void Free() { devices_.clear(); }
    size_t GetRunControlDeviceCount() const { return devices_.size(); }
    RunControlDevice* GetRunControlDevice(size_t i) { return i < devices_.size() ? devices_[i].get() : nullptr; }
    int RunControlDeviceConnected(uint32_t tapIndex, const std::string& driverName, uint32_t connectionId);
    int RunControlDeviceDisconnected(uint32_t connectionId);
    // Applies mode 0 Independent, 1 All Run/Stop, 2 All Run, 3 Custom.
    void UpdateRunControlData(uint32_t mode);

    // Keeps a copy of every device's settings while the set-up or a settings file changes them
    // (one snapshot at a time; a second one replaces the first).
    void SnapshotRunControlLists();
    // restore 1: the saved settings go back into every device and `mode` is applied again, so no
    // record keeps dependants of the discarded settings; either way the copy is freed.
    void EndRunControlSnapshot(int restore, uint32_t mode);
    bool HasSnapshot() const { return !snapshot_.empty(); }

    // The table as the engine's synchronised start reads it. The engine numbers TAPs from TDO:
    // TAP slot s of a chain of engineTAPCount TAPs is its index engineTAPCount - 1 - s.
    std::vector<engine::RunControlDevice> EngineDevices(uint32_t engineTAPCount) const;
    // The display states the engine wrote, device by device (the view reads them from here).
    void TakeDisplayStates(const std::vector<engine::RunControlDevice>& engineDevices);

private:
    std::vector<std::unique_ptr<RunControlDevice>> devices_;
    std::vector<RunControlDeviceList> snapshot_;
};

}  // namespace shell
