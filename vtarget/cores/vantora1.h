// The VantorA1 chip's cache controller in front of a virtual Tarn3 core's memory: no
// coprocessor 15 (its transfers are undefined), a system configuration register at 0x3FF0000 and
// the cache tags at 0x11000000, both in the core's memory map.
//
// The special-register page (64 KB from 0x3FF0000) holds the configuration register in its first
// word and a few read-only registers with fixed values (those that tell the chip from its
// relatives); its other words read 0 and ignore writes. The core has no scan chain 15. Configuration register: bit 1
// cache on, bits 4-5 cache mode (2: no cache; the cache is then never used). Cache: direct-mapped, 256 lines of 16
// bytes, write-through (a write that hits a line updates it while the cache is on; a write made while it is off does
// not reach the lines). Tag word i (at 0x11000000 + 4i) describes line i: bits 30 and 31 valid, bits 0-19 the address
// bits 12-31 of the line; clearing bits 30 and 31 invalidates the line.
#pragma once

#include <array>
#include <cstdint>

#include "vtarget/cores/cp15_model.h"

namespace vcores {

class VantorA1Cache : public Cp15Model {
public:
    static constexpr uint32_t kConfigAddress = 0x3FF0000;
    static constexpr uint32_t kSpecialBytes = 0x10000;  // the special-register page: other words read 0
    static constexpr uint32_t kTagBase = 0x11000000;
    static constexpr uint32_t kLines = 256;
    static constexpr uint32_t kLineBytes = 16;
    static constexpr uint32_t kCacheOn = 0x2;

    VantorA1Cache(uint32_t resetConfig, vtarget::MemoryMap& memory);

    bool HasChain() const override { return false; }
    bool Read(uint32_t address, unsigned size, uint32_t& value) override;
    bool Write(uint32_t address, unsigned size, uint32_t value) override;
    void Reset() override;
    void Capture() override {}
    void Update() override {}
    bool Mcr(vtarget::TarnCore&, uint32_t, uint32_t) override { return false; }
    bool Mrc(vtarget::TarnCore&, uint32_t, uint32_t&) override { return false; }

    // Views for tests.
    uint32_t Config() const { return config_; }
    uint32_t ValidLines() const;

private:
    bool Available() const { return ((config_ >> 4) & 3) != 2; }
    bool On() const { return (config_ & kCacheOn) && Available(); }
    uint32_t* Hit(uint32_t address);

    vtarget::MemoryMap& memoryA1_;
    uint32_t resetConfig_;
    uint32_t config_;
    std::array<uint32_t, kLines> tags_{};
    std::array<std::array<uint32_t, kLineBytes / 4>, kLines> lines_{};
};

}  // namespace vcores
