// The capability record of a core family (FamilyCaps): what the agent core asks about a core
// beyond the generic-operations table. Each family that differs from the defaults keeps one
// record beside its table and registers it with the table (registry.cpp); a family that
// registers none answers every question with the defaults below. The agent core reads the
// record only through its facade (agent/core/base/core_caps.h), never the family character.
#pragma once

#include <cstdint>

struct FamilyCaps {
    // Module names shown to a debugger that does not take self-describing modules: printf
    // formats taking the core's TAP position. Null `moduleName`: "TARN %d". Null
    // `wideModuleName`: `moduleName` for every position, else this one above position 9. Null
    // `viewerModuleName`: `moduleName` for the viewer debugger too, else this one before any
    // other choice.
    const char* moduleName = nullptr;
    const char* wideModuleName = nullptr;
    const char* viewerModuleName = nullptr;
    // The family's name in the configuration's driver details (as "Tarn 3"); null: the family
    // character itself.
    const char* typeName = nullptr;

    // The core has the Debugcell: its watchpoint-unit (Stopgate) registers are coprocessor 0
    // and code sequences of access kind 4; its breakpoint units take their comparison values
    // from the driver image's attributes, the first two may hold a software breakpoint and are
    // written once when the manager starts; the module server names the debug cell.
    bool debugCell = false;
    // The agent offers the code-area address (get and set) for the core.
    bool codeAreaAddressInfo = false;
    // The "reset and stop at start-up" setting applies to the core (the configuration offers it).
    bool resetAndStopAtStartup = false;
    // The family's cache clean uses the cache-clean data address (a region of cacheable memory
    // its lines are allocated in): the processor settings offer it in place of the code address.
    bool cleanDataAddress = false;
    // A Tarn3-style core: a watchpoint stop (not a single step) is reported one instruction
    // early, so the agent moves the pc on by one instruction.
    bool watchpointStopsEarly = false;

    // The core's break instruction stops it without a breakpoint unit; its driver writes the
    // breakpoint units through the debugger's proxy, and a code sequence run meanwhile ends in
    // a break instruction of its own.
    bool breakInstructionNeedsNoUnit = false;
    // Breakpoint units without the Debugcell: the control word (register 4) of a unit that
    // holds a breakpoint.
    uint32_t breakControl = 0;
    // Watchpoint units without the Debugcell: the control word for reads, writes, and both;
    // the don't-care address bits the unit can serve (a wider mask is refused); and the step
    // added to the control word per unit of the mask's two low bits.
    uint32_t watchControl[3] = {0, 0, 0};
    uint32_t watchMaskServed = 0xFFFFFFFFu;
    uint32_t watchMaskStep = 0;

    // Every coprocessor register is read and written by the driver (never by code the agent
    // runs on the core).
    bool coprocessorsThroughDriver = false;
    // The driver's debug handler makes coprocessor transfers itself: a code sequence of up to
    // 20 instructions with one register transfer, or of register writes from its inputs only,
    // is handed to the driver.
    bool handlerTransfers = false;
    // The comms channel's registers sit in the debug coprocessor's later layout: the
    // comms-channel semihosting handler is the image built for it.
    bool commsInDebugCoprocessor = false;
    // The comms channel is the program's only on a connection in monitor mode: in halt mode the
    // driver's debug handler talks to the agent through it.
    bool commsChannelOnlyInMonitorMode = false;
    // Bits the core adds to the agent's target-information answer.
    uint32_t targetInfoBits = 0x200000u;
};
