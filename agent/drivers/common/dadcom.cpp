/*
 * Answers the debugger's generic operations from the connection's common state. Signals, private
 * flags and log lines go out as TAPOp requests, coprocessor 15 accesses go to the cp15 table, and
 * logging and run state go to the family table. A request typically runs through RetryBusy and
 * then Check, so a failure also marks the scan-chain selection unknown and lands in the last-error
 * word. The cp15 slots are optional and are tested before the call, a missing one being answered
 * by a status.
 */
#include "agent/drivers/common/dadcom.h"

#include <cstdio>
#include <cstring>

#include "agent/drivers/common/drvcom.h"
#include "agent/drivers/cp15_table.h"
#include "agent/drivers/family_ops.h"
#include "agent/tapclient/scselect.h"

using namespace drvcom;

namespace {
DADCommonState* C(DADDriverHandle h) { return h.state; }
ScanCtx Ctx(DADCommonState* c) { return CtxOf(c); }
}  // namespace

// Without a family context the flags are dropped and the answer is still kOk; the family table is
// not touched then.
DriverStatus DADCom_SetLogging(DADDriverHandle h, uint32_t flags) {
    DADCommonState* c = C(h);
    return c->familyContext ? c->familyTable->SetLogging(c->familyContext, flags) : DriverStatus::kOk;
}

DriverStatus DADCom_IndicateDownloadInProgress(DADDriverHandle h, uint32_t on) {
    DADCommonState* c = C(h);
    uint32_t flags = 0;
    // The private flags are one shared word, so it is read first and only the download bits
    // change; when the read fails nothing is written, since the other bits would be unknown.
    if (RetryBusy([&] { return TAPOp_ReadPrivateFlags(*c->client, c->connectId, &flags); }) == pp::tapop::kOk) {
        flags =
            on ? (flags | pp::tapop::kPrivUserBitsFollowDebugger) : (flags & ~pp::tapop::kPrivUserBitsFollowDebugger);
        RetryBusy([&] { return TAPOp_WritePrivateFlags(*c->client, c->connectId, flags); });
    }
    // The connection's own mark follows the request whatever became of the TAPOp calls.
    c->downloadInProgress = on ? 1 : 0;
    return DriverStatus::kOk;
}

DriverStatus DADCom_ReadIOBit(DADDriverHandle h, uint32_t bit, uint32_t* value) {
    // Indexed by bit number, with entry 0 as a filler because bits count from 1. With flags 0x84,
    // bits 1 and 2 read as 1 and bits 3 and 4 as 0.
    static const uint8_t kFlag[5] = {0, 0x04, 0x80, 0x08, 0x10};
    if (bit < 1 || bit > 4) return DriverStatus::kUnsupported;
    uint8_t flags = 0;
    TAPOp_Error e = TAPOp_ReadPPBFlags(*C(h)->client, C(h)->connectId, &flags);
    if (e != pp::tapop::kOk) return DriverStatusFromTapOp(e);
    *value = (flags & kFlag[bit]) ? 1 : 0;
    return DriverStatus::kOk;
}

// Bits 1 and 2 have a request of their own; other numbers are accepted and ignored with kOk. The
// value is cut to its low byte, so 0x100 is sent as 0.
DriverStatus DADCom_WriteIOBit(DADDriverHandle h, uint32_t bit, uint32_t value) {
    DADCommonState* c = C(h);
    const uint8_t v = static_cast<uint8_t>(value & 0xFF);
    if (bit == 1) return Check(Ctx(c), RetryBusy([&] { return TAPOp_WritePPBUser1(*c->client, c->connectId, v); }));
    if (bit == 2) return Check(Ctx(c), RetryBusy([&] { return TAPOp_WritePPBUser2(*c->client, c->connectId, v); }));
    return DriverStatus::kOk;
}

DriverStatus DADCom_WriteSystemResetBit(DADDriverHandle h, uint32_t asserted) {
    DADCommonState* c = C(h);
    const uint8_t level = asserted ? 1 : 0;
    const DriverStatus r =
        Check(Ctx(c), RetryBusy([&] { return TAPOp_SystemResetSignal(*c->client, c->connectId, level, 1); }));
    if (Failed(r)) return r;
    uint8_t flags = 0;
    TAPOp_ReadPPBFlags(*c->client, c->connectId, &flags);
    return DriverStatus::kOk;
}

DriverStatus DADCom_AssertTestLogicResetBit(DADDriverHandle h, uint32_t milliseconds) {
    DADCommonState* c = C(h);
    ScanCtx s = Ctx(c);
    // The line is held for the given time between two separate calls, and a failure at any step
    // ends the sequence with its status.
    DriverStatus r = Check(s, RetryBusy([&] { return TAPOp_SetNTRSTSignal(*c->client, c->connectId, 1, 0); }));
    if (Failed(r)) return r;
    pp::SleepMs(milliseconds);
    if (Failed(r = Check(s, RetryBusy([&] { return TAPOp_SetNTRSTSignal(*c->client, c->connectId, 0, 1); })))) return r;
    const uint32_t tdi[1] = {0}, tms[1] = {0xBF};
    if (Failed(r = Check(s, RetryBusy([&] { return TAPOp_AnySequence_W(*c->client, c->connectId, 8, tdi, tms, 0); }))))
        return r;
    // A test logic reset loses what was selected on the scan chain, so the remembered selection is
    // dropped and the next user must select again.
    return c->scselect ? SCSelect_UpdateSelectedState(c->scselect, 0, 0, 0) : DriverStatus::kOk;
}

