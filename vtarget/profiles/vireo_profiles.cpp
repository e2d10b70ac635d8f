// The profile of the virtual Vireo core, a Vireo-Cedar (vtarget/cores/vireo.h). A Vireo core is
// debugged through a handler in its mini instruction cache: the driver needs the TAP's
// instructions, and the agent the coprocessor 15 registers the handler reaches.
#include "vtarget/profiles/shipped_profiles.h"

namespace coreprofiles {

namespace {

CoreProfile MakeVireo() {
    CoreProfile p;
    p.header.name = "Vireo-Cedar";
    p.header.family = 'S';

    ProcDescWords& d = p.desc;
    d.hasWren = 1;
    d.nop = 0xE1A00000;
    d.flags1 = 0x8;  // coprocessor 15 moves the vectors (c1 bit 13) and has the process ID (c13)
    // Software breakpoints are the breakpoint instruction; a comms channel (a program's in monitor
    // mode, the handler's in halt mode).
    d.flags2 = 0x8 | 0x20;
    d.flags3 = 0x4;  // hardware vector catch

    // Coprocessor 15 registers 0 to 15 (read and written through the handler, CRn in selector B).
    BankTable banks(16);
    std::vector<BankEntry> cp15;
    for (uint8_t n = 0; n < 16; ++n) cp15.push_back(BankEntry{n, n, 4, 3, 0, n, 0, n, {}});
    banks[15] = cp15;
    p.banks = banks;

    ScanChainSet set;
    set.irLength = 5;
    // KRX selects the register of a trace macrocell beside the core on its TAP.
    set.instructions = {{"DCSR", 0, 9},    {"DBGRX", 0, 2}, {"DBGTX", 0, 16}, {"LDIC", 0, 7},
                        {"IDCODE", 0, 30}, {"KRX", 0, 28},  {"BYPASS", 0, 31}};
    p.scanChains = set;
    return p;
}

}  // namespace

const CoreProfile& VireoProfile() {
    static const CoreProfile p = MakeVireo();
    return p;
}

}  // namespace coreprofiles
