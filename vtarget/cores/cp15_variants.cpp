/*
 * Maps a chain-15 layout to the coprocessor model that implements it and hands the new object to
 * the caller, who owns it.
 */
#include "vtarget/cores/cp15_variants.h"

#include "vtarget/cores/cp15_tarn519.h"
#include "vtarget/cores/cp15_tarn52x.h"
#include "vtarget/cores/cp15_tarn5xx.h"
#include "vtarget/cores/vantora1.h"

namespace vcores {

std::unique_ptr<Cp15Model> MakeCp15Model(Cp15ChainLayout layout, uint32_t idRegister, uint32_t completionDelay,
                                         vtarget::MemoryMap& memory, const vtarget::TarnCore& cpu) {
    switch (layout) {
        case Cp15ChainLayout::Coded39:
            return std::make_unique<Cp15Tarn52x>(idRegister, completionDelay, memory, cpu);
        case Cp15ChainLayout::Transfer48:
            return std::make_unique<Cp15Tarn519>(idRegister, completionDelay, memory, cpu);
        case Cp15ChainLayout::Tarn526:
            return std::make_unique<Cp15Tarn526>(idRegister, memory);
        case Cp15ChainLayout::VantorA1:
            return std::make_unique<VantorA1Cache>(idRegister, memory);
        // One class serves both layouts, so the layout is passed on for it to tell them apart.
        case Cp15ChainLayout::Tarn513:
        case Cp15ChainLayout::Tarn517:
            return std::make_unique<Cp15Tarn5xx>(layout, idRegister, completionDelay, memory, cpu);
        // Any other layout gets the base model; like the Tarn526 and VantorA1 cases, it ignores
        // `completionDelay` and `cpu`.
        default:
            return std::make_unique<Cp15Model>(layout, idRegister, memory);
    }
}

}  // namespace vcores
