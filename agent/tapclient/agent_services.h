// What the TAPOp client layers need from the agent core, reached through hooks so that this
// library sits below the core: yielding to the debugger, messages to the user and the
// reinstatement of the debug state after a target reset. The scan-chain register layer of a
// connection is handed them when it is made (SCRMan_Initialise); null members fall back to: no
// yield, no message, and nothing to reinstate.
#pragma once

#include <cstdint>

struct TAPClientAgentServices {
    // The agent core's YieldControl (maximum messages, minimum passes).
    int (*yieldControl)(int maximumMessages, int minimumPasses);
    // Shows text with a caption to the user (messageParent: what SCRMan_Initialise was given).
    int (*displayMessage)(void* messageParent, const char* text, const char* caption);
    // DLL_ReinstateDebugStateAfterReset: 0 reinstated, DriverStatus::kNotInitialised nothing to do,
    // other: failed.
    int (*reinstateDebugStateAfterReset)(void* agentState, int wasExecuting);
};
