// The slot wrappers of DriverOps: each calls its slot when the table has it.
#include "agent/core/base/driver.h"

#include <type_traits>

#include "agent/tapclient/scrman.h"

// Forwards driver operations to the slots of a DADGenOp table and turns each outcome into a
// DriverCall. Most wrappers go through the Call template, which puts the stored handle_ in front
// of the arguments; Initialise and the KRX methods test and call their slots directly because they
// don't pass that handle. The DriverCall also carries scrman_, so the target status is asked for
// only when TargetCode or Rdi is read, not when the slot runs. The yes/no questions look at the
// table alone and call no slot.
int DriverCall::TargetCode(int ifMissing) const {
    return missing_ ? ifMissing : SCRMan_StatusAfterFailure(scrman_, code_);
}

// The missing case must be tested first: a missing call holds code 0 and would otherwise come out
// as success. ifMissing is returned unmapped, so it has to be an RDI error already; passing the
// driver status 27 would give the caller a plain 27.
int DriverCall::Rdi(int ifMissing) const {
    if (missing_) return ifMissing;
    return RdiErrorFromDriverStatus(SCRMan_StatusAfterFailure(scrman_, code_));
}

// Slot is a member pointer into DADGenOp, fixed at compile time, and Args are deduced from what
// the wrapper passes. Arguments travel by value, so an output reaches the caller only through its
// pointer. The template is defined in this source file, so a wrapper that uses it belongs here
// too.
template <auto Slot, typename... Args>
DriverCall DriverOps::Call(Args... args) const {
    // The table is tested before the slot, since reading a member through a null table is
    // undefined. The handle isn't tested: with a table but a null handle_.state the slot is still
    // called, so callers that need an open connection ask Open() first.
    if (table_ == nullptr || table_->*Slot == nullptr) return DriverCall::Missing();
    // decltype doesn't evaluate its operand, so the slot runs once, in the branch that is kept. An
    // int answer is stored as it is; another status type goes through StatusCode first.
    if constexpr (std::is_same_v<decltype((table_->*Slot)(handle_, args...)), int>)
        return DriverCall((table_->*Slot)(handle_, args...), scrman_);
    else
        return DriverCall(StatusCode((table_->*Slot)(handle_, args...)), scrman_);
}

// The new connection comes back through handleOut and scrmanOut only. This object keeps its old
// handle_ and scrman_, so later calls need a DriverOps built from the new values.
DriverCall DriverOps::Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, char family,
                                 SCRMan** scrmanOut, uint32_t word1, uint32_t word2, DADDriverHandle* handleOut,
                                 WPBP_State** wpbpLocation, const RDI_HostIF* hostif, uint32_t monitorMode,
                                 const DriverServices* services) const {
    if (table_ == nullptr || table_->Initialise == nullptr) return DriverCall::Missing();
    // The braces pick the DriverCall constructor that fits the slot's return type. A failure is
    // paired with this object's scrman_, not with *scrmanOut; if scrman_ is null, the driver's own
    // status stands.
    return {table_->Initialise(tapPos, agent, procDesc, family, scrmanOut, word1, word2, handleOut, wpbpLocation,
                               hostif, monitorMode, services),
            scrman_};
}

DriverCall DriverOps::KRXInitialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, uint32_t word,
                                    KRXHandle* out, const DriverServices* services) const {
    if (table_ == nullptr || table_->KRXInitialise == nullptr) return DriverCall::Missing();
    return {table_->KRXInitialise(tapPos, agent, procDesc, word, out, services), scrman_};
}

// Takes the KRXHandle from the caller, as this object stores none; handle_ plays no part in the
// call.
DriverCall DriverOps::KRXFinalise(KRXHandle h) const {
    if (table_ == nullptr || table_->KRXFinalise == nullptr) return DriverCall::Missing();
    return {table_->KRXFinalise(h), scrman_};
}

