// The TAPOp procedures, each described once. Everything a procedure is made of comes from its row:
//
//   number      the RPC procedure number (and the shared-memory operation byte)
//   Id          the short name: `kProc<Id>` in pp::tapop::Procedure, and `Serve_<Id>`, the server's
//               body of the procedure (server/engine/service/engine_calls.h)
//   Name        the name on the wire, in macro step descriptors and in the server log
//   In, Out     argument and result record: a record of protocol/tapop_records.h, or ConnectionId
//               (a bare u8), Int (a bare int) or Error (a bare TAPOp_Error); each names its codec
//               (pp::tapop::codec::<In>) and its C++ type (pp::tapop::wire::<In>)
//   Use         in a macro: Step (may be a step), Refused (named in a descriptor: 35) or Other (34)
//   Gate        the lowest server version the agent sends it to (0: any)
//   Flags       kDeprecated (logged once per connection), kBulkReply (the client leaves the
//               caller's outputs alone when the server answers busy), kKick (the server starts the
//               scan ring after the call when many scans wait), kFrequent (one of the frequent
//               requests, which a local server of version 20 to 32 already takes over shared memory)
//   Client      the agent's function for it (agent/tapclient/tapop_client.h)
//   LogArgs     the server log's form of the arguments (NoLog: no call line)
//   LogResult   the server log's form of the result (NoLog: no result line)
//   Params      a macro step's parameter list (protocol/macro.cpp; nullptr: none)
//   StepResult  bytes a macro step appends to the result block per performance
//
// Each place that needs a piece of a procedure expands this list with the columns it reads; a
// name in a row that does not exist where it is expanded fails the build there. The shared-memory
// reply size and the server's err offset follow from the result record.
#pragma once

