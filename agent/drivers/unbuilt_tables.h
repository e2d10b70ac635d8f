// Tables of the families whose drivers are not built yet (Tarn6, Vireo): all slots null.
#pragma once

#include "agent/drivers/dadgenop.h"

extern const DADGenOp Tarn6_DADGenOp;
extern const DADGenOp Vireo_DADGenOp;
