/*
 * Turns failed calls into driver statuses and supplies neutral answers when a connection has no
 * services.
 */
#include "agent/drivers/common/drvcom.h"

#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"

namespace drvcom {

namespace {
const DriverServices kNeutralServices{};
}

DriverStatus Store(const ScanCtx& c, DriverStatus status) {
    // Success leaves an earlier error in place; clearing it is up to the operation.
    if (Failed(status) && c.lastError) *c.lastError = status;
    return status;
}

void SelectionUnknown(const ScanCtx& c) {
    if (c.sel) SCSelect_UpdateSelectedState(c.sel, 0, 0, 0);
}

DriverStatus Failure(const ScanCtx& c, TAPOp_Error e) {
    // The selection is dropped first, whatever status follows.
    SelectionUnknown(c);
    const DriverStatus status = SCRMan_FailedCallStatus(c.scr, e);
    if (c.lastError) *c.lastError = status;
    return status;
}

const DriverServices& Services(const DriverServices* services) {
    // The neutral object has static lifetime, so the returned reference stays valid.
    return services != nullptr ? *services : kNeutralServices;
}

int GetConfiguredDriver(const DriverServices& services, char* name, size_t size, char* typeLetter) {
    const DriverAgentServices& a = services.agent;
    if (a.getConfiguredDriver) return a.getConfiguredDriver(name, size, typeLetter);
    if (name && size) name[0] = '\0';
    if (typeLetter) *typeLetter = ' ';
    return 0;
}

}  // namespace drvcom
