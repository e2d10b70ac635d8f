/*
 * Joins the engine to an in-memory board for one test at a time. SetUp puts in a settable clock, a
 * sleeper that returns at once and a port opener that wraps the board's driver in a recorder;
 * Start then brings the engine up through the window, and TearDown shuts it down. In between,
 * tests open connections, scan and look into the board, and the helpers that read board state
 * flush the ring first so that queued scans count. The clock value and the recorded commands live
 * at file level and outlast a fixture, so SetUp sets the one and TearDown empties the other.
 */
#include "server/engine/tests/engine_board_fixture.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "server/engine/chain_hold.h"
#include "server/engine/notify.h"

namespace enginetest {
namespace {

using namespace engine;

std::atomic<double> g_now{1000.0};
double TestClock() { return g_now.load(); }
void NoSleep(uint32_t) {}

std::mutex g_commandsMutex;
std::vector<uint8_t> g_commands;

// Passes every call to the virtual unit and records the command byte of each ring entry it runs.
class RecordingDriver : public vtarget::KernelDriver {
public:
    explicit RecordingDriver(std::unique_ptr<vtarget::KernelDriver> inner) : inner_(std::move(inner)) {}
    int GetPortTable(uint8_t out[vtarget::kPortTableBytes]) override { return inner_->GetPortTable(out); }
    int SelectPort(uint32_t portIndex, uint32_t mode) override { return inner_->SelectPort(portIndex, mode); }
    int Close() override { return inner_->Close(); }
    int GetUnitInfo(uint8_t out[vtarget::kUnitInfoBytes]) override { return inner_->GetUnitInfo(out); }
    int RunBatch(uint8_t first, uint8_t count, uint8_t ring[vtarget::kRingBytes]) override {
        {
            // The lock covers only the recording and is released before the inner call, so
            // TakeCommands need not wait for a batch to run. Recording first also means that a
            // batch the unit then fails still shows its commands.
            std::lock_guard<std::mutex> l(g_commandsMutex);
            for (uint32_t k = 0; k < count; ++k) {
                // The ring is circular: with 256 entries, first 254 and count 4 visit slots 254,
                // 255, 0 and 1.
                const size_t slot = (first + k) % vtarget::kRingEntries;
                g_commands.push_back(ring[slot * vtarget::kRingEntrySize + 6]);
            }
        }
        return inner_->RunBatch(first, count, ring);
    }

private:
    std::unique_ptr<vtarget::KernelDriver> inner_;
};

// The first device of a TAP index, as a register device (null when it is none).
vtarget::RegisterDevice* RegistersOf(vtarget::Board& b, size_t tapIndex) {
    return dynamic_cast<vtarget::RegisterDevice*>(b.chain.TapAt(tapIndex).DeviceAt(0));
}

}  // namespace

void EngineBoard::SetNow(double seconds) { g_now = seconds; }

void EngineBoard::SetUp() {
    SetNow(1000.0);
    SetConnectionClock(eng, &TestClock);
    SetResetSleeper(eng, &NoSleep);
    SetEngineThreadHooks(eng, {});
    // When the board's driver cannot be opened, out stays as it was and the error code goes back
    // to the engine.
    virtualport::Install(eng, [this](std::unique_ptr<vtarget::KernelDriver>& out) {
        std::unique_ptr<vtarget::KernelDriver> inner;
        int rc = vboard.OpenDriver(inner);
        if (rc == 0) out = std::make_unique<RecordingDriver>(std::move(inner));
        return rc;
    });
    vboard.SetUnitAttached(true);
    vboard.SetTargetPower(true);
    // The window starts last, so its owner thread finds the hooks, the port opener and a powered
    // board already in place.
    window.Start();
}

void EngineBoard::TearDown() {
    for (int id = 0; id < kMaxConnections; ++id) {
        if (eng.state().connections[id].InUse()) TAPOp_CloseConnection(eng, static_cast<uint32_t>(id));
    }
    // EXPECT rather than ASSERT, because ASSERT would return here and skip the rest of the
    // clean-up. A section still held fails the test and is then released below.
    EXPECT_FALSE(HWSectionHeldByMe(eng));
    ReleaseHWSectionCompletely(eng);
    ClearSelectedConnection(eng);
    // Finalising goes through the window, as initialising did in Start, so it has to come before
    // Stop.
    window.Call([&] { return TAPOp_Finalise(eng); });
    window.Stop();
    eng.state().connections.lastAllocatedId = -1;
    SetConnectionClock(eng, nullptr);
    SetResetSleeper(eng, nullptr);
    vboard.SetTargetPower(true);
    TakeCommands();
}

// A failed ASSERT leaves only this function; the caller carries on unless it checks
// HasFatalFailure itself.
void EngineBoard::Start(const char* board, std::vector<uint8_t> irLengths) {
    std::string error;
    ASSERT_TRUE(vboard.LoadBoardText(board, "engine.board", &error)) << error;
    uint32_t mode = 0;
    ASSERT_EQ(window.Call([&] { return TAPOp_Initialise(eng, 0, 0, &mode); }), kOk);
    ASSERT_EQ(window.Call([&] {
        return TAPOp_ConfigTAPs(eng, static_cast<uint32_t>(irLengths.size()), irLengths.data(), 0, nullptr);
    }),
              kOk);
    // Syncing before the clear lets start-up lines still on their way arrive first, so they do not
    // turn up in the test's own log.
    window.Sync();
    window.ClearLog();
    TakeCommands();
}

TAPOp_Error EngineBoard::Open(uint8_t position, uint8_t irLength, uint8_t* id, std::vector<uint8_t> chains,
                              uint8_t allowAuto, uint8_t startState, uint8_t scsrLength, uint32_t scanN,
                              const char* debugger) {
    uint8_t opened = 0;
    TAPOp_Error rc =
        TAPOp_OpenConnection(eng, position, &opened, static_cast<uint8_t>(chains.size()), chains.data(), startState,
                             irLength, 0, scsrLength, scanN, allowAuto, debugger, "TestDriver", caller);
    // A failed open stores 0, which is also a valid connection id, so callers must look at the
    // returned code and not at the id.
    if (id) *id = rc == kOk ? opened : 0;
    return rc;
}

// The IR and scan-chain select lengths are those of kCoreBoard: 4 and 4 for the core, 5 and 0 for
// the other TAP. Unlike Open, it does not pass on the caller member.
uint32_t EngineBoard::Connect(uint8_t pos, std::vector<uint8_t> chains, uint8_t startState) {
    // Starts at 0xFF so that an id left unset by a failed open is not taken for connection 0.
    uint8_t id = 0xFF;
    const uint8_t irLen = pos == kCorePos ? 4 : 5;
    const uint8_t scsr = pos == kCorePos ? 4 : 0;
    TAPOp_Error rc = TAPOp_OpenConnection(eng, pos, &id, static_cast<uint8_t>(chains.size()), chains.data(), startState,
                                          irLen, 0xC, scsr, 0x2, 0, "test", "drv");
    EXPECT_EQ(rc, kOk);
    return id;
}

std::vector<std::string> EngineBoard::Log() {
    window.Sync();
    DrainNotifications(eng);
    // The second Sync covers the work that draining the notices gives the window. The log is
    // copied, not cleared, so a later call returns the same lines again until ClearLog.
    window.Sync();
    std::vector<std::string> out;
    for (const auto& l : window.Snapshot().log) out.push_back(l.text);
    return out;
}

size_t EngineBoard::Count(const std::vector<std::string>& lines, const std::string& needle) {
    size_t n = 0;
    // Adds 1 for a matching line however often the needle occurs in it; an empty needle matches
    // every line.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

// Does not flush the ring, so commands still queued are missing from the result and appear in a
// later call; call Flush first to include them.
std::vector<uint8_t> EngineBoard::TakeCommands() {
    std::lock_guard<std::mutex> l(g_commandsMutex);
    std::vector<uint8_t> out;
    out.swap(g_commands);
    return out;
}

uint64_t EngineBoard::Reg(size_t tapIndex, const std::string& name) {
    Flush();
    return vboard.WithBoard([&](vtarget::Board& b, vtarget::InterfaceUnit&) -> uint64_t {
        vtarget::RegisterDevice* dev = RegistersOf(b, tapIndex);
        vtarget::DataRegister* r = dev ? dev->Find(name) : nullptr;
        // All ones stands for a missing device or register name, so a 64-bit register full of ones
        // reads the same.
        return r ? r->Read() : ~uint64_t{0};
    });
}

// The name must belong to the loaded board. There is no flush here: scans already queued may run
// after this write and change the register again.
void EngineBoard::SetReg(size_t tapIndex, const std::string& name, uint64_t value) {
    vboard.WithBoard(
        [&](vtarget::Board& b, vtarget::InterfaceUnit&) { RegistersOf(b, tapIndex)->Find(name)->Write(value); });
}

uint64_t EngineBoard::Instruction(size_t tapIndex) {
    Flush();
    return vboard.InstructionOfTap(tapIndex);
}

uint64_t EngineBoard::Tcks(size_t tapIndex) {
    Flush();
    return vboard.TckCount(tapIndex);
}

uint64_t EngineBoard::RtiClocks(size_t tapIndex) {
    Flush();
    return vboard.WithBoard(
        [&](vtarget::Board& b, vtarget::InterfaceUnit&) { return RegistersOf(b, tapIndex)->RunTestIdleClocks(); });
}

bool EngineBoard::HWHeld() {
    int32_t count = 0;
    uint32_t mine = 0;
    QueryHWSection(eng, &count, &mine);
    return mine != 0;
}

TAPOp_Error EngineBoard::IR(uint8_t id, uint32_t instruction, uint8_t deselect) {
    return TAPOp_AccessIR(eng, id, instruction, 0, deselect, caller);
}

TAPOp_Error EngineBoard::WriteDR(uint8_t id, uint32_t value, uint8_t len, uint8_t deselect) {
    const ScanData40 tdi{value, 0};
    // The mask selects all 40 bits, but value supplies only 32, so a 40-bit scan writes zeros to
    // bits 32 to 39.
    const ScanData40 mask{0xFFFFFFFFu, 0xFF};
    return TAPOp_AccessDR_W(eng, id, &tdi, 0, len, 0, &mask, deselect);
}

TAPOp_Error EngineBoard::ReadDR(uint8_t id, uint8_t len, uint64_t* value, uint8_t deselect) {
    // A zero mask writes nothing: every bit shifts back its captured value.
    const ScanData40 tdi{0, 0};
    const ScanData40 mask{0, 0};
    ScanData40 tdo{0, 0};
    TAPOp_Error rc = TAPOp_AccessDR_RW(eng, id, &tdi, 0, &tdo, 0, len, 0, &mask, 0, deselect);
    // Widening before the shift keeps the upper bits: high 0x12 and low 0x34567890 give
    // 0x1234567890. The value is stored even when the scan fails, so check the result first.
    if (value) *value = (static_cast<uint64_t>(tdo.high) << 32) | tdo.low;
    return rc;
}

}  // namespace enginetest
