// The agent core's table of the Marlin coprocessor's operations. The Marlin has no generic-operations
// table: the agent core calls these at fixed points of a run, of long memory writes and of its
// Marlin breakpoints and register requests, and hands the stop check to the Tarn drivers. The
// agent holds none in this system (no step of it sets up a Marlin), so every call is skipped.
#pragma once

#include <cstdint>

#include "agent/tapclient/dad_status.h"

struct MrlConnection;

// What the Marlin code offers the agent (agent/drivers/marlin/agent_table.h makes it from its
// connection record and register cache). Null in this system: no Marlin set-up runs, so no slot
// is ever called. Every slot gets ctx first and answers 0 or a driver status, which the agent maps
// like a driver failure (target status first); the Marlin code leaves the driver's last error alone.
struct MarlinConnection {
    // The partial-restart sequence before the Marlin runs again: restart macro, instruction-cache
    // flush, debug-state entry.
    DriverStatus (*partialRestart)(void* ctx);
    DriverStatus (*flushICache)(void* ctx);
    DriverStatus (*enterDebugState)(void* ctx);
    // Register cache: registers of a bank selected by mask, values in register order.
    DriverStatus (*readRegsMasked)(void* ctx, uint32_t bank, uint32_t mask, uint32_t* values);
    DriverStatus (*writeRegsMasked)(void* ctx, uint32_t bank, uint32_t mask, const uint32_t* values);
    // Writes the cache's dirty registers to the Marlin and forgets the rest (before every run).
    DriverStatus (*flushCache)(void* ctx);
    // Lets the Marlin run with the core (stepping: a single Marlin step); after the run, brings it
    // back to debug state and records the stop.
    DriverStatus (*resumeExecution)(void* ctx, uint8_t stepping);
    DriverStatus (*postExecution)(void* ctx);
    // Non-zero when the Marlin saw the synchronised start cancelled during the last run.
    uint8_t (*syncStartCancelled)(void* ctx);
    // Raises (1) or lowers (0) the download flag of the Marlin's server connection.
    DriverStatus (*changeDownloadFlag)(void* ctx, uint8_t on);
    // The Marlin code's connection record, for the Tarn drivers' stop check: whether the Marlin
    // stopped (out flag; a scan of the Marlin's chains), and the core's debug acknowledge enabled
    // after a Marlin step (the services of DriverAgentServices, installed with the table).
    MrlConnection* record;
    DriverStatus (*checkIfStopped)(MrlConnection* record, uint8_t* stopped);
    DriverStatus (*enableTarnDBGACK)(MrlConnection* record);
    void* ctx;
};