DriverCall DriverOps::KRXAccessReg(KRXHandle h, uint32_t readFlag, uint32_t reg, uint32_t* value) const {
    if (table_ == nullptr || table_->KRXAccessReg == nullptr) return DriverCall::Missing();
    return {table_->KRXAccessReg(h, readFlag, reg, value), scrman_};
}

// One of the two slots is enough, so true doesn't promise SetBreaks. With only SetBreak in the
// table, SetBreaks still answers Missing and doesn't fall back to it.
bool DriverOps::CanWriteBreakUnits() const {
    return table_ != nullptr && (table_->SetBreaks != nullptr || table_->SetBreak != nullptr);
}

// Both slots are needed: with StartCodeExecution alone, code could be started but its return to
// debug state not seen through TestForDebugStateEntry.
bool DriverOps::CanRunCode() const {
    return table_ != nullptr && table_->StartCodeExecution != nullptr && table_->TestForDebugStateEntry != nullptr;
}

bool DriverOps::KeepsPrivateFlags() const {
    return table_ != nullptr && table_->ReadPrivateFlags != nullptr && table_->WritePrivateFlags != nullptr;
}

bool DriverOps::ReadsCommsChannel() const { return table_ != nullptr && table_->ReadDCCData != nullptr; }

bool DriverOps::WritesCommsChannel() const { return table_ != nullptr && table_->WriteDCCData != nullptr; }

// All four slots must be there before the sequence begins. A table lacking only ClearBreakOnReset
// answers false, as the break on reset could be set but not cleared again.
bool DriverOps::CanResetAndStop() const {
    return table_ != nullptr && table_->WriteSystemResetBit != nullptr && table_->AssertTestLogicResetBit != nullptr &&
           table_->SetBreakOnReset != nullptr && table_->ClearBreakOnReset != nullptr;
}

