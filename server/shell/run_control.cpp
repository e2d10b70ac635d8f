/*
 * Holds the run-control choices of each device and turns them into the values the engine works
 * with. Device lists typed as text are parsed and checked here, remembered per device and
 * formatted back. The table is built from the driver entries and then follows connections as they
 * come and go. UpdateRunControlData applies a mode by filling each record's live stop mode, sync
 * start and dependants, which stay apart from the custom settings so that changing mode does not
 * lose them. EngineDevices copies the live values out, and TakeDisplayStates brings the view
 * states back.
 */
#include "server/shell/run_control.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/debuglog.h"

namespace shell {
namespace {
constexpr uint32_t kNoConnection = 0xFFFFFFFFu;
constexpr size_t kMaxDeviceListToken = 128;

bool IsListBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsListCharacter(char c) { return IsDigit(c) || c == ',' || c == '-' || IsListBlank(c); }
bool EndsToken(char c) { return IsListBlank(c) || c == ',' || c == '-'; }

struct ListItem {
    uint64_t first;
    uint64_t last;
};

// Reads a device list's items in the order written.
class DeviceListReader {
public:
    explicit DeviceListReader(const std::string& text) : text_(text) {}

    // Blanks alone can separate items, so "0 2-4" and "0, 2-4" both give the pairs 0-0 and 2-4.
    // One comma is taken after each item: a trailing comma is accepted, but in "1,,2" the second
    // comma is found where an item should start and the list is refused. "1-" fails because Number
    // needs at least one digit.
    DeviceListResult ReadItems(std::vector<ListItem>* items) {
        for (;;) {
            SkipBlanks();
            if (AtEnd()) return DeviceListResult::kAccepted;
            if (Peek() == ',' || Peek() == '-') return DeviceListResult::kBadlyFormatted;
            ListItem item{};
            if (!Number(&item.first)) return DeviceListResult::kBadlyFormatted;
            SkipSeparator();
            item.last = item.first;
            if (!AtEnd() && Peek() == '-') {
                ++pos_;
                SkipBlanks();
                if (!Number(&item.last)) return DeviceListResult::kBadlyFormatted;
                SkipSeparator();
            }
            items->push_back(item);
        }
    }

private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    char Peek() const { return text_[pos_]; }
    void SkipBlanks() {
        while (!AtEnd() && IsListBlank(Peek())) ++pos_;
    }
    // Blanks, then at most one comma.
    void SkipSeparator() {
        SkipBlanks();
        if (!AtEnd() && Peek() == ',') ++pos_;
    }
    // One token of digits, its value saturating at the largest u32 (any such number is refused as
    // an invalid device later).
    bool Number(uint64_t* value) {
        size_t length = 0;
        uint64_t v = 0;
        while (!AtEnd() && !EndsToken(Peek()) && length < kMaxDeviceListToken) {
            if (!IsDigit(Peek())) return false;
            // Capping at each digit keeps v * 10 + 9 well inside 64 bits however long the token
            // is.
            v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(Peek() - '0'), UINT32_MAX);
            ++pos_;
            ++length;
        }
        *value = v;
        return length > 0;
    }

    const std::string& text_;
    size_t pos_ = 0;
};

// Every item within the devices, each range in order.
DeviceListResult CheckItems(const std::vector<ListItem>& items, uint32_t deviceCount) {
    for (const ListItem& item : items) {
        // The order is checked first, so with four devices "9-2" is an invalid range and not an
        // invalid device. Once first <= last holds, testing last against the count covers first
        // too.
        if (item.first > item.last) return DeviceListResult::kInvalidRange;
        if (item.last >= deviceCount) return DeviceListResult::kInvalidDevice;
    }
    return DeviceListResult::kAccepted;
}
}  // namespace

