// The cache and MMU coprocessor tables: every slot empty until each core type's code is built.
#include "agent/drivers/cache/cp15_tables.h"

const cp15FunctionTable cp15_Tarn3FunctionTable = {};
const cp15FunctionTable cp15_Tarn318r4FunctionTable = {};
const cp15FunctionTable cp15_VantorA1FunctionTable = {};
const cp15FunctionTable cp15_Tarn521FunctionTable = {};
const cp15FunctionTable cp15_Tarn513FunctionTable = {};
const cp15FunctionTable cp15_Tarn517FunctionTable = {};
const cp15FunctionTable cp15_Tarn519FunctionTable = {};
const cp15FunctionTable cp15_Tarn526FunctionTable = {};
