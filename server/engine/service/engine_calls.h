// The engine operation behind each server procedure, called with the argument record's fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/tapop.h"

namespace engine {
class Engine;
}  // namespace engine

namespace engine::service {

uint32_t Engine_OpenConnection(Engine& eng, const TAPOp_OpenConnectionIn& a, uint8_t* connectId);
uint32_t Engine_CloseConnection(Engine& eng, uint8_t connectId);
uint32_t Engine_TarnAccessDR_RW(Engine& eng, const TarnTAP_AccessDR_RWIn& a, ScanData40* tdo);
uint32_t Engine_TarnAccessDR_W(Engine& eng, const TarnTAP_AccessDR_WIn& a);
uint32_t Engine_TarnAccessDR_NoClk_W(Engine& eng, const TarnTAP_AccessDR_NoClk_WIn& a);
uint32_t Engine_TarnAccessDR_1Clk_W(Engine& eng, const TarnTAP_AccessDR_NoClk_WIn& a);
uint32_t Engine_TarnAccessIR(Engine& eng, const TarnTAP_AccessIRIn& a);
uint32_t Engine_TarnAccessIR_1Clk(Engine& eng, const TarnTAP_AccessIRIn& a);
uint32_t Engine_TarnClockTarn(Engine& eng, const TarnTAP_ClockTarnIn& a);
uint32_t Engine_AccessDR_W(Engine& eng, const TAPOp_AccessDR_WIn& a);
uint32_t Engine_SystemResetSignal(Engine& eng, const TAPOp_SystemResetSignalIn& a);
uint32_t Engine_AccessDR_RW(Engine& eng, const TAPOp_AccessDR_RWIn& a, uint32_t* tdoLow, uint8_t* tdoHigh);
uint32_t Engine_AccessIR(Engine& eng, const TAPOp_AccessIRIn& a);
uint32_t Engine_AnySequence_RW(Engine& eng, const TAPOp_AnySequence_RWIn& a, uint32_t tdo[8]);
uint32_t Engine_AnySequence_W(Engine& eng, const TAPOp_AnySequence_RWIn& a);
uint32_t Engine_SetControlMacros(Engine& eng, const TAPOp_SetControlMacrosIn& a);
uint32_t Engine_ReadPPBFlags(Engine& eng, uint8_t connectId, uint8_t* flags);
uint32_t Engine_DefineMacro(Engine& eng, const TAPOp_DefineMacroIn& a);
// blockLen: bytes of the run block the engine may read; result: capacity bytes; produced: bytes written.
uint32_t Engine_RunMacro(Engine& eng, const TAPOp_RunMacroIn& a, uint32_t blockLen, uint8_t* result, uint32_t capacity,
                         uint32_t* produced, uint32_t* lineError, uint32_t* loopError);
uint32_t Engine_DisplayMacro(Engine& eng, const TAPOp_DisplayMacroIn& a);
uint32_t Engine_DeleteMacro(Engine& eng, const TAPOp_DisplayMacroIn& a);
uint32_t Engine_DeleteAllMacros(Engine& eng, uint8_t connectId);
uint32_t Engine_TarnAccessDR_RW_And_Test(Engine& eng, const TarnTAP_AccessDR_RW_And_TestIn& a);
uint32_t Engine_ReadPrivateFlags(Engine& eng, uint8_t connectId, uint32_t* flags);
uint32_t Engine_WritePrivateFlags(Engine& eng, const TAPOp_WritePrivateFlagsIn& a);
uint32_t Engine_ReadCommonData(Engine& eng, const TAPOp_ReadCommonDataIn& a, uint32_t block[4]);
uint32_t Engine_WriteCommonData(Engine& eng, const TAPOp_WriteCommonDataIn& a);
uint32_t Engine_WritePPBUser1(Engine& eng, const TAPOp_WritePPBUser1In& a);
uint32_t Engine_WritePPBUser2(Engine& eng, const TAPOp_WritePPBUser2In& a);
uint32_t Engine_FillMacroBuffer(Engine& eng, const TAPOp_FillMacroBufferIn& a);
uint32_t Engine_TestResetSignal(Engine& eng, const TAPOp_SystemResetSignalIn& a);
uint32_t Engine_GetModelDetails(Engine& eng, const TAPOp_GetModelDetailsIn& a, uint32_t block[4]);
uint32_t Engine_Wait(Engine& eng, const TAPOp_WaitIn& a);
uint32_t Engine_SetAutoBypassInstruction(Engine& eng, const TAPOp_SetAutoBypassInstructionIn& a);
uint32_t Engine_FlushScanQueue(Engine& eng, uint8_t connectId);
uint32_t Engine_TarnAccessIR_nClks(Engine& eng, const TarnTAP_AccessIR_nClksIn& a);

uint32_t Engine_PingServer(Engine& eng, uint8_t connectId);
// The filled bytes of a connection's macro buffer; false for a bad buffer number or connection.
bool Engine_MacroBuffer(Engine& eng, uint8_t connectId, uint32_t bufferNo, std::vector<uint8_t>* bytes);

// Offset of the err field in the result record of a procedure (0 for a bare TAPOp_Error).
size_t ResultErrorOffset(uint32_t number);

}  // namespace engine::service
