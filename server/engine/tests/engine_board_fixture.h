// The engine against a virtual two-TAP board with register devices, driven through the engine's
// operations from the test thread (standing in for a protocol thread) while a headless window runs
// its owner thread and tick. The idle clock is injected, the reset pulses do not sleep, and the
// virtual unit's driver is wrapped so tests can see the unit command bytes the engine sends. A
// test group loads one of the boards below with Start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/engine/chain_config.h"
#include "server/engine/connections.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/flags.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/reset_signals.h"
#include "server/engine/resets.h"
#include "server/engine/ring.h"
#include "server/engine/scans.h"
#include "server/engine/sequence.h"
#include "server/engine/startup.h"
#include "server/shell/virtual_port.h"
#include "tests/support/headless_window.h"
#include "vtarget/devices.h"
#include "vtarget/system.h"

namespace enginetest {

// Position 0 (index 1): IR 4 bits, scan-chain select (SCAN_N 2, 4 bits), a 32-bit data register
// at instruction 5 and two registers behind SCAN_N chains 1 and 2 at instruction 12.
// Position 1 (index 0): IR 5 bits, a 16-bit data register at instruction 6.
inline const char* kTwoTapBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=a irlen=4 idcode=0x1A5E0F1F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=register\n"
    "reg ir=5 length=32 name=a_data\n"
    "reg ir=12 chain=1 length=12 name=a_chain1\n"
    "reg ir=12 chain=2 length=8 name=a_chain2\n"
    "tap name=b irlen=5 idcode=0x2B900F0F idcode_ir=30\n"
    "device kind=register\n"
    "reg ir=6 length=16 name=b_data\n";

// For the Tarn-TAP scans, macros and the synchronised start: position 0 ("core", index 1) nearest
// TDI with a 40-bit register; position 1 ("other", index 0) nearest TDO.
inline const char* kCoreBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=core irlen=4 idcode=0x1A5E0F1F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=register\n"
    "reg ir=12 length=40 name=dr40\n"
    "reg ir=6 length=8 name=dr8\n"
    "reg ir=5 length=8 name=status capture=0xA5\n"
    "reg ir=7 chain=1 length=33 name=chain1\n"
    "tap name=other irlen=5 idcode=0x2B900F0F idcode_ir=30\n"
    "device kind=register\n"
    "reg ir=12 length=32 name=other32\n";

inline constexpr uint8_t kCorePos = 0;
inline constexpr uint8_t kOtherPos = 1;
inline constexpr uint32_t kCoreIndex = 1;
inline constexpr uint32_t kOtherIndex = 0;

class EngineBoard : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the board, starts the engine and configures the chain (IR lengths by position); the
    // start-up's log lines and unit commands are dropped.
    void Start(const char* board, std::vector<uint8_t> irLengths);
    // Opens a connection; returns the result, *id the connection id.
    TAPOp_Error Open(uint8_t position, uint8_t irLength, uint8_t* id, std::vector<uint8_t> chains = {},
                     uint8_t allowAuto = 1, uint8_t startState = 0, uint8_t scsrLength = 0, uint32_t scanN = 0,
                     const char* debugger = "");
    // Opens a connection on a position of kCoreBoard using the given scan chains (the core's with
    // its scan-chain select); expects success and returns the id.
    uint32_t Connect(uint8_t pos, std::vector<uint8_t> chains = {1}, uint8_t startState = 1);

    // Log texts so far (after the window handled every queued notice), and how many hold `needle`.
    std::vector<std::string> Log();
    static size_t Count(const std::vector<std::string>& lines, const std::string& needle);
    // Unit command bytes sent since the last call.
    std::vector<uint8_t> TakeCommands();

    // The board, once the queued scans ran: a named register of the device on a TAP index (its
    // first 64 bits), the TAP's instruction, TCKs and Run-Test/Idle clocks.
    uint64_t Reg(size_t tapIndex, const std::string& name);
    void SetReg(size_t tapIndex, const std::string& name, uint64_t value);
    uint64_t Instruction(size_t tapIndex);
    uint64_t Tcks(size_t tapIndex);
    uint64_t RtiClocks(size_t tapIndex);
    void Flush() { engine::Ring_Flush(eng); }
    bool HWHeld();

    // The peer key Open and IR call with; empty: the engine's own caller, which may use every
    // connection.
    std::string caller;

    // Generic scans of one connection.
    TAPOp_Error IR(uint8_t id, uint32_t instruction, uint8_t deselect = 1);
    TAPOp_Error WriteDR(uint8_t id, uint32_t value, uint8_t len, uint8_t deselect = 1);
    TAPOp_Error ReadDR(uint8_t id, uint8_t len, uint64_t* value, uint8_t deselect = 1);

    static void SetNow(double seconds);

    vtarget::System vboard;          // made before the engine, gone after it
    engine::TestDriverList drivers;  // the window side's driver table, handed to the engine
    engine::Engine eng{&drivers};
    engine::HeadlessWindow window{eng, "PolyprobeServer", 5};
};

}  // namespace enginetest
