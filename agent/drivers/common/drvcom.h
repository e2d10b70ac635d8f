// What the drivers of every core family share below their generic operations: the busy retry,
// the drivers' rule for a failed TAPOp call, and the agent-core services with their neutral
// answers. The common generic operations (dadcom.h, krxcom.h) are built on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/drivers/agent_services.h"
#include "agent/drivers/dadgenop.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"
#include "protocol/tapop.h"

namespace drvcom {

// The connection (and the TAPOp client it is reached through), the two client layers every scan needs for its error
// handling, the connection's last-error word (DADCommonState::lastError) the results are stored in, and the
// connection's macro blocks (DADCommonState::macro).
struct ScanCtx {
    uint8_t conn = 0;
    SCSelect* sel = nullptr;
    SCRMan* scr = nullptr;
    DriverStatus* lastError = nullptr;
    const DriverServices* services = nullptr;      // the connection's (null: the neutral ones)
    pp::tapop::MacroBlocks* macro = nullptr;       // null where the caller builds no macro blocks
    pp::tapclient::TAPOpClient* client = nullptr;  // the connection's (null: no request is made)
};

// The scan context of a connection's common prefix.
inline ScanCtx CtxOf(DADCommonState* c) {
    return ScanCtx{c->connectId, c->scselect, c->scrman, &c->lastError, c->services, c->macro, c->client};
}

// Whether the mode field (bits 4-0) of a program status word names a processor mode: User, FIQ,
// IRQ, Supervisor, Abort, Undefined or System.
inline bool NamesAMode(uint32_t psr) {
    switch (psr & 0x1F) {
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x13:
        case 0x17:
        case 0x1B:
        case 0x1F:
            return true;
        default:
            return false;
    }
}

// Repeats a TAPOp call while the server answers busy (2), within the busy rule's bound.
using tapclient::RetryBusy;

// The drivers' rule for a failed TAPOp call E (not 0, not busy): the scan-chain selection
// becomes unknown, and the status is SCRMan_FailedCallStatus's (an interface time-out gives
// kInterfaceTimeout at once; otherwise the target status wins when it reports something, else
// DriverStatusFromTapOp(E)). The result is stored in the last-error word.
DriverStatus Failure(const ScanCtx& c, TAPOp_Error e);
// kOk for 0, else Failure().
inline DriverStatus Check(const ScanCtx& c, TAPOp_Error e) {
    return e == pp::tapop::kOk ? DriverStatus::kOk : Failure(c, e);
}
// Stores a failed status in the connection's last-error word (when there is one) and returns it.
DriverStatus Store(const ScanCtx& c, DriverStatus status);
// Marks the connection's scan-chain selection unknown.
void SelectionUnknown(const ScanCtx& c);

// The services a connection was given (the neutral ones for null).
const DriverServices& Services(const DriverServices* services);
inline const DriverServices& Services(const DADCommonState* common) {
    return Services(common != nullptr ? common->services : nullptr);
}
// The configured driver's name and type letter; without the service an empty name and ' '.
int GetConfiguredDriver(const DriverServices& services, char* name, size_t size, char* typeLetter);

}  // namespace drvcom
