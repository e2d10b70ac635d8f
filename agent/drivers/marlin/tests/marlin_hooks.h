// The Tarn512 connection of the Marlin tests (TAP 0, beside the Marlin): the agent services it
// takes, with the Marlin hooks over the connection and stepping flag a test sets, and its opening.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "agent/drivers/marlin/marlin.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/tapclient/tapop_client_object.h"

namespace marlintest {

// What the hooks see: the Marlin connection (none: the hooks are skipped) and the stepping flag.
struct HookState {
    MrlConnection* connection = nullptr;
    int stepping = 0;
};
inline HookState& Hooks() {
    static HookState state;
    return state;
}

// Opens the Tarn512 with the hook services; the test empties them again (SetTestAgentServices).
// The connection goes through `client` (the test's).
inline void OpenTarn512(pp::tapclient::TAPOpClient& client, const ppd::ProcDesc* core, DADDriverHandle* h) {
    DriverAgentServices svc{};
    svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
        std::snprintf(n, size, "Tarn512");
        *type = '9';
        return 0;
    };
    svc.getMarlinConnection = [](DAD_AgentState*) { return Hooks().connection; };
    svc.isMarlinStepping = [](DAD_AgentState*) { return Hooks().stepping; };
    svc.marlinCheckIfStopped = [](MrlConnection* m, uint8_t* stopped) { return MRL_CheckIfMarlinStopped(m, stopped); };
    svc.marlinEnableTarnDBGACK = [](MrlConnection* m) { return MRL_EnableTarnDBGACK(m); };
    SetTestAgentServices(&svc);
    TestServices().tapop = &client;
    SCRMan* scr = nullptr;
    WPBP_State* wpbp = nullptr;
    ASSERT_EQ(Tarn3and5_DADGenOp.Initialise(0, nullptr, core, '9', &scr, 0, 0, h, &wpbp, nullptr, 0, &TestServices()),
              DriverStatus::kOk);
}

}  // namespace marlintest
