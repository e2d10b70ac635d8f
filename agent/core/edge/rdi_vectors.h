// The agent's RDI procedure vectors and the logging wrappers in their slots.
#pragma once

#include <cstddef>
#include <string>

#include "agent/core/base/agent_state.h"
#include "rdi/rdi.h"

// The full vector the host takes (the trace router may overwrite it in place).
// The RDI entry vector the host takes from the library by name.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern RDI_ProcVec tapagent_rdi;
// Restricted vectors handed out through info codes.
extern const RDI_ProcVec rdiprocvec_rtmcapable_whilstexecuting;
extern const RDI_ProcVec rdiprocvec_nonrtm_whilstexecuting;
extern const RDI_ProcVec rdiprocvec_krx_whilstexecuting;
extern const RDI_ProcVec rdiprocvec_sdm;
extern const RDI_ProcVec rdiprocvec_null;

// The restricted vectors of this library, handed to every agent it makes.
AgentVectors Edge_Vectors();
// A new agent working for this library (its host services and vectors); not the process-wide one.
DAD_AgentState* Edge_NewAgent(const RDI_HostIF* hostif);
// Open agent on the process-wide agent (edge_agent.h), made here when there is none; the trace
// router goes in front of the full vector when the open asks for it.
int Edge_OpenAgent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                   RDI_DbgState* dbg_state);

// Writes to the host log of the open agent when bit 0 of the log level is set or
// level is 3. Levels 0, 1 and 2 mark the body, start and end of a line.
void DAD_ProtocolLogPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The name of an info code and the log kinds of its two arguments.
std::string InfoCodeName(unsigned code, unsigned char* arg1Kind, unsigned char* arg2Kind);
// Formats one info argument for the call line (before) or the result line.
void infoArgPrint(char* buffer, size_t size, bool before, unsigned char kind, const void* argument);

// The wrappers.
int RDI_openagent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                  RDI_DbgState* dbg_state);
int RDI_closeagent(RDI_AgentHandle agent);
int RDI_openproc(RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                 RDI_DbgState* dbg_state);
int RDI_closeproc(RDI_ModuleHandle mh);
int RDI_readproc(RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes, unsigned type);
int RDI_writeproc(RDI_ModuleHandle mh, const void* source, RDI_Word dest, unsigned* nbytes, unsigned type);
int RDI_CPUreadproc(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* state);
int RDI_CPUwriteproc(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, const RDI_Word* state);
int RDI_CPreadproc(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, RDI_Word* state);
int RDI_CPwriteproc(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, const RDI_Word* state);
int RDI_setbreakproc(RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word bound, RDI_ThreadHandle thread,
                     RDI_PointHandle* handle);
int RDI_clearbreakproc(RDI_ModuleHandle mh, RDI_PointHandle handle);
int RDI_setwatchproc(RDI_ModuleHandle mh, RDI_Word address, unsigned type, unsigned datatype, RDI_Word bound,
                     RDI_ThreadHandle thread, RDI_PointHandle* handle);
int RDI_clearwatchproc(RDI_ModuleHandle mh, RDI_PointHandle handle);
int RDI_executeproc(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stop_others, RDI_PointHandle* handle);
int RDI_stepproc(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stop_others, unsigned ninstr,
                 RDI_PointHandle* handle);
int RDI_infoproc(RDI_ModuleHandle mh, unsigned type, RDI_Word* arg1, RDI_Word* arg2);
int RDI_pointinquiryproc(RDI_ModuleHandle mh, RDI_Word* address, unsigned type, unsigned datatype, RDI_Word* bound);
int RDI_errmessproc(RDI_AgentHandle agent, char* buf, int buflen, int errnum);
