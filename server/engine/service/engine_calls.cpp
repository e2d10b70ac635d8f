// The bodies of the server procedures that call one engine operation: the adapter between a
// procedure's records and the engine operation's arguments.
#include "server/engine/service/engine_calls.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <vector>

#include "server/engine/connections.h"
#include "server/engine/engine.h"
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

// Joins the two halves in which a record carries a wide scan value: 32 bits in low, the remaining
// 8 in high. Bodies whose record holds only a 32-bit value, such as the instruction register
// scans, pass 0 for high. The engine operations take the result by pointer, so callers keep it in
// a local that lives until the operation returns.
ScanData40 S40(uint32_t low, uint8_t high) { return ScanData40{low, high}; }

// A block of words as the byte stream the engine reads (little-endian, as the protocol carries it).
std::vector<uint8_t> WordBytes(const CountedArray<uint32_t>& a) {
    // The length is widened to size_t before the multiplication, so a large word count cannot wrap
    // in 32 bits. The vector starts zero-filled, which matters when val is null.
    std::vector<uint8_t> bytes(size_t{a.len} * 4);
    // With a null val the loop does not run, and the caller gets len * 4 zero bytes instead of a
    // read through null. Word i lands at byte i * 4, lowest byte first: 0x11223344 as word 1
    // becomes 44 33 22 11 at bytes 4 to 7.
    for (uint32_t i = 0; a.val && i < a.len; ++i) pp::tapop::StoreLE32(&bytes[size_t{i} * 4], a.val[i]);
    return bytes;
}

// A bare TAPOp_Error result.
void Set(TAPOp_Error& r, TAPOp_Error err) { r = err; }

}  // namespace

// The operation writes the new connection id straight into the result record, while its return
// value goes to err, so a client has to look at err before it uses connectId.
void Serve_OpenConnection(const TAPOp_OpenConnectionIn& a, TAPOp_OpenConnectionOut& r, const CallContext& call) {
    Set(r.err, TAPOp_OpenConnection(call.eng, a.TAPPos, &r.connectId, a.numScanChains, a.scanChains, a.startState,
                                    a.IRLen, a.intest, a.SCSRlen, a.scan_n, a.allowAutoDisconnect, a.debuggerName,
                                    a.driverName, call.peer));
}
// The argument record is the bare connection id and the result a bare error, so there are no
// fields to unpack. The peer goes along so that the engine can check who owns the connection.
void Serve_CloseConnection(const uint8_t& id, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_CloseConnection(call.eng, id, call.peer));
}

