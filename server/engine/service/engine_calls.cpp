// Binds each server procedure to its engine operation.
#include "server/engine/service/engine_calls.h"
#include "server/engine/engine.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <vector>

#include "server/engine/connections.h"
#include "server/engine/engine_state.h"
#include "server/engine/flags.h"
#include "server/engine/macro_runner.h"
#include "server/engine/macro_store.h"
#include "server/engine/reset_signals.h"
#include "server/engine/resets.h"
#include "server/engine/scans.h"
#include "server/engine/sequence.h"
#include "server/engine/tarn_tap.h"

namespace engine::service {
namespace {

ScanData40 S40(uint32_t low, uint8_t high) { return ScanData40{low, high}; }

// A block of words as the byte stream the engine reads (little-endian, as the protocol carries it).
std::vector<uint8_t> WordBytes(const CountedArray<uint32_t>& a) {
    std::vector<uint8_t> bytes(size_t{a.len} * 4);
    for (uint32_t i = 0; a.val && i < a.len; ++i) pp::tapop::StoreLE32(&bytes[size_t{i} * 4], a.val[i]);
    return bytes;
}

}  // namespace

uint32_t Engine_OpenConnection(Engine& eng, const TAPOp_OpenConnectionIn& a, uint8_t* connectId) {
    return TAPOp_OpenConnection(eng, a.TAPPos, connectId, a.numScanChains, a.scanChains, a.startState, a.IRLen,
                                a.intest, a.SCSRlen, a.scan_n, a.allowAutoDisconnect, a.debuggerName, a.driverName);
}
uint32_t Engine_CloseConnection(Engine& eng, uint8_t connectId) { return TAPOp_CloseConnection(eng, connectId); }

uint32_t Engine_TarnAccessDR_RW(Engine& eng, const TarnTAP_AccessDR_RWIn& a, ScanData40* tdo) {
    return TarnTAP_AccessDR_RW(eng, a.connectId, &a.TDI, a.TDIrev, tdo, a.TDOrev, a.len, a.WRoffset, &a.WRmask,
                               a.RDoffset, a.nclks, a.deselect);
}
uint32_t Engine_TarnAccessDR_W(Engine& eng, const TarnTAP_AccessDR_WIn& a) {
    return TarnTAP_AccessDR_W(eng, a.connectId, &a.TDI, a.TDIrev, a.len, a.WRoffset, &a.WRmask, a.nclks, a.deselect);
}
uint32_t Engine_TarnAccessDR_NoClk_W(Engine& eng, const TarnTAP_AccessDR_NoClk_WIn& a) {
    return TarnTAP_AccessDR_NoClk_W(eng, a.connectId, &a.TDI, a.TDIrev, a.len, a.WRoffset, &a.WRmask, a.deselect);
}
uint32_t Engine_TarnAccessDR_1Clk_W(Engine& eng, const TarnTAP_AccessDR_NoClk_WIn& a) {
    return TarnTAP_AccessDR_1Clk_W(eng, a.connectId, &a.TDI, a.TDIrev, a.len, a.WRoffset, &a.WRmask, a.deselect);
}
uint32_t Engine_TarnAccessIR(Engine& eng, const TarnTAP_AccessIRIn& a) {
    ScanData40 tdi = S40(a.TDI, 0);
    return TarnTAP_AccessIR(eng, a.connectId, &tdi, a.TDIrev, a.deselect);
}
uint32_t Engine_TarnAccessIR_1Clk(Engine& eng, const TarnTAP_AccessIRIn& a) {
    ScanData40 tdi = S40(a.TDI, 0);
    return TarnTAP_AccessIR_1Clk(eng, a.connectId, &tdi, a.TDIrev, a.deselect);
}
uint32_t Engine_TarnClockTarn(Engine& eng, const TarnTAP_ClockTarnIn& a) {
    return TarnTAP_ClockTarn(eng, a.connectId, a.nclocks, a.deselect);
}
uint32_t Engine_AccessDR_W(Engine& eng, const TAPOp_AccessDR_WIn& a) {
    ScanData40 tdi = S40(a.TDI_low, a.TDI_high), mask = S40(a.WRmask_low, a.WRmask_high);
    return TAPOp_AccessDR_W(eng, a.connectId, &tdi, a.TDIrev, a.len, a.WRoffset, &mask, a.deselect);
}
uint32_t Engine_SystemResetSignal(Engine& eng, const TAPOp_SystemResetSignalIn& a) {
    return TAPOp_SystemResetSignal(eng, a.connectId, a.level, a.deselect);
}
uint32_t Engine_AccessDR_RW(Engine& eng, const TAPOp_AccessDR_RWIn& a, uint32_t* tdoLow, uint8_t* tdoHigh) {
    ScanData40 tdi = S40(a.TDI_low, a.TDI_high), mask = S40(a.WRmask_low, a.WRmask_high), tdo{0, 0};
    uint32_t rc = TAPOp_AccessDR_RW(eng, a.connectId, &tdi, a.TDIrev, &tdo, a.TDOrev, a.len, a.WRoffset, &mask,
                                    a.RDoffset, a.deselect);
    *tdoLow = tdo.low;
    *tdoHigh = tdo.high;
    return rc;
}
uint32_t Engine_AccessIR(Engine& eng, const TAPOp_AccessIRIn& a) {
    return TAPOp_AccessIR(eng, a.connectId, a.TDI, a.TDIrev, a.deselect);
}
uint32_t Engine_AnySequence_RW(Engine& eng, const TAPOp_AnySequence_RWIn& a, uint32_t tdo[8]) {
    return TAPOp_AnySequence_RW(eng, a.connectId, a.numTCKs, a.TDI, a.TMS, tdo, a.deselect);
}
uint32_t Engine_AnySequence_W(Engine& eng, const TAPOp_AnySequence_RWIn& a) {
    return TAPOp_AnySequence_W(eng, a.connectId, a.numTCKs, a.TDI, a.TMS, a.deselect);
}
uint32_t Engine_SetControlMacros(Engine& eng, const TAPOp_SetControlMacrosIn& a) {
    ScanData40 mask = S40(a.eventMask_low, a.eventMask_high), x = S40(a.eventXOR_low, a.eventXOR_high);
    return TAPOp_SetControlMacros(eng, a.connectId, a.flags, a.eventMacroNo, a.preExecMacroNo, a.executeMacroNo,
                                  a.postExecMacroNo, a.stopMacroNo, &mask, &x);
}
uint32_t Engine_ReadPPBFlags(Engine& eng, uint8_t connectId, uint8_t* flags) {
    return TAPOp_ReadPPBFlags(eng, connectId, flags);
}
uint32_t Engine_DefineMacro(Engine& eng, const TAPOp_DefineMacroIn& a) {
    return TAPOp_DefineMacro(eng, a.connectId, a.macroNo, a.callDetails, a.nTimes, a.ParamBlock.val, a.ParamBlock.len);
}
uint32_t Engine_RunMacro(Engine& eng, const TAPOp_RunMacroIn& a, uint32_t blockLen, uint8_t* result, uint32_t capacity,
                         uint32_t* produced, uint32_t* lineError, uint32_t* loopError) {
    // On a little-endian host the words are already the byte stream: no copy per run.
    std::vector<uint8_t> copy;
    const uint8_t* block = reinterpret_cast<const uint8_t*>(a.ParamBlock.val);
    if constexpr (std::endian::native != std::endian::little) {
        copy = WordBytes(a.ParamBlock);
        block = copy.data();
    }
    const uint32_t available = a.ParamBlock.val ? a.ParamBlock.len * 4 : 0;
    if (blockLen > available) blockLen = available;
    *produced = capacity;
    return TAPOp_RunMacro(eng, a.connectId, a.macroNo, available == 0 ? nullptr : block, blockLen, lineError, loopError,
                          result, produced, static_cast<int32_t>(a.nTimes), a.deselect);
}
uint32_t Engine_DisplayMacro(Engine& eng, const TAPOp_DisplayMacroIn& a) {
    return TAPOp_DisplayMacro(eng, a.connectId, a.macroNo);
}
uint32_t Engine_DeleteMacro(Engine& eng, const TAPOp_DisplayMacroIn& a) {
    return TAPOp_DeleteMacro(eng, a.connectId, a.macroNo);
}
uint32_t Engine_DeleteAllMacros(Engine& eng, uint8_t connectId) { return TAPOp_DeleteAllMacros(eng, connectId); }
uint32_t Engine_TarnAccessDR_RW_And_Test(Engine& eng, const TarnTAP_AccessDR_RW_And_TestIn& a) {
    ScanData40 tdi = S40(a.TDI_low, a.TDI_high), maskBits = S40(a.maskBits_low, a.maskBits_high),
               resBits = S40(a.resBits_low, a.resBits_high), mask = S40(a.WRmask_low, a.WRmask_high);
    return TarnTAP_AccessDR_RW_And_Test(eng, a.connectId, &tdi, a.TDIrev, a.TDOrev, a.len, &maskBits, &resBits,
                                        a.WRoffset, &mask, a.RDoffset, a.nTries, a.deselect);
}
uint32_t Engine_ReadPrivateFlags(Engine& eng, uint8_t connectId, uint32_t* flags) {
    return TAPOp_ReadPrivateFlags(eng, connectId, flags);
}
uint32_t Engine_WritePrivateFlags(Engine& eng, const TAPOp_WritePrivateFlagsIn& a) {
    return TAPOp_WritePrivateFlags(eng, a.connectId, a.flags);
}
uint32_t Engine_ReadCommonData(Engine& eng, const TAPOp_ReadCommonDataIn& a, uint32_t block[4]) {
    return TAPOp_ReadCommonData(eng, a.connectId, block, a.deselect);
}
uint32_t Engine_WriteCommonData(Engine& eng, const TAPOp_WriteCommonDataIn& a) {
    return TAPOp_WriteCommonData(eng, a.connectId, a.commonBlk, a.deselect);
}
uint32_t Engine_WritePPBUser1(Engine& eng, const TAPOp_WritePPBUser1In& a) {
    return TAPOp_WritePPBUser1(eng, a.connectId, a.user1);
}
uint32_t Engine_WritePPBUser2(Engine& eng, const TAPOp_WritePPBUser2In& a) {
    return TAPOp_WritePPBUser2(eng, a.connectId, a.user2);
}
uint32_t Engine_FillMacroBuffer(Engine& eng, const TAPOp_FillMacroBufferIn& a) {
    std::vector<uint8_t> bytes = WordBytes(a.ParamBlock);
    return TAPOp_FillMacroBuffer(eng, a.connectId, a.bufferNo, bytes.empty() ? nullptr : bytes.data(),
                                 static_cast<uint32_t>(bytes.size()));
}
uint32_t Engine_TestResetSignal(Engine& eng, const TAPOp_SystemResetSignalIn& a) {
    return TAPOp_TestResetSignal(eng, a.connectId, a.level, a.deselect);
}
uint32_t Engine_GetModelDetails(Engine& eng, const TAPOp_GetModelDetailsIn& a, uint32_t block[4]) {
    return TAPOp_GetModelDetails(eng, a.connectId, block, a.deselect);
}
uint32_t Engine_Wait(Engine& eng, const TAPOp_WaitIn& a) { return TAPOp_Wait(eng, a.connectId, a.us_delay); }
uint32_t Engine_SetAutoBypassInstruction(Engine& eng, const TAPOp_SetAutoBypassInstructionIn& a) {
    return TAPOp_SetAutoBypassInstruction(eng, a.connectId, a.auto_bypass);
}
uint32_t Engine_FlushScanQueue(Engine& eng, uint8_t connectId) { return TAPOp_FlushScanQueue(eng, connectId); }
uint32_t Engine_TarnAccessIR_nClks(Engine& eng, const TarnTAP_AccessIR_nClksIn& a) {
    ScanData40 tdi = S40(a.TDI, 0);
    return TarnTAP_AccessIR_nClks(eng, a.connectId, &tdi, a.TDIrev, a.nclks, a.deselect);
}
uint32_t Engine_PingServer(Engine& eng, uint8_t connectId) { return TouchConnection(eng, connectId); }

bool Engine_MacroBuffer(Engine& eng, uint8_t connectId, uint32_t bufferNo, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (bufferNo > 1 || !ConnectionIdValid(eng, connectId)) return false;
    const MacroBuffer& b = eng.state().connections[connectId].macroBuffer[bufferNo];
    size_t n = std::min<size_t>(b.fill, b.data.size());
    bytes->assign(b.data.begin(), b.data.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

}  // namespace engine::service
