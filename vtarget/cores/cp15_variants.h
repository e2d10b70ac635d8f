// The system control coprocessor a virtual core gets for its chain-15 layout.
#pragma once

#include <cstdint>
#include <memory>

#include "vtarget/cores/cp15_model.h"

namespace vcores {

// The coprocessor of `layout` in front of `memory` (for the VantorA1, its cache controller, with
// `idRegister` the configuration word at reset); `completionDelay` is how long its slow
// operations take (captures of the chain; 0xFFFFFFFF: they never finish), where it has any.
std::unique_ptr<Cp15Model> MakeCp15Model(Cp15ChainLayout layout, uint32_t idRegister, uint32_t completionDelay,
                                         vtarget::MemoryMap& memory, const vtarget::TarnCore& cpu);

}  // namespace vcores
