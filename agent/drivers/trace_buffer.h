// The on-chip trace buffer of a core family: the contract between the trace-buffer module of
// the trace layer (agent/trace, which calls it) and the family driver that serves it. A family
// offers it by one line in the registry (DAD_TraceBufferForFamily); the trace layer never
// includes a family folder. The trace-buffer registers themselves are coprocessor registers,
// reached through the family's generic operations (ReadCPRegister, WriteCPRegister).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/drivers/dadgenop.h"

// The bytes of a trace buffer.
inline constexpr size_t kTraceBufferBytes = 256;

struct TraceBufferOps {
    // With `buffer` (room for kTraceBufferBytes bytes): reads the core's whole trace buffer into
    // it, the first byte the core gives at the end of the buffer and the last at its start (the
    // core gives its newest byte first, so the buffer holds them oldest first). Without a buffer:
    // clears the core's trace buffer. The core must be in debug state. 0, or a driver status:
    // kNotInDebugState while the core runs, kHandlerNoAnswer when the core refuses or does not
    // answer, or the scan layers' failure. The status is also left in the connection's last-error
    // word.
    int (*ReadTraceBuffer)(DADDriverHandle h, uint8_t* buffer);
};
