// Tables of the families and coprocessors whose drivers are not built yet: every slot empty.
// Callers test each slot, so a core of such a type opens as "not supported" instead of crashing.
#include "agent/drivers/tarn3and5/cp15_table.h"
#include "agent/drivers/tarn3and5/dadgenop.h"

const DADGenOp Tarn6_DADGenOp = {};
const DADGenOp Vireo_DADGenOp = {};

const cp15FunctionTable cp15_Tarn3FunctionTable = {};
const cp15FunctionTable cp15_Tarn318r4FunctionTable = {};
const cp15FunctionTable cp15_VantorA1FunctionTable = {};
const cp15FunctionTable cp15_Tarn521FunctionTable = {};
const cp15FunctionTable cp15_Tarn513FunctionTable = {};
const cp15FunctionTable cp15_Tarn517FunctionTable = {};
const cp15FunctionTable cp15_Tarn519FunctionTable = {};
const cp15FunctionTable cp15_Tarn526FunctionTable = {};

const DADGenOp* DAD_GenOpForFamily(char family) {
    switch (family) {
        case '7':
        case '9': return &Tarn3and5_DADGenOp;
        case 'A': return &Tarn6_DADGenOp;
        case 'S': return &Vireo_DADGenOp;
        default: return nullptr;
    }
}
