// The cache and MMU table registry: which coprocessor-15 table (cp15_table.h) serves a
// connection. It lies outside every family, beside the family registry; the tables themselves
// are in cache/.
#pragma once

#include <cstdint>

#include "agent/drivers/cp15_table.h"

// The table for a driver image's family character and its Flags1 word, for a driver image that
// describes a coprocessor-15 register bank: '7' Vantor A1 (Flags1 bit 0x4000) or else Tarn3; '9'
// Tarn521 (0x100), Tarn513 (0x200), Tarn517 (0x400), Tarn519 (0x8000) or Tarn526 (0x10000),
// the first bit set deciding; 'S' the Vireo table; null for anything else.
const cp15FunctionTable* DAD_Cp15TableFor(char family, uint32_t flags1);

// The table a configured chip takes once its revision is known, in place of the one chosen from
// the driver image: chip "Tarn318" (any case) from revision 4 on. Null when the choice stands.
const cp15FunctionTable* DAD_Cp15TableForChip(const char* chipName, uint32_t revision);
