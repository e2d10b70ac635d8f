// The profile of the virtual Tarn6 core (vtarget/cores/tarn6.h). A Tarn6 core is debugged
// through its debug coprocessor: the driver needs the TAP's instructions and the five scan
// chains, and nothing of the data-bus pipeline the Tarn3 and Tarn5 profiles describe.
#include "vtarget/profiles/shipped_profiles.h"

namespace coreprofiles {

namespace {

Chain Plain(std::string name, uint32_t number, uint32_t bits) {
    Chain c;
    c.name = std::move(name);
    c.number = number;
    c.bits = bits;
    return c;
}

CoreProfile MakeTarn611() {
    CoreProfile p;
    p.header.name = "Tarn611";
    p.header.family = 'A';

    ProcDescWords& d = p.desc;
    d.hasWren = 1;
    d.nop = 0xE1A00000;
    d.flags2 = 0x8 | 0x20;  // software breakpoints are the breakpoint instruction; a comms channel
    d.flags3 = 0x4;         // hardware vector catch

    ScanChainSet set;
    set.irLength = 4;
    set.instructions = {{"LOAD", 0, 0x0},   {"SCAN_N", 0, 0x2}, {"CHECK", 0, 0xC}, {"RESTART", 0, 0x4},
                        {"IDCODE", 0, 0xE}, {"BYPASS", 0, 0xF}, {"HALT", 0, 0x8}};
    // The chain number the driver writes after SCAN_N is five bits wide.
    set.selectRegisterLength = 5;
    set.chains = {Plain("Identification", 0, 32), Plain("Debug Status and Control", 1, 32), Plain("Reserved", 2, 32),
                  Plain("Instruction Transfer", 4, 33), Plain("Data Transfer", 5, 33)};
    p.scanChains = set;
    return p;
}

}  // namespace

const CoreProfile& Tarn611Profile() {
    static const CoreProfile p = MakeTarn611();
    return p;
}

}  // namespace coreprofiles
