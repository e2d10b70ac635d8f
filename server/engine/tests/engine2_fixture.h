// The engine against a virtual two-TAP board with register devices, driven through the protocol
// operations from the test thread (standing in for a protocol thread) while a headless window
// runs its owner thread and tick. The idle clock is injected and the virtual unit's driver is
// wrapped so tests can see the unit command bytes the engine sends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/engine/chain_config.h"
#include "server/engine/connections.h"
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

namespace engine2_test {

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

class Engine2Board : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the board, starts the engine and configures the chain (IR lengths by position).
    void Start(const char* board, std::vector<uint8_t> irLengths);
    // Opens a connection; returns the result, *id the connection id.
    TAPOp_Error Open(uint8_t position, uint8_t irLength, uint8_t* id, std::vector<uint8_t> chains = {},
                     uint8_t allowAuto = 1, uint8_t startState = 0, uint8_t scsrLength = 0, uint32_t scanN = 0,
                     const char* debugger = "");
    // Log texts so far (after the window handled every queued notice).
    std::vector<std::string> Log();
    // A named register of the device on a TAP index.
    uint64_t Reg(size_t tapIndex, const char* name);
    // Unit command bytes sent since the last call.
    std::vector<uint8_t> TakeCommands();

    // The peer key Open and IR call with; empty: the engine's own caller, which may use every
    // connection.
    std::string caller;

    // Scans of one connection.
    TAPOp_Error IR(uint8_t id, uint32_t instruction, uint8_t deselect = 1);
    TAPOp_Error WriteDR(uint8_t id, uint32_t value, uint8_t len, uint8_t deselect = 1);
    TAPOp_Error ReadDR(uint8_t id, uint8_t len, uint64_t* value, uint8_t deselect = 1);

    static void SetNow(double seconds);

    vtarget::System vboard;  // made before the engine, gone after it
    engine::Engine eng;
    engine::HeadlessWindow window{eng, "PolyprobeServer", 5};
};

}  // namespace engine2_test
