// The engine operations behind the TAPOp server procedures, in the form the dispatcher calls them:
// each takes the decoded In record and fills the Out record (its `err` included) and also returns
// the error. Procedures whose argument is a bare connection id call the argument-list form of the
// module header directly (named in each section).
//
// Locks: the server procedure holds the protocol lock around the call (the operations never take
// it). Every operation takes the engine locks it needs itself.
//
// Peer identity. A connection belongs to the peer that opened it. Before it calls an operation the
// dispatcher names the request's peer for the calling thread:
//     engine::ScopedPeer peer(engine::kLocalPeer);                       // shared-memory requests
//     engine::ScopedPeer peer(engine::PeerKeyFromAddress(addr, len).c_str());  // RPC requests
// PeerKeyFromAddress maps every loopback address to kLocalPeer, so local shared-memory and loopback
// RPC callers count as one local host. An operation on an id that another peer opened answers 7
// (invalid connection), exactly as a closed id. A thread that names no peer (the window, the
// synchronised-start thread, tests) may use every connection. TAPOp_PingServer checks and touches
// the connection with TouchConnection (connections.h), which uses the same peer rule and the
// engine's idle clock.
#pragma once

#include <cstdint>

#include "protocol/tapop_records.h"
#include "server/engine/connections.h"
#include "server/engine/flags.h"
#include "server/engine/macro_runner.h"
#include "server/engine/macro_store.h"
#include "server/engine/scans.h"
#include "server/engine/sequence.h"
#include "server/engine/sync_start.h"
#include "server/engine/tarn_tap.h"

namespace engine {

// ---- Connections, scans, flags and sequences ----
// Bare-id procedures: 2 TAPOp_CloseConnection, 19 TAPOp_ReadPPBFlags (Op_ReadPPBFlags below),
// 26 TAPOp_ReadPrivateFlags (Op_ReadPrivateFlags below), 41 TAPOp_FlushScanQueue.
uint32_t Op_OpenConnection(const TAPOp_OpenConnectionIn& in, TAPOp_OpenConnectionOut* out);     // 1
uint32_t Op_AccessDR_W(const TAPOp_AccessDR_WIn& in);                                           // 12
uint32_t Op_AccessDR_RW(const TAPOp_AccessDR_RWIn& in, TAPOp_AccessDR_RWOut* out);              // 14
uint32_t Op_AccessIR(const TAPOp_AccessIRIn& in);                                               // 15
uint32_t Op_AnySequence_RW(const TAPOp_AnySequence_RWIn& in, TAPOp_AnySequence_RWOut* out);     // 16
uint32_t Op_AnySequence_W(const TAPOp_AnySequence_WIn& in);                                     // 17
uint32_t Op_ReadPPBFlags(uint8_t connectId, TAPOp_ReadPPBFlagsOut* out);                        // 19
uint32_t Op_ReadPrivateFlags(uint8_t connectId, TAPOp_ReadPrivateFlagsOut* out);                // 26
uint32_t Op_WritePrivateFlags(const TAPOp_WritePrivateFlagsIn& in);                             // 27
uint32_t Op_ReadCommonData(const TAPOp_ReadCommonDataIn& in, TAPOp_ReadCommonDataOut* out);     // 28
uint32_t Op_WriteCommonData(const TAPOp_WriteCommonDataIn& in);                                 // 29
uint32_t Op_WritePPBUser1(const TAPOp_WritePPBUser1In& in);                                     // 30
uint32_t Op_WritePPBUser2(const TAPOp_WritePPBUser2In& in);                                     // 31
uint32_t Op_GetModelDetails(const TAPOp_GetModelDetailsIn& in, TAPOp_GetModelDetailsOut* out);  // 38
uint32_t Op_Wait(const TAPOp_WaitIn& in);                                                       // 39
uint32_t Op_SetAutoBypassInstruction(const TAPOp_SetAutoBypassInstructionIn& in);               // 40

// ---- Tarn-TAP scans, macros and run control ----
// Bare-id procedure: 24 TAPOp_DeleteAllMacros (macro_store.h).
uint32_t Op_TarnAccessDR_RW(const TarnTAP_AccessDR_RWIn& in, TarnTAP_AccessDR_RWOut* out);  // 5
uint32_t Op_TarnAccessDR_W(const TarnTAP_AccessDR_WIn& in);                                 // 6
uint32_t Op_TarnAccessDR_NoClk_W(const TarnTAP_AccessDR_NoClk_WIn& in);                     // 7
uint32_t Op_TarnAccessDR_1Clk_W(const TarnTAP_AccessDR_NoClk_WIn& in);                      // 8
uint32_t Op_TarnAccessIR(const TarnTAP_AccessIRIn& in);                                     // 9
uint32_t Op_TarnAccessIR_1Clk(const TarnTAP_AccessIRIn& in);                                // 10
uint32_t Op_TarnClockTarn(const TarnTAP_ClockTarnIn& in);                                   // 11
uint32_t Op_SetControlMacros(const TAPOp_SetControlMacrosIn& in);                           // 18
uint32_t Op_DefineMacro(const TAPOp_DefineMacroIn& in);                                     // 20
// The result words go to `resultWords` (room for kMaxResultWords); out->resultBlock points there.
uint32_t Op_RunMacro(const TAPOp_RunMacroIn& in, TAPOp_RunMacroOut* out, uint32_t* resultWords);  // 21
uint32_t Op_DisplayMacro(const TAPOp_DisplayMacroIn& in);                                         // 22
uint32_t Op_DeleteMacro(const TAPOp_DeleteMacroIn& in);                                           // 23
uint32_t Op_TarnAccessDR_RW_And_Test(const TarnTAP_AccessDR_RW_And_TestIn& in);                   // 25
// The run block is the connection's buffer up to its filled length (never beyond it).
uint32_t Op_RunBufferedMacro(const TAPOp_RunBufferedMacroIn& in, TAPOp_RunMacroOut* out,
                             uint32_t* resultWords);                 // 32
uint32_t Op_FillMacroBuffer(const TAPOp_FillMacroBufferIn& in);      // 33
uint32_t Op_TarnAccessIR_nClks(const TarnTAP_AccessIR_nClksIn& in);  // 42

}  // namespace engine
