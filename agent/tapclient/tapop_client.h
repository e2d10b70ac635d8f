// The agent's TAPOp client: one plain function per TAPOp procedure, acting on the client it is
// given (pp::tapclient::TAPOpClient, tapop_client_object.h: one connection to PolyprobeServer;
// the agent library's state holds the process's one). Every wrapper returns the server's TAPOp_Error, or 19 when
// no reply came (the connection then leaves the keep-alive list), or 38 when the server is too
// old for the call (nothing is sent). The wrappers never retry; callers repeat a call that
// answered 2 (busy) after a zero-length sleep.
//
// Transport: for the server name "localhost" (any case) the client opens the shared-memory
// channel and probes it; a server of protocol version 33 or more gets every request through
// it, 20 to 32 the four frequent ones (6, 19, 21, 36) and RPC for the rest, older servers
// RPC only. Any other name is reached over ONC RPC (program 0x33333333, version 5, TCP)
// with three client handles: requests, macro-buffer filling (download thread) and pings
// (keep-alive thread).
#pragma once

#include <cstdint>

#include "protocol/tapop.h"

namespace pp::tapclient {
class TAPOpClient;
}

// The protocol version of the client's server (37 from this server), 0 when not connected.
uint32_t ServerVersion(pp::tapclient::TAPOpClient& client);

// ---- connection management (0 success, 1 failure) ----
// Connects to the server of that name (null: "localhost"); the client keeps the name for the
// driver-details requests that follow.
int TAPOp_RPC_Initialise(pp::tapclient::TAPOpClient& client, const char* serverName);
void TAPOp_RPC_Finalise(pp::tapclient::TAPOpClient& client);
// What TAPOp_RPC_Connect made of the client.
enum class ClientReadiness {
    kConnected,       // connected to the server named (afresh, or already, with its connections kept)
    kFailed,          // it could not connect
    kInUseElsewhere,  // connections of its own are open on another server: it was left as it was
};
// Makes the client ready for the server of that name without touching one in use: while
// connections opened through it are open (a processor is open) it is left as it is, with its
// keep-alive list; otherwise it connects afresh (Finalise, then Initialise).
ClientReadiness TAPOp_RPC_Connect(pp::tapclient::TAPOpClient& client, const char* serverName);
// The connections opened through the client and not closed through it yet (at most `capacity`
// ids copied, in the order they were opened); the number open.
int TAPOp_RPC_OpenConnections(pp::tapclient::TAPOpClient& client, uint8_t* ids, int capacity);
// Stores the call time-out and applies it to the client handles that exist.
void TAPOp_RPC_SetTimeout(pp::tapclient::TAPOpClient& client, uint32_t seconds);
uint32_t TAPOp_RPC_GetTimeout(pp::tapclient::TAPOpClient& client);
// Network start and stop hooks: nothing to do on this platform; 0.
int TAPOp_RPC_NetStart();
int TAPOp_RPC_NetStop();
// Procedure 3 on a temporary client: at most *count records (513-byte DrvDetails images) into
// records; *count becomes the number of records copied, *version the server's protocol
// version. Returns the server's error, or 19.
// The server is the one named to TAPOp_RPC_Initialise ("localhost" before any).
TAPOp_Error TAPOp_GetDriverDetails(pp::tapclient::TAPOpClient& client, uint8_t* records, int* count, uint32_t* version);
// The same on the server of that name (null: "localhost"; a local one through the shared-memory
// channel, any other over a temporary RPC client).
TAPOp_Error TAPOp_GetDriverDetailsAt(pp::tapclient::TAPOpClient& client, const char* serverName, uint8_t* records,
                                     int* count, uint32_t* version);
// The same question to another server over a one-off RPC client (10 s connect and call
// time-outs); the main client is not touched.
TAPOp_Error TAPOp_GetDriverDetailsFrom(pp::tapclient::TAPOpClient& client, const char* server, uint8_t* records,
                                       int* count, uint32_t* version);

