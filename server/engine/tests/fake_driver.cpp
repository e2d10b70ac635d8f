/*
 * Plays the driver and its unit in memory. The opener that Install registers hands the engine a
 * thin FakeDriver handle, and each handle forwards to one shared FakeUnit, which holds the
 * scripted answers, the register state and the record of what was sent. That state therefore
 * survives closing and reopening the port. RunBatch decodes the 8-byte ring entries and writes
 * answers back into them, while the test thread steers and inspects the unit through methods that
 * take the same mutex.
 */
#include "server/engine/tests/fake_driver.h"

#include <cerrno>
#include <cstring>

#include "server/engine/ring.h"

namespace enginetest {
namespace {

class FakeDriver : public engine::HwPort {
public:
    // The count goes through unit_ because the parameter is empty once it has been moved from.
    explicit FakeDriver(std::shared_ptr<FakeUnit> unit) : unit_(std::move(unit)) { unit_->DriverMade(1); }
    ~FakeDriver() override { unit_->DriverMade(-1); }
    int GetPortTable(uint8_t out[engine::kPortTableBytes]) override {
        if (unit_->portTableError) return unit_->portTableError;
        for (int i = 0; i < 3; ++i) {
            // Each port takes four bytes, lowest first: 0x378 becomes 78 03 00 00.
            for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(unit_->ports[i] >> (8 * b));
        }
        return 0;
    }
    int SelectPort(uint32_t portIndex, uint32_t mode) override { return unit_->Select(portIndex, mode); }
    int Close() override { return unit_->Close(); }
    int GetUnitInfo(uint8_t out[engine::kUnitInfoBytes]) override {
        if (unit_->unitInfoError) return unit_->unitInfoError;
        std::memset(out, 0, engine::kUnitInfoBytes);
        out[0] = static_cast<uint8_t>(unit_->interfaceKind);
        out[1] = static_cast<uint8_t>(unit_->interfaceKind >> 8);
        out[11] = unit_->driverVersion;
        out[12] = unit_->portCaps;
        return 0;
    }
    int RunBatch(uint8_t first, uint8_t count, uint8_t ring[engine::kRingBytes]) override {
        return unit_->RunBatch(first, count, ring);
    }

private:
    std::shared_ptr<FakeUnit> unit_;
};

}  // namespace

// Declare this after the engine in a test, so that it is destroyed while the engine still exists.
// The driver is closed before its opener is taken away.
DriverOpenerReset::~DriverOpenerReset() {
    engine::Driver_Close(eng);
    engine::SetHwPortOpener(eng, nullptr);
}

void FakeUnit::Install(engine::Engine& eng) {
    // The unit must already be owned by a shared_ptr. The opener and every handle keep a share, so
    // the unit outlives the test's own pointer if need be.
    std::shared_ptr<FakeUnit> self = shared_from_this();
    engine::SetHwPortOpener(eng, [self](std::unique_ptr<engine::HwPort>& out) {
        if (self->openError) return self->openError;
        {
            std::lock_guard<std::mutex> l(self->m_);
            ++self->opens_;
        }
        // Made after the lock is released: the handle's constructor calls DriverMade, which takes
        // the same non-recursive mutex and would deadlock.
        out = std::make_unique<FakeDriver>(self);
        return 0;
    });
}

// A batch that is already running holds the mutex to its end, so blocking takes effect from the
// next one.
void FakeUnit::Block(bool on) {
    std::lock_guard<std::mutex> l(m_);
    blocked_ = on;
    cv_.notify_all();
}

void FakeUnit::FailBatches(bool on) {
    std::lock_guard<std::mutex> l(m_);
    failBatches_ = on;
}

void FakeUnit::FailNextScan() {
    std::lock_guard<std::mutex> l(m_);
    // Stays set until an entry with opcode 0x20 uses it up, whereas FailBatches lasts until it is
    // switched off.
    failNextScan_ = true;
}

// Bits 0x6 with n 4 queue 0, 1, 1, 0. n may be at most 64, the width of the value being shifted.
void FakeUnit::PushTdoBits(uint64_t bits, unsigned n) {
    std::lock_guard<std::mutex> l(m_);
    for (unsigned i = 0; i < n; ++i) tdo_.push_back(static_cast<uint8_t>((bits >> i) & 1));
}

std::vector<SentCommand> FakeUnit::Sent() {
    std::lock_guard<std::mutex> l(m_);
    return sent_;
}

void FakeUnit::ClearSent() {
    std::lock_guard<std::mutex> l(m_);
    sent_.clear();
}

uint32_t FakeUnit::SelectedMode() {
    std::lock_guard<std::mutex> l(m_);
    return mode_;
}

uint32_t FakeUnit::SelectedPort() {
    std::lock_guard<std::mutex> l(m_);
    return port_;
}

uint8_t FakeUnit::Timing(int reg) {
    std::lock_guard<std::mutex> l(m_);
    return timing_[reg & 1];
}

bool FakeUnit::Adaptive() {
    std::lock_guard<std::mutex> l(m_);
    return adaptive_;
}

int FakeUnit::Opens() {
    std::lock_guard<std::mutex> l(m_);
    return opens_;
}

void FakeUnit::DriverMade(int change) {
    std::lock_guard<std::mutex> l(m_);
    liveDrivers_ += change;
}

int FakeUnit::LiveDrivers() {
    std::lock_guard<std::mutex> l(m_);
    return liveDrivers_;
}

int FakeUnit::Closes() {
    std::lock_guard<std::mutex> l(m_);
    return closes_;
}

uint64_t FakeUnit::Batches() {
    std::lock_guard<std::mutex> l(m_);
    return batches_;
}

uint64_t FakeUnit::BatchesEntered() {
    std::lock_guard<std::mutex> l(m_);
    return entered_;
}

uint8_t FakeUnit::MaxBatch() {
    std::lock_guard<std::mutex> l(m_);
    return maxBatch_;
}

std::vector<std::thread::id> FakeUnit::BatchThreads() {
    std::lock_guard<std::mutex> l(m_);
    return batchThreads_;
}

int FakeUnit::Select(uint32_t port, uint32_t mode) {
    std::lock_guard<std::mutex> l(m_);
    if (selectError) return selectError;
    // The range check keeps the shift defined. With selectErrorModes 0x4, mode 2 fails and the
    // earlier mode and port remain selected.
    if (mode < 32 && (selectErrorModes & (1u << mode)) != 0) return EIO;
    mode_ = mode;
    port_ = port;
    // After a successful select, registers 0 and 1 give the model and revision again until they
    // are written; Timing still returns the old bytes.
    timingWritten_[0] = timingWritten_[1] = false;
    return 0;
}

int FakeUnit::Close() {
    std::lock_guard<std::mutex> l(m_);
    ++closes_;
    return 0;
}

// Called from RunBatch with the mutex held, so it must not lock.
uint64_t FakeUnit::ReadReg(uint8_t bank, uint8_t reg) {
    bool loop = (loopbackModes & (mode_ == 4 ? 4u : mode_)) != 0;
    if (bank == 3 && reg <= 1) {
        // With the defaults, register 0 reads 0x85 until written. After a write of 0x12 it reads
        // 0x12 if the selected mode loops back, else 0xFF.
        if (!timingWritten_[reg]) return reg == 0 ? model : fpgaRevision;
        return loop ? timing_[reg] : 0xFF;
    }
    if (bank == 3 && reg == 4) return modeReg_ | (adaptive_ ? 0x80 : 0);
    if (bank == 3 && reg == 7) return loop ? test_ : 0;
    return 0;
}

int FakeUnit::RunBatch(uint8_t first, uint8_t count, uint8_t ring[engine::kRingBytes]) {
    std::unique_lock<std::mutex> l(m_);
    ++entered_;
    // Waiting releases the mutex, which lets the test see BatchesEntered rise and then call
    // Block(false).
    cv_.wait(l, [&] { return !blocked_; });
    ++batches_;
    batchThreads_.push_back(std::this_thread::get_id());
    if (count > maxBatch_) maxBatch_ = count;
    // A failed batch counts in Batches, BatchThreads and MaxBatch, but none of its entries reach
    // Sent or change a register.
    if (failBatches_) return EIO;
    for (unsigned i = 0; i < count; ++i) {
        // The index wraps at 256 entries: first 250 and i 10 give slot 4, at byte 32.
        uint8_t* e = &ring[((first + i) & 0xFF) * 8];
        uint8_t op = e[5], cmd = e[6];
        uint64_t data = 0;
        // Gathers the 40-bit operand, lowest byte first, so bytes 34 12 00 00 00 give 0x1234. It
        // is recorded before an answer overwrites those bytes.
        for (int b = 4; b >= 0; --b) data = (data << 8) | e[b];
        sent_.push_back({op, cmd, data});
        auto put = [&](uint64_t v, int bytes) {
            for (int b = 0; b < bytes; ++b) e[b] = static_cast<uint8_t>(v >> (8 * b));
        };
        if (op == 0x20) {
            e[2] = failNextScan_ ? 1 : 0;
            failNextScan_ = false;
            continue;
        }
        if (cmd == 0x24) {
            put(status, 1);
        } else if (cmd >= 0x2C && cmd <= 0x2F) {
            uint8_t bit = 0;
            // An empty queue answers 0, so tests need to push only the bits they care about.
            if (!tdo_.empty()) {
                bit = tdo_.front();
                tdo_.pop_front();
            }
            put(bit, 1);
        } else if (cmd == 0x0A || cmd == 0x0B) {
            adaptive_ = cmd == 0x0B;
        } else if ((cmd & 0xE0) == 0x80) {
            // The top three bits tell reads (0x80) from writes (0xA0), the next two give the bank
            // and the last three the register: 0x9C reads bank 3, register 4.
            uint8_t bank = (cmd >> 3) & 3, reg = cmd & 7;
            // Register 7 answers with five bytes, matching the 40-bit value a write stores; the
            // others answer with one and leave the remaining bytes alone.
            put(ReadReg(bank, reg), reg == 7 ? 5 : 1);
        } else if ((cmd & 0xE0) == 0xA0) {
            uint8_t bank = (cmd >> 3) & 3, reg = cmd & 7;
            if (bank == 3 && reg <= 1) {
                timing_[reg] = static_cast<uint8_t>(data);
                // From here on ReadReg returns the timing readback instead of the model or
                // revision.
                timingWritten_[reg] = true;
            } else if (bank == 3 && reg == 4) {
                modeReg_ = static_cast<uint8_t>(data);
            } else if (bank == 3 && reg == 7) {
                test_ = data;
            }
        }
    }
    return 0;
}

}  // namespace enginetest
