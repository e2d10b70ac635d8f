// Board-file device kinds of the virtual cores, and the boards that use them.
//
//   device kind=tarn3 profile=Tarn316 [clock=<Hz> | per_tck=<instructions> | budget=<instructions>]
//                     [debugcell=<version>] [big_endian=yes|no]
//     How a running core's time passes (see tarn_core.h): in real time at `clock` instructions
//     per second (the default, at CoreOptions::kDefaultClockHz); `per_tck` instructions per TCK
//     of its TAP, or `budget` instructions per driver call (both deterministic).
//   ram base=<address> size=<bytes>        (RAM; later lines add more regions)
//   rom base=<address> size=<bytes>
//   abort base=<address> size=<bytes>      (every access aborts)
//   word address=<address> value=<word>    (a word of RAM or ROM as the board starts; any order)
//   device kind=tarn5 profile=Tarn512 ...  (the same lines)
//   device kind=tarn_ieu [chain=10|11] [units=<n>] [version=<n>] [intest=<ir>] [extest=<ir>]
//   device kind=tarn_trace [intest=<ir> | krx=<ir>] [config=<word>] [code=<word>]
//     The macrocell's register is scan chain 6 under `intest` (the tap needs SCAN_N), or the data
//     register of its own instruction `krx`.
//   device kind=tarn_marlin [mode=<0..15>] [intest=<ir>] [clock=<Hz>]
//     A Marlin coprocessor after the Tarn3 or Tarn5 core of its TAP: it runs code from that core's
//     memory at `clock` instructions per second (marlin.h).
//   device kind=vireo [budget=<n>] [scan_budget=<n>] [dcsr=<ir>] ...  (a Vireo core: vireo.h)
// A core without memory lines gets 4 MB of RAM from address 0. The core's tap line must agree
// with the profile: IR length, IDCODE, SCAN_N and select-register length. A core leaves reset in
// Supervisor mode with IRQ and FIQ disabled at address 0; the shipped boards put a branch to
// itself (B ., 0xEAFFFFFE) there, so a core nobody has loaded yet waits quietly at the reset
// vector instead of running through zeroed memory into an abort.
#pragma once

#include <string>

#include "vtarget/board.h"

namespace vcores {

// Adds the kinds of the virtual cores (tarn3, tarn5, tarn_ieu, tarn_trace, tarn_marlin, tarn6 and
// vireo) to `kinds`.
void AddDeviceKinds(vtarget::DeviceKinds& kinds);
// What a system of the virtual cores is built from: vtarget's kinds with the cores' added, and the
// built-in default board (one Tarn316 core) as its default. The server's start-up and the test
// fixtures hand it to the vtarget::System they make.
vtarget::BoardKit CoreBoardKit();

// The built-in default board (one Tarn316 core) and the shipped two-core board (a Tarn316 and a
// Tarn512 on one chain).
std::string DefaultCoreBoardText();
std::string TwoCoreBoardText();

}  // namespace vcores