const char* DeviceListMessage(DeviceListResult result) {
    switch (result) {
        case DeviceListResult::kAccepted:
            return "";
        case DeviceListResult::kIllegalCharacters:
            return "This list contains illegal characters.";
        case DeviceListResult::kInvalidDevice:
            return "There is an invalid device in this list.";
        case DeviceListResult::kBadlyFormatted:
            return "Badly formatted list.";
        case DeviceListResult::kInvalidRange:
            return "Invalid range specified.";
        case DeviceListResult::kDuplicate:
            return "Duplicate device entry in list.";
        case DeviceListResult::kNoValidEntries:
            return "This list contains no valid entries.";
    }
    return "";
}

DeviceListResult ParseDeviceList(const std::string& text, uint32_t ownIndex, uint32_t deviceCount,
                                 std::vector<int32_t>* indices) {
    // The output is filled only at the very end, so a refused list leaves it empty. Empty text is
    // accepted as an empty list, whereas text of blanks alone ends as kNoValidEntries.
    indices->clear();
    if (text.empty()) return DeviceListResult::kAccepted;
    if (!std::all_of(text.begin(), text.end(), IsListCharacter)) return DeviceListResult::kIllegalCharacters;
    std::vector<ListItem> items;
    DeviceListReader reader(text);
    DeviceListResult rc = reader.ReadItems(&items);
    if (rc == DeviceListResult::kAccepted) rc = CheckItems(items, deviceCount);
    if (rc != DeviceListResult::kAccepted) return rc;
    // More indices than devices always hold a duplicate: refused before they are expanded.
    uint64_t total = 0;
    for (const ListItem& item : items) total += item.last - item.first + 1;
    // With four devices, "0-3, 1" counts 5 indices and stops here. It also keeps the expansion
    // below to at most deviceCount entries, however many ranges the text repeats.
    if (total > deviceCount) return DeviceListResult::kDuplicate;
    std::vector<int32_t> all;
    for (const ListItem& item : items)
        for (uint64_t i = item.first; i <= item.last; ++i) all.push_back(static_cast<int32_t>(i));
    // Sorting brings equal indices together for adjacent_find, and gives FormatDeviceList the
    // ascending order it needs to join runs.
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end()) return DeviceListResult::kDuplicate;
    // The device itself is dropped without an error: for device 1, "0-2" becomes 0 and 2, and "1"
    // alone leaves nothing valid. This comes after the duplicate test, so "1, 1" is still reported
    // as a duplicate.
    all.erase(std::remove(all.begin(), all.end(), static_cast<int32_t>(ownIndex)), all.end());
    if (all.empty()) return DeviceListResult::kNoValidEntries;
    *indices = std::move(all);
    return DeviceListResult::kAccepted;
}

std::string FormatDeviceList(const std::vector<int32_t>& indices) {
    std::string text;
    // Each pass takes the longest run of consecutive values from i to j. The indices 0, 2, 3, 4
    // give "0, 2-4", text that ParseDeviceList can read again.
    for (size_t i = 0; i < indices.size();) {
        size_t j = i;
        while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(indices[i]);
        if (j > i) text += "-" + std::to_string(indices[j]);
        i = j + 1;
    }
    return text;
}

const std::vector<uint32_t>& RunControlDeviceList::GetOtherDevices(uint32_t ownIndex, uint32_t deviceCount) {
    // Built once and then reused: after the first call both arguments are ignored. A different
    // device count or position therefore needs a new settings object, which Build provides.
    if (!haveOthers_) {
        others_.clear();
        for (uint32_t i = 0; i < deviceCount; ++i)
            if (i != ownIndex) others_.push_back(i);
        haveOthers_ = true;
    }
    return others_;
}

void RunControlDeviceList::UseAllDevices(uint32_t deviceCount, uint32_t ownIndex) {
    allDevices_ = 1;
    dependants = GetOtherDevices(ownIndex, deviceCount);
    dependantCount = static_cast<uint32_t>(dependants.size());
}

void RunControlDeviceList::SetDependants(uint32_t count, const uint32_t* indices) {
    // A null pointer means no dependants, whatever the count says. The indices must not point into
    // dependants itself, because assign replaces its contents. The all-devices flag is left as it
    // was.
    dependantCount = indices ? count : 0;
    dependants.assign(indices, indices + dependantCount);
}

