// The core profiles that ship as .ppd files. Each core type adds its function here and its line
// to the list in shipped_profiles.cpp (kShippedProfiles): the build makes a driver file of every
// profile there, and the virtual cores model the ones that line marks.
#pragma once

#include <span>

#include "vtarget/profiles/core_profile.h"

namespace coreprofiles {

// The shipped profiles that a virtual core of vtarget/cores models (AllCoreProfiles less the
// test cores), in the list's order.
std::span<const CoreProfile* const> VirtualCoreProfiles();

// Test cores: a Tarn3-family core that uses every kind of record an image can carry, and a
// Tarn5-family core of a different shape (no extension or attribute table, J state, a
// fully populated decode table, multi-range fields).
const CoreProfile& TestTarn3Profile();
const CoreProfile& TestTarn5Profile();

// The cores of the virtual target (vtarget/cores): a Tarn3-family core with a 33-bit data-bus
// chain, and a Tarn5-family core with a 65-bit data-bus chain of separate instruction and data
// windows and hardware single step.
const CoreProfile& Tarn316Profile();
const CoreProfile& Tarn512Profile();
// Tarn3-family cores with a system control coprocessor and a unified cache: the Tarn317, whose
// coprocessor executes the transfer instructions shifted through its 33-bit scan chain 15, and
// the Tarn318 (from revision 4), whose 37-bit scan chain 15 addresses the registers directly.
const CoreProfile& Tarn317Profile();
const CoreProfile& Tarn318Profile();
// Tarn5-family cores with separate write-back data and instruction caches and a memory
// management unit: the Tarn513 and Tarn514 (40-bit scan chain 15, physical and interpreted
// access; driver-file flag 0x200) and the Tarn517 (39-bit scan chain 15 addressed by a 6-bit
// code; flag 0x400).
const CoreProfile& Tarn513Profile();
const CoreProfile& Tarn514Profile();
const CoreProfile& Tarn517Profile();
// A Tarn5-family core without caches or a memory management unit that the agent manages, whose
// 39-bit scan chain 15 reaches the ID and control registers by a code (driver-file flag 0x10000).
const CoreProfile& Tarn526Profile();
// Tarn5-family cores with a protection unit and separate data and instruction caches, whose
// 39-bit scan chain 15 addresses the coprocessor by a code (driver-file flag 0x100).
const CoreProfile& Tarn521Profile();
const CoreProfile& Tarn522Profile();
// A Tarn5-family core with a memory management unit and separate caches whose 48-bit scan chain
// 15 carries whole coprocessor transfers (driver-file flag 0x8000).
const CoreProfile& Tarn519Profile();
// The VantorA1 chip's Tarn3 core, whose cache is controlled by a memory-mapped configuration
// register (driver-file flag 0x4000).
const CoreProfile& VantorA1Profile();
// The Tarn6 core, debugged through its debug coprocessor (scan chains 0, 1, 2, 4 and 5).
const CoreProfile& Tarn611Profile();
// The Vireo core (driver Vireo-Cedar), debugged through a handler in its mini instruction cache
// (IR 5 bits).
const CoreProfile& VireoProfile();

}  // namespace coreprofiles
