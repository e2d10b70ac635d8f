// The only export of agentmux.sdi.
#include "rdi/agentmux/server.h"

extern "C" __attribute__((visibility("default"))) const SORDI_ProcVec* QuerySORDI() {
    return &agentmux::agentmux_SORDI_ProcVec;
}
