// The generic-operations table of the Vireo family (family character 'S').
#pragma once

#include "agent/drivers/dadgenop.h"

extern const DADGenOp Vireo_DADGenOp;
