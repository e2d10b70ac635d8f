// The on-chip trace buffer of a Vireo core as an RDI module of its own (one state per open
// module): its 256 bytes, read from the core once per stop through the family's trace-buffer
// operations (agent/drivers/trace_buffer.h), and its registers, coprocessor 14 registers 10
// (the DCSR, of which bit 1 is the trace register here and bit 0 the trace enable that
// VRTrace_Control drives), 12 and 13 (the checkpoint registers), through the family's generic
// coprocessor operations. The register writes reach the core with its next restart or at once,
// as the driver does them.
//
// Results: VRTrace_Initialise, VRTrace_Finalise and VRTrace_SetExecutionState give the driver
// status itself (DriverStatus), which the agent maps; the other operations give RDI errors, a failing
// driver status S mapped as the agent maps it (RdiErrorFromDriverStatus).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/drivers/dadgenop.h"
#include "agent/drivers/trace_buffer.h"
#include "rdi/rdi.h"

// The Vireo trace buffer's only format.
inline constexpr uint32_t kVRTraceFormat = 0x200;
// Registers of bank 0 the module offers.
inline constexpr uint32_t kVRTraceControlReg = 10, kVRTraceCheckpoint0Reg = 12, kVRTraceCheckpoint1Reg = 13;

// The buffer copy's state.
enum class VRTraceBuffer : uint32_t { kNotRead = 0, kRead = 1, kCleared = 2 };
// The execution state last reported.
enum class VRTraceExecution : uint32_t { kStopped = 0, kRunning = 1, kNotReported = 2 };

// Ready events given to the debugger's callback.
inline constexpr int kVRTraceEventRunning = 0, kVRTraceEventStopped = 1, kVRTraceEventCleared = 2;

struct VRTraceState {
    // The agent's handle of the core connection: read at each access, so a core closed since
    // (a null state) is refused instead of reached.
    const DADDriverHandle* driver = nullptr;
    const DADGenOp* genop = nullptr;
    const TraceBufferOps* ops = nullptr;
    uint8_t copy[kTraceBufferBytes] = {};
    VRTraceBuffer buffer = VRTraceBuffer::kNotRead;
    RDITrace_ReadyProc ready = nullptr;
    void* readyArg = nullptr;
    VRTraceExecution execution = VRTraceExecution::kNotReported;
    uint32_t enabled = 0;
    // A clear while the core ran: the core's buffer is cleared at the next stop.
    bool clearPending = false;
};

// One entry of the register map: number, 0, width, 1, name, short name, group, 0.
struct VRTraceRegisterEntry {
    uint32_t number;
    uint32_t reserved0;
    uint32_t width;
    uint32_t one;
    const char* name;
    const char* shortName;
    const char* group;
    uint32_t reserved1;
};

// The register map of the Vireo trace buffer (three entries) and its entry count.
const VRTraceRegisterEntry* RDILib_GetVRTraceRegisterMap(uint32_t* count);

// A new state for the core behind *driver (driver: the agent's handle word, which must outlive
// the state): kOk, or kOutOfMemory. *out is null on failure.
DriverStatus VRTrace_Initialise(VRTraceState** out, DAD_AgentState* agent, const DADDriverHandle* driver,
                                const DADGenOp* genop, const TraceBufferOps* ops);
DriverStatus VRTrace_Finalise(VRTraceState* state);

// Bank 0 only; each set bit of `mask` in rising order names register 10, 12 or 13 (any other:
// RDIError_BadValue before any access); one value per set bit. Register 10 reads and writes
// only its bit 1.
int VRTrace_ReadReg(VRTraceState* state, uint32_t bank, uint32_t mask, uint32_t* values);
int VRTrace_WriteReg(VRTraceState* state, uint32_t bank, uint32_t mask, const uint32_t* values);

// Formats: the common bits of the two masks must be none or 0x200 (else RDIError_BadFormat);
// both become 0x200. Setting any format but 0x200 is RDIError_BadFormat.
int VRTrace_GetBufferFormats(VRTraceState* state, RDI_Word* offered, RDI_Word* wanted);
int VRTrace_SetBufferFormat(VRTraceState* state, uint32_t format);
// The buffer's start (0) and size (256).
int VRTrace_GetBufferDetails(VRTraceState* state, uint32_t* start, uint32_t* size);
int VRTrace_SetReadyProc(VRTraceState* state, RDITrace_ReadyProc proc, void* arg);
// The core starts (running 1) or stops (0). On a change while tracing is enabled the copy is
// no longer valid and the ready callback hears event 0 (running) or 1 (stopped). A stop after a
// clear made while the core ran clears the core's buffer and shows nothing of that run.
DriverStatus VRTrace_SetExecutionState(VRTraceState* state, int running);
// 0 tracing off, 1 on (DCSR bit 0, written when it changes), 2 clear; others nothing. Nothing
// recorded before a clear is shown after it: a stopped core's buffer is cleared at once (and a
// copy already read shows nothing until the next stop that traced); a running core's at its
// next stop, whose bytes are not shown. Then event 2 while tracing.
int VRTrace_Control(VRTraceState* state, uint32_t operation);
// Marker position: always -1.
int VRTrace_ReadMarkerPos(VRTraceState* state, RDI_Word* position);
int VRTrace_DescribeRegisterMap(VRTraceState* state, RDI_Word* count, const VRTraceRegisterEntry** map);
// Copies bytes of the buffer (read from the core first when the copy is not valid) to
// `destination`: request[0] the count (in: wanted, out: copied), request[1] the offset (signed).
// The count is bounded by what lies in the buffer after the offset.
int VRTrace_ReadTraceBuffer(VRTraceState* state, uint8_t* destination, RDI_Word* request);
