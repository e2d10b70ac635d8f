/*
 * Remembers the TAP and driver name behind each open connection id, and packs a driver list into
 * fixed-size byte records. Open and close notes update one slot per id under the list's mutex. A
 * query copies the live slots under that mutex, releases it, sorts them by opening order and hands
 * them to the provider, whose list is then packed.
 */
#include "server/engine/driver_list.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "server/engine/engine.h"

namespace engine {
namespace {

void CopyText(char* dst, size_t dstBytes, const std::string& src) {
    // Longer text is cut to leave room for the terminator; dstBytes must be at least 1, or the
    // subtraction wraps.
    const size_t n = std::min(src.size(), dstBytes - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace

void NoteDriverConnectionOpened(Engine& eng, uint32_t connectId, uint32_t tapNumber, const std::string& driverName) {
    if (connectId >= static_cast<uint32_t>(kMaxConnections)) return;
    DriverListState& d = eng.driverList();
    std::lock_guard<std::mutex> l(d.m);
    DriverListState::Opened& o = d.opened[connectId];
    o.noted = true;
    o.tapNumber = tapNumber;
    o.driverName = driverName;
    // Ids are reused, so they don't show opening order: id 0 reopened after id 1 gets the larger
    // serial and sorts behind it.
    o.serial = d.nextSerial++;
}

void NoteDriverConnectionClosed(Engine& eng, uint32_t connectId) {
    if (connectId >= static_cast<uint32_t>(kMaxConnections)) return;
    DriverListState& d = eng.driverList();
    std::lock_guard<std::mutex> l(d.m);
    d.opened[connectId].noted = false;
    d.opened[connectId].driverName.clear();
}

std::vector<OpenDriverConnection> OpenDriverConnections(Engine& eng) {
    std::vector<std::pair<uint64_t, OpenDriverConnection>> open;
    {
        DriverListState& d = eng.driverList();
        std::lock_guard<std::mutex> l(d.m);
        // A note counts while its slot is in use: the engine's start-up frees every slot at once.
        for (uint32_t id = 0; id < static_cast<uint32_t>(kMaxConnections); ++id) {
            const DriverListState::Opened& o = d.opened[id];
            if (o.noted && eng.state().connections[id].InUse())
                open.push_back({o.serial, OpenDriverConnection{o.tapNumber, o.driverName, id}});
        }
    }
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<OpenDriverConnection> out;
    out.reserve(open.size());
    for (auto& o : open) out.push_back(std::move(o.second));
    return out;
}

TAPOp_Error TAPOp_GetDriverDetails(Engine& eng, uint8_t* records, uint32_t* count, uint32_t* version) {
    const DriverListProvider* provider = eng.driverList().provider;
    if (provider == nullptr) return FillDriverDetails(DriverList{}, records, count, version);
    return FillDriverDetails(provider->CurrentDriverList(OpenDriverConnections(eng)), records, count, version);
}

TAPOp_Error FillDriverDetails(const DriverList& list, uint8_t* records, uint32_t* count, uint32_t* version) {
    // Set before the checks, so the caller learns the version even when kErrNoChain follows.
    if (version) *version = kProtocolVersion;
    if (!list.configured || !count) return kErrNoChain;
    // On entry *count is the room in records; on return it is the number written.
    const uint32_t capacity = *count;
    uint32_t written = 0;
    TAPOp_Error result = kOk;
    const size_t entries = std::min(list.drivers.size(), kMaxDocumentDrivers);
    for (size_t i = 0; i < entries; ++i) {
        const DriverListEntry& e = list.drivers[i];
        // An empty name ends the list, even if named entries follow.
        if (e.name.empty()) break;
        // Tested only when another named entry is waiting: with room for 2, two drivers give kOk,
        // while three give kErrTooManyDrivers with the first two records still filled and counted.
        if (written == capacity) {
            result = kErrTooManyDrivers;
            break;
        }
        uint8_t* r = records + static_cast<size_t>(written) * kDrvDetailsBytes;
        std::memset(r, 0, kDrvDetailsBytes);
        r[0] = static_cast<uint8_t>(e.tapPosition);
        r[1] = static_cast<uint8_t>(e.versionRequired);
        r[2] = e.connected ? 1 : 0;
        CopyText(reinterpret_cast<char*>(r + 3), kDrvDetailsNameBytes, e.name);
        CopyText(reinterpret_cast<char*>(r + 3 + kDrvDetailsNameBytes), kDrvDetailsNameBytes, e.options);
        ++written;
    }
    *count = written;
    return result;
}

}  // namespace engine
