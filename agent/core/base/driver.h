// The agent core's one way to the generic-operations table (DADGenOp, agent/drivers/dadgenop.h).
//
// DriverOps holds a table and a connection; it has one method per slot. A method calls the slot
// when the table provides it and answers a DriverCall either way: the slot's status, or that the
// slot is missing (no table, or a family without the operation). The caller never looks at a
// slot: it says what its operation answers, as a driver status (Code) or as an RDI error (Rdi),
// and, where the operation means something else without the slot, what it answers then.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"
#include "agent/tapclient/dad_status.h"

// What one slot call came to.
class DriverCall {
public:
    // A call the slot answered (the int of a DriverStatus, or of TestForDebugStateEntry's
    // entry code); `scrman` is the connection's scan-chain register layer, asked for the target
    // status after a failure (null: the status as it is).
    constexpr DriverCall(int code, SCRMan* scrman) : code_(code), scrman_(scrman) {}
    constexpr DriverCall(DriverStatus status, SCRMan* scrman) : DriverCall(StatusCode(status), scrman) {}
    // A slot the table lacks.
    static constexpr DriverCall Missing() {
        DriverCall call(0, nullptr);
        call.missing_ = true;
        return call;
    }

    bool IsMissing() const { return missing_; }
    // True when the slot ran and answered kOk.
    bool Ok() const { return !missing_ && code_ == 0; }
    // True when the slot is missing or answered a failure.
    bool Failed() const { return !Ok(); }

    // The answer as a driver status code: 0, the slot's failure, or kUnsupported (27) for a
    // missing slot, which the contract reads as an operation not supported.
    int Code() const { return Code(StatusCode(DriverStatus::kUnsupported)); }
    // The same, with the caller's answer for a missing slot.
    int Code(int ifMissing) const { return missing_ ? ifMissing : code_; }

    // The code with the target status first: 0, the target status after a failure when the
    // scan-chain register layer reports one, else the failure; kUnsupported for a missing slot.
    int TargetCode() const { return TargetCode(StatusCode(DriverStatus::kUnsupported)); }
    int TargetCode(int ifMissing) const;

    // The answer as an RDI error: 0, the slot's failure mapped with the target status first
    // (what the scan-chain register layer reports, when there is one), or kUnsupported mapped
    // for a missing slot.
    int Rdi() const { return Rdi(RdiErrorFromDriverStatus(DriverStatus::kUnsupported)); }
    // The same, with the caller's RDI answer for a missing slot.
    int Rdi(int ifMissing) const;
    // The failure mapped without asking for the target status (0 stays 0; a missing slot gives
    // kUnsupported mapped).
    int PlainRdi() const { return RdiErrorFromDriverStatus(Code()); }

private:
    int code_ = 0;
    SCRMan* scrman_ = nullptr;
    bool missing_ = false;
};

// One driver connection seen through its family's table. Cheap to copy; make one where needed
// (DriverOf in agent_state.h gives the agent's).
class DriverOps {
public:
    DriverOps(const DADGenOp* table, DADDriverHandle handle, SCRMan* scrman = nullptr)
        : table_(table), handle_(handle), scrman_(scrman) {}

    // A table and an open connection.
    bool Open() const { return table_ != nullptr && handle_.state != nullptr; }
    DADDriverHandle Handle() const { return handle_; }

