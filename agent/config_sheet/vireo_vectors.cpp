/*
 * Translates between ARM instruction words and the pair of kind and target address, in both
 * directions. Distances count from the vector address plus 8, because the pc reads two
 * instructions ahead in ARM state. Decoding accepts any word and falls back to Opcode, while
 * encoding can fail and then leaves *word unwritten.
 */
#include "agent/config_sheet/vireo_vectors.h"

namespace {
constexpr uint32_t kLoadPcMask = 0xFFFFF000u;
constexpr uint32_t kLoadPcWord = 0xE59FF000u;
constexpr uint32_t kMovPcWord = 0xE3A0F000u;
constexpr uint32_t kBranchWord = 0xEA000000u;

uint32_t RotateRight(uint32_t value, unsigned by) {
    by &= 31u;
    // A shift by 32 is undefined in C++, so a rotation by 0 returns early.
    return by == 0 ? value : (value >> by) | (value << (32u - by));
}
}  // namespace

uint32_t VireoVector_Address(int table, int n) {
    return (table == 1 ? kVireoHighVectors : 0u) + 4u * static_cast<uint32_t>(n);
}

VireoDecoded VireoVector_Decode(uint32_t word, uint32_t v, bool isUndefRow, uint32_t undefWord) {
    if ((word >> 24) == 0xEAu) {
        // 0xEAFFFFFE gives -2, hence v + 8 - 8: a branch to itself.
        auto offset = static_cast<int32_t>(word << 8) >> 8;  // the low 24 bits, signed
        return {VireoInstruction::BranchTo, true, v + 8u + 4u * static_cast<uint32_t>(offset)};
    }
    if ((word & kLoadPcMask) == kLoadPcWord) {
        VireoInstruction type =
            !isUndefRow && word == undefWord ? VireoInstruction::UsePcTable : VireoInstruction::LoadPcFrom;
        return {type, true, v + 8u + (word & 0xFFFu)};
    }
    if ((word & kLoadPcMask) == kMovPcWord)
        return {VireoInstruction::LoadPcWith, true, RotateRight(word & 0xFFu, 2u * ((word >> 8) & 0xFu))};
    if (word == kVireoBreakpointWord) return {VireoInstruction::Breakpoint, false, 0};
    return {VireoInstruction::Opcode, false, 0};
}

bool VireoVector_Encode(VireoInstruction type, uint32_t address, uint32_t v, uint32_t* word) {
    // 64 bits keep the sign of the distance between two 32-bit addresses.
    int64_t offset = static_cast<int64_t>(address) - (static_cast<int64_t>(v) + 8);
    switch (type) {
        case VireoInstruction::LoadPcFrom:
        case VireoInstruction::UsePcTable:
            // At vector 0x4 this reaches the words from 0xC to 0x1008.
            if (offset < 0 || offset > 0xFFC || offset % 4 != 0) return false;
            *word = kLoadPcWord + static_cast<uint32_t>(offset);
            return true;
        case VireoInstruction::BranchTo: {
            // The high table's vectors branch backwards across 0: the distance wraps at 2^32.
            auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(offset));
            // From 0xFFFF0004 to 0 the wrapped distance is 0xFFF4, which is 0x3FFD words and gives
            // 0xEA003FFD.
            if (wrapped % 4 != 0) return false;
            int32_t words = wrapped / 4;
            if (words < -0x800000 || words > 0x7FFFFF) return false;
            *word = kBranchWord + (static_cast<uint32_t>(words) & 0xFFFFFFu);
            return true;
        }
        case VireoInstruction::LoadPcWith:
            if ((address & 3u) != 0) return false;  // the core cannot run from a misaligned pc
            // Looks for a rotation that brings the address into 8 bits. 0x8000 becomes 0x80 at r =
            // 8; the field holds the inverse rotation, (32 - 8) / 2 = 12, so the word is
            // 0xE3A0FC80.
            for (unsigned r = 0; r < 32; r += 2) {
                uint32_t rotated = RotateRight(address, r);
                if (rotated <= 0xFFu) {
                    *word = kMovPcWord + ((((32u - r) / 2u) % 16u) << 8) + rotated;
                    return true;
                }
            }
            return false;
        case VireoInstruction::Breakpoint:
            *word = kVireoBreakpointWord;
            return true;
        case VireoInstruction::Opcode:
            // A typed word has no address to encode.
            return false;
    }
    return false;
}
