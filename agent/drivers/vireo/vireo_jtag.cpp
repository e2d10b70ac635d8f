#include "agent/drivers/vireo/vireo_jtag.h"

#include <array>
#include <string_view>

#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/dad_status.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/tapop_client.h"

namespace vireo {

namespace {

constexpr uint8_t kDebugRegisterBits = 36;
constexpr uint8_t kLdicBits = 33;
constexpr uint8_t kLdicClocks = 15;
constexpr uint64_t kLdicInvalidateMini = 1;
constexpr uint8_t kDeselect = 1;
constexpr uint8_t kKeepSelected = 0;

using tapclient::RetryBusy;

uint32_t WordOf(uint64_t scan) { return static_cast<uint32_t>(scan >> kScanWordShift); }

}  // namespace

ScanData40 ToScan(uint64_t value) { return {static_cast<uint32_t>(value), static_cast<uint8_t>(value >> 32)}; }
uint64_t FromScan(const ScanData40& scan) { return (uint64_t{scan.high} << 32) | scan.low; }

JtagInstructions ReadJtagInstructions(const ppd::ProcDesc* desc) {
    JtagInstructions ir;
    const ppd::ScanChainSet set = desc ? desc->ScanChains() : ppd::ScanChainSet();
    if (set) ir.irLength = static_cast<uint8_t>(set.IrLength());
    ir.idcode = static_cast<uint16_t>((1u << ir.irLength) - 2);
    if (!set) return ir;
    const std::array<std::pair<std::string_view, uint16_t*>, 6> names = {{{"DCSR", &ir.dcsr},
                                                                          {"DBGRX", &ir.dbgrx},
                                                                          {"DBGTX", &ir.dbgtx},
                                                                          {"LDIC", &ir.ldic},
                                                                          {"IDCODE", &ir.idcode},
                                                                          {"KRX", &ir.krx}}};
    for (uint32_t i = 0, n = set.InstructionCount(); i < n; ++i) {
        const ppd::MaskedEntry e = set.Instruction(i);
        if (!e) break;
        for (const auto& [text, field] : names) {
            if (e.Name().find(text) == std::string_view::npos) continue;
            *field = static_cast<uint16_t>(e.Value());
            break;
        }
    }
    return ir;
}

DriverStatus JtagLink::Check(TAPOp_Error e) {
    if (e == pp::tapop::kOk) return DriverStatus::kOk;
    const DriverStatus status = SCRMan_FailedCallStatus(scrman_, e);
    if (lastError_) *lastError_ = status;
    return status;
}

DriverStatus JtagLink::SelectInstruction(uint16_t instruction) {
    if (DriverStatus s =
            Check(RetryBusy([&] { return TarnTAP_AccessIR_nClks(client_, conn_, instruction, 0, 0, kDeselect); }));
        Failed(s))
        return s;
    current_ = instruction;
    return DriverStatus::kOk;
}

DriverStatus JtagLink::ReadDcsr(uint32_t* value) {
    if (DriverStatus s = SelectInstruction(ir_.dcsr); Failed(s)) return s;
    const ScanData40 tdi = ToScan(0), mask = ToScan(kScanHoldReset);
    ScanData40 tdo{};
    if (DriverStatus s = Check(RetryBusy([&] {
            return TarnTAP_AccessDR_RW(client_, conn_, &tdi, 0, &tdo, 0, kDebugRegisterBits, 0, &mask, 0, 0, kDeselect);
        }));
        Failed(s))
        return s;
    *value = WordOf(FromScan(tdo));
    return DriverStatus::kOk;
}

DriverStatus JtagLink::WriteDcsr(uint32_t value, bool breakRequest, bool holdReset) {
    if (DriverStatus s = SelectInstruction(ir_.dcsr); Failed(s)) return s;
    dcsrCopy_ = value;
    const ScanData40 tdi = ToScan((uint64_t{value} << kScanWordShift) | (breakRequest ? kScanBreakRequest : 0) |
                                  (holdReset ? kScanHoldReset : 0));
    return Check(RetryBusy(
        [&] { return TarnTAP_AccessDR_W(client_, conn_, &tdi, 0, kDebugRegisterBits, 0, nullptr, 0, kDeselect); }));
}

DriverStatus JtagLink::PollHandler(uint32_t* word, bool* got) {
    *got = false;
    if (DriverStatus s = SelectInstruction(ir_.dbgtx); Failed(s)) return s;
    const ScanData40 tdi = ToScan(0);
    ScanData40 tdo{};
    if (DriverStatus s = Check(RetryBusy([&] {
            return TarnTAP_AccessDR_RW(client_, conn_, &tdi, 0, &tdo, 0, kDebugRegisterBits, 0, nullptr, 0, 0,
                                       kDeselect);
        }));
        Failed(s))
        return s;
    const uint64_t v = FromScan(tdo);
    if (v & kScanWordReady) {
        *word = WordOf(v);
        *got = true;
    }
    return DriverStatus::kOk;
}

DriverStatus JtagLink::ClearReceiveRegister() {
    if (DriverStatus s = SelectInstruction(ir_.dbgrx); Failed(s)) return s;
    const ScanData40 tdi = ToScan(kScanClearReceive);
    return Check(RetryBusy(
        [&] { return TarnTAP_AccessDR_W(client_, conn_, &tdi, 0, kDebugRegisterBits, 0, nullptr, 0, kDeselect); }));
}

DriverStatus JtagLink::InvalidateMiniICache() {
    const ScanData40 tdi = ToScan(kLdicInvalidateMini);
    return Check(RetryBusy([&] {
        return TarnTAP_AccessDR_W(client_, conn_, &tdi, 0, kLdicBits, 0, nullptr, kLdicClocks, kKeepSelected);
    }));
}

DriverStatus JtagLink::InvalidateICacheLine(uint32_t address) {
    const ScanData40 tdi = ToScan(uint64_t{address >> 5} << 6);  // command 0; address bit 31 in scan bit 32
    return Check(RetryBusy([&] {
        return TarnTAP_AccessDR_W(client_, conn_, &tdi, 0, kLdicBits, 0, nullptr, kLdicClocks, kKeepSelected);
    }));
}

DriverStatus JtagLink::ReadIdcode(uint32_t* idcode) {
    if (DriverStatus s = SelectInstruction(ir_.idcode); Failed(s)) return s;
    const ScanData40 tdi = ToScan(0);
    ScanData40 tdo{};
    if (DriverStatus s = Check(RetryBusy(
            [&] { return TarnTAP_AccessDR_RW(client_, conn_, &tdi, 0, &tdo, 0, 32, 0, nullptr, 0, 0, kDeselect); }));
        Failed(s))
        return s;
    *idcode = tdo.low;
    return DriverStatus::kOk;
}

}  // namespace vireo
