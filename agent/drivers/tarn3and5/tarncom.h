// TarnCom: the TAP-level operations the Tarn3 and Tarn5 families share. It defines the run
// control, halt, debug-state test and comms-channel macros of a connection, performs the TAP
// command arrays of the driver image, reads and writes the debug comms channel, requests a
// halt and tests for debug-state entry (calling back the family's ProcessDebugStateEntry).
#pragma once

#include <cstdint>

#include "agent/drivers/tarn3and5/drvcommon.h"
#include "agent/drivers/tarn3and5/tarndadop.h"

// A scan template: whole-word flag, bit-reversed flag (scanned as TDIrev) and the chain bits.
struct TarnComBundle {
    uint32_t wholeWord;
    uint32_t bitReversed;
    uint32_t words[8];  // a Stopgate chain image (at most 255 bits)
    ScanData40 First40() const { return ScanData40{words[0], static_cast<uint8_t>(words[1] & 0xFF)}; }
};

struct TarnComContext {
    void* familyContext;
    ppd::ProcDesc procDesc;
    DAD_AgentState* agent;
    SCSelect* sel;
    SCRMan* scr;
    const TarnDadOp* familyTable;
    uint8_t connectId;
    uint8_t stopgateLength;  // bits; 0 without a register decoder
    uint32_t maskWords;      // ceil(stopgateLength / 32)
    uint32_t hasComms;
    TarnComBundle commsControlRead, commsControlWrite, statusSelect, stopRequest, requestRelease, commsDataSelect,
        commsDataWrite;
    uint32_t debugMask[8], debugValue[8], readReady[8], writeReady[8];
    uint32_t haltPending;
    uint8_t debugcellVersion;
    DriverStatus* lastError;             // the driver connection's last-error word
    const DriverServices* services;      // the driver connection's
    pp::tapop::MacroBlocks* macro;       // the driver connection's macro blocks
    pp::tapclient::TAPOpClient* client;  // the driver connection's

    tarn35::ScanCtx Scan() const { return tarn35::ScanCtx{connectId, sel, scr, lastError, services, macro, client}; }
};

DriverStatus TarnCom_Initialise(const ppd::ProcDesc* procDesc, DAD_AgentState* agent, void* familyContext,
                                uint8_t connectId, SCSelect* sel, SCRMan* scr, const TarnDadOp* familyTable,
                                uint32_t* commsTransferSize, TarnComContext** out, uint32_t* debugcellVersion,
                                DriverStatus* lastError, const DriverServices* services, pp::tapop::MacroBlocks* macro,
                                pp::tapclient::TAPOpClient* client);
DriverStatus TarnCom_Finalise(TarnComContext* ctx);
// Performs a TAP command array now; every entry but the last with deselect 0.
DriverStatus TarnCom_ProcessTAPCommandArray(TarnComContext* ctx, const ppd::TaggedList& list,
                                            const ppd::MaskedEntry& intest, uint8_t finalDeselect);
DriverStatus TarnCom_ReadDCCData(TarnComContext* ctx, uint32_t* words, uint32_t room, uint32_t* count);
DriverStatus TarnCom_WriteDCCData(TarnComContext* ctx, const uint32_t* words, uint32_t count, uint32_t* written);
DriverStatus TarnCom_ResetDCC(TarnComContext* ctx);
DriverStatus TarnCom_RequestHaltExecution(TarnComContext* ctx);
// An entry code, 0 or 2 in debug state, 3 not, or a status (StatusCode) in the same int.
int TarnCom_TestDebugState(TarnComContext* ctx);
// An entry code (0, 2, 3, 36, 40) or a status (StatusCode) in the same int.
int TarnCom_TestForDebugStateEntry(TarnComContext* ctx, uint32_t userCode, uint32_t syncCancelled);

// Appends a core-map tagged entry list in macro form (scan-chain select layer).
DriverStatus TarnCom_MacroiseList(TarnComContext* ctx, uint8_t macro, int list);
// True when the words of `status` under `mask` equal `value` over `words` words.
bool Tarn35_StatusMatches(const uint32_t* status, const uint32_t* mask, const uint32_t* value, uint32_t words);
// Fills a bundle from a core-map chain mask (zero when absent).
void Tarn35_BundleFromMask(const ppd::CoreMap& map, int mask, TarnComBundle* b);