    DriverCall Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family,
                          SCRMan** scrmanOut, uint32_t word1, uint32_t word2, DADDriverHandle* handleOut,
                          WPBP_State** wpbpLocation, const RDI_HostIF* hostif, uint32_t monitorMode,
                          const DriverServices* services) const;
    DriverCall Finalise() const;
    DriverCall ReadStopgateRegister(uint32_t reg, uint32_t* value) const;
    DriverCall WriteStopgateRegister(uint32_t reg, const uint32_t* value) const;
    DriverCall ReadTarnRegs(uint32_t mask, uint32_t* values) const;
    DriverCall WriteTarnRegs(uint32_t mask, const uint32_t* values) const;
    DriverCall ReadMemoryWords(uint32_t address, uint32_t* buffer, uint32_t count, uint32_t mode) const;
    DriverCall WriteMemoryWords(uint32_t address, const uint32_t* data, uint32_t count, uint32_t mode) const;
    DriverCall ReadMemoryBytes(uint32_t address, uint8_t* buffer, uint32_t count, uint32_t mode) const;
    DriverCall WriteMemoryBytes(uint32_t address, const uint8_t* data, uint32_t count, uint32_t mode) const;
    DriverCall ReadMemoryHalfwords(uint32_t address, uint16_t* buffer, uint32_t count, uint32_t mode) const;
    DriverCall WriteMemoryHalfwords(uint32_t address, const uint16_t* data, uint32_t count, uint32_t mode) const;
    DriverCall StartExecution(uint8_t syncStart, uint32_t singleStep) const;
    DriverCall StartCodeExecution(uint32_t address, uint32_t singleStep, uint32_t cpsr) const;
    DriverCall SetLogging(uint32_t flags) const;
    DriverCall IndicateDownloadInProgress(uint32_t on) const;
    DriverCall ReadIOBit(uint32_t bit, uint32_t* value) const;
    DriverCall WriteIOBit(uint32_t bit, uint32_t value) const;
    DriverCall WriteSystemResetBit(uint32_t asserted) const;
    DriverCall AssertTestLogicResetBit(uint32_t milliseconds) const;
    DriverCall HaltExecution(uint32_t* entered, uint32_t* cause, uint32_t* watchpointHit, uint32_t* pc,
                             uint32_t* cpsr) const;
    DriverCall ReadDCCData(uint32_t* buffer, uint32_t maxWords, uint32_t* count) const;
    DriverCall WriteDCCData(const uint32_t* words, uint32_t count, uint32_t* sent) const;
    DriverCall ResetDCC() const;
    DriverCall CheckSingleStepSupport() const;
    DriverCall GetMaxTransferSizes(MaxTransferSizes* sizes) const;
    DriverCall SetVectorCatch(uint32_t vectorBits) const;
    DriverCall ProvideBPHALState(BPHAL_Block* block) const;
    DriverCall ReadTarnReg(uint32_t index, uint32_t* value) const;
    DriverCall WriteTarnReg(uint32_t index, uint32_t value) const;
    DriverCall WriteBackRegisters() const;
    // Its Code() is the entry code (entrycode::) or the failure's status.
    DriverCall TestForDebugStateEntry(uint32_t syncCancelled, uint32_t* entered, uint32_t* cause,
                                      uint32_t* watchpointHit, uint32_t* pc, uint32_t* cpsr) const;
    DriverCall ReadPrivateFlags(uint32_t* flags) const;
    DriverCall WritePrivateFlags(uint32_t flags) const;
    DriverCall SetBreakOnReset() const;
    DriverCall ClearBreakOnReset() const;
    DriverCall GetChipType(char* name, uint32_t* revision, uint32_t* debugcellVersion) const;
    DriverCall ReadCPRegister(uint32_t cp, uint32_t reg, uint32_t word, uint8_t sel1, uint8_t sel2, uint8_t sel3,
                              uint32_t* value) const;
    DriverCall WriteCPRegister(uint32_t cp, uint32_t reg, uint32_t word, uint8_t sel1, uint8_t sel2, uint8_t sel3,
                               const uint32_t* value) const;
    DriverCall IsCacheTypeValid(uint32_t type, uint32_t* flag) const;
    DriverCall GetMemoryControllerType(uint32_t* type) const;
    DriverCall LogString(const char* text) const;
    DriverCall ReinstateAfterReset() const;
    DriverCall IsProcessorRunning(uint32_t* running) const;
    DriverCall GetBreakDetails(uint8_t probe, uint32_t scanCheck, uint32_t* watchUnits, uint32_t* breakUnits,
                               uint32_t* firstBreakUnit) const;
    DriverCall SetBreak(uint32_t unit, const uint32_t values[7]) const;
    DriverCall SetBreaks(uint32_t watchUnits, uint32_t breakUnits, uint32_t firstBreakUnit,
                         const uint32_t* values) const;
    DriverCall DbgShowBreaks() const;
    DriverCall KRXInitialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, uint32_t word,
                             KRXHandle* out, const DriverServices* services) const;
    DriverCall KRXFinalise(KRXHandle h) const;
    DriverCall KRXAccessReg(KRXHandle h, uint32_t readFlag, uint32_t reg, uint32_t* value) const;

    // Questions of several slots at once, asked before a sequence starts that needs them all:
    // whether the table can write breakpoint units (SetBreaks or SetBreak), do the reset-and-stop
    // sequence (system reset, test-logic reset, break on reset set and cleared), and run code.
    bool CanWriteBreakUnits() const;
    bool CanResetAndStop() const;
    // Code run in debug state: started, then watched until the core is back.
    bool CanRunCode() const;
    // The connection's private flag word on the server, read and written.
    bool KeepsPrivateFlags() const;
    // The comms channel, read (core to host) and written (host to core).
    bool ReadsCommsChannel() const;
    bool WritesCommsChannel() const;

private:
    template <auto Slot, typename... Args>
    DriverCall Call(Args... args) const;

    const DADGenOp* table_;
    DADDriverHandle handle_;
    SCRMan* scrman_;
};