// TDI, WRmask and TDO are passed as addresses of the record's own fields, so this form needs no
// 40-bit locals and no copying back after the call.
void Serve_TarnAccessDR_RW(const TarnTAP_AccessDR_RWIn& a, TarnTAP_AccessDR_RWOut& r, const CallContext& call) {
    Set(r.err, TarnTAP_AccessDR_RW(call.eng, a.connectId, &a.TDI, a.TDIrev, &r.TDO, a.TDOrev, a.len, a.WRoffset,
                                   &a.WRmask, a.RDoffset, a.nclks, a.deselect, call.peer));
}
void Serve_TarnAccessDR_W(const TarnTAP_AccessDR_WIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TarnTAP_AccessDR_W(call.eng, a.connectId, &a.TDI, a.TDIrev, a.len, a.WRoffset, &a.WRmask, a.nclks,
                              a.deselect, call.peer));
}
void Serve_TarnAccessDR_NoClk_W(const TarnTAP_AccessDR_NoClk_WIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TarnTAP_AccessDR_NoClk_W(call.eng, a.connectId, &a.TDI, a.TDIrev, a.len, a.WRoffset, &a.WRmask, a.deselect,
                                    call.peer));
}
// Shares its argument record with the NoClk form; only the engine operation called differs, so a
// change to that record affects both procedures.
void Serve_TarnAccessDR_1Clk_W(const TarnTAP_AccessDR_NoClk_WIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TarnTAP_AccessDR_1Clk_W(call.eng, a.connectId, &a.TDI, a.TDIrev, a.len, a.WRoffset, &a.WRmask, a.deselect,
                                   call.peer));
}
void Serve_TarnAccessIR(const TarnTAP_AccessIRIn& a, TAPOp_Error& r, const CallContext& call) {
    // The record holds a plain TDI value but the operation wants a pointer to 40-bit scan data,
    // hence the local with a zero high part.
    ScanData40 tdi = S40(a.TDI, 0);
    Set(r, TarnTAP_AccessIR(call.eng, a.connectId, &tdi, a.TDIrev, a.deselect, call.peer));
}
void Serve_TarnAccessIR_1Clk(const TarnTAP_AccessIRIn& a, TAPOp_Error& r, const CallContext& call) {
    ScanData40 tdi = S40(a.TDI, 0);
    Set(r, TarnTAP_AccessIR_1Clk(call.eng, a.connectId, &tdi, a.TDIrev, a.deselect, call.peer));
}
void Serve_TarnClockTarn(const TarnTAP_ClockTarnIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TarnTAP_ClockTarn(call.eng, a.connectId, a.nclocks, a.deselect, call.peer));
}
void Serve_AccessDR_W(const TAPOp_AccessDR_WIn& a, TAPOp_Error& r, const CallContext& call) {
    ScanData40 tdi = S40(a.TDI_low, a.TDI_high), mask = S40(a.WRmask_low, a.WRmask_high);
    Set(r, TAPOp_AccessDR_W(call.eng, a.connectId, &tdi, a.TDIrev, a.len, a.WRoffset, &mask, a.deselect, call.peer));
}
void Serve_SystemResetSignal(const TAPOp_SystemResetSignalIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_SystemResetSignal(call.eng, a.connectId, a.level, a.deselect, call.peer));
}
void Serve_AccessDR_RW(const TAPOp_AccessDR_RWIn& a, TAPOp_AccessDR_RWOut& r, const CallContext& call) {
    // tdo starts at zero, so if the operation returns an error without writing it, the reply
    // carries zeros and not stack contents.
    ScanData40 tdi = S40(a.TDI_low, a.TDI_high), mask = S40(a.WRmask_low, a.WRmask_high), tdo{0, 0};
    Set(r.err, TAPOp_AccessDR_RW(call.eng, a.connectId, &tdi, a.TDIrev, &tdo, a.TDOrev, a.len, a.WRoffset, &mask,
                                 a.RDoffset, a.deselect, call.peer));
    // The halves are copied back after the call whatever err says; the operation wrote to the
    // local, not to the record.
    r.TDO_low = tdo.low;
    r.TDO_high = tdo.high;
}
void Serve_AccessIR(const TAPOp_AccessIRIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_AccessIR(call.eng, a.connectId, a.TDI, a.TDIrev, a.deselect, call.peer));
}
// TDI, TMS and TDO are word arrays inside the records, and the player fills r.TDO in place. Bit 40
// of the sequence, for example, is bit 8 of word 1 in each of them.
void Serve_AnySequence_RW(const TAPOp_AnySequence_RWIn& a, TAPOp_AnySequence_RWOut& r, const CallContext& call) {
    Set(r.err, TAPOp_AnySequence_RW(call.eng, a.connectId, a.numTCKs, a.TDI, a.TMS, r.TDO, a.deselect, call.peer));
}
// Takes the same argument record as the read-back form, but the result is a bare error, so there
// is nowhere to return TDO bits.
void Serve_AnySequence_W(const TAPOp_AnySequence_RWIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_AnySequence_W(call.eng, a.connectId, a.numTCKs, a.TDI, a.TMS, a.deselect, call.peer));
}
void Serve_SetControlMacros(const TAPOp_SetControlMacrosIn& a, TAPOp_Error& r, const CallContext& call) {
    ScanData40 mask = S40(a.eventMask_low, a.eventMask_high), x = S40(a.eventXOR_low, a.eventXOR_high);
    Set(r, TAPOp_SetControlMacros(call.eng, a.connectId, a.flags, a.eventMacroNo, a.preExecMacroNo, a.executeMacroNo,
                                  a.postExecMacroNo, a.stopMacroNo, &mask, &x, call.peer));
}
void Serve_ReadPPBFlags(const uint8_t& id, TAPOp_ReadPPBFlagsOut& r, const CallContext& call) {
    Set(r.err, TAPOp_ReadPPBFlags(call.eng, id, &r.flags, call.peer));
}
// ParamBlock.len is passed as a count of words together with a word pointer. Serve_FillMacroBuffer
// differs: it passes bytes and a byte count.
void Serve_DefineMacro(const TAPOp_DefineMacroIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_DefineMacro(call.eng, a.connectId, a.macroNo, a.callDetails, a.nTimes, a.ParamBlock.val,
                             a.ParamBlock.len, call.peer));
}
TAPOp_Error Engine_RunMacro(Engine& eng, const TAPOp_RunMacroIn& a, uint32_t blockLen, uint8_t* result,
                            uint32_t capacity, uint32_t* produced, uint32_t* lineError, uint32_t* loopError,
                            std::string_view peer) {
    // On a little-endian host the words are already the byte stream: no copy per run.
    std::vector<uint8_t> copy;
    // Viewing the words as bytes is allowed by the aliasing rules and copies nothing, so the block
    // must stay in place until the run returns.
    const uint8_t* block = reinterpret_cast<const uint8_t*>(a.ParamBlock.val);
    // Only a host of another byte order pays for the conversion. The vector is declared outside
    // this branch because block points into it during the run.
    if constexpr (std::endian::native != std::endian::little) {
        copy = WordBytes(a.ParamBlock);
        block = copy.data();
    }
    // A null block counts as zero bytes whatever its len says.
    const uint32_t available = a.ParamBlock.val ? a.ParamBlock.len * 4 : 0;
    // Limits the caller's figure to what the block holds. With 3 words, 12 bytes are available: a
    // blockLen of 0xFFFFFFFF becomes 12, while 10, as for a buffer filled to 10 bytes and padded
    // to whole words, stays 10 and hides the padding.
    if (blockLen > available) blockLen = available;
    *produced = capacity;
    // produced goes in holding the capacity of result and comes back as the bytes written, so it
    // has to be set before this call. A block without words is passed as null.
    return TAPOp_RunMacro(eng, a.connectId, a.macroNo, available == 0 ? nullptr : block, blockLen, lineError, loopError,
                          result, produced, static_cast<int32_t>(a.nTimes), a.deselect, peer);
}
void Serve_DisplayMacro(const TAPOp_DisplayMacroIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_DisplayMacro(call.eng, a.connectId, a.macroNo, call.peer));
}
void Serve_DeleteMacro(const TAPOp_DisplayMacroIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_DeleteMacro(call.eng, a.connectId, a.macroNo, call.peer));
}
void Serve_DeleteAllMacros(const uint8_t& id, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_DeleteAllMacros(call.eng, id, call.peer));
}
// The record carries four split 40-bit values, joined here before the call. No scanned data is
// returned: the result is the error code alone.
void Serve_TarnAccessDR_RW_And_Test(const TarnTAP_AccessDR_RW_And_TestIn& a, TAPOp_Error& r, const CallContext& call) {
    ScanData40 tdi = S40(a.TDI_low, a.TDI_high), maskBits = S40(a.maskBits_low, a.maskBits_high),
               resBits = S40(a.resBits_low, a.resBits_high), mask = S40(a.WRmask_low, a.WRmask_high);
    Set(r, TarnTAP_AccessDR_RW_And_Test(call.eng, a.connectId, &tdi, a.TDIrev, a.TDOrev, a.len, &maskBits, &resBits,
                                        a.WRoffset, &mask, a.RDoffset, a.nTries, a.deselect, call.peer));
}
void Serve_ReadPrivateFlags(const uint8_t& id, TAPOp_ReadPrivateFlagsOut& r, const CallContext& call) {
    Set(r.err, TAPOp_ReadPrivateFlags(call.eng, id, &r.flags, call.peer));
}
void Serve_WritePrivateFlags(const TAPOp_WritePrivateFlagsIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_WritePrivateFlags(call.eng, a.connectId, a.flags, call.peer));
}
// The operation fills the block inside the result record directly, so no copy follows the call.
void Serve_ReadCommonData(const TAPOp_ReadCommonDataIn& a, TAPOp_ReadCommonDataOut& r, const CallContext& call) {
    Set(r.err, TAPOp_ReadCommonData(call.eng, a.connectId, r.commonBlk, a.deselect, call.peer));
}
void Serve_WriteCommonData(const TAPOp_WriteCommonDataIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_WriteCommonData(call.eng, a.connectId, a.commonBlk, a.deselect, call.peer));
}
void Serve_WritePPBUser1(const TAPOp_WritePPBUser1In& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_WritePPBUser1(call.eng, a.connectId, a.user1, call.peer));
}
void Serve_WritePPBUser2(const TAPOp_WritePPBUser2In& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_WritePPBUser2(call.eng, a.connectId, a.user2, call.peer));
}
// Converts the words to bytes on every host, unlike Engine_RunMacro. The byte count is always a
// multiple of four, so 5 words arrive as 20 bytes, and an empty block is passed as null with
// length 0.
void Serve_FillMacroBuffer(const TAPOp_FillMacroBufferIn& a, TAPOp_Error& r, const CallContext& call) {
    std::vector<uint8_t> bytes = WordBytes(a.ParamBlock);
    Set(r, TAPOp_FillMacroBuffer(call.eng, a.connectId, a.bufferNo, bytes.empty() ? nullptr : bytes.data(),
                                 static_cast<uint32_t>(bytes.size()), call.peer));
}
void Serve_PingServer(const uint8_t& id, TAPOp_Error& r, const CallContext& call) {
    Set(r, TouchConnection(call.eng, id, call.peer));
}
void Serve_TestResetSignal(const TAPOp_SystemResetSignalIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_TestResetSignal(call.eng, a.connectId, a.level, a.deselect, call.peer));
}
void Serve_GetModelDetails(const TAPOp_GetModelDetailsIn& a, TAPOp_GetModelDetailsOut& r, const CallContext& call) {
    Set(r.err, TAPOp_GetModelDetails(call.eng, a.connectId, r.dataBlk, a.deselect, call.peer));
}
void Serve_Wait(const TAPOp_WaitIn& a, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_Wait(call.eng, a.connectId, a.us_delay, call.peer));
}
void Serve_SetAutoBypassInstruction(const TAPOp_SetAutoBypassInstructionIn& a, TAPOp_Error& r,
                                    const CallContext& call) {
    Set(r, TAPOp_SetAutoBypassInstruction(call.eng, a.connectId, a.auto_bypass, call.peer));
}
void Serve_FlushScanQueue(const uint8_t& id, TAPOp_Error& r, const CallContext& call) {
    Set(r, TAPOp_FlushScanQueue(call.eng, id, call.peer));
}
void Serve_TarnAccessIR_nClks(const TarnTAP_AccessIR_nClksIn& a, TAPOp_Error& r, const CallContext& call) {
    ScanData40 tdi = S40(a.TDI, 0);
    Set(r, TarnTAP_AccessIR_nClks(call.eng, a.connectId, &tdi, a.TDIrev, a.nclks, a.deselect, call.peer));
}

// Copies the buffer out, so the caller's bytes stay unchanged if the buffer is refilled later. A
// valid but unfilled buffer gives true with no bytes, so the return value, not the size, tells
// success from refusal.
bool Engine_MacroBuffer(Engine& eng, uint8_t connectId, uint32_t bufferNo, std::vector<uint8_t>* bytes,
                        std::string_view peer) {
    // Cleared before the checks, so a false return never leaves earlier contents behind.
    bytes->clear();
    // Both checks must come before the indexing below: buffer numbers are 0 and 1, and connectId
    // is used as an index only once it is known to be valid for this peer.
    if (bufferNo > 1 || !ConnectionIdValid(eng, connectId, peer)) return false;
    const MacroBuffer& b = eng.state().connections[connectId].macroBuffer[bufferNo];
    // The smaller of fill and the actual size keeps the end iterator inside the data: a fill of
    // 300 over 256 stored bytes copies 256.
    size_t n = std::min<size_t>(b.fill, b.data.size());
    bytes->assign(b.data.begin(), b.data.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

}  // namespace engine::service
