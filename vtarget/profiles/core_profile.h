// Core profiles: one description per core type, the single source of truth for both the
// virtual core of the virtual target and ppdbuild, which turns a profile into the core's
// processor driver image (.ppd). A profile holds everything a driver image carries, as plain
// data: header fields, the processor description's words and flags, the attribute and bank
// tables, the scan-chain set (instructions with their values, scan chains with their numbers,
// lengths and fields), the core map (TAP command lists, chain masks, the register decoder and
// its decode table), the two node arrays and the extension table.
//
// References between records are indices, never pointers: a field is named by (chain,
// field) in the scan-chain set, an instruction by its index in the scan-chain set. ppdbuild
// turns each reference into an offset to the one shared record, so the image has exactly the
// sharing the profile describes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace coreprofiles {

// One contiguous part of a field: value bits first..last map onto chain bits start, start + step, ...
struct BitRange {
    uint32_t flags = 0;  // bits 0 and 24 must stay clear (shared record)
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t start = 0;
    int32_t step = 1;
};

struct Field {
    std::string name;
    uint32_t flags = 0;  // bits 0 and 24 must stay clear
    uint32_t width = 1;
    uint32_t kind = 0;  // 1: a single-bit signal
    // width 1: the chain bit (one bit pair)
    uint32_t bit = 0;
    uint32_t bitPairFlags = 0;
    // other widths: the ranges, in order
    std::vector<BitRange> ranges;
};

struct Chain {
    std::string name;
    uint32_t flags = 0;
    uint32_t number = 0;  // the chain's number on the core's TAP
    uint32_t bits = 0;    // chain length
    std::vector<Field> fields;
};

// A named instruction of the core's TAP (a masked entry): its value, IR length bits wide.
struct Instruction {
    std::string name;
    uint32_t flags = 0;
    uint64_t value = 0;
};

struct ScanChainSet {
    uint32_t flags = 0;
    uint32_t irLength = 0;  // 1 to 64
    std::vector<Instruction> instructions;
    uint32_t selectRegisterLength = 0;  // the sixth word (scan-chain select register length)
    std::vector<Chain> chains;
};

struct FieldRef {
    int chain = -1;  // index into ScanChainSet::chains; -1 = none
    int field = -1;
    bool present() const { return chain >= 0; }
};

// One TAP command (tagged entry) of a command list.
struct TapCommand {
    uint32_t flags = 0;
    uint32_t kind = 0;
    int instruction = -1;    // kinds 0 and 1: index into ScanChainSet::instructions
    uint32_t maskFlags = 0;  // kinds 2 and 6: the counted mask
    uint32_t bitCount = 0;
    std::vector<uint32_t> mask;    // ceil(bitCount / 32) words
    std::optional<uint32_t> word;  // other kinds: the single word (none: no target)

    static TapCommand IrScan(int instruction, bool trailingClock);
    static TapCommand DrWrite(uint32_t bits, std::vector<uint32_t> value);
    static TapCommand DrWriteRunTime(uint32_t bits);
    static TapCommand SelectStopgate();
    static TapCommand SelectDataBus();
    static TapCommand Clock(uint32_t n);
};

struct DecodeRegister {
    uint32_t flags = 0;  // bit 1 readable, bit 2 writable; bits 0 and 24 clear
    uint32_t bits = 0;
    uint32_t word = 0;
};

struct DecodeGroup {
    uint32_t flags = 0;
    std::vector<std::optional<DecodeRegister>> registers;  // 2^(width of S) entries
};

struct RegisterDecoder {
    int chain = -1;                                  // the Stopgate (Debugcell) chain
    FieldRef p, q, s, t;                             // write bit, group select, register address, data
    std::vector<std::optional<DecodeGroup>> groups;  // 2^(width of Q) entries
};

struct CoreMap {
    uint32_t word0 = 0;
    std::array<uint8_t, 8> rawBytes{};              // offsets 8 to 15, not converted
    std::array<std::vector<TapCommand>, 12> lists;  // tagged entry lists 0 to 11
    int dataBusChain = -1;
    std::array<FieldRef, 4> fields;  // data, breakpoint signal, instruction, fourth
    // Chain masks 0 to 11 (ppd::ChainMask order), each ceil(decoder chain bits / 32) words;
    // empty = absent. Without a decoder they are carried as stored, unconverted.
    std::array<std::vector<uint32_t>, 12> chainMasks;
    int intestInstruction = -1;      // masked entry at 156
    int scanSelectInstruction = -1;  // masked entry at 160
    std::optional<RegisterDecoder> decoder;
};

struct NodeArray {
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    std::vector<FieldRef> nodes;  // the third word is their count
    uint32_t word4 = 0;
};

struct AttributeRecord {
    uint32_t flags = 0;
    std::array<uint8_t, 8> rawBytes{};                 // the two words kept as stored
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // exactly pairsPerRecord
};

struct AttributeEntry {
    uint32_t word = 0;
    std::optional<AttributeRecord> record;
};

struct AttributeTable {
    uint32_t pairsPerRecord = 0;
    std::vector<AttributeEntry> entries;
};

struct BankEntry {
    uint16_t first = 0;
    uint16_t last = 0;
    uint32_t size = 0;
    uint8_t access = 0;
    uint8_t readA = 0, readB = 0, writeA = 0, writeB = 0;
    std::array<uint8_t, 3> spare{};
};

