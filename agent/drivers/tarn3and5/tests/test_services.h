// The services the driver tests hand the connections they open: one set, which a test fills
// before (or while) a connection uses it and empties again afterwards.
#pragma once

#include "agent/drivers/agent_services.h"

inline DriverServices& TestServices() {
    static DriverServices services;
    return services;
}
// Null empties the part again (every neutral answer).
inline void SetTestAgentServices(const DriverAgentServices* services) {
    TestServices().agent = services ? *services : DriverAgentServices{};
}
inline void SetTestBreakServices(const Tarn35BreakServices* services) {
    TestServices().breaks = services ? *services : Tarn35BreakServices{};
}
