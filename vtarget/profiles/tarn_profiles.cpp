// Profiles of the two virtual core types. The restart offsets, the Wren entry and close
// corrections and the node-array clock counts below are those of the virtual cores' debug
// pipeline (vtarget/cores/tarn_core.h): they were found by running the drivers' entry, restart and
// close sequences against it, and the core tests run the same sequences to keep them true. The
// stop corrections come from each core's entry pipeline, which the virtual core follows.
#include "vtarget/profiles/shipped_profiles.h"

namespace coreprofiles {

namespace {

Field Signal(std::string name, uint32_t bit) {
    Field f;
    f.name = std::move(name);
    f.width = 1;
    f.kind = 1;
    f.bit = bit;
    return f;
}

// A field of `width` bits whose value bits first..last sit at chain bits start, start + 1, ...
Field Bits(std::string name, uint32_t width, uint32_t first, uint32_t last, uint32_t start) {
    Field f;
    f.name = std::move(name);
    f.width = width;
    BitRange r;
    r.first = first;
    r.last = last;
    r.start = start;
    r.step = 1;
    f.ranges.push_back(r);
    return f;
}

DecodeRegister Reg(uint32_t access, uint32_t bits, uint32_t word) {
    DecodeRegister r;
    r.flags = access;  // 2 readable, 4 writable
    r.bits = bits;
    r.word = word;
    return r;
}

// Indices of the scan-chain set's instructions (the fifth is IDCODE: the Tarn5 driver reads it
// from there).
enum : int { kExtest, kScanN, kIntest, kRestart, kIdcode, kBypass };
// Chain indices within the scan-chain set.
enum : int { kBusChain, kCellChain };
// Field indices of the Debugcell chain.
enum : int { kCellData, kCellAddress, kCellGroup, kCellWrite };

struct Shape {
    const char* name;
    char family;
    uint32_t busBits;
    FieldRef data, breakpoint, instruction;
    std::vector<Field> busFields;
    uint32_t tarnRestartOffset, wrenRestartOffset;
    EntryPipeline pipeline;
    int32_t wrenEntryCorrection, wrenCloseCorrection;
    uint32_t flags2;
    uint32_t systemSpeedVariant;
};

CoreProfile Build(const Shape& s) {
    CoreProfile p;
    p.header.name = s.name;
    p.header.family = s.family;

    ProcDescWords& d = p.desc;
    d.registerReadOffset = 0;
    d.clocksAfterInstruction = 1;
    d.tarnRestartOffset = s.tarnRestartOffset;
    d.wrenRestartOffset = s.wrenRestartOffset;
    p.entryPipeline = s.pipeline;
    const StopCorrections stops = StopCorrectionsFor(s.pipeline, s.family);
    d.stopPcCorrectionA = stops.breakpoint;
    d.stopPcCorrectionB = stops.watchpoint;
    d.requestedStopPcCorrection = stops.request;
    d.wrenEntryPcCorrection = static_cast<uint32_t>(s.wrenEntryCorrection);
    d.tarnCloseCorrection = 0;
    d.wrenCloseCorrection = static_cast<uint32_t>(s.wrenCloseCorrection);
    d.restartPcCorrection = 0;
    d.hasWren = 1;
    d.flags1 = 0;
    d.flags2 = s.flags2;
    d.controlBytes = {1, 1, 0, 0};  // synchronised-start member, event polling
    d.nop = 0xE1A00000;
    d.flags3 = 0x4;  // hardware vector catch

    ScanChainSet set;
    set.irLength = 4;
    set.instructions = {{"EXTEST", 0, 0x0},  {"SCAN_N", 0, 0x2}, {"INTEST", 0, 0xC},
                        {"RESTART", 0, 0x4}, {"IDCODE", 0, 0xE}, {"BYPASS", 0, 0xF}};
    set.selectRegisterLength = 4;
    Chain bus;
    bus.name = "Data Bus";
    bus.number = 1;
    bus.bits = s.busBits;
    bus.fields = s.busFields;
    Chain cell;
    cell.name = "Debugcell";
    cell.number = 2;
    cell.bits = 38;
    cell.fields = {Bits("Data", 32, 0, 31, 0), Bits("Address", 4, 0, 3, 32), Signal("Group", 36), Signal("Write", 37)};
    cell.fields[kCellGroup].kind = 0;
    set.chains = {bus, cell};
    p.scanChains = set;

    CoreMap m;
    auto select = [](uint32_t chain) {
        return std::vector<TapCommand>{TapCommand::IrScan(kScanN, false), TapCommand::DrWrite(4, {chain}),
                                       TapCommand::IrScan(kIntest, false)};
    };
    m.lists[0] = select(2);                             // select the Debugcell (Stopgate) chain
    m.lists[1] = select(1);                             // select the data-bus chain
    m.lists[4] = {TapCommand::IrScan(kRestart, true)};  // execute: leave debug state
    m.lists[5] = {TapCommand::IrScan(kIntest, false)};  // after execute: back to INTEST
    m.lists[6] = {TapCommand::IrScan(kRestart, true)};  // run the flagged instruction
    m.dataBusChain = kBusChain;
    m.fields = {s.data, s.breakpoint, s.instruction, FieldRef{}};
    m.chainMasks[0] = {0x00000000, 0x01};   // status select: read register 1
    m.chainMasks[1] = {0x00000009, 0x00};   // debug-state mask
    m.chainMasks[2] = {0x00000009, 0x00};   // debug-state value
    m.chainMasks[3] = {0x00000002, 0x20};   // stop request: debug control := 2
    m.chainMasks[4] = {0x00000000, 0x20};   // request release: debug control := 0
    m.chainMasks[5] = {0x00000002, 0x20};   // request retry
    m.chainMasks[6] = {0x00000010, 0x00};   // Wren status bit
    m.chainMasks[7] = {0x00000000, 0x04};   // comms-control read: read register 4
    m.chainMasks[8] = {0x00000001, 0x00};   // read ready
    m.chainMasks[9] = {0x00000000, 0x05};   // comms-data select: read register 5
    m.chainMasks[10] = {0x00000002, 0x00};  // write ready
    m.chainMasks[11] = {0x00000000, 0x25};  // comms-data write: write register 5
    m.intestInstruction = kIntest;
    m.scanSelectInstruction = kScanN;
    RegisterDecoder dec;
    dec.chain = kCellChain;
    dec.p = {kCellChain, kCellWrite};
    dec.q = {kCellChain, kCellGroup};
    dec.s = {kCellChain, kCellAddress};
    dec.t = {kCellChain, kCellData};
    DecodeGroup own;  // registers 0 to 15: the Debugcell's own and watchpoint unit 0
    own.registers.resize(16);
    own.registers[0] = Reg(6, 6, 0);
    own.registers[1] = Reg(2, 6, 1);
    own.registers[2] = Reg(6, 8, 2);
    own.registers[4] = Reg(6, 32, 4);
    own.registers[5] = Reg(6, 32, 5);
    DecodeGroup unit1;  // registers 16 to 31: watchpoint unit 1
    unit1.registers.resize(16);
    const uint32_t unitBits[6] = {32, 32, 32, 32, 9, 8};
    for (uint32_t r = 0; r < 6; ++r) {
        own.registers[8 + r] = Reg(6, unitBits[r], 8 + r);
        unit1.registers[r] = Reg(6, unitBits[r], 16 + r);
    }
    dec.groups = {own, unit1};
    m.decoder = dec;
    p.coreMap = m;

    // Register read-out and load: one register per scan. A block store drives its first word in
    // its execute cycle (two clocks after the instruction was scanned); a block load takes its
    // first word one clock later.
    p.nodeArrayA = NodeArray{3, 1, {s.data}, 0};
    p.nodeArrayB = NodeArray{3, 0, {s.data}, 0};

    // Attribute records of the two Stopgate units: breakpoint, watchpoint, software-breakpoint
    // comparator (control value, control mask), then the released control value.
    AttributeTable at;
    at.pairsPerRecord = 4;
    AttributeRecord unit;
    unit.pairs = {{0x100, 0xF7}, {0x108, 0xF6}, {0x100, 0xF7}, {0x0, 0x0}};
    at.entries = {{0, unit}, {1, unit}};
    p.attributes = at;

    ExtensionTable ext;
    ext.secondWord = s.systemSpeedVariant;
    ext.vectorCatchRecord = std::vector<uint8_t>{0, 2, 0, 0};  // vector catch: Debugcell register 2
    p.extension = ext;
    return p;
}

CoreProfile MakeTarn316() {
    Shape s;
    s.name = "Tarn316";
    s.family = '7';
    // Data and instruction share bits 0..31; the breakpoint (system-speed) flag is bit 32. The
    // instruction window is 33 bits wide so that it carries the flag.
    s.busBits = 33;
    s.busFields = {Bits("Data", 32, 0, 31, 0), Signal("Breakpoint", 32), Bits("Instruction", 33, 0, 31, 0)};
    s.data = {kBusChain, 0};
    s.breakpoint = {kBusChain, 1};
    s.instruction = {kBusChain, 2};
    s.tarnRestartOffset = static_cast<uint32_t>(-4);
    s.wrenRestartOffset = static_cast<uint32_t>(-15);
    // The prefetch stands a word past a fetch stop in Tarn state, two past a request, and one
    // more word into the abort vector after an aborted watchpointed access.
    s.pipeline = EntryPipeline{1, 2, 1};
    s.wrenEntryCorrection = 28;
    s.wrenCloseCorrection = 4;
    s.flags2 = 0x20;  // comms channel
    s.systemSpeedVariant = 0;
    return Build(s);
}

CoreProfile MakeTarn512() {
    Shape s;
    s.name = "Tarn512";
    s.family = '9';
    // Data bus bits 0..31, instruction bus bits 32..63, breakpoint flag bit 64 (inside the
    // 33-bit instruction window).
    s.busBits = 65;
    s.busFields = {Bits("Data", 32, 0, 31, 0), Signal("Breakpoint", 64), Bits("Instruction", 33, 0, 31, 32)};
    s.data = {kBusChain, 0};
    s.breakpoint = {kBusChain, 1};
    s.instruction = {kBusChain, 2};
    s.tarnRestartOffset = static_cast<uint32_t>(-5);
    s.wrenRestartOffset = static_cast<uint32_t>(-10);
    // The prefetch stands at the stopped instruction after a fetch stop, a word past it after a
    // request, and two words into the abort vector after an aborted watchpointed access.
    s.pipeline = EntryPipeline{0, 1, 2};
    s.wrenEntryCorrection = 20;
    s.wrenCloseCorrection = 12;
    s.flags2 = 0x20 | 0x1;  // comms channel, hardware single step
    s.systemSpeedVariant = 1;
    return Build(s);
}

// Coprocessor-15 registers 0 to 15, one word each, readable and writable, register n reached
// as CRn n (the low four bits of the B byte), each through the driver: the core's cache table
// answers the debugger's accesses (and the agent runs the transfer itself only for a register
// the table cannot reach).
std::vector<BankEntry> Cp15Registers() {
    constexpr uint8_t kReadable = 0x1, kWritable = 0x2, kThroughDriver = 0x8;
    std::vector<BankEntry> registers;
    for (uint8_t n = 0; n < 16; ++n)
        registers.push_back(BankEntry{n, n, 4, kReadable | kWritable | kThroughDriver, 0, n, 0, n, {}});
    return registers;
}

// Gives a core its system control coprocessor: registers 0 to 15 in the bank table and scan
// chain 15 of `chain15Bits`.
void AddCp15(CoreProfile& p, const char* name, uint32_t chain15Bits) {
    p.header.name = name;
    BankTable banks(16);
    banks[15] = Cp15Registers();
    p.banks = banks;
    Chain cp15;
    cp15.name = "Coprocessor 15";
    cp15.number = 15;
    cp15.bits = chain15Bits;
    cp15.fields = {Bits("Data", 32, 0, 31, 0)};
    p.scanChains->chains.push_back(cp15);
}

// A Tarn316 with a system control coprocessor: coprocessor-15 registers 0 to 15 in the bank
// table, scan chain 15 of `chain15Bits`, and the unified cache as the cache selection at debug
// entry and exit.
CoreProfile MakeTarn3WithCp15(const char* name, uint32_t chain15Bits) {
    CoreProfile p = MakeTarn316();
    AddCp15(p, name, chain15Bits);
    p.desc.cp15CacheSelection = 16;
    return p;
}

// A Tarn512 with a system control coprocessor: coprocessor-15 registers 0 to 15 in the bank
// table, scan chain 15 of `chain15Bits`, and the driver-file flag (+72) that chooses its cache
// table.
CoreProfile MakeTarn5WithCp15(const char* name, uint32_t chain15Bits, uint32_t cacheTableFlag) {
    CoreProfile p = MakeTarn512();
    AddCp15(p, name, chain15Bits);
    p.desc.flags1 |= cacheTableFlag;
    return p;
}

// A Tarn521 or Tarn522 (protection unit, 39-bit scan chain 15, driver-file flag 0x100), whose
// register 7 is the cache operation of the cache selection: 0 invalidates the data cache (CRm 6),
// 1 the instruction cache (CRm 5).
CoreProfile MakeTarn52x(const char* name) {
    CoreProfile p = MakeTarn5WithCp15(name, 39, 0x100);
    std::vector<std::optional<Cp15Variant>> variants(16);
    variants[7] = Cp15Variant{0x8, {}, {{0x06, 0x00}, {0x05, 0x00}}};
    p.extension->cp15Variants = variants;
    p.desc.flags3 |= 0x1;  // a variant table
    return p;
}

}  // namespace

const CoreProfile& Tarn513Profile() {
    static const CoreProfile p = MakeTarn5WithCp15("Tarn513", 40, 0x200);
    return p;
}

const CoreProfile& Tarn514Profile() {
    static const CoreProfile p = MakeTarn5WithCp15("Tarn514", 40, 0x200);
    return p;
}

const CoreProfile& Tarn517Profile() {
    static const CoreProfile p = MakeTarn5WithCp15("Tarn517", 39, 0x400);
    return p;
}

const CoreProfile& Tarn526Profile() {
    static const CoreProfile p = MakeTarn5WithCp15("Tarn526", 39, 0x10000);
    return p;
}

const CoreProfile& Tarn317Profile() {
    static const CoreProfile p = MakeTarn3WithCp15("Tarn317", 33);
    return p;
}

const CoreProfile& Tarn318Profile() {
    static const CoreProfile p = MakeTarn3WithCp15("Tarn318", 37);
    return p;
}

const CoreProfile& Tarn521Profile() {
    static const CoreProfile p = MakeTarn52x("Tarn521");
    return p;
}

const CoreProfile& Tarn522Profile() {
    static const CoreProfile p = MakeTarn52x("Tarn522");
    return p;
}

const CoreProfile& Tarn519Profile() {
    static const CoreProfile p = MakeTarn5WithCp15("Tarn519", 48, 0x8000);
    return p;
}

// The VantorA1 chip's Tarn3 core: no coprocessor 15, but the register bank record and the
// driver-file flag 0x4000 that choose the chip's cache-controller table. Its data-bus chain runs
// the other way round from the Tarn316's: the breakpoint flag is bit 0, the first bit out, and
// the word fills bits 1 to 32 with its bit 31 at bit 1 (bit 0 at bit 32, nearest TDI), the
// layout the server's identification reads the chip's memory through.
const CoreProfile& VantorA1Profile() {
    static const CoreProfile p = [] {
        CoreProfile q = MakeTarn3WithCp15("VantorA1", 33);
        q.desc.flags1 |= 0x4000;
        // Value bits 0..31 at chain bits 32 down to 1, in two ranges: one range of the whole word
        // from bit 32 down would be the whole-word shape, which turns the agent's chain images
        // round and scans them bit-reversed; two keep every image in natural order.
        const BitRange low{0, 0, 15, 32, -1}, high{0, 16, 31, 16, -1};
        Field data;
        data.name = "Data";
        data.width = 32;
        data.ranges = {low, high};
        // The instruction window covers the whole chain so that it carries the flag.
        Field instruction;
        instruction.name = "Instruction";
        instruction.width = 33;
        instruction.ranges = {low, high, BitRange{0, 32, 32, 0, 1}};
        q.scanChains->chains[kBusChain].fields = {data, Signal("Breakpoint", 0), instruction};
        return q;
    }();
    return p;
}

const CoreProfile& Tarn316Profile() {
    static const CoreProfile p = MakeTarn316();
    return p;
}

const CoreProfile& Tarn512Profile() {
    static const CoreProfile p = MakeTarn512();
    return p;
}

}  // namespace coreprofiles