DriverStatus DADCom_ProvideBPHALState(DADDriverHandle h, BPHAL_Block* block) {
    DAD_SetLastError(h, DriverStatus::kOk);
    // Only the pointer is kept, so the block must stay valid as long as the connection may use it.
    C(h)->bphal = block;
    return DriverStatus::kOk;
}

DriverStatus DADCom_ReadPrivateFlags(DADDriverHandle h, uint32_t* flags) {
    DADCommonState* c = C(h);
    return Check(Ctx(c), RetryBusy([&] { return TAPOp_ReadPrivateFlags(*c->client, c->connectId, flags); }));
}

DriverStatus DADCom_WritePrivateFlags(DADDriverHandle h, uint32_t flags) {
    DADCommonState* c = C(h);
    return Check(Ctx(c), RetryBusy([&] { return TAPOp_WritePrivateFlags(*c->client, c->connectId, flags); }));
}

DriverStatus DADCom_GetChipType(DADDriverHandle h, char* name, uint32_t* revision, uint32_t* debugcellVersion) {
    DADCommonState* c = C(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    char buf[256];
    char type = ' ';
    // The agent service answers a status as a C int.
    if (const int r = GetConfiguredDriver(Services(c), buf, sizeof buf, &type)) return Store(Ctx(c), AsDriverStatus(r));
    if (name) {  // cut to the caller's room, always terminated
        const size_t n = strnlen(buf, kChipTypeNameBytes - 1);
        std::memcpy(name, buf, n);
        name[n] = '\0';
    }
    if (revision) *revision = c->chipRevision;
    // The version is reported for type letters '7' and '9' only; others get 0xFFFFFFFF.
    if (debugcellVersion) *debugcellVersion = (type == '7' || type == '9') ? c->debugcellVersion : 0xFFFFFFFFu;
    return DriverStatus::kOk;
}

DriverStatus DADCom_ReadCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t s1, uint8_t s2,
                                   uint8_t s3, uint32_t* value) {
    DADCommonState* c = C(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    // A table without the register slot answers as no table does: the agent then runs the
    // transfer instruction itself.
    if (cp != 15 || !c->cp15 || !c->cp15->ReadRegister) return DriverStatus::kCoprocessorUnreachable;
    return c->cp15->ReadRegister(c->cp15Context, reg, word, value, s1, s2, s3);
}

DriverStatus DADCom_WriteCPRegister(DADDriverHandle h, uint32_t cp, uint32_t reg, uint32_t word, uint8_t s1, uint8_t s2,
                                    uint8_t s3, const uint32_t* value) {
    DADCommonState* c = C(h);
    if (cp != 15) return DriverStatus::kCoprocessorUnreachable;
    // Unlike the read, a connection without a cp15 table answers kUnsupported here.
    if (!c->cp15) return DriverStatus::kUnsupported;
    if (!c->cp15->WriteRegister) return DriverStatus::kCoprocessorUnreachable;  // the agent runs the instruction
    return c->cp15->WriteRegister(c->cp15Context, reg, word, *value, s1, s2, s3);
}

DriverStatus DADCom_IsCacheTypeValid(DADDriverHandle h, uint32_t type, uint32_t* flag) {
    DADCommonState* c = C(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    if (!c->cp15 || !c->cp15->IsCacheTypeValid) return DriverStatus::kUnsupported;
    *flag = c->cp15->IsCacheTypeValid(c->cp15Context, type);
    return DriverStatus::kOk;
}

DriverStatus DADCom_GetMemoryControllerType(DADDriverHandle h, uint32_t* type) {
    DADCommonState* c = C(h);
    DAD_SetLastError(h, DriverStatus::kOk);
    if (!c->cp15 || !c->cp15->MemoryControllerType) return DriverStatus::kUnsupported;
    *type = c->cp15->MemoryControllerType(c->cp15Context);
    return DriverStatus::kOk;
}

DriverStatus DADCom_LogString(DADDriverHandle h, const char* text) {
    DADCommonState* c = C(h);
    char line[330];
    // The text is cut at 300 characters, which leaves room in the 330 bytes for the prefix and the
    // terminator; null logs as empty text.
    std::snprintf(line, sizeof line, "ConId %i: %.300s", c->connectId, text ? text : "");
    return Check(Ctx(c), RetryBusy([&] { return TAPOp_LogString(*c->client, c->connectId, line); }));
}

DriverStatus DADCom_IsProcessorRunning(DADDriverHandle h, uint32_t* running) {
    DADCommonState* c = C(h);
    uint32_t in = 0;
    // The family reports debug state, and running is its inverse; on failure the caller's word
    // stays unwritten.
    const DriverStatus r = c->familyTable->IsInDebugState(c->familyContext, &in);
    if (Failed(r)) return Store(Ctx(c), r);
    *running = in ? 0 : 1;
    return DriverStatus::kOk;
}