void RunControlDeviceList::CopyFrom(const RunControlDeviceList& other) {
    if (&other == this) return;
    allDevices_ = other.allDevices_;
    stopMode_ = other.stopMode_;
    syncStart_ = other.syncStart_;
    // The flag and the cached list have to be copied together; the flag alone would make
    // GetOtherDevices return a list that was never filled.
    haveOthers_ = other.haveOthers_;
    others_ = other.others_;
    lists_ = other.lists_;
    dependantCount = other.dependantCount;
    dependants = other.dependants;
}

void RunControlDeviceList::AddRecentList(const std::vector<int32_t>& indices) {
    // Newest first: adding C to A, B, C removes the old C and gives C, A, B. Past the limit the
    // entry at the back, the one used longest ago, is dropped.
    for (auto it = lists_.begin(); it != lists_.end(); ++it) {
        if (it->indices == indices) {
            lists_.erase(it);
            break;
        }
    }
    lists_.insert(lists_.begin(), DeviceList{indices});
    while (lists_.size() > kMaxRememberedLists) lists_.pop_back();
}

void RunControlDeviceList::AppendList(const std::vector<int32_t>& indices) {
    // The counterpart of AddRecentList for loading: lists go to the back, so they keep the order
    // in which they are read. A repeated list moves to the end, and past the limit the front entry
    // is dropped.
    for (auto it = lists_.begin(); it != lists_.end(); ++it) {
        if (it->indices == indices) {
            lists_.erase(it);
            break;
        }
    }
    lists_.push_back(DeviceList{indices});
    while (lists_.size() > kMaxRememberedLists) lists_.erase(lists_.begin());
}

void RunControlDeviceTable::Build(const std::vector<DriverEntryView>& entries) {
    // Earlier records go, along with their custom settings and display states. Pointers that
    // EngineDevices handed out to those settings end here too.
    devices_.clear();
    for (const DriverEntryView& e : entries) {
        if (devices_.size() >= engine::kMaxRunControlDevices) break;
        auto d = std::make_unique<RunControlDevice>();
        d->tapIndex = e.tapIndex;
        d->driverName = e.driverName;
        d->connectionId = e.inUse ? static_cast<uint32_t>(e.connectionId) : 0xFFFFFFFFu;
        devices_.push_back(std::move(d));
    }
    // A second pass is needed because the dependants of each device depend on the final count.
    // Every device starts with all the others: of three devices, device 1 gets 0 and 2.
    uint32_t n = static_cast<uint32_t>(devices_.size());
    for (uint32_t k = 0; k < n; ++k) {
        RunControlDevice& d = *devices_[k];
        d.settings.UseAllDevices(n, k);
        d.dependants = d.settings.dependants;
        d.dependantCount = n ? n - 1 : 0;
    }
}

int RunControlDeviceTable::RunControlDeviceConnected(uint32_t tapIndex, const std::string& driverName,
                                                     uint32_t connectionId) {
    // As the TAP's driver entries: a record of the name without a connection first, else the first.
    RunControlDevice* target = nullptr;
    for (auto& d : devices_) {
        if (d->tapIndex != tapIndex || strcasecmp(d->driverName.c_str(), driverName.c_str()) != 0) continue;
        if (target == nullptr) target = d.get();
        // A free record wins over an earlier one in use, so two devices of the same name on one
        // TAP each get their own. When all matches are in use, the first one takes the new
        // connection.
        if (d->connectionId == kNoConnection) {
            target = d.get();
            break;
        }
    }
    if (target == nullptr) return 0;
    target->connectionId = connectionId;
    return 1;
}

int RunControlDeviceTable::RunControlDeviceDisconnected(uint32_t connectionId) {
    for (auto& d : devices_) {
        if (d->connectionId == connectionId) {
            d->connectionId = 0xFFFFFFFFu;
            // The display state belonged to the connection that ended, so the next one starts from
            // 0.
            d->displayState = 0;
            return 1;
        }
    }
    return 0;
}