// ---- keep-alive ----
// Lists a connection whose server may drop it when idle; the keep-alive thread pings every
// listed connection every 2000 ms. 0, or 1 when the thread cannot be started or the list
// (1000 entries) is full.
int TAPOp_RPC_AddPulseConnection(pp::tapclient::TAPOpClient& client, uint8_t connectId);
// Removes every entry of connectId (-1: all). Removing the last stops the thread.
void TAPOp_RPC_RemovePulseConnection(pp::tapclient::TAPOpClient& client, int connectId);
// Tests: the listed ids in order, whether the thread runs, and the ping interval.
int TAPOp_RPC_PulseConnections(pp::tapclient::TAPOpClient& client, uint8_t* ids, int capacity);
bool TAPOp_RPC_PulseThreadRunning(pp::tapclient::TAPOpClient& client);
void TAPOp_RPC_SetPulseIntervalForTesting(pp::tapclient::TAPOpClient& client, uint32_t ms);

// ---- RPC endpoint ----
// A fixed TCP port for the server (0: ask the port mapper). The environment variable
// POLYPROBE_TAPOP_PORT gives the default.
void TAPOp_RPC_SetFixedPort(pp::tapclient::TAPOpClient& client, uint16_t port);

// ---- the wrappers (connection id first; ScanData40 by pointer; null masks mean all ones) ----
TAPOp_Error TAPOp_OpenConnection(pp::tapclient::TAPOpClient& client, uint8_t TAPPos, uint8_t* connectId,
                                 uint8_t numScanChains, const uint8_t* scanChains, uint8_t startState, uint8_t IRLen,
                                 uint32_t intest, uint8_t SCSRlen, uint32_t scan_n, uint8_t allowAutoDisconnect,
                                 const char* debuggerName, const char* driverName);
TAPOp_Error TAPOp_CloseConnection(pp::tapclient::TAPOpClient& client, uint8_t connectId);
TAPOp_Error TAPOp_SetLogging(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint32_t level);
TAPOp_Error TarnTAP_AccessDR_RW(pp::tapclient::TAPOpClient& client, uint8_t connectId, const ScanData40* TDI,
                                uint8_t TDIrev, ScanData40* TDO, uint8_t TDOrev, uint8_t len, uint8_t WRoffset,
                                const ScanData40* WRmask, uint8_t RDoffset, uint8_t nclks, uint8_t deselect);
TAPOp_Error TarnTAP_AccessDR_W(pp::tapclient::TAPOpClient& client, uint8_t connectId, const ScanData40* TDI,
                               uint8_t TDIrev, uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t nclks,
                               uint8_t deselect);
TAPOp_Error TarnTAP_AccessDR_NoClk_W(pp::tapclient::TAPOpClient& client, uint8_t connectId, const ScanData40* TDI,
                                     uint8_t TDIrev, uint8_t len, uint8_t WRoffset, const ScanData40* WRmask,
                                     uint8_t deselect);
TAPOp_Error TarnTAP_AccessDR_1Clk_W(pp::tapclient::TAPOpClient& client, uint8_t connectId, const ScanData40* TDI,
                                    uint8_t TDIrev, uint8_t len, uint8_t WRoffset, const ScanData40* WRmask,
                                    uint8_t deselect);
TAPOp_Error TarnTAP_AccessIR(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint16_t TDI, uint8_t TDIrev,
                             uint8_t deselect);
TAPOp_Error TarnTAP_AccessIR_1Clk(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint16_t TDI, uint8_t TDIrev,
                                  uint8_t deselect);
TAPOp_Error TarnTAP_AccessIR_nClks(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint16_t TDI, uint8_t TDIrev,
                                   uint8_t nclks, uint8_t deselect);
TAPOp_Error TarnTAP_ClockTarn(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t nclocks, uint8_t deselect);
TAPOp_Error TAPOp_AccessDR_W(pp::tapclient::TAPOpClient& client, uint8_t connectId, const ScanData40* TDI,
                             uint8_t TDIrev, uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect);
TAPOp_Error TAPOp_SystemResetSignal(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t level,
                                    uint8_t deselect);
TAPOp_Error TAPOp_AccessDR_RW(pp::tapclient::TAPOpClient& client, uint8_t connectId, const ScanData40* TDI,
                              uint8_t TDIrev, ScanData40* TDO, uint8_t TDOrev, uint8_t len, uint8_t WRoffset,
                              const ScanData40* WRmask, uint8_t RDoffset, uint8_t deselect);
