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

    // Coprocessor registers the debugger reaches through the driver (selector A: opcode-2 in bits
    // 7-5 and CRm in bits 3-0; selector B: opcode-1 in bits 7-5 and CRn in bits 3-0).
    constexpr uint8_t kRead = 1, kReadWrite = 3;
    BankTable banks(16);
    // Coprocessor 15: identification, control, fault status and address, register 15 (CRm 11).
    banks[15] = std::vector<BankEntry>{{0, 0, 4, kRead, 0, 0, 0, 0, {}},
                                       {1, 1, 4, kReadWrite, 0, 1, 0, 1, {}},
                                       {5, 5, 4, kReadWrite, 0, 5, 0, 5, {}},
                                       {6, 6, 4, kReadWrite, 0, 6, 0, 6, {}},
                                       {15, 15, 4, kReadWrite, 0x0B, 15, 0x0B, 15, {}}};
    // Coprocessor 14: register 1 the debug status and control register (c0, c1, 0).
    banks[14] = std::vector<BankEntry>{{1, 1, 4, kRead, 0x01, 0, 0x01, 0, {}}};
    // Coprocessor 10, opcode-1 7: the numeric coprocessor's identification (0), control (1) and
    // enable (8) registers.
    banks[10] = std::vector<BankEntry>{{0, 0, 4, kRead, 0, 0xE0, 0, 0xE0, {}},
                                       {1, 1, 4, kReadWrite, 0, 0xE1, 0, 0xE1, {}},
                                       {8, 8, 4, kReadWrite, 0, 0xE8, 0, 0xE8, {}}};
    p.banks = banks;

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
