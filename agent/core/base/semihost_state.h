// The semihosting state of an agent (DAD_AgentState::semihost).
//
// Owned by the semihosting module (semihost/): it chooses the mode, places the comms-channel
// handler and keeps the SWI numbers and the vector semihosting stops on. The execute loop
// (exec/) sets the vector caught and the comms-channel fill while it runs; info/, registers/
// and exec/vector_catch.cpp only read it.
#pragma once

#include <cstdint>

struct IceosDccState;

// The comms-channel words read from the driver and not yet handed to the debugger.
struct ToHostBuffer {
    uint32_t words[64] = {};
    uint32_t count = 0;  // words in the buffer
    uint32_t index = 0;  // next word to deliver
};

struct SemihostState {
    // The semihosting module's own state (ICEOS_State), made by the execute loop.
    void* semihostingState = nullptr;
    // The comms-channel semihosting's own record, made when it is enabled and freed when it is
    // disabled (semihost/dcc_semihost.cpp).
    IceosDccState* dcc = nullptr;
    uint32_t semihostingMode = 1;  // 0 off, 1 SWI, 2 comms channel
    uint32_t semihostingModeApplied = 0;
    uint32_t semihostingVector = 8;
    uint32_t effectiveSemihostingVector = 8;
    uint32_t swiVectorCaught = 0;
    uint32_t tarnSwi = 0xFFFFFFFFu;
    uint32_t wrenSwi = 0xFFFFFFFFu;
    // The comms-channel semihosting handler in target memory.
    uint32_t dccHandlerAddress = 0xFFFFFFFFu;
    uint32_t handlerMoved = 0;
    // Words from the debugger to the target: placed and sent.
    uint32_t fromHostFill = 0;
    uint32_t fromHostSent = 0;
    // Comms-channel words on their way to the debugger.
    ToHostBuffer toHost;
};
