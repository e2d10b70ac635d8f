// The cache and MMU coprocessor tables, one per core type, each in its own file.
#pragma once

#include "agent/drivers/cp15_table.h"

extern const cp15FunctionTable cp15_Tarn3FunctionTable;
extern const cp15FunctionTable cp15_Tarn318r4FunctionTable;
extern const cp15FunctionTable cp15_VantorA1FunctionTable;
extern const cp15FunctionTable cp15_Tarn521FunctionTable;
extern const cp15FunctionTable cp15_Tarn513FunctionTable;
extern const cp15FunctionTable cp15_Tarn517FunctionTable;
extern const cp15FunctionTable cp15_Tarn519FunctionTable;
extern const cp15FunctionTable cp15_Tarn526FunctionTable;
extern const cp15FunctionTable cp15_VireoFunctionTable;
