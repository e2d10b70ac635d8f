// The cache and MMU tables of the core types whose code is not built yet: every slot empty.
// (Tarn3 and Tarn318r4: tarn3_table.cpp, tarn318r4_table.cpp.)
#include "agent/drivers/cache/cp15_tables.h"

const cp15FunctionTable cp15_Tarn526FunctionTable = {};
