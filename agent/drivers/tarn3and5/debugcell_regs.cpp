#include "agent/drivers/tarn3and5/debugcell_regs.h"

#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scselect.h"

using namespace tarn35;

namespace {

// Agent-level failures of the breakpoint manager come back as driver statuses.
int FromManager(int status) { return DriverStatusFromRdiError(status); }

// The break-on-reset record: the second entry of the attribute table.
ppd::AttributeRecord BreakOnResetRecord(const ppd::ProcDesc& pd) {
    ppd::AttributeTable t = pd.Attributes();
    return t && t.Count() > 1 ? t.Entry(1) : ppd::AttributeRecord();
}

int UnitRegister(DADDriverState* s, uint32_t reg, uint32_t* value, bool write) {
    const Tarn35BreakServices& b = Tarn35_Services(&s->common).breaks;
    BPHAL_Block* block = s->common.bphal;
    const uint32_t unit = (reg >> 3) - 1, r = reg & 7;
    if (!block || !b.bphalReadRegister || !b.bphalWriteRegister || !b.bphalApplyBreakpoints)
        return StatusCode(Store(s->Scan(), DriverStatus::kUnsupported));
    int st = write ? b.bphalWriteRegister(block, unit, r, *value) : b.bphalReadRegister(block, unit, r, value);
    if (st) return Store(s->Scan(), st);
    st = b.bphalApplyBreakpoints(block, 0);
    return st ? Store(s->Scan(), st) : 0;
}

bool ValidRegister(uint32_t reg) { return reg <= 23 && reg != 15 && reg != 23; }

}  // namespace

DriverStatus Tarn3and5_ReadStopgateRegister(DADDriverHandle h, uint32_t reg, uint32_t* value) {
    DAD_SetLastError(h, DriverStatus::kOk);
    if (!ValidRegister(reg)) return Store(LastErrorOf(h), DriverStatus::kUnsupported);
    DADDriverState* s = State(h);
    if (reg <= 7) return AsDriverStatus(AccessStopgateRegister(s, reg, value, false));
    return AsDriverStatus(UnitRegister(s, reg, value, false));
}

DriverStatus Tarn3and5_WriteStopgateRegister(DADDriverHandle h, uint32_t reg, const uint32_t* value) {
    DAD_SetLastError(h, DriverStatus::kOk);
    if (!ValidRegister(reg)) return Store(LastErrorOf(h), DriverStatus::kUnsupported);
    DADDriverState* s = State(h);
    uint32_t v = *value;
    if (reg <= 7) return AsDriverStatus(AccessStopgateRegister(s, reg, &v, true));
    return AsDriverStatus(UnitRegister(s, reg, &v, true));
}

DriverStatus Tarn3and5_SetBreakOnReset(DADDriverHandle h) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    int r = Tarn3and5_WriteDebugControl(h, 1);
    if (!r) r = StatusCode(SCSelect_SelectStopgateScanChain(s->common.scselect));
    if (r) return AsDriverStatus(r);
    ppd::AttributeRecord rec = BreakOnResetRecord(s->pd());
    const Tarn35BreakServices& b = Tarn35_Services(&s->common).breaks;
    const uint32_t writes[5][2] = {{16, 0},
                                   {17, 0xFFFF0003u},
                                   {19, 0xFFFFFFFFu},
                                   {20, rec ? rec.PairValue(0) : 0u},
                                   {21, rec ? rec.PairMask(0) : 0u}};
    if (b.wpbpWriteStopgateRegister) {
        for (const auto& w : writes)
            if ((r = b.wpbpWriteStopgateRegister(s->wpbp, w[0], w[1], 0)))
                return AsDriverStatus(Store(s->Scan(), FromManager(r)));
    }
    if (b.wpbpReapply && (r = b.wpbpReapply(s->wpbp))) return AsDriverStatus(Store(s->Scan(), FromManager(r)));
    return DriverStatus::kOk;
}

DriverStatus Tarn3and5_ClearBreakOnReset(DADDriverHandle h) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    int r = Tarn3and5_WriteDebugControl(h, 1);
    if (!r) r = StatusCode(SCSelect_SelectStopgateScanChain(s->common.scselect));
    if (r) return AsDriverStatus(r);
    ppd::AttributeRecord rec = BreakOnResetRecord(s->pd());
    const Tarn35BreakServices& b = Tarn35_Services(&s->common).breaks;
    if (b.wpbpWriteStopgateRegister && (r = b.wpbpWriteStopgateRegister(s->wpbp, 20, rec ? rec.PairValue(3) : 0u, 0)))
        return AsDriverStatus(Store(s->Scan(), FromManager(r)));
    if (b.wpbpSetLockedPoints && (r = b.wpbpSetLockedPoints(s->wpbp, 0)))
        return AsDriverStatus(Store(s->Scan(), FromManager(r)));
    return DriverStatus::kOk;
}
