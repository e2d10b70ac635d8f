/*
 * Copying through memcpy allows p any alignment; the bytes stay in native order, so swapping is
 * left to the caller.
 */
#include "agent/ppd/ppd_byteorder.h"

#include <cstring>

namespace ppd {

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
