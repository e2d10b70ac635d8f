// A scriptable stand-in for the kernel driver and its interface unit, for tests that need to see
// the exact bytes the engine sends or to provoke driver faults the virtual board cannot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/engine/engine.h"
#include "server/engine/hw_port.h"

namespace enginetest {

struct SentCommand {
    uint8_t opcode;
    uint8_t command;
    uint64_t data;
};

class FakeUnit : public std::enable_shared_from_this<FakeUnit> {
public:
    // Set before use.
    int openError = 0;
    uint32_t ports[3] = {0x378, 0, 0};
    int portTableError = 0;
    int selectError = 0;
    uint32_t selectErrorModes = 0;  // bit (1 << mode): selecting the port in that mode fails
    int unitInfoError = 0;
    uint16_t interfaceKind = 5;
    uint8_t driverVersion = 24;
    uint8_t portCaps = 0x10;
    uint8_t model = 0x85;
    uint8_t fpgaRevision = 9;
    uint32_t loopbackModes = 0x7;  // bit 0 mode 1, bit 1 mode 2, bit 2 mode 4
    uint8_t status = 0;

    // Control from the test thread.
    void Block(bool on);
    void FailBatches(bool on);
    void FailNextScan();
    void PushTdoBits(uint64_t bits, unsigned n);  // bit 0 first
    std::vector<SentCommand> Sent();
    void ClearSent();
    uint32_t SelectedMode();
    uint32_t SelectedPort();
    uint8_t Timing(int reg);
    bool Adaptive();
    int Opens();
    int Closes();
    // Driver handles opened and not yet destroyed.
    int LiveDrivers();
    uint64_t Batches();
    uint64_t BatchesEntered();  // counted before a blocked call waits
    uint8_t MaxBatch();
    // The thread of each batch call, in order.
    std::vector<std::thread::id> BatchThreads();

    // Installs this unit as the engine's hardware port.
    void Install(engine::Engine& eng);

    // Driver side.
    void DriverMade(int change);  // +1 when a handle is made, -1 when it is destroyed
    int RunBatch(uint8_t first, uint8_t count, uint8_t ring[engine::kRingBytes]);
    int Select(uint32_t port, uint32_t mode);
    int Close();

private:
    uint64_t ReadReg(uint8_t bank, uint8_t reg);
    std::mutex m_;
    std::condition_variable cv_;
    bool blocked_ = false;
    bool failBatches_ = false;
    bool failNextScan_ = false;
    std::deque<uint8_t> tdo_;
    std::vector<SentCommand> sent_;
    uint32_t mode_ = 0;
    uint32_t port_ = 0xFFFFFFFF;
    uint8_t timing_[2] = {};
    bool timingWritten_[2] = {};
    uint8_t modeReg_ = 0;
    bool adaptive_ = false;
    uint64_t test_ = 0;
    int opens_ = 0;
    int closes_ = 0;
    int liveDrivers_ = 0;
    uint64_t batches_ = 0;
    uint64_t entered_ = 0;
    uint8_t maxBatch_ = 0;
    std::vector<std::thread::id> batchThreads_;
};

// Closes the driver and leaves the engine without a port when the test ends.
struct DriverOpenerReset {
    engine::Engine& eng;
    ~DriverOpenerReset();
};

}  // namespace enginetest