// clang-format off
#define PP_TAPOP_PROCEDURES(X) \
    X(1, OpenConnection, TAPOp_OpenConnection, TAPOp_OpenConnectionIn, TAPOp_OpenConnectionOut, \
      Refused, 0, 0, TAPOp_OpenConnection, ArgsOpenConnection, ResultOpenConnection, nullptr, 0) \
    X(2, CloseConnection, TAPOp_CloseConnection, ConnectionId, Error, \
      Refused, 0, 0, TAPOp_CloseConnection, ArgsConnectId, ErrResult, nullptr, 0) \
    X(3, GetDriverDetails, TAPOp_GetDriverDetails, Int, TAPOp_GetDriverDetailsOut, \
      Refused, 0, kBulkReply, TAPOp_GetDriverDetails, ArgsDriverCount, ResultGetDriverDetails, nullptr, 0) \
    X(4, SetLogging, TAPOp_SetLogging, TAPOp_SetLoggingIn, Error, \
      Refused, 0, 0, TAPOp_SetLogging, NoLog, NoLog, nullptr, 0) \
    X(5, TarnAccessDR_RW, TarnTAP_AccessDR_RW, TarnTAP_AccessDR_RWIn, TarnTAP_AccessDR_RWOut, \
      Step, 0, 0, TarnTAP_AccessDR_RW, ArgsDRRWTarn, ResultDRRWTarn, kTarnDR_RW, 5) \
    X(6, TarnAccessDR_W, TarnTAP_AccessDR_W, TarnTAP_AccessDR_WIn, Error, \
      Step, 0, kKick | kFrequent, TarnTAP_AccessDR_W, ArgsDRWTarn, ErrResult, kTarnDR_W, 0) \
    X(7, TarnAccessDR_NoClk_W, TarnTAP_AccessDR_NoClk_W, TarnTAP_AccessDR_NoClk_WIn, Error, \
      Step, 0, kDeprecated | kKick, TarnTAP_AccessDR_NoClk_W, ArgsDRNoClk, ErrResult, kDR_W, 0) \
    X(8, TarnAccessDR_1Clk_W, TarnTAP_AccessDR_1Clk_W, TarnTAP_AccessDR_NoClk_WIn, Error, \
      Step, 0, kDeprecated | kKick, TarnTAP_AccessDR_1Clk_W, ArgsDRNoClk, ErrResult, kDR_W, 0) \
    X(9, TarnAccessIR, TarnTAP_AccessIR, TarnTAP_AccessIRIn, Error, \
      Step, 0, kDeprecated | kKick, TarnTAP_AccessIR, ArgsIRTarn, ErrResult, kIR, 0) \
    X(10, TarnAccessIR_1Clk, TarnTAP_AccessIR_1Clk, TarnTAP_AccessIRIn, Error, \
      Step, 0, kDeprecated | kKick, TarnTAP_AccessIR_1Clk, ArgsIRTarn, ErrResult, kIR, 0) \
    X(11, TarnClockTarn, TarnTAP_ClockTarn, TarnTAP_ClockTarnIn, Error, \
      Step, 0, kDeprecated | kKick, TarnTAP_ClockTarn, ArgsClock, ErrResult, kClockTarn, 0) \
    X(12, AccessDR_W, TAPOp_AccessDR_W, TAPOp_AccessDR_WIn, Error, \
      Step, 0, kKick, TAPOp_AccessDR_W, ArgsDRW, ErrResult, kDR_W, 0) \
    X(13, SystemResetSignal, TAPOp_SystemResetSignal, TAPOp_SystemResetSignalIn, Error, \
      Refused, 0, 0, TAPOp_SystemResetSignal, ArgsReset, ErrResult, nullptr, 0) \
    X(14, AccessDR_RW, TAPOp_AccessDR_RW, TAPOp_AccessDR_RWIn, TAPOp_AccessDR_RWOut, \
      Step, 0, 0, TAPOp_AccessDR_RW, ArgsDRRW, ResultDRRW, kDR_RW, 5) \
    X(15, AccessIR, TAPOp_AccessIR, TAPOp_AccessIRIn, Error, \
      Step, 0, kKick, TAPOp_AccessIR, ArgsIR, ErrResult, kIR, 0) \
    X(16, AnySequence_RW, TAPOp_AnySequence_RW, TAPOp_AnySequence_RWIn, TAPOp_AnySequence_RWOut, \
      Step, 0, kBulkReply, TAPOp_AnySequence_RW, ArgsSequence, ResultSequence, kAnySequence, 32) \
    X(17, AnySequence_W, TAPOp_AnySequence_W, TAPOp_AnySequence_WIn, Error, \
      Step, 0, kKick, TAPOp_AnySequence_W, ArgsSequence, ErrResult, kAnySequence, 0) \
    X(18, SetControlMacros, TAPOp_SetControlMacros, TAPOp_SetControlMacrosIn, Error, \
      Refused, 0, kKick, TAPOp_SetControlMacros, ArgsControlMacros, ErrResult, nullptr, 0) \
    X(19, ReadPPBFlags, TAPOp_ReadPPBFlags, ConnectionId, TAPOp_ReadPPBFlagsOut, \
      Step, 0, kKick | kFrequent, TAPOp_ReadPPBFlags, CloseParen, ResultPPBFlags, nullptr, 1) \
    X(20, DefineMacro, TAPOp_DefineMacro, TAPOp_DefineMacroIn, Error, \
      Refused, 0, kKick, TAPOp_DefineMacro, ArgsDefineMacro, ErrResult, nullptr, 0) \
    X(21, RunMacro, TAPOp_RunMacro, TAPOp_RunMacroIn, TAPOp_RunMacroOut, \
      Refused, 0, kBulkReply | kKick | kFrequent, TAPOp_RunMacro, ArgsRunMacro, ResultRunMacro, nullptr, 0) \
    X(22, DisplayMacro, TAPOp_DisplayMacro, TAPOp_DisplayMacroIn, Error, \
      Refused, 0, kKick, TAPOp_DisplayMacro, ArgsMacroNo, ErrResult, nullptr, 0) \
    X(23, DeleteMacro, TAPOp_DeleteMacro, TAPOp_DeleteMacroIn, Error, \
      Refused, 0, kKick, TAPOp_DeleteMacro, ArgsMacroNo, ErrResult, nullptr, 0) \
    X(24, DeleteAllMacros, TAPOp_DeleteAllMacros, ConnectionId, Error, \
      Refused, 0, kKick, TAPOp_DeleteAllMacros, CloseParen, ErrResult, nullptr, 0) \
    X(25, TarnAccessDR_RW_And_Test, TarnTAP_AccessDR_RW_And_Test, TarnTAP_AccessDR_RW_And_TestIn, Error, \
      Step, 0, 0, TarnTAP_AccessDR_RW_And_Test, ArgsDRRWTest, ErrResult, kRW_And_Test, 0) \
    X(26, ReadPrivateFlags, TAPOp_ReadPrivateFlags, ConnectionId, TAPOp_ReadPrivateFlagsOut, \
      Step, 0, kKick, TAPOp_ReadPrivateFlags, CloseParen, ResultPrivateFlags, nullptr, 4) \
    X(27, WritePrivateFlags, TAPOp_WritePrivateFlags, TAPOp_WritePrivateFlagsIn, Error, \
      Step, 0, kKick, TAPOp_WritePrivateFlags, ArgsWriteFlags, ErrResult, kFlags, 0) \
    X(28, ReadCommonData, TAPOp_ReadCommonData, TAPOp_ReadCommonDataIn, TAPOp_ReadCommonDataOut, \
      Step, 0, kKick, TAPOp_ReadCommonData, ArgsReadCommon, ResultReadCommon, nullptr, 16) \
    X(29, WriteCommonData, TAPOp_WriteCommonData, TAPOp_WriteCommonDataIn, Error, \
      Step, 0, kKick, TAPOp_WriteCommonData, ArgsWriteCommon, ErrResult, kCommon, 0) \
    X(30, WritePPBUser1, TAPOp_WritePPBUser1, TAPOp_WritePPBUser1In, Error, \
      Step, 0, kKick, TAPOp_WritePPBUser1, ArgsUser1, ErrResult, kUser1, 0) \
    X(31, WritePPBUser2, TAPOp_WritePPBUser2, TAPOp_WritePPBUser2In, Error, \
      Step, 0, kKick, TAPOp_WritePPBUser2, ArgsUser2, ErrResult, kUser2, 0) \
    X(32, RunBufferedMacro, TAPOp_RunBufferedMacro, TAPOp_RunBufferedMacroIn, TAPOp_RunBufferedMacroOut, \
      Refused, 0, kBulkReply, TAPOp_RunBufferedMacro, ArgsRunBufferedMacro, NoLog, nullptr, 0) \
    X(33, FillMacroBuffer, TAPOp_FillMacroBuffer, TAPOp_FillMacroBufferIn, Error, \
      Refused, 0, kKick, TAPOp_FillMacroBuffer, ArgsFillBuffer, ErrResult, nullptr, 0) \
    X(34, LogString, TAPOp_LogString, TAPOp_LogStringIn, Error, \
      Refused, 0, 0, TAPOp_LogString, NoLog, NoLog, nullptr, 0) \
    X(36, PingServer, TAPOp_PingServer, ConnectionId, Error, \
      Other, 0, kFrequent, TAPOp_PingServer, NoLog, NoLog, nullptr, 0) \
    X(37, TestResetSignal, TAPOp_TestResetSignal, TAPOp_TestResetSignalIn, Error, \
      Other, 0, 0, TAPOp_SetNTRSTSignal, ArgsReset, ErrResult, nullptr, 0) \
    X(38, GetModelDetails, TAPOp_GetModelDetails, TAPOp_GetModelDetailsIn, TAPOp_GetModelDetailsOut, \
      Other, 0, kKick, TAPOp_GetModelDetails, ArgsModel, ResultModel, nullptr, 0) \
    X(39, Wait, TAPOp_Wait, TAPOp_WaitIn, Error, \
      Step, kWaitGateVersion, 0, TAPOp_Wait, ArgsWait, ErrResult, kWait, 0) \
    X(40, SetAutoBypassInstruction, TAPOp_SetAutoBypassInstruction, TAPOp_SetAutoBypassInstructionIn, Error, \
      Step, kWaitGateVersion, 0, TAPOp_SetAutoBypassInstruction, ArgsBypass, ErrResult, kBypass, 0) \
    X(41, FlushScanQueue, TAPOp_FlushScanQueue, ConnectionId, Error, \
      Step, kWaitGateVersion, 0, TAPOp_FlushScanQueue, ArgsConnectId, ErrResult, nullptr, 0) \
    X(42, TarnAccessIR_nClks, TarnTAP_AccessIR_nClks, TarnTAP_AccessIR_nClksIn, Error, \
      Step, kIRnClksGateVersion, kKick, TarnTAP_AccessIR_nClks, ArgsIRnClks, ErrResult, kIRnClks, 0)
// clang-format on
