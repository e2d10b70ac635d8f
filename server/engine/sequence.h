// The TMS/TDI sequence player: an agent clocks its TAP with raw TMS and TDI bits as if its TAP
// were alone on the chain. The player follows the TAP controller state while it plays, inserts the
// other TAPs' bits around every DR and IR shift (BYPASS bits around a DR shift, the standing
// instructions around an IR shift), and restores the connection's scan-chain select and IR after
// a pass through Test-Logic-Reset. A sequence that stops elsewhere than Run-Test/Idle or
// Select-DR-Scan without deselect leaves the chain state unknown to the other scan forms
// (they answer kErrChainState) and the next sequence continues where it stopped.
//
// Results: kOk; kErrClosedConnection (bad connection); kErrChainState (disturbed, or deselected in
// a state other than Run-Test/Idle or Select-DR-Scan: the TAP controllers are then reset and the
// other connections disturbed); kErrBadParameter (TDI or TMS missing, no clocks, or read-back
// without TDO); kErrShiftReentered (a shift re-entered from a pause, still clocked to the end);
// kErrSequenceIRLength (an IR shift whose length is not the TAP's IR length or that does not end
// within the sequence); TapOpFromHw(n) for a unit error n; kErrBusy from the switch.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/engine/errors.h"
#include "server/engine/peers.h"

namespace engine {

class Engine;

inline constexpr uint32_t kSequenceWords = 8;

// IEEE 1149.1 state encoding.
enum TAPStateCode : uint32_t {
    kTapExit2DR = 0,
    kTapExit1DR = 1,
    kTapShiftDR = 2,
    kTapPauseDR = 3,
    kTapSelectIRScan = 4,
    kTapUpdateDR = 5,
    kTapCaptureDR = 6,
    kTapSelectDRScan = 7,
    kTapExit2IR = 8,
    kTapExit1IR = 9,
    kTapShiftIR = 10,
    kTapPauseIR = 11,
    kTapRunTestIdle = 12,
    kTapUpdateIR = 13,
    kTapCaptureIR = 14,
    kTapTestLogicReset = 15,
};

// The next-state function for TMS 0 or 1; states above 15 do not change.
void NextTAPState(uint32_t* state, uint8_t TMS);
// Bits position .. position + n - 1 of the word array := bits 0 .. n - 1 of value (n up to 64).
// Bits at or beyond `limitBits` are not written.
void PutBitField(uint32_t* words, uint32_t position, uint32_t n, uint64_t value,
                 uint32_t limitBits = 32 * kSequenceWords);

// Bit i of the sequence is bit i mod 32 of word i / 32 of TDI, TMS and TDO (8 words each).
TAPOp_Error TAPOp_AnySequence_RW(Engine& eng, uint32_t connectId, uint8_t numTCKs, const uint32_t* TDI,
                                 const uint32_t* TMS, uint32_t* TDO, uint8_t deselect,
                                 std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_AnySequence_W(Engine& eng, uint32_t connectId, uint8_t numTCKs, const uint32_t* TDI,
                                const uint32_t* TMS, uint8_t deselect, std::string_view peer = kEngineCaller);
TAPOp_Error TAPOp_AnySequence_Internal(Engine& eng, uint32_t connectId, uint8_t numTCKs, const uint32_t* TDI,
                                       const uint32_t* TMS, uint32_t* TDO, uint8_t deselect, uint32_t readBack,
                                       std::string_view peer = kEngineCaller);

}  // namespace engine
