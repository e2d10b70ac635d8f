// Tables of the families whose drivers are not built yet (Vireo): all slots null.
#pragma once

#include "agent/drivers/dadgenop.h"

extern const DADGenOp Vireo_DADGenOp;
