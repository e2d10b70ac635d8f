// The Tarn-TAP scans: one TAP's instruction and data registers on the shared chain, with write
// and read windows, bit reversal, trailing Run-Test/Idle clocks and an optional deselect.
//
// Each operation has an outer handler (id check, hardware section, chain switch) and an internal
// form that runs with the connection already current; the macro runner calls the internal forms
// inside its own hardware section. Results are TAPOp codes: kErrClosedConnection (bad
// connection), kErrChainState (disturbed, or the chain not parked in Select-DR-Scan),
// kErrBadParameter (bad arguments), kErrPollFailed (read-and-test never matched), TapOpFromHw(e)
// for an interface error e, or a switch failure (kErrBusy). Every failure has deselected and
// released the hardware section completely.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/tapop_records.h"
#include "server/engine/peers.h"

namespace engine {

class Engine;

// Deprecated operations 7..11: their slot in a connection's warning flags. Slots 0..4 record the
// first direct call, slots 5..9 the first use in a macro definition. -1 for any other operation.
int DeprecatedSlot(uint32_t procedure);
// Writes the once-per-connection warning of a call (fromMacroDefinition false) or of a macro
// definition (true) when it was not written yet for this connection.
void WarnDeprecatedOnce(Engine& eng, uint32_t connectId, uint32_t procedure, bool fromMacroDefinition);

// A read-and-test poll's count comes from the peer, and the poll holds every other client while
// it runs: it performs at most kMaxPollTries scans, and one still unmatched after kPollBudgetMs of
// work gives up with kErrPollFailed as if its tries had run out.
inline constexpr uint32_t kMaxPollTries = 65536;
inline constexpr uint32_t kPollBudgetMs = 5000;

// ---- Outer handlers (procedures 5..11, 25, 42) ----
TAPOp_Error TarnTAP_AccessDR_RW(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev, ScanData40* TDO,
                                uint8_t TDOrev, uint8_t len, uint8_t WRoffset, const ScanData40* WRmask,
                                uint8_t RDoffset, uint8_t nclks, uint8_t deselect,
                                std::string_view peer = kEngineCaller);
TAPOp_Error TarnTAP_AccessDR_RW_And_Test(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                         uint8_t TDOrev, uint8_t len, const ScanData40* maskBits,
                                         const ScanData40* resBits, uint8_t WRoffset, const ScanData40* WRmask,
                                         uint8_t RDoffset, uint32_t nTries, uint8_t deselect,
                                         std::string_view peer = kEngineCaller);
TAPOp_Error TarnTAP_AccessDR_W(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                               uint8_t WRoffset, const ScanData40* WRmask, uint8_t nclks, uint8_t deselect,
                               std::string_view peer = kEngineCaller);
TAPOp_Error TarnTAP_AccessDR_NoClk_W(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                     uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                     std::string_view peer = kEngineCaller);
TAPOp_Error TarnTAP_AccessDR_1Clk_W(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                                    uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                    std::string_view peer = kEngineCaller);
TAPOp_Error TarnTAP_AccessIR(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev, uint8_t deselect,
                             std::string_view peer = kEngineCaller);
TAPOp_Error TarnTAP_AccessIR_1Clk(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                  uint8_t deselect, std::string_view peer = kEngineCaller);
TAPOp_Error TarnTAP_AccessIR_nClks(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                   uint8_t nclks, uint8_t deselect, std::string_view peer = kEngineCaller);
// One function for both parts (outer and internal).
TAPOp_Error TarnTAP_ClockTarn(Engine& eng, uint32_t connectId, uint8_t nclocks, uint8_t deselect,
                              std::string_view peer = kEngineCaller);

// ---- Internal forms ----
// The connection is valid and current, its TAP is tapIndex, and the caller holds the hardware
// section: an internal form neither enters nor leaves it on success (a failure releases it
// completely, as every failure does).
// canBuffer 1 queues the read-back to the destination set with HW_SetScanOption; TDO is then
// not written.
TAPOp_Error TarnTAP_AccessDR_RW_Internal(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                         ScanData40* TDO, uint8_t TDOrev, uint8_t len, uint8_t WRoffset,
                                         const ScanData40* WRmask, uint8_t RDoffset, uint8_t nclks, uint8_t deselect,
                                         uint32_t canBuffer, uint32_t tapIndex);
TAPOp_Error TarnTAP_AccessDR_RW_And_Test_Internal(Engine& eng, uint32_t connectId, const ScanData40* TDI,
                                                  uint8_t TDIrev, uint8_t TDOrev, uint8_t len,
                                                  const ScanData40* maskBits, const ScanData40* resBits,
                                                  uint8_t WRoffset, const ScanData40* WRmask, uint8_t RDoffset,
                                                  uint32_t nTries, uint8_t deselect, uint32_t tapIndex, uint32_t lineNo,
                                                  uint32_t loopNo, uint32_t resultOffset, uint32_t hardwarePoll);
TAPOp_Error TarnTAP_AccessDR_W_Internal(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                        uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t nclks,
                                        uint8_t deselect, uint32_t tapIndex);
TAPOp_Error TarnTAP_AccessDR_NoClk_W_Internal(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                              uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                              uint32_t tapIndex);
// The deprecation wrapper of the NoClk form (warning, then the internal form).
TAPOp_Error TarnTAP_AccessDR_NoClk_W_Warned(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                            uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                            uint32_t tapIndex);
TAPOp_Error TarnTAP_AccessDR_1Clk_W_Internal(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                             uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect,
                                             uint32_t tapIndex);
TAPOp_Error TarnTAP_AccessIR_Internal(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                      uint8_t deselect, uint32_t tapIndex);
TAPOp_Error TarnTAP_AccessIR_1Clk_Internal(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                           uint8_t deselect, uint32_t tapIndex);
TAPOp_Error TarnTAP_AccessIR_nClks_Internal(Engine& eng, uint32_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                            uint8_t nclks, uint8_t deselect, uint32_t tapIndex);

}  // namespace engine
