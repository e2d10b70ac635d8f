#include "agent/ppd/ppd_byteorder.h"

#include <atomic>
#include <cstring>

namespace ppd {

namespace {
std::atomic<bool> gReversing{false};
}

void SetPpdReversing(bool on) { gReversing.store(on, std::memory_order_relaxed); }
bool PpdReversing() { return gReversing.load(std::memory_order_relaxed); }
uint32_t PpdHostVal(uint32_t v) { return PpdReversing() ? Swap32(v) : v; }
uint32_t PpdHostVal16(uint32_t v) {
    const auto low = static_cast<uint16_t>(v);
    return PpdReversing() ? Swap16(low) : low;
}

uint32_t LoadNative32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t LoadNative16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void StoreNative32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void StoreNative16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace ppd
