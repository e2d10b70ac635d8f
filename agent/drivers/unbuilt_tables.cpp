// Tables of the families whose drivers are not built yet: every slot empty. Callers test each
// slot, so a core of such a type opens as "not supported" instead of crashing.
#include "agent/drivers/unbuilt_tables.h"

const DADGenOp Vireo_DADGenOp = {};
