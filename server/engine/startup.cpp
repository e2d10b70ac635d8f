/*
 * Brings the interface unit and the engine's helper threads up and down. Start-up resets the chain
 * and connection state, detects the port, identifies the unit, then runs the start hooks; the
 * ready flag is set last, and only if every step succeeded. Shutdown refuses while a connection is
 * in use, and otherwise stops the poll thread, closes the port and runs the shared-memory hook.
 * The hooks must be registered before either call, since an empty one is skipped.
 */
#include "server/engine/startup.h"
#include "server/engine/engine.h"

#include <mutex>

#include "server/engine/chain_hold.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"

namespace engine {
namespace {

// Returns a copy, so the callbacks run without hooksMutex held and may take as long as they need.
EngineThreadHooks Hooks(Engine& eng) {
    std::lock_guard<std::mutex> l(eng.startup().hooksMutex);
    return eng.startup().hooks;
}

}  // namespace

// Replaces the whole set: a caller adding its own hooks must pass the others along too.
void SetEngineThreadHooks(Engine& eng, EngineThreadHooks hooks) {
    std::lock_guard<std::mutex> l(eng.startup().hooksMutex);
    eng.startup().hooks = std::move(hooks);
}

TAPOp_Error TAPOp_Initialise(Engine& eng, uint32_t port, uint32_t force4Bit, uint32_t* mode) {
    EngineState& s = eng.state();
    s.readiness.interfaceReady = 0;
    s.readiness.configuredPort = port;
    s.readiness.force4Bit = force4Bit;

    s.chain.numTAPs = 0;
    ResetChainHold(eng);
    FreeTAPChainTable(eng);
    s.ownership.chainState = kChainUnknown;
    s.chain.totalIRBits = 0;
    s.chain.chainIRImage.fill(0xFFFFFFFFu);
    s.caches.tdiCache.valid = false;
    s.readiness.configAccepted = 0;
    s.ownership.tapResetSeen = 0;
    s.ownership.othersDisturbed = 0;
    for (Connection& c : s.connections) {
        c.tapIndex = -1;
        c.allowAutoDisconnect = 0;
        c.resetLatch = 0;
    }
    s.caches.scanParams.Invalidate();

    TAPOp_Error result = kOk;
    uint32_t chosen = 0;
    HwError rc = HwError::kOk;
    {
        HWSectionGuard section(eng, "TAPOp_Initialise");
        rc = HW_DetectPortMode(eng, port, force4Bit, &chosen);
    }
    if (mode) *mode = chosen;
    if (rc != HwError::kOk) {
        ShowInitialiseError(eng, rc);
        result = kErrInterfaceOpen;
    } else {
        TAPOp_Error id = IdentifyUnitVariant(eng);
        if (id != kOk) {
            // Detection has left the port open, so it is closed here; the caller gets the
            // identification error, not the result of the close.
            HWSectionGuard section(eng, "TAPOp_Initialise");
            HW_ClosePort(eng);
            result = id;
        }
    }

    // The hooks run even when the interface failed, and a later failure replaces an earlier one:
    // kErrInterfaceOpen followed by a failing syncStartInitialise returns the latter's code.
    EngineThreadHooks hooks = Hooks(eng);
    if (hooks.sharedMemoryInitialise) {
        HwError n = hooks.sharedMemoryInitialise();
        if (n != HwError::kOk) {
            ShowInitialiseError(eng, n);
            result = TapOpFromHw(n);
        }
    }
    if (hooks.syncStartInitialise) {
        // The poll thread's failure has no message box of its own: only its result tells.
        TAPOp_Error n = hooks.syncStartInitialise();
        if (n != kOk) result = n;
    }
    if (result == kOk) s.readiness.interfaceReady = 1;
    return result;
}

TAPOp_Error TAPOp_Finalise(Engine& eng) {
    EngineState& s = eng.state();
    s.readiness.interfaceReady = 0;
    for (const Connection& c : s.connections) {
        if (c.InUse()) return kErrConnectionOpen;
    }
    EngineThreadHooks hooks = Hooks(eng);
    // Goes before the table is freed and the port closed, because poll passes run macros on the
    // chain.
    if (hooks.syncStartFinalise) hooks.syncStartFinalise();
    FreeTAPChainTable(eng);
    s.chain.numTAPs = 0;

    {
        HWSectionGuard section(eng, "TAPOp_Finalise");
        if (const HwError rc = HW_ClosePort(eng); rc != HwError::kOk) {
            MarkChainReleasedByReset(eng);
            return TapOpFromHw(rc);
        }
    }
    // Stopped outside the section: a request still running on that thread may be waiting for it.
    if (hooks.sharedMemoryFinalise) hooks.sharedMemoryFinalise();
    return kOk;
}

bool InterfaceReady(Engine& eng) { return eng.state().readiness.interfaceReady.load() != 0; }

}  // namespace engine
