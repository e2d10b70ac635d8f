// Driver-file images for the driver-file tests: built from a core profile, patched word by word.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace ppdtest {

// The driver-file image of profile `p` in byte order `order`.
inline std::vector<uint8_t> Build(ppdbuild::ByteOrder order,
                                  const coreprofiles::CoreProfile& p = coreprofiles::TestTarn3Profile()) {
    auto r = ppdbuild::BuildPpdImage(p, order);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.image;
}

// Writes the word `v` at byte `at` of `img` in byte order `order`.
inline void Put32(std::vector<uint8_t>& img, size_t at, uint32_t v, ppdbuild::ByteOrder order) {
    for (int i = 0; i < 4; ++i)
        img[at + i] = static_cast<uint8_t>(order == ppdbuild::ByteOrder::kBig ? v >> (24 - 8 * i) : v >> (8 * i));
}

}  // namespace ppdtest
