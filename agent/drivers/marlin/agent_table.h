// The agent's Marlin table (MarlinConnection) over a register cache of this code and the connection
// record it was made on. A Marlin set-up would hand it to the agent (Marlin_SetConnection); no step
// of the agent makes one, so only the tests do.
#pragma once

#include "agent/drivers/marlin_table.h"

struct MrlRegCache;

// Every slot answers 25 (not initialised) for a null cache or a cache without a record, and never
// reaches a record then.
MarlinConnection Marlin_TableFor(MrlRegCache* cache);
