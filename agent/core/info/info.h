// The RDI info procedure of the agent: capabilities, semihosting and vector-catch settings,
// comms-channel callbacks and buffers, signals, proxies, the calls allowed while the core
// runs, coprocessor descriptions, logging, error severities and point inquiry; and the info
// procedures of the Marlin, KRX and on-chip trace-buffer modules.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;

// The body of DAD_RDI_infoproc and DAD_RDI_pointinquiryproc.
int Info_Dispatch(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2);
int Info_PointInquiry(DAD_AgentState* state, RDI_ModuleHandle mh, RDI_Word* address, unsigned type, unsigned datatype,
                      RDI_Word* bound);

// The codes of the agent and the Tarn core (no module routing, no proxy check).
int Info_AgentAndCore(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2);

// Reads comms-channel words for the debugger: *byteCount in, bytes delivered plus bytes still
// buffered out. Never writes more than *byteCount / 4 words into buffer.
int ReadCommsChannelBuffer(DAD_AgentState* state, RDI_Word* buffer, RDI_Word* byteCount);
// Empties the to-host buffer (count and index).
void ResetCommsChannelBuffer(DAD_AgentState* state);
// Words waiting in the to-host buffer (for tests and the execution loop).
uint32_t CommsChannelBufferedWords(const DAD_AgentState* state);

int MRLICE_RDI_infoproc(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2);
int KRXICE_RDI_infoproc(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2);
int VRTraceDAD_RDI_infoproc(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2);

// The answer of RDIInfo_InfoAllowedWhilstExecuting for the agent and the Tarn core:
// 0 allowed, 166 not allowed, 255 unknown.
int InfoAllowedWhilstExecuting(unsigned code);

// Installs the module server's start and close into the agent core (keeps other hooks).
void Info_InstallHooks(DAD_AgentState* state);