// Entry k (from 0) of the bank table describes coprocessor k; entry 15 is coprocessor 15.
using BankTable = std::vector<std::optional<std::vector<BankEntry>>>;

struct Cp15Variant {
    uint32_t flags = 0;
    std::array<uint8_t, 3> spare{};                    // the three bytes after the variant count
    std::vector<std::pair<uint8_t, uint8_t>> opcodes;  // the count byte is their number
};

struct ExtensionTable {
    // Entry 0: the coprocessor 15 variant table, one optional record per register (at most 127).
    std::optional<std::vector<std::optional<Cp15Variant>>> cp15Variants;
    // Entry 1: a single word; its low byte is the system-speed variant.
    std::optional<uint32_t> secondWord;
    // Entry 2: a byte record; its second byte is the Debugcell vector-catch register number.
    std::optional<std::vector<uint8_t>> vectorCatchRecord;
};

struct ProcDescWords {
    uint8_t registerReadOffset = 0;  // +8
    std::array<uint8_t, 3> bytes9to11{};
    uint32_t clocksAfterInstruction = 0;     // +12
    uint32_t tarnRestartOffset = 0;          // +16
    uint32_t wrenRestartOffset = 0;          // +20
    uint32_t stopPcCorrectionA = 0;          // +24
    uint32_t stopPcCorrectionB = 0;          // +28
    uint32_t requestedStopPcCorrection = 0;  // +32
    uint32_t wrenEntryPcCorrection = 0;      // +36
    uint32_t tarnCloseCorrection = 0;        // +40
    uint32_t wrenCloseCorrection = 0;        // +44
    uint32_t restartPcCorrection = 0;        // +48
    uint32_t hasWren = 0;                    // +68
    uint32_t flags1 = 0;                     // +72
    int8_t cp15CacheSelection = 0;           // +76
    std::array<uint8_t, 3> bytes77to79{};
    uint32_t flags2 = 0;                    // +80
    std::array<uint8_t, 4> controlBytes{};  // +84..87
    uint32_t nop = 0;                       // +88
    uint32_t flags3 = 0;                    // +96
};

struct HeaderFields {
    std::string name;   // the driver name (at most 27 characters)
    char family = '7';  // '7' Tarn3, '9' Tarn5, 'A' Tarn6, 'S' Vireo, 'P' Marlin
    uint32_t word8 = 0;
    uint16_t formatVersion = 16;
    uint16_t secondVersion = 0;
    uint32_t featureBits = 0;  // bit 0 is added when the profile has an extension table
    std::array<uint8_t, 9> reserved{};
};

// How far a Tarn3 or Tarn5 core's prefetch has gone when it enters debug state: the words it has
// fetched past the instruction it resumes at, by the way it stopped. The virtual core places its
// fetch address by it, and the driver file's three stop corrections come from it
// (StopCorrectionsFor), so a driver that applies the wrong one reports a wrong PC.
struct EntryPipeline {
    // A stop on an instruction fetch: a breakpoint, a watchpoint, a vector catch or a step; in
    // Tarn state only (in Wren state the prefetch has not gone past the instruction).
    uint32_t onFetch = 0;
    // A debug request, in either state.
    uint32_t onRequest = 0;
    // A watchpointed access that aborted: the core took the abort first and has fetched this many
    // words of the abort vector beyond a stop on a fetch.
    uint32_t onAbortedWatch = 0;
};

// The driver's stop corrections (ProcDesc +24, +28, +32) for a core of `family` ('7' or '9')
// with that pipeline.
struct StopCorrections {
    uint32_t breakpoint = 0;  // +24
    uint32_t watchpoint = 0;  // +28: a watchpoint on an access that aborted (at the abort vector)
    uint32_t request = 0;     // +32
};
StopCorrections StopCorrectionsFor(const EntryPipeline& pipeline, char family);

struct CoreProfile {
    HeaderFields header;
    ProcDescWords desc;
    // Tarn3 and Tarn5 cores: what the stop corrections of `desc` are made from (not in the image).
    std::optional<EntryPipeline> entryPipeline;
    std::optional<AttributeTable> attributes;
    std::optional<BankTable> banks;
    std::optional<ScanChainSet> scanChains;
    std::optional<CoreMap> coreMap;
    std::optional<NodeArray> nodeArrayA;  // written only with a core map
    std::optional<NodeArray> nodeArrayB;
    std::optional<ExtensionTable> extension;

    // Lookups for the virtual core (null / -1 when absent).
    const Chain* ChainAt(int index) const;
    const Chain* FindChain(std::string_view name) const;
    const Chain* FindChainByNumber(uint32_t number) const;
    const Field* FieldAt(FieldRef ref) const;
    int InstructionIndex(std::string_view name) const;
    const Instruction* FindInstruction(std::string_view name) const;
};

// Checks a profile for what an image cannot express: references out of range, mask sizes,
// decode-table sizes, flag bits 0 and 24 of shared records, name lengths, the variant count.
// Gives "" when the profile is sound, else the first problem.
std::string ValidateProfile(const CoreProfile& profile);

// Every profile that ships as a .ppd, and lookup by driver name (without case).
std::span<const CoreProfile* const> AllCoreProfiles();
const CoreProfile* FindCoreProfile(std::string_view driverName);

}  // namespace coreprofiles
