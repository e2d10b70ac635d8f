// Test helper: builds ring entries the way the engine's command layer does and runs them through a
// driver handle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "vtarget/kernel_driver.h"
#include "vtarget/system.h"
#include "vtarget/unit.h"

namespace vtarget::testing {

class Ring {
public:
    Ring() { std::memset(bytes_, 0, sizeof bytes_); }

    // Starts a new batch at `first` (entries are added at first, first + 1, ... modulo 256).
    void Start(uint8_t first = 0) {
        first_ = first;
        next_ = first;
        count_ = 0;
    }

    uint8_t Add(uint8_t opcode, uint8_t command, uint64_t data = 0) {
        const uint8_t slot = next_++;
        uint8_t* e = Entry(slot);
        for (int i = 0; i < 5; ++i) e[i] = static_cast<uint8_t>(data >> (8 * i));
        e[5] = opcode;
        e[6] = command;
        e[7] = 0;
        ++count_;
        return slot;
    }
    uint8_t Cmd(uint8_t c) { return Add(kOpCommand, c); }
    uint8_t Write8(uint8_t c, uint8_t v) { return Add(kOpWrite8, c, v); }
    uint8_t Write16(uint8_t c, uint16_t v) { return Add(kOpWrite16, c, v); }
    uint8_t Write40(uint8_t c, uint64_t v) { return Add(kOpWrite40, c, v); }
    uint8_t Read8(uint8_t c) { return Add(kOpRead8, c); }
    uint8_t Read40(uint8_t c) { return Add(kOpRead40, c); }
    uint8_t Marker() { return Add(kOpMarker, 0); }
    uint8_t Poll(uint8_t command, uint8_t mask, uint8_t expect, uint16_t tries) {
        return Add(kOpPollScan, command,
                   uint64_t{mask} | uint64_t{expect} << 8 | uint64_t{0xEE} << 16 | uint64_t{tries} << 24);
    }
    // One TCK per bit (TMS and TDI bit i, first bit first).
    void Clocks(unsigned n, uint64_t tms, uint64_t tdi) {
        for (unsigned i = 0; i < n; ++i) Cmd(static_cast<uint8_t>(0x28 + 2 * ((tms >> i) & 1) + ((tdi >> i) & 1)));
    }

    int Run(KernelDriver& d) { return d.RunBatch(first_, count_, bytes_); }

    uint8_t* Entry(uint8_t slot) { return bytes_ + size_t{slot} * kRingEntrySize; }
    uint64_t Data(uint8_t slot, int n = 5) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t{Entry(slot)[i]} << (8 * i);
        return v;
    }
    uint8_t* Bytes() { return bytes_; }

private:
    uint8_t bytes_[kRingBytes];
    uint8_t first_ = 0;
    uint8_t next_ = 0;
    uint8_t count_ = 0;
};

// A private virtual system with a board from text and an open, selected driver handle; its boards
// are built from `kit` (this folder's device kinds unless a test names others).
class BoardFixture : public ::testing::Test {
protected:
    explicit BoardFixture(BoardKit kit = {}) : system_(std::move(kit)) {}
    void Load(const std::string& text) {
        std::string error;
        ASSERT_TRUE(system_.LoadBoardText(text, "test-board", &error)) << error;
        driver_.reset();
        ASSERT_EQ(system_.OpenDriver(driver_), 0);
        uint8_t table[kPortTableBytes];
        ASSERT_EQ(driver_->GetPortTable(table), 0);
        uint32_t port = 0;
        while (port < 2 && (table[4 * port] | table[4 * port + 1]) == 0) ++port;
        ASSERT_EQ(driver_->SelectPort(port, 2), 0);
    }

    // Runs one command and returns its 8- or 40-bit answer.
    uint64_t Read(uint8_t command, bool forty = false) {
        ring_.Start();
        const uint8_t s = forty ? ring_.Read40(command) : ring_.Read8(command);
        EXPECT_EQ(ring_.Run(*driver_), 0);
        return ring_.Data(s, forty ? 5 : 1);
    }
    void Run(Ring& r) { ASSERT_EQ(r.Run(*driver_), 0); }

    System system_;
    std::unique_ptr<KernelDriver> driver_;
    Ring ring_;
};

}  // namespace vtarget::testing
