/*
 * Opens, uses and closes a TAPOp connection dedicated to the trace registers, held in a heap
 * record that the handle points to. Either open routine leaves the TAP instruction selected, so
 * register accesses afterwards need only data scans. Scans run through RetryBusy, and their errors
 * become driver statuses with help from the interface flags. A successful open must come first,
 * and closing frees the record.
 */
#include "agent/drivers/common/krxcom.h"

#include <new>

#include "agent/drivers/common/drvcom.h"

using drvcom::RetryBusy;

namespace {

constexpr uint8_t kTraceChain = 6;
constexpr uint8_t kTraceScanBits = 40;
constexpr uint32_t kKRXLastRegister = 0x7F;  // register numbers are seven bits of the scan

// Holds the client by reference, so the client must outlive the record.
struct KRXContext {
    explicit KRXContext(pp::tapclient::TAPOpClient& c) : client(c) {}
    pp::tapclient::TAPOpClient& client;
    uint8_t connectId = 0;
    ppd::ProcDesc procDesc;
};

// The macrocell has no scan-chain register layer: a failed scan E is explained by the interface
// status where it can be.
DriverStatus MapFailure(pp::tapclient::TAPOpClient& client, uint8_t conn, TAPOp_Error e) {
    // A time-out returns at once, without a further request for the flags. The tests below run in
    // priority order: with both power-off and reset-seen set, the answer is kPowerOff.
    if (e == pp::tapop::kErrInterfaceTimeout) return DriverStatus::kInterfaceTimeout;
    uint8_t flags = 0;
    TAPOp_Error fe = TAPOp_ReadPPBFlags(client, conn, &flags);
    if (fe != pp::tapop::kOk) return DriverStatusFromTapOp(fe);
    if (flags & pp::tapop::kPPBPowerOff) return DriverStatus::kPowerOff;
    if (flags & pp::tapop::kPPBResetAsserted) return DriverStatus::kResetHeld;
    if (flags & pp::tapop::kPPBPowerHasBeenOff) return DriverStatus::kPowerWasOff;
    if (flags & pp::tapop::kPPBResetSeen) return DriverStatus::kResetDuringSession;
    return DriverStatusFromTapOp(e);
}

// The scan has already run when this is called. On an error it reads the flags over the same
// connection, so conn must still be open.
DriverStatus Do(pp::tapclient::TAPOpClient& client, uint8_t conn, TAPOp_Error e) {
    return e != pp::tapop::kOk ? MapFailure(client, conn, e) : DriverStatus::kOk;
}

constexpr char kDebuggerName[] = "Polyprobe_Trace";
constexpr char kDriverName[] = "KRX";

KRXContext* Ctx(KRXHandle h) { return static_cast<KRXContext*>(h.context); }

}  // namespace

DriverStatus ICEKRXCom_Initialise(uint8_t tapPos, DAD_AgentState*, const ppd::ProcDesc* procDesc, uint32_t,
                                  KRXHandle* out, const DriverServices* services) {
    out->context = nullptr;
    // Must precede the dereference of services->tapop below.
    if (!HasTAPOpClient(services)) return DriverStatus::kNotInitialised;
    pp::tapclient::TAPOpClient& client = *services->tapop;
    auto* c = new (std::nothrow) KRXContext(client);
    if (!c) return DriverStatus::kOutOfMemory;
    c->procDesc = *procDesc;
    ppd::ScanChainSet scs = procDesc->ScanChains();
    ppd::CoreMap map = procDesc->Map();
    const uint8_t irLength = static_cast<uint8_t>(scs.IrLength());
    const uint32_t intest = map.Intest().MaskWord(0);
    const uint8_t scsrLength = static_cast<uint8_t>(scs.SelectRegisterLength());
    const uint32_t scanN = map.ScanSelect().MaskWord(0);
    const uint8_t chains[1] = {kTraceChain};
    uint8_t conn = 0;
    TAPOp_Error e = RetryBusy([&] {
        return TAPOp_OpenConnection(client, tapPos, &conn, 1, chains, 1, irLength, intest, scsrLength, scanN, 1,
                                    kDebuggerName, kDriverName);
    });
    // There is no connection to read interface flags from yet, so the error is converted directly
    // instead of going through Do.
    if (e != pp::tapop::kOk) {
        delete c;
        return DriverStatusFromTapOp(e);
    }
    c->connectId = conn;
    // Selecting the chain takes three scans in order: the scan-select instruction, the chain
    // number 6 in scsrLength bits, then INTEST, so that later data scans reach the chain. Each
    // runs only if the one before succeeded, so r keeps the first failure.
    const ScanData40 six{kTraceChain, 0};
    DriverStatus r =
        Do(client, conn,
           RetryBusy([&] { return TarnTAP_AccessIR_nClks(client, conn, static_cast<uint16_t>(scanN), 0, 0, 0); }));
    if (!Failed(r))
        r = Do(client, conn,
               RetryBusy([&] { return TarnTAP_AccessDR_W(client, conn, &six, 0, scsrLength, 0, nullptr, 0, 0); }));
    if (!Failed(r))
        r = Do(client, conn,
               RetryBusy([&] { return TarnTAP_AccessIR_nClks(client, conn, static_cast<uint16_t>(intest), 0, 0, 1); }));
    if (Failed(r)) {
        // Closing comes after r was worked out, since that may read flags over this connection.
        // The close result is dropped so that the caller sees the scan failure.
        RetryBusy([&] { return TAPOp_CloseConnection(client, conn); });
        delete c;
        return r;
    }
    out->context = c;
    return DriverStatus::kOk;
}

