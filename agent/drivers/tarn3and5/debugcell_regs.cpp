/*
 * Reads and writes the debug registers by number, and arms or clears the break on reset. Each
 * entry point first sets the last error to kOk, then works on the connection's DADDriverState.
 * Registers 0 to 7 go straight to the Stopgate access, while the higher ones pass through the
 * connection's breakpoint block, whose changes are then applied. The reset-break pair goes through
 * the breakpoint manager instead, after debug control has been written and the Stopgate scan chain
 * selected.
 */
#include "agent/drivers/tarn3and5/debugcell_regs.h"

#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/tapclient/scselect.h"

using namespace tarn35;

namespace {

// Agent-level failures of the breakpoint manager (an RDI error in a C int) come back as driver
// statuses.
DriverStatus FromManager(int rdiError) { return AsDriverStatus(DriverStatusFromRdiError(rdiError)); }

// The break-on-reset record: the second entry of the attribute table.
ppd::AttributeRecord BreakOnResetRecord(const ppd::ProcDesc& pd) {
    // The table may be absent or hold a single entry; callers therefore test the returned record
    // and write 0 in place of its pair values.
    ppd::AttributeTable t = pd.Attributes();
    return t && t.Count() > 1 ? t.Entry(1) : ppd::AttributeRecord();
}

DriverStatus UnitRegister(DADDriverState* s, uint32_t reg, uint32_t* value, bool write) {
    const Tarn35BreakServices& b = Tarn35_Services(&s->common).breaks;
    BPHAL_Block* block = s->common.bphal;
    // Each unit spans eight numbers starting at 8: register 13 gives unit 0, r 5, and register 20
    // gives unit 1, r 4. A reg below 8 would wrap the unit to 0xFFFFFFFF, so callers route those
    // elsewhere.
    const uint32_t unit = (reg >> 3) - 1, r = reg & 7;
    if (!block || !b.bphalReadRegister || !b.bphalWriteRegister || !b.bphalApplyBreakpoints)
        return Store(s->Scan(), DriverStatus::kUnsupported);
    // The breakpoint hardware abstraction answers a status as a C int.
    int st = write ? b.bphalWriteRegister(block, unit, r, *value) : b.bphalReadRegister(block, unit, r, value);
    if (st) return Store(s->Scan(), AsDriverStatus(st));
    // Runs after reads as well as writes, so a read can still fail here once its value has been
    // fetched.
    st = b.bphalApplyBreakpoints(block, 0);
    return st ? Store(s->Scan(), AsDriverStatus(st)) : DriverStatus::kOk;
}

// 15 and 23 would be r 7 of their units, but a unit has only the seven registers r 0 to 6.
bool ValidRegister(uint32_t reg) { return reg <= 23 && reg != 15 && reg != 23; }

}  // namespace

DriverStatus Tarn3and5_ReadStopgateRegister(DADDriverHandle h, uint32_t reg, uint32_t* value) {
    DAD_SetLastError(h, DriverStatus::kOk);
    if (!ValidRegister(reg)) return Store(LastErrorOf(h), DriverStatus::kUnsupported);
    DADDriverState* s = State(h);
    if (reg <= 7) return AccessStopgateRegister(s, reg, value, false);
    return UnitRegister(s, reg, value, false);
}

DriverStatus Tarn3and5_WriteStopgateRegister(DADDriverHandle h, uint32_t reg, const uint32_t* value) {
    DAD_SetLastError(h, DriverStatus::kOk);
    if (!ValidRegister(reg)) return Store(LastErrorOf(h), DriverStatus::kUnsupported);
    DADDriverState* s = State(h);
    // Both access paths take a non-const pointer for either direction, hence the local copy.
    uint32_t v = *value;
    if (reg <= 7) return AccessStopgateRegister(s, reg, &v, true);
    return UnitRegister(s, reg, &v, true);
}

DriverStatus Tarn3and5_SetBreakOnReset(DADDriverHandle h) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    DriverStatus r = Tarn3and5_WriteDebugControl(h, 1);
    if (!Failed(r)) r = SCSelect_SelectStopgateScanChain(s->common.scselect);
    if (Failed(r)) return r;
    ppd::AttributeRecord rec = BreakOnResetRecord(s->pd());
    const Tarn35BreakServices& b = Tarn35_Services(&s->common).breaks;
    const uint32_t writes[5][2] = {{16, 0},
                                   {17, 0xFFFF0003u},
                                   {19, 0xFFFFFFFFu},
                                   {20, rec ? rec.PairValue(0) : 0u},
                                   {21, rec ? rec.PairMask(0) : 0u}};
    if (b.wpbpWriteStopgateRegister) {
        // Written in table order; the first failure returns at once, leaving the earlier writes in
        // place and skipping the reapply.
        for (const auto& w : writes)
            if (const int e = b.wpbpWriteStopgateRegister(s->wpbp, w[0], w[1], 0))
                return Store(s->Scan(), FromManager(e));
    }
    if (const int e = b.wpbpReapply ? b.wpbpReapply(s->wpbp) : 0) return Store(s->Scan(), FromManager(e));
    return DriverStatus::kOk;
}

DriverStatus Tarn3and5_ClearBreakOnReset(DADDriverHandle h) {
    DAD_SetLastError(h, DriverStatus::kOk);
    DADDriverState* s = State(h);
    DriverStatus r = Tarn3and5_WriteDebugControl(h, 1);
    if (!Failed(r)) r = SCSelect_SelectStopgateScanChain(s->common.scselect);
    if (Failed(r)) return r;
    ppd::AttributeRecord rec = BreakOnResetRecord(s->pd());
    const Tarn35BreakServices& b = Tarn35_Services(&s->common).breaks;
    // Of the five registers set when arming, only 20 is rewritten, now with pair value 3 instead
    // of 0. An unset hook counts as success.
    if (const int e =
            b.wpbpWriteStopgateRegister ? b.wpbpWriteStopgateRegister(s->wpbp, 20, rec ? rec.PairValue(3) : 0u, 0) : 0)
        return Store(s->Scan(), FromManager(e));
    if (const int e = b.wpbpSetLockedPoints ? b.wpbpSetLockedPoints(s->wpbp, 0) : 0)
        return Store(s->Scan(), FromManager(e));
    return DriverStatus::kOk;
}
