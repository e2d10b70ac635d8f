// Register access of a trace macrocell (KRX) through the core driver's KRX operations: one
// state per open trace-macrocell module. A register number is bank x 16 + index; an access
// names a bank (0 to 8) and a 16-bit mask whose set bits are the indices, the value array
// holding one word per set bit in rising order. Results are driver statuses (DriverStatus).
//
// Register 0 is the control register: the state keeps a shadow of it, and on macrocells whose
// version field is below 2 a force-program mode keeps its programming bit (0x400) set while
// the core is stopped. Register 1 is the configuration code, read at start.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

struct TraceRegState {
    uint32_t flags = 0;       // bit 1 copies configuration bit 23, bit 0 its bit 16
    uint32_t idRegister = 0;  // register 0x79, read when the version field is 8 or more
    uint8_t version = 0;      // configuration bits 31-28
    uint8_t fields[6] = {};   // configuration bits 22-20, 19-17, 12-8, 15-13, 7-4, 3-0
    uint8_t portWidth = 0;    // 4, 8 or 16 bits (control bits 6-4), else 0
    uint8_t portMode = 0;     // control bits 3-2
    uint32_t forceProgram = 0;
    uint32_t controlShadow = 0;  // the last value written to or read from register 0
    KRXHandle access{};
    const DADGenOp* genop = nullptr;
};

// A register number is seven bits on the macrocell's scan: banks 0 to 7 are all there is (a bank
// 8 would land on bank 0's registers).
inline constexpr uint32_t kTraceLastBank = 7;
inline constexpr uint32_t kTraceIdBank = 7;          // needs a version field of 8 or more
inline constexpr uint32_t kTraceProgramBit = 0x400;  // control register bit 10
inline constexpr uint32_t kTraceFormatCode = 2;      // Trace_GetFormat's first output

// Opens the macrocell's access (generic operation 49 with the TAP position, the agent, the
// processor description, the driver file's family word and the driver services the agent hands
// its connections) and reads its configuration.
// kOk, kOutOfMemory, or the status of the open or of the first read; *out is set at once.
DriverStatus Trace_Initialise(TraceRegState** out, DAD_AgentState* agent, const void* unused, const DADGenOp* genop,
                              const ppd::ProcDesc* procDesc, uint32_t familyWord, uint8_t tapPosition,
                              const DriverServices* services);
// Closes the access (generic operation 50) and frees the state: kNotInitialised for none, else its
// status.
DriverStatus Trace_Finalise(TraceRegState* state);
DriverStatus Trace_ReadReg(TraceRegState* state, uint32_t bank, uint32_t mask, uint32_t* values);
DriverStatus Trace_WriteReg(TraceRegState* state, uint32_t bank, uint32_t mask, const uint32_t* values);
// The trace port's format and width: *code = 2, *format from the port mode and width.
DriverStatus Trace_GetFormat(TraceRegState* state, uint32_t* code, uint32_t* format);
// On macrocells with a version field below 2: records the mode and rewrites register 0 from the
// shadow (the write's status); otherwise 0.
DriverStatus Trace_ForceProgramMode(TraceRegState* state, int on);