// Gives code outside this file access to the mapping, which is local to it.
DriverStatus ICEKRXCom_ScanFailure(pp::tapclient::TAPOpClient& client, uint8_t conn, TAPOp_Error e) {
    return MapFailure(client, conn, e);
}

DriverStatus ICEKRXCom_OpenOnInstruction(pp::tapclient::TAPOpClient& client, uint8_t tapPos,
                                         const ppd::ProcDesc* procDesc, uint8_t irLength, uint16_t instruction,
                                         KRXHandle* out) {
    out->context = nullptr;
    auto* c = new (std::nothrow) KRXContext(client);
    if (!c) return DriverStatus::kOutOfMemory;
    c->procDesc = *procDesc;
    uint8_t conn = 0;
    TAPOp_Error e = RetryBusy([&] {
        // With no chains to select, the chain list is null and the select-register length and
        // scan-select instruction are zero.
        return TAPOp_OpenConnection(client, tapPos, &conn, 0, nullptr, 1, irLength, 0xFFFFFFFFu, 0, 0, 1, kDebuggerName,
                                    kDriverName);
    });
    if (e != pp::tapop::kOk) {
        delete c;
        return DriverStatusFromTapOp(e);
    }
    c->connectId = conn;
    const DriverStatus r =
        Do(client, conn, RetryBusy([&] { return TarnTAP_AccessIR_nClks(client, conn, instruction, 0, 0, 1); }));
    if (Failed(r)) {
        RetryBusy([&] { return TAPOp_CloseConnection(client, conn); });
        delete c;
        return r;
    }
    out->context = c;
    return DriverStatus::kOk;
}

DriverStatus ICEKRXCom_Finalise(KRXHandle h) {
    KRXContext* c = Ctx(h);
    if (!c) return DriverStatus::kNotInitialised;
    pp::tapclient::TAPOpClient& client = c->client;
    const uint8_t conn = c->connectId;
    // The record is freed even if the close fails, so the handle must not be used again whatever
    // status comes back.
    TAPOp_Error e = RetryBusy([&] { return TAPOp_CloseConnection(client, conn); });
    delete c;
    return DriverStatusFromTapOp(e);
}

DriverStatus ICEKRXCom_AccessReg(KRXHandle h, uint32_t readFlag, uint32_t reg, uint32_t* value) {
    KRXContext* c = Ctx(h);
    if (!c) return DriverStatus::kNotInitialised;
    // Without this test the masks below would wrap the number: 0x80 would reach register 0.
    if (reg > kKRXLastRegister) return DriverStatus::kIllegalBank;  // the scan carries seven bits
    pp::tapclient::TAPOpClient& client = c->client;
    const uint8_t conn = c->connectId;
    if (readFlag) {
        // A read takes two scans. The first sends the register number with the write bit clear;
        // the second sends the same request again while shifting out the answer. *value is set
        // only if both succeed.
        const ScanData40 tdi{0, static_cast<uint8_t>(reg & 0x7F)};
        DriverStatus r =
            Do(client, conn,
               RetryBusy([&] { return TarnTAP_AccessDR_W(client, conn, &tdi, 0, kTraceScanBits, 0, nullptr, 0, 0); }));
        if (Failed(r)) return r;
        ScanData40 tdo{};
        r = Do(client, conn, RetryBusy([&] {
                   return TarnTAP_AccessDR_RW(client, conn, &tdi, 0, &tdo, 0, kTraceScanBits, 0, nullptr, 0, 0, 1);
               }));
        if (Failed(r)) return r;
        *value = tdo.low;
        return DriverStatus::kOk;
    }
    // The upper byte carries bits 32 to 39 of the scan, so 0x80 is the write bit: writing register
    // 0x12 sends 0x92 there, with the data in the low word.
    const ScanData40 tdi{*value, static_cast<uint8_t>((reg & 0x7F) | 0x80)};
    return Do(client, conn,
              RetryBusy([&] { return TarnTAP_AccessDR_W(client, conn, &tdi, 0, kTraceScanBits, 0, nullptr, 0, 1); }));
}