TAPOp_Error TAPOp_AccessIR(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint16_t TDI, uint8_t TDIrev,
                           uint8_t deselect);
// TDI, TMS and TDO hold the ((numTCKs - 1) >> 5) + 1 words the sequence uses (none for 0).
TAPOp_Error TAPOp_AnySequence_RW(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t numTCKs,
                                 const uint32_t* TDI, const uint32_t* TMS, uint32_t* TDO, uint8_t deselect);
TAPOp_Error TAPOp_AnySequence_W(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t numTCKs,
                                const uint32_t* TDI, const uint32_t* TMS, uint8_t deselect);
TAPOp_Error TAPOp_SetControlMacros(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t flags,
                                   uint8_t eventMacroNo, uint8_t preExecMacroNo, uint8_t executeMacroNo,
                                   uint8_t postExecMacroNo, uint8_t stopMacroNo, const ScanData40* eventMask,
                                   const ScanData40* eventXOR);
TAPOp_Error TAPOp_ReadPPBFlags(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t* flags);
TAPOp_Error TAPOp_DefineMacro(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t macroNo,
                              const char* callDetails, uint8_t nTimes, const uint8_t* paramBlock, uint32_t length);
// paramBlock: length bytes of run block. resultBlock: *resultSize bytes of room in; out: the
// result bytes copied (never more than the room or what the reply carried).
TAPOp_Error TAPOp_RunMacro(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t macroNo,
                           const void* paramBlock, uint32_t length, uint32_t* lineno_error, uint32_t* loopno_error,
                           void* resultBlock, uint32_t* resultSize, uint32_t nTimes, uint8_t deselect);
TAPOp_Error TAPOp_DisplayMacro(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t macroNo);
TAPOp_Error TAPOp_DeleteMacro(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t macroNo);
TAPOp_Error TAPOp_DeleteAllMacros(pp::tapclient::TAPOpClient& client, uint8_t connectId);
TAPOp_Error TarnTAP_AccessDR_RW_And_Test(pp::tapclient::TAPOpClient& client, uint8_t connectId, const ScanData40* TDI,
                                         uint8_t TDIrev, uint8_t TDOrev, uint8_t len, const ScanData40* maskBits,
                                         const ScanData40* resBits, uint8_t WRoffset, const ScanData40* WRmask,
                                         uint8_t RDoffset, uint32_t nTries, uint8_t deselect);
TAPOp_Error TAPOp_ReadPrivateFlags(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint32_t* flags);
TAPOp_Error TAPOp_WritePrivateFlags(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint32_t flags);
TAPOp_Error TAPOp_ReadCommonData(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint32_t commonBlk[4],
                                 uint8_t deselect);
TAPOp_Error TAPOp_WriteCommonData(pp::tapclient::TAPOpClient& client, uint8_t connectId, const uint32_t commonBlk[4],
                                  uint8_t deselect);
TAPOp_Error TAPOp_WritePPBUser1(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t value);
TAPOp_Error TAPOp_WritePPBUser2(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t value);
TAPOp_Error TAPOp_RunBufferedMacro(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t macroNo,
                                   uint8_t bufferNo, uint32_t* lineno_error, uint32_t* loopno_error, void* resultBlock,
                                   uint32_t* resultSize, uint32_t nTimes, uint8_t deselect);
TAPOp_Error TAPOp_FillMacroBuffer(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t bufferNo,
                                  const void* paramBlock, uint32_t length);
TAPOp_Error TAPOp_LogString(pp::tapclient::TAPOpClient& client, uint8_t connectId, const char* text);
TAPOp_Error TAPOp_PingServer(pp::tapclient::TAPOpClient& client, uint8_t connectId);
TAPOp_Error TAPOp_SetNTRSTSignal(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t level,
                                 uint8_t deselect);
TAPOp_Error TAPOp_GetModelDetails(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint32_t dataBlk[4],
                                  uint8_t deselect);
TAPOp_Error TAPOp_Wait(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint32_t us_delay);
TAPOp_Error TAPOp_SetAutoBypassInstruction(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint32_t auto_bypass);
TAPOp_Error TAPOp_FlushScanQueue(pp::tapclient::TAPOpClient& client, uint8_t connectId);
