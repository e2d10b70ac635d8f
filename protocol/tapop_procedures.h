// The TAPOp procedures, each described once. Everything a procedure is made of comes from its row:
//
//   Number      the RPC procedure number (and the shared-memory operation byte)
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
// Each row names its columns, in this order; PP_TAPOP_ROW unpacks them, and a column under another
// name, or in another place, fails the build. Each place that needs a piece of a procedure expands
// this list with a macro X(Number, Id, Name, In, Out, Use, Gate, Flags, Client, LogArgs, LogResult,
// Params, StepResult) that reads the columns it needs; a name in a row that does not exist where it
// is expanded fails the build there. The shared-memory reply size and the server's err offset
// follow from the result record.
#pragma once

// One row: X with the values of the named columns, each checked against its place.
#define PP_TAPOP_ROW(X, number, id, name, in, out, use, gate, flags, client, logArgs, logResult, params, stepResult) \
    PP_TAPOP_ROW_CALL(X, PP_TAPOP_COLUMN_Number_##number, PP_TAPOP_COLUMN_Id_##id, PP_TAPOP_COLUMN_Name_##name,      \
                      PP_TAPOP_COLUMN_In_##in, PP_TAPOP_COLUMN_Out_##out, PP_TAPOP_COLUMN_Use_##use,                 \
                      PP_TAPOP_COLUMN_Gate_##gate, PP_TAPOP_COLUMN_Flags_##flags, PP_TAPOP_COLUMN_Client_##client,   \
                      PP_TAPOP_COLUMN_LogArgs_##logArgs, PP_TAPOP_COLUMN_LogResult_##logResult,                      \
                      PP_TAPOP_COLUMN_Params_##params, PP_TAPOP_COLUMN_StepResult_##stepResult)
// The values are expanded before X sees them, so that X may paste or quote them.
#define PP_TAPOP_ROW_CALL(X, ...) X(__VA_ARGS__)
#define PP_TAPOP_COLUMN_Number_Number(v) v
#define PP_TAPOP_COLUMN_Id_Id(v) v
#define PP_TAPOP_COLUMN_Name_Name(v) v
#define PP_TAPOP_COLUMN_In_In(v) v
#define PP_TAPOP_COLUMN_Out_Out(v) v
#define PP_TAPOP_COLUMN_Use_Use(v) v
#define PP_TAPOP_COLUMN_Gate_Gate(v) v
#define PP_TAPOP_COLUMN_Flags_Flags(v) v
#define PP_TAPOP_COLUMN_Client_Client(v) v
#define PP_TAPOP_COLUMN_LogArgs_LogArgs(v) v
#define PP_TAPOP_COLUMN_LogResult_LogResult(v) v
#define PP_TAPOP_COLUMN_Params_Params(v) v
#define PP_TAPOP_COLUMN_StepResult_StepResult(v) v

// clang-format off
#define PP_TAPOP_PROCEDURES(X) \
    PP_TAPOP_ROW(X, Number(1), Id(OpenConnection), Name(TAPOp_OpenConnection), In(TAPOp_OpenConnectionIn), \
        Out(TAPOp_OpenConnectionOut), Use(Refused), Gate(0), Flags(0), Client(TAPOp_OpenConnection), \
        LogArgs(ArgsOpenConnection), LogResult(ResultOpenConnection), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(2), Id(CloseConnection), Name(TAPOp_CloseConnection), In(ConnectionId), Out(Error), \
        Use(Refused), Gate(0), Flags(0), Client(TAPOp_CloseConnection), LogArgs(ArgsConnectId), \
        LogResult(ErrResult), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(3), Id(GetDriverDetails), Name(TAPOp_GetDriverDetails), In(Int), \
        Out(TAPOp_GetDriverDetailsOut), Use(Refused), Gate(0), Flags(kBulkReply), Client(TAPOp_GetDriverDetails), \
        LogArgs(ArgsDriverCount), LogResult(ResultGetDriverDetails), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(4), Id(SetLogging), Name(TAPOp_SetLogging), In(TAPOp_SetLoggingIn), Out(Error), \
        Use(Refused), Gate(0), Flags(0), Client(TAPOp_SetLogging), LogArgs(NoLog), LogResult(NoLog), \
        Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(5), Id(TarnAccessDR_RW), Name(TarnTAP_AccessDR_RW), In(TarnTAP_AccessDR_RWIn), \
        Out(TarnTAP_AccessDR_RWOut), Use(Step), Gate(0), Flags(0), Client(TarnTAP_AccessDR_RW), \
        LogArgs(ArgsDRRWTarn), LogResult(ResultDRRWTarn), Params(kTarnDR_RW), StepResult(5)) \
    PP_TAPOP_ROW(X, Number(6), Id(TarnAccessDR_W), Name(TarnTAP_AccessDR_W), In(TarnTAP_AccessDR_WIn), Out(Error), \
        Use(Step), Gate(0), Flags(kKick | kFrequent), Client(TarnTAP_AccessDR_W), LogArgs(ArgsDRWTarn), \
        LogResult(ErrResult), Params(kTarnDR_W), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(7), Id(TarnAccessDR_NoClk_W), Name(TarnTAP_AccessDR_NoClk_W), \
        In(TarnTAP_AccessDR_NoClk_WIn), Out(Error), Use(Step), Gate(0), Flags(kDeprecated | kKick), \
        Client(TarnTAP_AccessDR_NoClk_W), LogArgs(ArgsDRNoClk), LogResult(ErrResult), Params(kDR_W), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(8), Id(TarnAccessDR_1Clk_W), Name(TarnTAP_AccessDR_1Clk_W), \
        In(TarnTAP_AccessDR_NoClk_WIn), Out(Error), Use(Step), Gate(0), Flags(kDeprecated | kKick), \
        Client(TarnTAP_AccessDR_1Clk_W), LogArgs(ArgsDRNoClk), LogResult(ErrResult), Params(kDR_W), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(9), Id(TarnAccessIR), Name(TarnTAP_AccessIR), In(TarnTAP_AccessIRIn), Out(Error), \
        Use(Step), Gate(0), Flags(kDeprecated | kKick), Client(TarnTAP_AccessIR), LogArgs(ArgsIRTarn), \
        LogResult(ErrResult), Params(kIR), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(10), Id(TarnAccessIR_1Clk), Name(TarnTAP_AccessIR_1Clk), In(TarnTAP_AccessIRIn), \
        Out(Error), Use(Step), Gate(0), Flags(kDeprecated | kKick), Client(TarnTAP_AccessIR_1Clk), \
        LogArgs(ArgsIRTarn), LogResult(ErrResult), Params(kIR), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(11), Id(TarnClockTarn), Name(TarnTAP_ClockTarn), In(TarnTAP_ClockTarnIn), Out(Error), \
        Use(Step), Gate(0), Flags(kDeprecated | kKick), Client(TarnTAP_ClockTarn), LogArgs(ArgsClock), \
        LogResult(ErrResult), Params(kClockTarn), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(12), Id(AccessDR_W), Name(TAPOp_AccessDR_W), In(TAPOp_AccessDR_WIn), Out(Error), \
        Use(Step), Gate(0), Flags(kKick), Client(TAPOp_AccessDR_W), LogArgs(ArgsDRW), LogResult(ErrResult), \
        Params(kDR_W), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(13), Id(SystemResetSignal), Name(TAPOp_SystemResetSignal), In(TAPOp_SystemResetSignalIn), \
        Out(Error), Use(Refused), Gate(0), Flags(0), Client(TAPOp_SystemResetSignal), LogArgs(ArgsReset), \
        LogResult(ErrResult), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(14), Id(AccessDR_RW), Name(TAPOp_AccessDR_RW), In(TAPOp_AccessDR_RWIn), \
        Out(TAPOp_AccessDR_RWOut), Use(Step), Gate(0), Flags(0), Client(TAPOp_AccessDR_RW), LogArgs(ArgsDRRW), \
        LogResult(ResultDRRW), Params(kDR_RW), StepResult(5)) \
    PP_TAPOP_ROW(X, Number(15), Id(AccessIR), Name(TAPOp_AccessIR), In(TAPOp_AccessIRIn), Out(Error), Use(Step), \
        Gate(0), Flags(kKick), Client(TAPOp_AccessIR), LogArgs(ArgsIR), LogResult(ErrResult), Params(kIR), \
        StepResult(0)) \
    PP_TAPOP_ROW(X, Number(16), Id(AnySequence_RW), Name(TAPOp_AnySequence_RW), In(TAPOp_AnySequence_RWIn), \
        Out(TAPOp_AnySequence_RWOut), Use(Step), Gate(0), Flags(kBulkReply), Client(TAPOp_AnySequence_RW), \
        LogArgs(ArgsSequence), LogResult(ResultSequence), Params(kAnySequence), StepResult(32)) \
    PP_TAPOP_ROW(X, Number(17), Id(AnySequence_W), Name(TAPOp_AnySequence_W), In(TAPOp_AnySequence_WIn), Out(Error), \
        Use(Step), Gate(0), Flags(kKick), Client(TAPOp_AnySequence_W), LogArgs(ArgsSequence), LogResult(ErrResult), \
        Params(kAnySequence), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(18), Id(SetControlMacros), Name(TAPOp_SetControlMacros), In(TAPOp_SetControlMacrosIn), \
        Out(Error), Use(Refused), Gate(0), Flags(kKick), Client(TAPOp_SetControlMacros), LogArgs(ArgsControlMacros), \
        LogResult(ErrResult), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(19), Id(ReadPPBFlags), Name(TAPOp_ReadPPBFlags), In(ConnectionId), \
        Out(TAPOp_ReadPPBFlagsOut), Use(Step), Gate(0), Flags(kKick | kFrequent), Client(TAPOp_ReadPPBFlags), \
        LogArgs(CloseParen), LogResult(ResultPPBFlags), Params(nullptr), StepResult(1)) \
    PP_TAPOP_ROW(X, Number(20), Id(DefineMacro), Name(TAPOp_DefineMacro), In(TAPOp_DefineMacroIn), Out(Error), \
        Use(Refused), Gate(0), Flags(kKick), Client(TAPOp_DefineMacro), LogArgs(ArgsDefineMacro), \
        LogResult(ErrResult), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(21), Id(RunMacro), Name(TAPOp_RunMacro), In(TAPOp_RunMacroIn), Out(TAPOp_RunMacroOut), \
        Use(Refused), Gate(0), Flags(kBulkReply | kKick | kFrequent), Client(TAPOp_RunMacro), LogArgs(ArgsRunMacro), \
        LogResult(ResultRunMacro), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(22), Id(DisplayMacro), Name(TAPOp_DisplayMacro), In(TAPOp_DisplayMacroIn), Out(Error), \
        Use(Refused), Gate(0), Flags(kKick), Client(TAPOp_DisplayMacro), LogArgs(ArgsMacroNo), LogResult(ErrResult), \
        Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(23), Id(DeleteMacro), Name(TAPOp_DeleteMacro), In(TAPOp_DeleteMacroIn), Out(Error), \
        Use(Refused), Gate(0), Flags(kKick), Client(TAPOp_DeleteMacro), LogArgs(ArgsMacroNo), LogResult(ErrResult), \
        Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(24), Id(DeleteAllMacros), Name(TAPOp_DeleteAllMacros), In(ConnectionId), Out(Error), \
        Use(Refused), Gate(0), Flags(kKick), Client(TAPOp_DeleteAllMacros), LogArgs(CloseParen), \
        LogResult(ErrResult), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(25), Id(TarnAccessDR_RW_And_Test), Name(TarnTAP_AccessDR_RW_And_Test), \
        In(TarnTAP_AccessDR_RW_And_TestIn), Out(Error), Use(Step), Gate(0), Flags(0), \
        Client(TarnTAP_AccessDR_RW_And_Test), LogArgs(ArgsDRRWTest), LogResult(ErrResult), Params(kRW_And_Test), \
        StepResult(0)) \
    PP_TAPOP_ROW(X, Number(26), Id(ReadPrivateFlags), Name(TAPOp_ReadPrivateFlags), In(ConnectionId), \
        Out(TAPOp_ReadPrivateFlagsOut), Use(Step), Gate(0), Flags(kKick), Client(TAPOp_ReadPrivateFlags), \
        LogArgs(CloseParen), LogResult(ResultPrivateFlags), Params(nullptr), StepResult(4)) \
    PP_TAPOP_ROW(X, Number(27), Id(WritePrivateFlags), Name(TAPOp_WritePrivateFlags), In(TAPOp_WritePrivateFlagsIn), \
        Out(Error), Use(Step), Gate(0), Flags(kKick), Client(TAPOp_WritePrivateFlags), LogArgs(ArgsWriteFlags), \
        LogResult(ErrResult), Params(kFlags), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(28), Id(ReadCommonData), Name(TAPOp_ReadCommonData), In(TAPOp_ReadCommonDataIn), \
        Out(TAPOp_ReadCommonDataOut), Use(Step), Gate(0), Flags(kKick), Client(TAPOp_ReadCommonData), \
        LogArgs(ArgsReadCommon), LogResult(ResultReadCommon), Params(nullptr), StepResult(16)) \
    PP_TAPOP_ROW(X, Number(29), Id(WriteCommonData), Name(TAPOp_WriteCommonData), In(TAPOp_WriteCommonDataIn), \
        Out(Error), Use(Step), Gate(0), Flags(kKick), Client(TAPOp_WriteCommonData), LogArgs(ArgsWriteCommon), \
        LogResult(ErrResult), Params(kCommon), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(30), Id(WritePPBUser1), Name(TAPOp_WritePPBUser1), In(TAPOp_WritePPBUser1In), Out(Error), \
        Use(Step), Gate(0), Flags(kKick), Client(TAPOp_WritePPBUser1), LogArgs(ArgsUser1), LogResult(ErrResult), \
        Params(kUser1), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(31), Id(WritePPBUser2), Name(TAPOp_WritePPBUser2), In(TAPOp_WritePPBUser2In), Out(Error), \
        Use(Step), Gate(0), Flags(kKick), Client(TAPOp_WritePPBUser2), LogArgs(ArgsUser2), LogResult(ErrResult), \
        Params(kUser2), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(32), Id(RunBufferedMacro), Name(TAPOp_RunBufferedMacro), In(TAPOp_RunBufferedMacroIn), \
        Out(TAPOp_RunBufferedMacroOut), Use(Refused), Gate(0), Flags(kBulkReply), Client(TAPOp_RunBufferedMacro), \
        LogArgs(ArgsRunBufferedMacro), LogResult(NoLog), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(33), Id(FillMacroBuffer), Name(TAPOp_FillMacroBuffer), In(TAPOp_FillMacroBufferIn), \
        Out(Error), Use(Refused), Gate(0), Flags(kKick), Client(TAPOp_FillMacroBuffer), LogArgs(ArgsFillBuffer), \
        LogResult(ErrResult), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(34), Id(LogString), Name(TAPOp_LogString), In(TAPOp_LogStringIn), Out(Error), \
        Use(Refused), Gate(0), Flags(0), Client(TAPOp_LogString), LogArgs(NoLog), LogResult(NoLog), Params(nullptr), \
        StepResult(0)) \
    PP_TAPOP_ROW(X, Number(36), Id(PingServer), Name(TAPOp_PingServer), In(ConnectionId), Out(Error), Use(Other), \
        Gate(0), Flags(kFrequent), Client(TAPOp_PingServer), LogArgs(NoLog), LogResult(NoLog), Params(nullptr), \
        StepResult(0)) \
    PP_TAPOP_ROW(X, Number(37), Id(TestResetSignal), Name(TAPOp_TestResetSignal), In(TAPOp_TestResetSignalIn), \
        Out(Error), Use(Other), Gate(0), Flags(0), Client(TAPOp_SetNTRSTSignal), LogArgs(ArgsReset), \
        LogResult(ErrResult), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(38), Id(GetModelDetails), Name(TAPOp_GetModelDetails), In(TAPOp_GetModelDetailsIn), \
        Out(TAPOp_GetModelDetailsOut), Use(Other), Gate(0), Flags(kKick), Client(TAPOp_GetModelDetails), \
        LogArgs(ArgsModel), LogResult(ResultModel), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(39), Id(Wait), Name(TAPOp_Wait), In(TAPOp_WaitIn), Out(Error), Use(Step), \
        Gate(kWaitGateVersion), Flags(0), Client(TAPOp_Wait), LogArgs(ArgsWait), LogResult(ErrResult), \
        Params(kWait), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(40), Id(SetAutoBypassInstruction), Name(TAPOp_SetAutoBypassInstruction), \
        In(TAPOp_SetAutoBypassInstructionIn), Out(Error), Use(Step), Gate(kWaitGateVersion), Flags(0), \
        Client(TAPOp_SetAutoBypassInstruction), LogArgs(ArgsBypass), LogResult(ErrResult), Params(kBypass), \
        StepResult(0)) \
    PP_TAPOP_ROW(X, Number(41), Id(FlushScanQueue), Name(TAPOp_FlushScanQueue), In(ConnectionId), Out(Error), \
        Use(Step), Gate(kWaitGateVersion), Flags(0), Client(TAPOp_FlushScanQueue), LogArgs(ArgsConnectId), \
        LogResult(ErrResult), Params(nullptr), StepResult(0)) \
    PP_TAPOP_ROW(X, Number(42), Id(TarnAccessIR_nClks), Name(TarnTAP_AccessIR_nClks), In(TarnTAP_AccessIR_nClksIn), \
        Out(Error), Use(Step), Gate(kIRnClksGateVersion), Flags(kKick), Client(TarnTAP_AccessIR_nClks), \
        LogArgs(ArgsIRnClks), LogResult(ErrResult), Params(kIRnClks), StepResult(0))
// clang-format on
