// Code run on a core through its debug handler, for a cache and MMU table whose core has no scan
// chain to its coprocessor (the Vireo): the family driver hands one to its table as the family
// context of cp15FunctionTable::Initialise. Each operation answers 0 or a driver status.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

struct HandlerCodeRunner {
    DADDriverHandle handle{};
    // Places `n` instructions (at most six with the return, seven without) where the handler
    // runs them; `addReturn` non-zero appends the return to the handler.
    int (*load)(DADDriverHandle h, uint32_t n, const uint32_t* instructions, uint32_t addReturn) = nullptr;
    // Runs what was placed, with r0 and r1 (the first `k` of them, 0 to 2) from `in` and back
    // into `out` (either may be null).
    int (*execute)(DADDriverHandle h, uint32_t k, const uint32_t* in, uint32_t* out) = nullptr;
};
