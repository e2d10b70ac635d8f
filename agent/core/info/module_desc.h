// Filling the module descriptions of the module lists: names are cut to their 8-byte
// fields, and a long name lives behind the descriptor's own pointer field.
#pragma once

#include "agent/core/base/info_state.h"
#include "rdi/rdi.h"

// Copies text into the 8-byte type field, cut and NUL-padded.
void ModuleDesc_SetType(RDI_ModuleDesc* desc, const char* type);
// Formats a short name with a TAP position (as "TARN %d", a family's format) into the
// 8-byte name field, cut to 7 characters and terminated, whatever the position.
void ModuleDesc_SetShortName(RDI_ModuleDesc* desc, const char* format, int tapPosition);
// The long form: name "'" and longName = "%s_%d" of the driver name and the TAP
// position, every '-' made '_'. The text is owned by the pool (the agent's) and freed by
// ModuleDesc_FreeLongNames. Null (and the short name "'" untouched) when out of memory.
const char* ModuleDesc_SetLongName(ModuleNamePool* pool, RDI_ModuleDesc* desc, const char* driverName, int tapPosition);
void ModuleDesc_FreeLongNames(ModuleNamePool* pool);
