// The words of the Vireo vector settings as its dialog edits them: per table (low at 0, high at
// 0xFFFF0000) a handling mode and, for vectors 1-7, the instruction word placed at the vector.
// The dialog edits a word as a kind of instruction and a target address; these functions turn
// one into the other.
#pragma once

#include <cstdint>

enum class VireoInstruction : int {
    LoadPcFrom = 0,  // LDR pc, [pc, #offset]: address of the word loaded
    UsePcTable = 1,  // the Undef row's LDR pc word, shared by rows 2-7
    BranchTo = 2,    // B target
    LoadPcWith = 3,  // MOV pc, #imm (an 8-bit value rotated right by an even amount)
    Breakpoint = 4,  // BKPT
    Opcode = 5,      // the word as typed
};

inline constexpr uint32_t kVireoBreakpointWord = 0xE120BE70u;
inline constexpr uint32_t kVireoHighVectors = 0xFFFF0000u;
// The vector settings of the two tables (18 words): low mode, eight low vectors (reset first,
// not used), high mode, eight high vectors.
inline constexpr int kVireoVectorWords = 18;

// The address of vector n (0-7) of a table (0 low, 1 high).
uint32_t VireoVector_Address(int table, int n);

// What a word at vector address v shows: its kind and, for kinds 0-3, the target address.
// undefWord is the same table's Undef word (a load-pc-from word equal to it shows as the table).
struct VireoDecoded {
    VireoInstruction type;
    bool hasAddress;
    uint32_t address;
};
VireoDecoded VireoVector_Decode(uint32_t word, uint32_t v, bool isUndefRow, uint32_t undefWord);

// The word that does kind type with target address at vector address v; false when the
// instruction cannot reach it (out of range, misaligned, odd target, no rotation fits).
bool VireoVector_Encode(VireoInstruction type, uint32_t address, uint32_t v, uint32_t* word);
