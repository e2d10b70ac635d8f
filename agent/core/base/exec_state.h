// The run state of an agent (DAD_AgentState::exec).
//
// Owned by the execute loop (exec/): whether the core runs, the execute or step in
// progress, the stop and release requests that reach it, the idle polling and the lock that
// serialises execute, step and close processor. The session sets the open-time values
// (monitor mode) and marks close processor; identification notes the core's state at
// connect and the restart code it needs; identification marks its own resets of the target.
// Every RDI entry reads coreRunning.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct BackOffRecord;

struct ExecState {
    uint32_t coreRunning = 1;        // the core runs user code: memory and registers answer 166
    std::recursive_mutex agentLock;  // serialises execute, step and close processor
    uint32_t closing = 0;            // close processor has started
    // The stop and release signals may come from another thread of the debugger while execute
    // runs: what they write and read is atomic.
    std::atomic<uint32_t> executing{0};  // execute or step is running
    std::atomic<uint32_t> stopRequest{0};
    std::atomic<uint32_t> releaseRequested{0};
    uint32_t syncStartCancelled = 0;
    uint32_t monitorMode = 0;
    // Set while the agent itself resets the target to force the core to stop (identification's
    // reset-and-stop): the reset the unit then reports is the agent's own and needs no recovery.
    uint32_t resettingToStop = 0;
    // The reset recovery stopped the running core (at resetStopAddress): the running execute ends
    // at its next poll as stopped by the reset.
    uint32_t stoppedByReset = 0;
    uint32_t resetStopAddress = 0;
    // The loop halted the core because the comms channel's semihosting service waited for the
    // handler's memory access and nothing moved: 1, or 2 when the user asked for a stop too; the
    // engine then finds out whether the handler went astray.
    uint32_t dccRequestStalled = 0;
    // Polling while the core runs.
    BackOffRecord* backOff = nullptr;
    uint32_t idleCount = 0;
    // The restart code the core needs and whether it is in target memory.
    uint32_t restartCodeNeeded = 0;
    uint32_t restartCodeDownloaded = 0;
};
