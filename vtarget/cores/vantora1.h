// The VantorA1 chip's cache controller in front of a virtual Tarn3 core's memory: no
// coprocessor 15 (its transfers are undefined), a system configuration register at 0x3FF0000 and
// the cache tags at 0x11000000, both in the core's memory map.
//
// The special-register page (64 KB from 0x3FF0000) holds the configuration register in its first
// word and a few read-only registers with fixed values (those that tell the chip from its
// relatives); its other words read 0 and ignore writes. The core has no scan chain 15. Configuration register: bit 1
// cache on, bits 4-5 cache mode (2: no cache; the cache is then never used). Cache: direct-mapped lines of 16 bytes,
// write-through (a write that hits a line updates it while the cache is on; a write made while it is off does not
// reach the lines). Its organisation follows bit 1: with the bit set, 256 lines (4 KB), tag word i (at
// 0x11000000 + 4i) describing line i with bits 0-19 the address bits 12-31 of the line; with the bit clear, 128
// lines (2 KB), tag word i describing line i with bits 0-20 the address bits 11-31, and the words after the 128th
// read 0 and ignore writes. Bits 30 and 31 of a tag word are its valid bits; clearing them invalidates the line.
// Turning bit 1 off keeps lines 0-127 (each lies in the 2 KB organisation's line of the same number) and drops
// lines 128-255, which the smaller organisation has no room for; turning it on moves each kept line to the line its
// address selects among the 256.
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
    static constexpr uint32_t kLines = 256;     // bit 1 set
    static constexpr uint32_t kLinesOff = 128;  // bit 1 clear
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
    bool Large() const { return (config_ & kCacheOn) != 0; }  // the 256-line organisation
    uint32_t* Hit(uint32_t address);
    void SetConfig(uint32_t value);
    uint32_t TagWord(uint32_t i) const;
    void SetTagWord(uint32_t i, uint32_t value);

    struct Line {
        uint32_t valid = 0;    // bits 30 and 31 as the tag word shows them
        uint32_t address = 0;  // of the line's first byte
        std::array<uint32_t, kLineBytes / 4> words{};
    };

    vtarget::MemoryMap& memoryA1_;
    uint32_t resetConfig_;
    uint32_t config_;
    std::array<Line, kLines> lines_{};
};

}  // namespace vcores
