// Builds a processor driver image (.ppd) from a core profile: every record 4-byte aligned,
// every reference resolved to an offset of its one record, the shared-record flags words
// with bits 0 and 24 clear, the CRC-16 computed, all fields in the chosen byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vtarget/profiles/core_profile.h"

namespace ppdbuild {

enum class ByteOrder { kLittle, kBig };

struct BuildResult {
    std::vector<uint8_t> image;
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};

BuildResult BuildPpdImage(const coreprofiles::CoreProfile& profile, ByteOrder order);

// The CRC field of an image laid out in `order`, recomputed after the image was changed.
void StoreCrc(std::vector<uint8_t>& image, ByteOrder order);

}  // namespace ppdbuild
