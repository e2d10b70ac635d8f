// The family registry: which generic-operations table serves a driver image's family
// character. The registry lies outside every family; a new family adds one line to it.
#pragma once

#include "agent/drivers/dadgenop.h"

// The table for a driver image's family character: '7' or '9' Tarn3/Tarn5, 'A' Tarn6, 'S'
// Vireo; null for anything else (open agent then fails with 24).
const DADGenOp* DAD_GenOpForFamily(char family);
