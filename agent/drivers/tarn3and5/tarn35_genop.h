// The Tarn3 and Tarn5 families' generic-operations table.
#pragma once

#include "agent/drivers/dadgenop.h"

extern const DADGenOp Tarn3and5_DADGenOp;