// handle_ isn't cleared afterwards, so Open() goes on answering true for this object and its
// copies; the owner has to drop the handle.
DriverCall DriverOps::Finalise() const { return Call<&DADGenOp::Finalise>(); }
DriverCall DriverOps::ReadStopgateRegister(uint32_t reg, uint32_t* value) const {
    return Call<&DADGenOp::ReadStopgateRegister>(reg, value);
}
DriverCall DriverOps::WriteStopgateRegister(uint32_t reg, const uint32_t* value) const {
    return Call<&DADGenOp::WriteStopgateRegister>(reg, value);
}
DriverCall DriverOps::ReadTarnRegs(uint32_t mask, uint32_t* values) const {
    return Call<&DADGenOp::ReadTarnRegs>(mask, values);
}
DriverCall DriverOps::WriteTarnRegs(uint32_t mask, const uint32_t* values) const {
    return Call<&DADGenOp::WriteTarnRegs>(mask, values);
}
// Address, count and mode pass through unchecked in all the memory wrappers. Nothing here splits a
// long transfer or consults GetMaxTransferSizes.
DriverCall DriverOps::ReadMemoryWords(uint32_t address, uint32_t* buffer, uint32_t count, uint32_t mode) const {
    return Call<&DADGenOp::ReadMemoryWords>(address, buffer, count, mode);
}
DriverCall DriverOps::WriteMemoryWords(uint32_t address, const uint32_t* data, uint32_t count, uint32_t mode) const {
    return Call<&DADGenOp::WriteMemoryWords>(address, data, count, mode);
}
DriverCall DriverOps::ReadMemoryBytes(uint32_t address, uint8_t* buffer, uint32_t count, uint32_t mode) const {
    return Call<&DADGenOp::ReadMemoryBytes>(address, buffer, count, mode);
}
DriverCall DriverOps::WriteMemoryBytes(uint32_t address, const uint8_t* data, uint32_t count, uint32_t mode) const {
    return Call<&DADGenOp::WriteMemoryBytes>(address, data, count, mode);
}
DriverCall DriverOps::ReadMemoryHalfwords(uint32_t address, uint16_t* buffer, uint32_t count, uint32_t mode) const {
    return Call<&DADGenOp::ReadMemoryHalfwords>(address, buffer, count, mode);
}
DriverCall DriverOps::WriteMemoryHalfwords(uint32_t address, const uint16_t* data, uint32_t count,
                                           uint32_t mode) const {
    return Call<&DADGenOp::WriteMemoryHalfwords>(address, data, count, mode);
}
DriverCall DriverOps::StartExecution(uint8_t syncStart, uint32_t singleStep) const {
    return Call<&DADGenOp::StartExecution>(syncStart, singleStep);
}
DriverCall DriverOps::StartCodeExecution(uint32_t address, uint32_t singleStep, uint32_t cpsr) const {
    return Call<&DADGenOp::StartCodeExecution>(address, singleStep, cpsr);
}
DriverCall DriverOps::SetLogging(uint32_t flags) const { return Call<&DADGenOp::SetLogging>(flags); }
DriverCall DriverOps::IndicateDownloadInProgress(uint32_t on) const {
    return Call<&DADGenOp::IndicateDownloadInProgress>(on);
}
DriverCall DriverOps::ReadIOBit(uint32_t bit, uint32_t* value) const { return Call<&DADGenOp::ReadIOBit>(bit, value); }
DriverCall DriverOps::WriteIOBit(uint32_t bit, uint32_t value) const { return Call<&DADGenOp::WriteIOBit>(bit, value); }
DriverCall DriverOps::WriteSystemResetBit(uint32_t asserted) const {
    return Call<&DADGenOp::WriteSystemResetBit>(asserted);
}
DriverCall DriverOps::AssertTestLogicResetBit(uint32_t milliseconds) const {
    return Call<&DADGenOp::AssertTestLogicResetBit>(milliseconds);
}
// When the slot is missing, none of the outputs is written. Check the DriverCall, or preset the
// variables, before reading them.
DriverCall DriverOps::HaltExecution(uint32_t* entered, uint32_t* cause, uint32_t* watchpointHit, uint32_t* pc,
                                    uint32_t* cpsr) const {
    return Call<&DADGenOp::HaltExecution>(entered, cause, watchpointHit, pc, cpsr);
}
DriverCall DriverOps::ReadDCCData(uint32_t* buffer, uint32_t maxWords, uint32_t* count) const {
    return Call<&DADGenOp::ReadDCCData>(buffer, maxWords, count);
}
// Ok() reflects the status alone and doesn't compare sent with count, so a caller that needs every
// word delivered checks sent as well.
DriverCall DriverOps::WriteDCCData(const uint32_t* words, uint32_t count, uint32_t* sent) const {
    return Call<&DADGenOp::WriteDCCData>(words, count, sent);
}
DriverCall DriverOps::ResetDCC() const { return Call<&DADGenOp::ResetDCC>(); }
DriverCall DriverOps::CheckSingleStepSupport() const { return Call<&DADGenOp::CheckSingleStepSupport>(); }
DriverCall DriverOps::GetMaxTransferSizes(MaxTransferSizes* sizes) const {
    return Call<&DADGenOp::GetMaxTransferSizes>(sizes);
}
DriverCall DriverOps::SetVectorCatch(uint32_t vectorBits) const { return Call<&DADGenOp::SetVectorCatch>(vectorBits); }
DriverCall DriverOps::ProvideBPHALState(BPHAL_Block* block) const { return Call<&DADGenOp::ProvideBPHALState>(block); }
// Independent of ReadTarnRegs: a table with only the mask form makes this answer Missing.
DriverCall DriverOps::ReadTarnReg(uint32_t index, uint32_t* value) const {
    return Call<&DADGenOp::ReadTarnReg>(index, value);
}
DriverCall DriverOps::WriteTarnReg(uint32_t index, uint32_t value) const {
    return Call<&DADGenOp::WriteTarnReg>(index, value);
}
DriverCall DriverOps::WriteBackRegisters() const { return Call<&DADGenOp::WriteBackRegisters>(); }
// Any nonzero entry code counts as Failed() and would be treated as a failure by TargetCode and
// Rdi, so read the entry code with Code().
DriverCall DriverOps::TestForDebugStateEntry(uint32_t syncCancelled, uint32_t* entered, uint32_t* cause,
                                             uint32_t* watchpointHit, uint32_t* pc, uint32_t* cpsr) const {
    return Call<&DADGenOp::TestForDebugStateEntry>(syncCancelled, entered, cause, watchpointHit, pc, cpsr);
}
DriverCall DriverOps::ReadPrivateFlags(uint32_t* flags) const { return Call<&DADGenOp::ReadPrivateFlags>(flags); }
DriverCall DriverOps::WritePrivateFlags(uint32_t flags) const { return Call<&DADGenOp::WritePrivateFlags>(flags); }
DriverCall DriverOps::SetBreakOnReset() const { return Call<&DADGenOp::SetBreakOnReset>(); }
DriverCall DriverOps::ClearBreakOnReset() const { return Call<&DADGenOp::ClearBreakOnReset>(); }
DriverCall DriverOps::GetChipType(char* name, uint32_t* revision, uint32_t* debugcellVersion) const {
    return Call<&DADGenOp::GetChipType>(name, revision, debugcellVersion);
}
DriverCall DriverOps::ReadCPRegister(uint32_t cp, uint32_t reg, uint32_t word, uint8_t sel1, uint8_t sel2, uint8_t sel3,
                                     uint32_t* value) const {
    return Call<&DADGenOp::ReadCPRegister>(cp, reg, word, sel1, sel2, sel3, value);
}
DriverCall DriverOps::WriteCPRegister(uint32_t cp, uint32_t reg, uint32_t word, uint8_t sel1, uint8_t sel2,
                                      uint8_t sel3, const uint32_t* value) const {
    return Call<&DADGenOp::WriteCPRegister>(cp, reg, word, sel1, sel2, sel3, value);
}
DriverCall DriverOps::IsCacheTypeValid(uint32_t type, uint32_t* flag) const {
    return Call<&DADGenOp::IsCacheTypeValid>(type, flag);
}
DriverCall DriverOps::GetMemoryControllerType(uint32_t* type) const {
    return Call<&DADGenOp::GetMemoryControllerType>(type);
}
DriverCall DriverOps::LogString(const char* text) const { return Call<&DADGenOp::LogString>(text); }
DriverCall DriverOps::ReinstateAfterReset() const { return Call<&DADGenOp::ReinstateAfterReset>(); }
DriverCall DriverOps::IsProcessorRunning(uint32_t* running) const {
    return Call<&DADGenOp::IsProcessorRunning>(running);
}
DriverCall DriverOps::GetBreakDetails(uint8_t probe, uint32_t scanCheck, uint32_t* watchUnits, uint32_t* breakUnits,
                                      uint32_t* firstBreakUnit) const {
    return Call<&DADGenOp::GetBreakDetails>(probe, scanCheck, watchUnits, breakUnits, firstBreakUnit);
}
// The 7 documents the expected length only: the parameter is a plain pointer, and a shorter array
// isn't caught.
DriverCall DriverOps::SetBreak(uint32_t unit, const uint32_t values[7]) const {
    return Call<&DADGenOp::SetBreak>(unit, values);
}
DriverCall DriverOps::SetBreaks(uint32_t watchUnits, uint32_t breakUnits, uint32_t firstBreakUnit,
                                const uint32_t* values) const {
    return Call<&DADGenOp::SetBreaks>(watchUnits, breakUnits, firstBreakUnit, values);
}
DriverCall DriverOps::DbgShowBreaks() const { return Call<&DADGenOp::DbgShowBreaks>(); }
