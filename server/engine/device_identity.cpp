/*
 * Splits an IDCODE into its numeric fields, resets a record to placeholder names, and keeps the
 * per-TAP IR offsets and the replaceable identifier in the engine's identity state. Here only the
 * identifier is stored under a lock; the offset accessors check the index and take none.
 */
#include "server/engine/device_identity.h"

#include <array>
#include <cstring>
#include <mutex>

#include "server/engine/engine.h"
#include "server/engine/engine_state.h"

namespace engine {
namespace {

void SetText(char* dst, const char* text) {
    // strncpy writes no terminator when the text fills the limit, hence the explicit one below.
    std::strncpy(dst, text, kDeviceNameBytes - 1);
    dst[kDeviceNameBytes - 1] = '\0';
}

}  // namespace

void MarkUndetected(DeviceIdentity* record) {
    if (!record) return;
    *record = DeviceIdentity{};
    SetText(record->deviceName, "UNDETECTED (Disabled)");
    SetText(record->manufacturerName, "UNDETECTED (Disabled)");
}

void DecodeIDCode(uint32_t idcode, DeviceIdentity* record) {
    // For example, 0x4BA00477 gives part 0xBA00, version 4 and manufacturer 0x23B.
    record->partNumber = static_cast<uint16_t>((idcode >> 12) & 0xFFFF);
    record->version = static_cast<uint8_t>(idcode >> 28);
    record->manufacturer = static_cast<uint16_t>((idcode >> 1) & 0x7FF);
}

void SetTAPIROffset(Engine& eng, int tapIndex, int offset) {
    if (tapIndex >= 0 && tapIndex < static_cast<int>(eng.identity().irOffsets.size()))
        eng.identity().irOffsets[tapIndex] = offset;
}

int GetTAPIROffset(Engine& eng, int tapIndex) {
    if (tapIndex >= 0 && tapIndex < static_cast<int>(eng.identity().irOffsets.size()))
        return eng.identity().irOffsets[tapIndex];
    return 0;
}

void SetDeviceIdentifier(Engine& eng, DeviceIdentifier identifier) {
    std::lock_guard<std::mutex> l(eng.identity().identifierMutex);
    eng.identity().identifier = std::move(identifier);
}

}  // namespace engine
