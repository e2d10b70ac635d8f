// Result codes the engine hands back.
//
// TAPOp results are the protocol's catalogue (protocol/tapop_defs.h), used here under the same
// names. The interface layer (hw_interface.h) has a numbering space of its own, below; its results
// reach a TAPOp caller through TapOpFromHw.
#pragma once

#include <cstdint>

#include "protocol/tapop_defs.h"

namespace engine {

using namespace pp::tapop::results;
// The connections' private flag bits, under the protocol's names.
using namespace pp::tapop::privateflags;

// Interface-layer (unit) results.
enum class HwError : uint32_t {
    kOk = 0,
    kDriverCall = 1,  // a driver call failed
    kNoPort = 2,      // no port, or no unit answers behind it
    kNoDriver = 3,    // the driver could not be opened
    kCloseFailed = 4,
    kBadKind = 5,         // a parameter out of range (access kind, clock count)
    kNotInitialised = 6,  // a channel of the interface layer could not be started
    kDriverFailed = 20,   // the driver failed since the port was opened
    kDriverTooOld = 21,
};

// An interface result as the calls that queue, shift and read carry it on: a plain number.
constexpr uint32_t HwCode(HwError e) { return static_cast<uint32_t>(e); }

// The TAPOp result for an interface result: 0 stays 0, error n becomes kInterfaceErrorBase + n.
constexpr TAPOp_Error TapOpFromHw(uint32_t hwCode) { return hwCode == 0 ? kOk : pp::tapop::FromInterfaceError(hwCode); }
constexpr TAPOp_Error TapOpFromHw(HwError e) { return TapOpFromHw(HwCode(e)); }

}  // namespace engine
