// The generic-operations table of the Tarn6 family (family character 'A').
#pragma once

#include "agent/drivers/dadgenop.h"

extern const DADGenOp Tarn6_DADGenOp;
