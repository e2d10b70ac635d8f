// Comms-channel semihosting: the 0xDCC000xx word protocol between the downloaded handler and
// the agent, the service thread that serves requests with the semihosting operations, the
// hand-over of console calls to the debugger's thread, and the handler images.
//
// It has its own record (IceosDccState, held by the agent: SemihostState::dcc), made when it is
// enabled and freed when it is disabled. It stands on the semihosting operations (semihost.h):
// while enabled, it puts its own channel into the open core's semihosting state, through which
// the operations its service thread runs reach target memory and the console.
#pragma once

#include <cstdint>

#include "agent/core/semihost/semihost.h"
#include "rdi/rdi.h"

struct DAD_AgentState;

namespace dcc {
inline constexpr uint32_t kRequest = 0xDCC00000u;
inline constexpr uint32_t kReadData = 0xDCC00001u;
inline constexpr uint32_t kDone = 0xDCC00010u;
inline constexpr uint32_t kReadRequest = 0xDCC00011u;
inline constexpr uint32_t kWriteWords = 0xDCC00012u;
inline constexpr uint32_t kWriteByte = 0xDCC00013u;
inline constexpr uint32_t kInterrupted = 0xDCC00014u;
inline constexpr uint32_t kDoneOutputLost = 0xDCC00015u;
// Console hand-over kinds.
enum Kind : uint32_t { kWriteC = kConsoleWriteC, kReadC = kConsoleReadC, kWrite = kConsoleWrite, kGets = kConsoleGets };
}  // namespace dcc

int ICEOS_EnableDCCSemihosting(RDI_ModuleHandle mh, ICEOS_State* s);
int ICEOS_DisableDCCSemihosting(RDI_ModuleHandle mh, ICEOS_State* s);
int ICEOS_DCCSemihosting_Reset(ICEOS_State* s);
void ICEOS_DCCToHost(void* state, RDI_Word word);
void ICEOS_DCCFromHost(void* state, RDI_Word* word, int* more);
int ICEOS_DCCReadTarget(ICEOS_State* s, uint32_t address, void* buffer, uint32_t count, int convert);
int ICEOS_DCCWriteTarget(ICEOS_State* s, const void* buffer, uint32_t address, uint32_t count, int convert);
void ICEOS_DCCSemihostingPoll(ICEOS_State* s);
int ICEOS_InHIFCallback(ICEOS_State* s, int* flag);
int ICEOS_ProcessingDCCSemihostingRequest(ICEOS_State* s, int* flag);
int ICEOS_WasLastDCCSemihostingRequestInterrupted(ICEOS_State* s, int* flag);
int InstallDCCSemihostingHandler(DAD_AgentState* agent, uint32_t address);

// Comms-channel semihosting is enabled for the core (its record exists).
bool ICEOS_DCCEnabled(const ICEOS_State* s);
// True on the service thread while it runs (console calls are then handed over).
bool ICEOS_DCCThreadRunning(const ICEOS_State* s);
// A console call made on the service thread, performed on the debugger's thread.
// Gives the callback's result (character, count not written, or 1 for a line read).
int ICEOS_DCCHandOver(ICEOS_State* s, uint32_t kind, int character, char* buffer, int length);
// Requests the service thread has answered since comms-channel semihosting was enabled.
uint32_t ICEOS_DCCRequestsServed(const ICEOS_State* s);
// True while the service thread waits for the handler in a memory access of the request it serves:
// the handler cannot leave the request before it is answered.
bool ICEOS_DCCWaitingOnTarget(const ICEOS_State* s);
// Words that went over the channel (either way) since comms-channel semihosting was enabled.
uint32_t ICEOS_DCCWordsMoved(const ICEOS_State* s);
// The handler image for a byte order and a core whose comms registers sit in the debug
// coprocessor's later layout (CoreCaps::CommsInDebugCoprocessor) or not, as words in host order.
const uint32_t* DCC_HandlerImage(bool bigEndian, bool debugCoprocessor, uint32_t* words);
