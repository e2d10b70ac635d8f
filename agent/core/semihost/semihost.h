// Semihosting through SWIs: the state of one open core (ICEOS_State), the recognition of a
// semihosting SWI, the operation table (files, console, clock, time, system, command line,
// heap) and the breakpoint on the SWI vector.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/event.h"
#include "platform/thread.h"
#include "rdi/rdi.h"

struct DAD_AgentState;

inline constexpr int kIceosFileSlots = 20;
inline constexpr int kIceosTempNames = 256;
inline constexpr int kIceosTempNameSize = 25;
inline constexpr uint32_t kIceosTransferSize = 4096;

// SWI results of ICEOS_HandleSWI.
enum IceosSwiResult { kSwiServed = 0, kSwiNotSemihosting = 1, kSwiExit = 2, kSwiNotASwi = 3, kSwiFailed = 4 };
inline constexpr uint32_t kExitUserInterrupt = 0x20025;

// How the operations reach the core's registers and memory. The defaults use the agent's
// register and memory access; tests put their own in.
inline constexpr int kIceosBytes = 1;
inline constexpr int kIceosBuffer = 2;

struct IceosTargetAccess {
    // r0 and r1 of the current mode (RDI CPU read).
    int (*readR0R1)(void* ctx, uint32_t* r0, uint32_t* r1);
    int (*writeR0)(void* ctx, uint32_t r0);
    // Registers of a mode through the RDI CPU read and write (mode, mask, values).
    int (*readRegs)(void* ctx, uint32_t mode, uint32_t mask, uint32_t* values);
    int (*writeRegs)(void* ctx, uint32_t mode, uint32_t mask, const uint32_t* values);
    // Target memory: words converted to host order (bytes 0), bytes as an image (kIceosBytes),
    // or a program's buffer (kIceosBuffer): the same bytes as an image, moved with the widest
    // accesses that give them (bytes at the unaligned ends, words in the middle).
    int (*readMemory)(void* ctx, uint32_t address, void* buffer, uint32_t count, int bytes);
    int (*writeMemory)(void* ctx, uint32_t address, const void* buffer, uint32_t count, int bytes);
    void* ctx;
};

// The console calls an operation makes (IceosChannel::console).
enum IceosConsoleCall : uint32_t { kConsoleWriteC = 1, kConsoleReadC = 2, kConsoleWrite = 3, kConsoleGets = 4 };

// Another way for the operations to reach target memory and the console: comms-channel
// semihosting (dcc_semihost.h) puts its own here while it is enabled, and its service thread's
// calls take it; every other call uses the agent's access and the debugger's host interface.
struct IceosChannel {
    // True when the calling thread is the channel's service thread.
    bool (*serving)(void* ctx);
    // Target memory over the channel: bytes as an image (convert 0) or words as values;
    // negative on failure.
    int (*readTarget)(void* ctx, uint32_t address, void* buffer, uint32_t count, int convert);
    int (*writeTarget)(void* ctx, const void* buffer, uint32_t address, uint32_t count, int convert);
    // A console call (IceosConsoleCall) performed on the debugger's thread: the character read,
    // the count not written, or 1 for a line read.
    int (*console)(void* ctx, uint32_t call, int character, char* buffer, int length);
    void* ctx;
};

// What execution keeps per open core beside the agent state.
struct IceosExecFields {
    RDICCProc_ToHost toHost = nullptr;
    void* toHostArg = nullptr;
    RDICCProc_FromHost fromHost = nullptr;
    void* fromHostArg = nullptr;
    uint32_t toHostBuffer[64] = {};
    uint32_t fromHostBuffer[1024] = {};
    RDI_PointHandle semihostingBreak = nullptr;
    RDI_PointHandle vectorBreaks[8] = {};
    uint32_t vectorWarningShown = 0;
    uint32_t dccHandlerInstalled = 0;
};

struct ICEOS_State {
    DAD_AgentState* agent = nullptr;
    uint32_t errorP = 0;
    uint32_t tarnSwi = 0x123456;
    uint32_t wrenSwi = 0xAB;
    const RDI_HostIF* hostif = nullptr;
    int lastErrno = 0;
    FILE* files[kIceosFileSlots] = {};
    uint8_t modes[kIceosFileSlots] = {};
    char* tempNames[kIceosTempNames] = {};
    char transfer[kIceosTransferSize] = {};
    int64_t startSeconds = 0;
    int64_t startMs = 0;
    char commandLine[kIceosTransferSize] = {};
    uint32_t topOfMemory = 0x80000;
    std::atomic<uint32_t> interrupted{0};
    std::atomic<uint32_t> outputLost{0};
    std::atomic<uint32_t> inHostCallback{0};
    IceosTargetAccess access{};
    // Console stand-ins: slots holding these are the console.
    FILE* consoleIn = nullptr;
    FILE* consoleOut = nullptr;
    IceosExecFields exec;
    IceosChannel channel{};  // set while comms-channel semihosting is enabled
};

ICEOS_State* ICEOS_Initialise(DAD_AgentState* agent, const RDI_HostIF* hostif);
void ICEOS_Finalise(ICEOS_State* s);
int ICEOS_Semihosting_Reset(ICEOS_State* s);
void ICEOS_SetTarnSWI(ICEOS_State* s, uint32_t n);
uint32_t ICEOS_GetTarnSWI(const ICEOS_State* s);
void ICEOS_SetWrenSWI(ICEOS_State* s, uint32_t n);
uint32_t ICEOS_GetWrenSWI(const ICEOS_State* s);
void ICEOS_SetTopMem(ICEOS_State* s, uint32_t top);
uint32_t ICEOS_GetTopMem(const ICEOS_State* s);
void ICEOS_SetCommandLine(ICEOS_State* s, const char* text);
void ICEOS_GetErrorP(const ICEOS_State* s, uint32_t* out);

int ICEOS_HandleSWI(RDI_ModuleHandle mh, ICEOS_State* s, uint32_t instruction, uint32_t* exitReason);
uint32_t ICEOS_DispatchSWI(RDI_ModuleHandle mh, ICEOS_State* s, uint32_t op, const uint32_t args[4], uint32_t r1);
int ICEOS_ReadTargetBlock(ICEOS_State* s, RDI_ModuleHandle mh, uint32_t address, void* buffer, uint32_t count,
                          int bytes);
int ICEOS_WriteTargetBlock(ICEOS_State* s, RDI_ModuleHandle mh, uint32_t address, const void* buffer, uint32_t count,
                           int bytes);

void ICEOS_HostWriteC(ICEOS_State* s, int c);
int ICEOS_HostReadC(ICEOS_State* s);
int ICEOS_HostWrite(ICEOS_State* s, uint32_t count);
char* ICEOS_HostGets(ICEOS_State* s, uint32_t size);

// The semihosting state of the agent's open core (null when none).
ICEOS_State* GetOSState(DAD_AgentState* agent);

// The SWI vector breakpoint.
int SetSemihostingBreak(DAD_AgentState* agent);
// Comms-channel semihosting: a branch on the SWI vector to the handler, and a breakpoint on
// the handler (SWI semihosting when the core has no comms channel or the branch cannot reach).
int SetDCCSemihostingVector(DAD_AgentState* agent);
int ApplySemihosting(DAD_AgentState* agent);
int ClearSemihostingBreak(DAD_AgentState* agent);

// The setting that lets semihosting "system" run a host command (off by default).
bool ICEOS_SystemCallsAllowed();