void RunControlDeviceTable::UpdateRunControlData(uint32_t mode) {
    if (mode > 3) {
        pp::DebugLog("UpdateRunControlData: Unexpected run control option\n");
        return;
    }
    uint32_t n = static_cast<uint32_t>(devices_.size());
    for (uint32_t k = 0; k < n; ++k) {
        RunControlDevice& d = *devices_[k];
        // Mode 0 links nothing, mode 1 ties every device to all the others, mode 2 asks only for a
        // synchronised start, and mode 3 uses the custom settings. Modes 0 and 2 clear the count
        // but leave the old indices in dependants, so readers must go by dependantCount.
        switch (mode) {
            case 0:
                d.dependantCount = 0;
                d.stopMode = 0;
                d.syncStart = 0;
                break;
            case 1:
                d.stopMode = 1;
                d.syncStart = 1;
                d.dependants = d.settings.GetOtherDevices(k, n);
                d.dependantCount = n - 1;
                break;
            case 2:
                d.dependantCount = 0;
                d.stopMode = 0;
                d.syncStart = 1;
                break;
            case 3:
                d.stopMode = d.settings.GetStopMode();
                d.syncStart = d.settings.GetSyncStart();
                d.dependantCount = d.settings.dependantCount;
                d.dependants = d.settings.dependants;
                break;
        }
    }
}

void RunControlDeviceTable::SnapshotRunControlLists() {
    snapshot_.clear();
    snapshot_.resize(devices_.size());
    // Only the settings are saved; connections, display states and live values are not.
    for (size_t k = 0; k < devices_.size(); ++k) snapshot_[k].CopyFrom(devices_[k]->settings);
}

void RunControlDeviceTable::EndRunControlSnapshot(int restore, uint32_t mode) {
    // If the number of devices has changed since the snapshot, nothing is restored, as entries are
    // matched by position alone. After a restore the live values are worked out again, since they
    // may come from the settings just replaced.
    if (restore && snapshot_.size() == devices_.size()) {
        for (size_t k = 0; k < devices_.size(); ++k) devices_[k]->settings.CopyFrom(snapshot_[k]);
        UpdateRunControlData(mode);
    }
    snapshot_.clear();
}

std::vector<engine::RunControlDevice> RunControlDeviceTable::EngineDevices(uint32_t engineTAPCount) const {
    std::vector<engine::RunControlDevice> out;
    out.reserve(devices_.size());
    for (const auto& d : devices_) {
        engine::RunControlDevice e;
        // The engine numbers TAPs in the opposite direction: with four TAPs, index 0 becomes 3 and
        // index 3 becomes 0.
        e.tapNumber = static_cast<int32_t>(engineTAPCount) - 1 - static_cast<int32_t>(d->tapIndex);
        e.driverName = d->driverName;
        // dependantCount decides how many indices count, and the minimum keeps the copy inside the
        // vector.
        const size_t n = std::min<size_t>(d->dependantCount, d->dependants.size());
        e.dependants.assign(d->dependants.begin(), d->dependants.begin() + static_cast<std::ptrdiff_t>(n));
        e.stopMode = d->stopMode;
        e.syncStart = d->syncStart;
        // A record without a connection reaches the engine as -1.
        e.connectionId = static_cast<int32_t>(d->connectionId);
        // Not a copy: the engine record points at the settings held by this table, so it must not
        // be used after the next Build.
        e.deviceList = const_cast<RunControlDeviceList*>(&d->settings);
        e.viewState = d->displayState;
        out.push_back(std::move(e));
    }
    return out;
}

void RunControlDeviceTable::TakeDisplayStates(const std::vector<engine::RunControlDevice>& engineDevices) {
    if (engineDevices.size() != devices_.size()) return;
    for (size_t k = 0; k < devices_.size(); ++k) {
        // Positions match the order in which EngineDevices wrote them. If the connection has
        // changed since then, the state belongs to the earlier one and is ignored.
        if (devices_[k]->connectionId == static_cast<uint32_t>(engineDevices[k].connectionId))
            devices_[k]->displayState = engineDevices[k].viewState;
    }
}

}  // namespace shell
