// RDI properties of the Tarn core, the module lists, and the module server's requests on its
// own view of the core (chip revision, code sequences).
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct DAD_AgentState;

inline constexpr uint32_t kPropertyDescriptionBytes = 228;
inline constexpr uint32_t kPropertyGroupBytes = 200;

// Codes 1792 to 1798. arg1 carries the id or group as a value; arg2 as each code needs.
int PropertyInfo(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2);

// Codes 28 and 56: *count is the capacity in, 0 to count only; descriptors written or
// modules counted out.
int ModuleListInfo(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned code, RDI_Word* count, RDI_ModuleDesc* out);
int ListModules(DAD_AgentState* state, RDI_ModuleHandle mh, RDI_ModuleDesc* out, RDI_Word* count, bool includeCore,
                bool includeSubModules);

// The info procedure behind rdiprocvec_sdm (module handle MH_SDM_CORE).
int TarnForSDM_RDI_infoproc(DAD_AgentState* state, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2);
