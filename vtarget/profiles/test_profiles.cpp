// Two small test cores. Their values are chosen to be distinct and recognisable rather than
// to model a particular chip; the real core types have profiles of their own.
#include "vtarget/profiles/shipped_profiles.h"

namespace coreprofiles {

namespace {

// Builds two sets of core data by hand and hands each out as one shared constant profile. The
// helpers make single fields, bit ranges and decode registers; the two Make functions join them
// into scan chains, then add a core map and node arrays that point back into those chains. These
// references are positions, so the order in which chains, fields and instructions are added is
// part of the data. A one-bit field made here gives its place in the chain directly, while Bits
// places a field through ranges.
Field Signal(std::string name, uint32_t bit) {
    Field f;
    f.name = std::move(name);
    f.width = 1;
    f.kind = 1;
    f.bit = bit;
    return f;
}

// The width is not derived from the ranges, so the caller keeps them in step: a 32-bit field needs
// ranges that cover bits 0 to 31 between them.
Field Bits(std::string name, uint32_t width, std::vector<BitRange> ranges, uint32_t kind = 0) {
    Field f;
    f.name = std::move(name);
    f.width = width;
    f.kind = kind;
    f.ranges = std::move(ranges);
    return f;
}

// Field bits first to last lie in the chain from start onwards, moving by step for each bit. With
// (0, 31, 32, -1), field bit 0 is chain bit 32 and field bit 31 is chain bit 1, so the field is
// stored reversed.
BitRange Range(uint32_t first, uint32_t last, uint32_t start, int32_t step) {
    BitRange r;
    r.first = first;
    r.last = last;
    r.start = start;
    r.step = step;
    return r;
}

// An access of 6 is readable and writable, 2 is readable alone. Bit 0 must stay clear, because
// validation refuses a register whose flags are 7.
DecodeRegister Reg(uint32_t access, uint32_t bits, uint32_t word = 0) {
    DecodeRegister r;
    r.flags = access;  // 2 readable, 4 writable
    r.bits = bits;
    r.word = word;
    return r;
}

CoreProfile MakeTestTarn3() {
    CoreProfile p;
    p.header.name = "TestTarn3";
    p.header.family = '7';
    p.header.word8 = 0x00010203;
    p.header.secondVersion = 2;
    p.header.featureBits = 0x4;
    p.header.reserved = {1, 2, 3, 4, 5, 6, 7, 8, 9};

    ProcDescWords& d = p.desc;
    d.registerReadOffset = 1;
    d.bytes9to11 = {0x11, 0x22, 0x33};
    d.clocksAfterInstruction = 1;
    d.tarnRestartOffset = 3;
    d.wrenRestartOffset = 5;
    // The corrections are negative offsets held as unsigned 32-bit words: 0xFFFFFFF0 is -16,
    // 0xFFFFFFF4 is -12 and 0xFFFFFFE8 is -24. Adding one wraps around and so subtracts.
    d.stopPcCorrectionA = 0xFFFFFFF0;
    d.stopPcCorrectionB = 0xFFFFFFF4;
    d.requestedStopPcCorrection = 0xFFFFFFE8;
    d.wrenEntryPcCorrection = 0xFFFFFFFA;
    d.tarnCloseCorrection = 4;
    d.wrenCloseCorrection = 2;
    d.restartPcCorrection = 0xFFFFFFFC;
    d.hasWren = 1;
    d.flags1 = 0x1000 | 0x8;
    d.cp15CacheSelection = -2;
    d.bytes77to79 = {0x77, 0x78, 0x79};
    d.flags2 = 0x1 | 0x8 | 0x20;
    d.controlBytes = {1, 0, 0x86, 0x87};
    d.nop = 0xE1A00000;
    // Bit 0 has to be set because this profile carries a coprocessor 15 variant table further
    // down; validation refuses the table without it.
    d.flags3 = 0x1 | 0x4;

    ScanChainSet s;
    s.irLength = 4;
    const char* names[16] = {"EXTEST", "IR1",    "SCAN_N", "SAMPLE", "RESTART", "CLAMP", "IR6",    "HIGHZ",
                             "IR8",    "CLAMPZ", "IR10",   "IR11",   "INTEST",  "IR13",  "IDCODE", "BYPASS"};
    // The table is filled in value order, so on this core an instruction's position equals its
    // value. The highest, 15, just fits the 4-bit instruction register.
    for (uint32_t v = 0; v < 16; ++v) s.instructions.push_back({names[v], 0, v});
    s.selectRegisterLength = 4;
    // Chain 0: the data bus (breakpoint signal at bit 0, data reversed above it).
    Chain bus;
    bus.name = "Data Bus";
    bus.number = 1;
    bus.bits = 33;
    bus.fields.push_back(Bits("Data", 32, {Range(0, 31, 32, -1)}));
    bus.fields.push_back(Signal("Breakpoint", 0));
    // Two ranges that give the same places as the single range of Data: bits 0 to 15 run from
    // chain bit 32 down to 17, and bits 16 to 31 from 16 down to 1.
    bus.fields.push_back(Bits("Instruction", 32, {Range(0, 15, 32, -1), Range(16, 31, 16, -1)}));
    // Chain 1: the Debugcell registers (data, address, group, write bit).
    Chain cell;
    cell.name = "Debugcell";
    cell.number = 2;
    cell.bits = 38;
    cell.fields.push_back(Bits("Data", 32, {Range(0, 31, 0, 1)}));
    cell.fields.push_back(Bits("Address", 4, {Range(0, 3, 32, 1)}));
    // Signal gives kind 1, but this one-bit field needs kind 0 and pair flags as well, so it is
    // adjusted before it is added.
    cell.fields.push_back([] {
        Field f = Signal("Group", 36);
        f.kind = 0;
        f.bitPairFlags = 0x10;
        return f;
    }());
    cell.fields.push_back(Signal("Write", 37));
    Chain trace;
    trace.name = "Trace";
    trace.number = 6;
    trace.bits = 40;
    // The core map refers to chains by their place in this list, not by their number: the
    // Debugcell is chain 1 there although its number is 2.
    s.chains = {bus, cell, trace};
    p.scanChains = s;

    // Positions in the instruction table above, not values for the instruction register, though
    // the two agree on this core.
    const int kRestart = 4, kIntest = 12, kScanN = 2;
    CoreMap m;
    m.word0 = 0x5A5A0001;
    m.rawBytes = {8, 9, 10, 11, 12, 13, 14, 15};
    m.lists[0] = {TapCommand::SelectStopgate()};
    m.lists[1] = {TapCommand::SelectDataBus()};
    m.lists[2] = {TapCommand::IrScan(kRestart, false), TapCommand::Clock(1)};
    m.lists[3] = {TapCommand::IrScan(kRestart, true)};
    // The 38 bits take two words, low word first. In the second, 0x21 sets chain bits 32 and 37,
    // which is Address 1 with Write set, so this writes 0 to register 1.
    m.lists[4] = {TapCommand::SelectStopgate(), TapCommand::DrWrite(38, {0x00000000, 0x21})};
    m.lists[5] = {TapCommand::Clock(2)};
    m.lists[6] = {TapCommand::IrScan(kIntest, false), TapCommand::DrWriteRunTime(33), TapCommand::Clock(0)};
    m.lists[7] = {TapCommand::SelectDataBus(), TapCommand::DrWrite(33, {0xE1A00000, 0x1})};
    m.lists[8] = {TapCommand::IrScan(kRestart, false)};
    m.lists[9] = {TapCommand::SelectStopgate(), TapCommand::DrWrite(38, {0x2, 0x20})};
    m.lists[10] = {TapCommand::IrScan(kRestart, true), TapCommand::Clock(3)};
    {
        TapCommand odd;  // a kind the drivers skip, carrying a word
        odd.kind = 9;
        odd.flags = 0x40;
        odd.word = 0xCAFE;
        m.lists[11] = {odd};
    }
    m.dataBusChain = 0;
    // The last reference stays empty because this data bus has just three fields; the other core
    // has a fourth, Control.
    m.fields = {FieldRef{0, 0}, FieldRef{0, 1}, FieldRef{0, 2}, FieldRef{}};
    m.chainMasks[0] = {0x00000000, 0x01};   // status select: register 1
    m.chainMasks[1] = {0x00000009, 0x00};   // debug-state mask
    m.chainMasks[2] = {0x00000009, 0x00};   // debug-state value
    m.chainMasks[3] = {0x00000002, 0x20};   // stop request
    m.chainMasks[4] = {0x00000000, 0x20};   // request release
    m.chainMasks[5] = {0x00000004, 0x20};   // request retry
    m.chainMasks[6] = {0x00000010, 0x00};   // Wren
    m.chainMasks[7] = {0x00000000, 0x04};   // comms-control read
    m.chainMasks[8] = {0x00000001, 0x00};   // read ready
    m.chainMasks[9] = {0x00000000, 0x05};   // comms-data select
    m.chainMasks[10] = {0x00000002, 0x00};  // write ready
    // Second-word bits start at chain bit 32, so 0x25 is Address 5 plus the Write bit, where the
    // 0x05 of the select above names the same register without writing.
    m.chainMasks[11] = {0x00000000, 0x25};  // comms-data write
    m.intestInstruction = kIntest;
    m.scanSelectInstruction = kScanN;
    RegisterDecoder dec;
    dec.chain = 1;
    // Each pair is a chain and a field position, here Write, Group, Address and Data of the
    // Debugcell. Group is 1 bit wide and Address 4, hence two groups of 16 registers below.
    dec.p = {1, 3};
    dec.q = {1, 2};
    dec.s = {1, 1};
    dec.t = {1, 0};
    DecodeGroup g0;
    g0.flags = 0x10;
    g0.registers.resize(16);
    // Slots 9 to 15 are never filled and stay empty, but they must exist to keep the count at 16.
    for (int r = 0; r <= 5; ++r) g0.registers[r] = Reg(6, 32, static_cast<uint32_t>(r));
    g0.registers[6] = Reg(2, 32, 0x66);
    g0.registers[7] = Reg(2, 32, 0x77);
    g0.registers[8] = Reg(6, 6, 0x88);
    dec.groups = {g0, std::nullopt};
    m.decoder = dec;
    p.coreMap = m;

    // The data field appears in both node arrays: one shared record.
    p.nodeArrayA = NodeArray{2, 1, {FieldRef{0, 0}, FieldRef{0, 2}}, 0x4A};
    p.nodeArrayB = NodeArray{3, 0, {FieldRef{0, 0}}, 0x4B};

    AttributeTable at;
    at.pairsPerRecord = 4;
    AttributeRecord u0;
    u0.rawBytes = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    u0.pairs = {{0x100, 0xF7}, {0x8, 0xF6}, {0x100, 0x1F7}, {0x0, 0x0}};
    // Starts as a copy, so the raw bytes are shared with the first record and just the flags and
    // pairs differ. Both keep four pairs, as pairsPerRecord says.
    AttributeRecord u1 = u0;
    u1.flags = 0x20;
    u1.pairs = {{0x101, 0xF7}, {0x9, 0xF7}, {0x101, 0x1F7}, {0x40, 0x0}};
    at.entries = {{0x10, u0}, {0x11, u1}, {0x12, std::nullopt}};
    p.attributes = at;

    BankTable banks(16);
    BankEntry debugRegs{0, 31, 4, 3, 0, 0, 0, 0, {}};
    banks[14] = std::vector<BankEntry>{debugRegs};
    banks[15] = std::vector<BankEntry>{
        {0, 0, 4, 1, 0x00, 0x00, 0x00, 0x00, {}},
        {1, 1, 4, 3, 0x00, 0x01, 0x00, 0x01, {}},
        {2, 6, 4, 0x0B, 0x20, 0x02, 0x20, 0x02, {0xE1, 0xE2, 0xE3}},
        {7, 7, 4, 2 | 8, 0x00, 0x07, 0x00, 0x07, {}},
    };
    p.banks = banks;

    ExtensionTable ext;
    std::vector<std::optional<Cp15Variant>> variants(16);
    variants[7] = Cp15Variant{0x8, {0xB1, 0xB2, 0xB3}, {{0x00, 0x05}, {0x20, 0x06}, {0x40, 0x07}}};
    variants[9] = Cp15Variant{0x1 | 0x4, {}, {{0x01, 0x00}, {0x02, 0x01}}};
    ext.cp15Variants = variants;
    ext.secondWord = 1;
    ext.vectorCatchRecord = std::vector<uint8_t>{0, 7, 0, 0};
    p.extension = ext;
    return p;
}

// Differs from the first core where a reader could confuse things: instruction positions no longer
// match values, the data bus has a Control field, and several command lists and masks are not set.
CoreProfile MakeTestTarn5() {
    CoreProfile p;
    p.header.name = "TestTarn5";
    p.header.family = '9';
    p.header.secondVersion = 1;

    ProcDescWords& d = p.desc;
    d.registerReadOffset = 0;
    d.clocksAfterInstruction = 2;
    d.tarnRestartOffset = 4;
    d.wrenRestartOffset = 6;
    d.stopPcCorrectionA = 0xFFFFFFEC;
    d.stopPcCorrectionB = 0xFFFFFFF0;
    d.requestedStopPcCorrection = 0xFFFFFFE4;
    d.wrenEntryPcCorrection = 0xFFFFFFF8;
    d.tarnCloseCorrection = 8;
    d.wrenCloseCorrection = 4;
    d.restartPcCorrection = 0xFFFFFFF8;
    d.hasWren = 1;
    d.flags1 = 0x200;
    d.flags2 = 0x1 | 0x20 | 0x40;
    d.nop = 0xE1A00000;
    d.flags3 = 0x4;

    ScanChainSet s;
    s.irLength = 5;
    s.instructions = {{"EXTEST", 0, 0x00},  {"SCAN_N", 0, 0x02}, {"INTEST", 0, 0x0C},
                      {"RESTART", 0, 0x04}, {"IDCODE", 0, 0x1E}, {"BYPASS", 0, 0x1F}};
    s.selectRegisterLength = 5;
    Chain bus;
    bus.name = "Data Bus";
    bus.number = 1;
    bus.bits = 67;
    // Data fills chain bits 66 down to 35, the breakpoint is bit 34, Control bits 32 and 33, and
    // Instruction bits 0 to 31, which accounts for all 67.
    bus.fields.push_back(Bits("Data", 32, {Range(0, 31, 66, -1)}));
    bus.fields.push_back(Signal("Breakpoint", 34));
    bus.fields.push_back(Bits("Instruction", 32, {Range(0, 7, 0, 1), Range(8, 23, 8, 1), Range(24, 31, 24, 1)}));
    bus.fields.push_back(Bits("Control", 2, {Range(0, 1, 32, 1)}, 2));
    Chain cell;
    cell.name = "Debugcell";
    cell.number = 2;
    cell.bits = 38;
    cell.fields.push_back(Bits("Data", 32, {Range(0, 31, 0, 1)}));
    cell.fields.push_back(Bits("Address", 3, {Range(0, 2, 32, 1)}));
    cell.fields.push_back(Bits("Group", 2, {Range(0, 1, 35, 1)}));
    cell.fields.push_back(Signal("Write", 37));
    s.chains = {bus, cell};
    p.scanChains = s;

    CoreMap m;
    m.lists[0] = {TapCommand::SelectStopgate()};
    m.lists[1] = {TapCommand::SelectDataBus()};
    m.lists[4] = {TapCommand::SelectStopgate(), TapCommand::DrWrite(38, {0x1, 0x20})};
    m.lists[6] = {TapCommand::IrScan(2, true), TapCommand::Clock(1)};
    m.lists[9] = {TapCommand::IrScan(3, false)};
    m.dataBusChain = 0;
    m.fields = {FieldRef{0, 0}, FieldRef{0, 1}, FieldRef{0, 2}, FieldRef{0, 3}};
    m.chainMasks[0] = {0x00000000, 0x01};
    m.chainMasks[1] = {0x00000009, 0x00};
    m.chainMasks[2] = {0x00000009, 0x00};
    m.chainMasks[3] = {0x00000002, 0x20};
    m.chainMasks[4] = {0x00000000, 0x20};
    m.chainMasks[6] = {0x00000010, 0x00};
    // Position 2 is INTEST, whose value is 0x0C, and position 1 is SCAN_N, whose value is 0x02.
    // Inserting an instruction earlier in the table would shift both.
    m.intestInstruction = 2;
    m.scanSelectInstruction = 1;
    RegisterDecoder dec;
    dec.chain = 1;
    dec.p = {1, 3};
    dec.q = {1, 2};
    dec.s = {1, 1};
    dec.t = {1, 0};
    // Group is 2 bits wide and Address 3, so there must be four groups of eight registers.
    for (uint32_t g = 0; g < 4; ++g) {
        DecodeGroup grp;
        grp.registers.resize(8);
        for (uint32_t r = 0; r < 8; ++r)
            if ((r + g) % 3 != 2) grp.registers[r] = Reg(r < 4 ? 6 : 2, 32 - g, g * 8 + r);
        // Group 2 is absent as a whole, yet still takes its place so that group 3 keeps its index.
        dec.groups.push_back(g == 2 ? std::optional<DecodeGroup>() : std::optional<DecodeGroup>(grp));
    }
    m.decoder = dec;
    p.coreMap = m;
    p.nodeArrayA = NodeArray{1, 2, {FieldRef{0, 0}}, 0};
    p.nodeArrayB = NodeArray{1, 0, {FieldRef{0, 0}, FieldRef{0, 3}}, 0};

    BankTable banks(16);
    banks[15] = std::vector<BankEntry>{{0, 15, 4, 3, 0, 0, 0, 0, {}}};
    p.banks = banks;
    return p;
}

}  // namespace

// Built on the first call and kept, so every caller gets the same address, which lookups and tests
// compare.
const CoreProfile& TestTarn3Profile() {
    static const CoreProfile profile = MakeTestTarn3();
    return profile;
}

const CoreProfile& TestTarn5Profile() {
    static const CoreProfile profile = MakeTestTarn5();
    return profile;
}

}  // namespace coreprofiles
