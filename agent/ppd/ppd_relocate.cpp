/*
 * Turns a processor driver image into host byte order in place and refuses one whose offsets or
 * scan-chain fields do not fit. ReverseAndRelocate settles the byte order and length from the
 * header, then runs a Walker, which follows the offsets from the processor description, converting
 * and bounds-checking as it goes. When the walk succeeds, a FieldChecker reads the converted image
 * through the ppd accessors and compares field positions with chain lengths. The order matters,
 * because the accessors expect host-order values. CheckPpdVersion is a separate test of the format
 * version and feature bits.
 */
#include "agent/ppd/ppd_relocate.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ppd/ppd_byteorder.h"
#include "agent/ppd/ppd_format.h"

using namespace ppd;

namespace {

// The buffer holds the longest result with room to spare: "0x", sixteen digits and the terminator
// take 19 of the 24 bytes.
std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// One walk over one image. Every method gives false when the image is bad; the caller then
// stops at once, and why() says what was wrong, naming the record being read. Each field
// touched costs one unit of a budget proportional to the image size, so that records laid over
// each other in a malformed image cannot keep the walk going.
class Walker {
public:
    // For an image of 1000 bytes the budget is 2064 units, while converting each of its 250 words
    // once costs 250. The surplus leaves room for halfwords, which cost a unit for two bytes, and
    // for repeated visits to shared records.
    Walker(uint8_t* base, uint32_t length, bool reversed)
        : b_(base), len_(length), rev_(reversed), budget_(2 * int64_t{length} + 64) {}

    bool Run();
    const std::string& why() const { return why_; }

private:
    // The record being read, for the message of a refusal; restored when its reading ends.
    class Reading {
    public:
        // Saves the outer record's name and position before overwriting them, so nested readings
        // unwind in the reverse order of their creation. Each reading must therefore be a local
        // variable of the method that reads the record.
        Reading(Walker* w, const char* what, uint64_t at) : w_(w), what_(w->what_), at_(w->at_) {
            w->what_ = what;
            w->at_ = at;
        }
        ~Reading() {
            w_->what_ = what_;
            w_->at_ = at_;
        }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        // Not owned; the walker must outlive the reading. The names are string literals, so plain
        // pointers to them stay valid.
        Walker* w_;
        const char* what_;
        uint64_t at_;
    };

    // Records the first refusal; always false.
    bool Fail(const std::string& detail) {
        // The text is built here, while the innermost Reading still exists, so it names the record
        // that failed and not the one that led to it.
        if (why_.empty()) why_ = std::string(what_) + " at " + Hex(at_) + ": " + detail;
        return false;
    }
    // The sum is formed in 64 bits so that an offset and size from the image cannot wrap round to
    // a small number. Callers widen their products for the same reason, as in 4ull * n. A size of
    // 0 passes even at the very end of the image.
    bool Fits(uint64_t off, uint64_t size) {
        if (off + size <= len_) return true;
        return Fail(Hex(size) + " bytes at " + Hex(off) + " pass the end of the image (" + Hex(len_) + " bytes)");
    }
    // The counter is signed and is lowered before the test, so a budget of 1 pays for one field
    // and the next one is refused.
    bool Spend() { return --budget_ >= 0 || Fail("records laid over each other"); }
    uint32_t Load(uint64_t at) const { return LoadNative32(b_ + at); }

    // Checks and charges the word even when the image is already in host order, and swaps it only
    // when reversed. A swap undoes an earlier swap and no mark is left here, so a caller must not
    // convert the same word twice; records that can be reached by several offsets go through
    // Shared.
    bool Word(uint64_t at) {
        if (!Fits(at, 4) || !Spend()) return false;
        if (rev_) StoreNative32(b_ + at, Swap32(LoadNative32(b_ + at)));
        return true;
    }
    bool Half(uint64_t at) {
        if (!Fits(at, 2) || !Spend()) return false;
        if (rev_) StoreNative16(b_ + at, Swap16(LoadNative16(b_ + at)));
        return true;
    }
    // The whole run is checked before the first word is changed, so a count too large for the
    // image fails at once instead of after a long loop.
    bool Words(uint64_t at, uint64_t n) {
        if (!Fits(at, 4 * n)) return false;
        for (uint64_t i = 0; i < n; ++i)
            if (!Word(at + 4 * i)) return false;
        return true;
    }
    // Converts an offset field and checks it against the image length.
    bool Offset(uint64_t at, uint32_t* out) {
        // The value can be compared only after Word has put it in host order. Zero passes and
        // means "absent", which callers test before following it. An offset equal to the image
        // length passes too; reading a record there then fails in its own Fits.
        if (!Word(at)) return false;
        const uint32_t v = Load(at);
        if (v > len_) return Fail("the offset " + Hex(v) + " (at " + Hex(at) + ") points past the end of the image");
        *out = v;
        return true;
    }
    // Converts and marks the flags word of a shared record. The mark is tested on the word
    // as it sits in memory: an unconverted record has bits 0 and 24 clear in either order.
    bool Shared(uint32_t off, uint64_t size, bool* done) {
        // The full record size is checked here, so a caller can load the record's other fixed
        // fields afterwards without a further check.
        if (!Fits(off, size) || !Spend()) return false;
        const uint32_t w = Load(off);
        if (w & kConvertedMark) {
            *done = true;
            return true;
        }
        *done = false;
        // The mark is set before the caller converts the rest of the record, so a chain that leads
        // back to this record finds it done and stops. With a reversed image, a flags word loaded
        // as 0x02000000 becomes 2 and is stored as 3; accessors mask the added bit off.
        StoreNative32(b_ + off, (rev_ ? Swap32(w) : w) | kConvertedMark);
        return true;
    }

    bool Extension(uint32_t d, uint32_t featureBits);
    bool AttributeTable(uint32_t off);
    bool BankTable(uint32_t off);
    bool ScanChainSet(uint32_t off);
    bool MaskedEntry(uint32_t off);
    bool CountedMask(uint32_t off);
    bool ChainRecord(uint32_t off);
    bool FieldNode(uint32_t off);
    bool TaggedList(uint64_t at);
    bool CoreMap(uint32_t off);
    bool Decoder(uint32_t off, uint32_t* maskWords);
    bool DecoderGroups(uint32_t table, uint32_t groups, std::vector<uint32_t>* regTables);
    bool DecoderRegisters(const std::vector<uint32_t>& regTables, uint32_t regs);
    bool NodeArray(uint32_t off);

    uint8_t* b_;
    uint32_t len_;
    bool rev_;
    int64_t budget_;
    // Words in the mask of an instruction entry, derived from the instruction register length. It
    // stays 0 until ScanChainSet sets it, and MaskedEntry relies on it.
    uint64_t irWords_ = 0;
    const char* what_ = "header";
    uint64_t at_ = 0;
    std::string why_;
};

// Converts the description's extension offset and its third flags word, then the table of offsets
// they govern. The flags word is converted even when there is no table, since accessors read it
// regardless. The header's feature bits must already be in host order.
bool Walker::Extension(uint32_t d, uint32_t featureBits) {
    Reading reading(this, "extension table", d + uint64_t{pd::kExtensionTable});
    uint32_t ext = 0;
    if (!Offset(d + pd::kExtensionTable, &ext) || !Word(d + pd::kFlags3)) return false;
    const uint32_t flags3 = Load(d + pd::kFlags3);
    if (ext == 0) return true;
    if (!Word(ext)) return false;
    const uint32_t n = Load(ext);
    // Checking the count against the image first also bounds the vector below: n can be no more
    // than a quarter of the image length.
    if (!Fits(ext + 4ull, 4ull * n)) return false;
    std::vector<uint32_t> entries(n);
    for (uint32_t i = 0; i < n; ++i)
        if (!Offset(ext + 4ull + 4ull * i, &entries[i])) return false;
    if (n >= 1 && entries[0] != 0) {
        if (!(flags3 & kFlags3Cp15Variants))
            return Fail("a coprocessor 15 variant table without bit 0 of the description's flags 3");
        if (!(featureBits & kFeatureExtensionTable))
            return Fail("a coprocessor 15 variant table without feature bit 0 in the header");
        const uint32_t vt = entries[0];
        if (!Fits(vt, kVariantTableHeader)) return false;
        // A byte of 0x03 gives 3 variants; 0xFE gives -2, for which the loop does not run. This
        // agrees with the accessor, where a negative count reads as 0.
        const int count = b_[vt] < 0x80 ? int{b_[vt]} : int{b_[vt]} - 0x100;  // a signed byte
        if (count > 0 && !Fits(vt + 4ull, 4ull * static_cast<uint32_t>(count))) return false;
        for (int i = 0; i < count; ++i) {
            uint32_t v = 0;
            if (!Offset(vt + 4ull + 4ull * static_cast<uint32_t>(i), &v)) return false;
            if (v == 0) continue;
            uint32_t pairs = 0;
            if (!Fits(v, kVariantRecordSize) || !Word(v) || !Offset(v + 8ull, &pairs)) return false;
            // The byte at 4 is the number of variants, each with two opcode bytes, so 3 variants
            // need 6 bytes. These are single bytes and need a bounds check but no swap.
            if (pairs != 0 && !Fits(pairs, 2ull * b_[v + 4])) return false;
        }
    }
    // Entry 1 points to a single word, so it is converted. Later entries have just their offsets
    // checked here; EntryByte reads their records byte by byte, where byte order plays no part.
    if (n >= 2 && entries[1] != 0 && !Word(entries[1])) return false;
    return true;
}

// Each table entry is a plain word followed by the offset of a record that entries may share. The
// number of pairs is held once in the table and applies to all its records, so it must be
// converted before the first record is sized.
bool Walker::AttributeTable(uint32_t off) {
    Reading reading(this, "attribute table", off);
    if (!Fits(off, 8) || !Word(off) || !Word(off + 4ull)) return false;
    const uint32_t n = Load(off), pairs = Load(off + 4ull);
    if (!Fits(off + 8ull, 8ull * n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t e = off + 8ull + 8ull * i;
        uint32_t rec = 0;
        if (!Word(e) || !Offset(e + 4, &rec)) return false;
        if (rec == 0) continue;
        bool done = false;
        if (!Shared(rec, kAttributeRecordHeader + 8ull * pairs, &done)) return false;
        // The eight bytes at offset 4 are read singly and stay as stored; the value and mask pairs
        // begin at 12. With 2 pairs per record, the four words at 12, 16, 20 and 24 are converted.
        if (!done && !Words(rec + 12ull, 2ull * pairs)) return false;
    }
    return true;
}

// Goes through two levels: offsets indexed by coprocessor number, where 0 means no bank, then a
// counted run of entries in each bank record. Both counts are checked against the image before the
// loops that use them.
bool Walker::BankTable(uint32_t off) {
    Reading reading(this, "bank table", off);
    if (!Word(off)) return false;
    const uint32_t n = Load(off);
    if (!Fits(off + 4ull, 4ull * n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t rec = 0;
        if (!Offset(off + 4ull + 4ull * i, &rec)) return false;
        if (rec == 0) continue;
        if (!Word(rec)) return false;
        const uint32_t k = Load(rec);
        if (!Fits(rec + 4ull, uint64_t{kBankEntrySize} * k)) return false;
        for (uint32_t j = 0; j < k; ++j) {
            const uint64_t e = rec + 4ull + uint64_t{kBankEntrySize} * j;
            // The entry starts with two halfwords and a word, converted separately because
            // swapping the halfwords as one word would exchange them. The bytes that follow stay
            // as stored.
            if (!Half(e) || !Half(e + 2) || !Word(e + 4)) return false;
        }
    }
    return true;
}

// The entry does not hold its mask's length; that comes from irWords_, so a scan-chain set must be
// read first. With a register length of 4 the mask is one word. The name is text, so checking its
// offset is enough.
bool Walker::MaskedEntry(uint32_t off) {
    Reading reading(this, "instruction entry", off);
    bool done = false;
    if (!Shared(off, kMaskedEntrySize, &done)) return false;
    if (done) return true;
    uint32_t name = 0, mask = 0;
    if (!Offset(off + 4ull, &name) || !Offset(off + 8ull, &mask)) return false;
    return mask == 0 || Words(mask, irWords_);
}

bool Walker::CountedMask(uint32_t off) {
    Reading reading(this, "counted mask", off);
    bool done = false;
    if (!Shared(off, kCountedMaskSize, &done)) return false;
    if (done) return true;
    uint32_t mask = 0;
    if (!Word(off + 4ull) || !Offset(off + 8ull, &mask)) return false;
    // Unlike an instruction entry, this record holds its own bit count, which is loaded after its
    // conversion: 32 bits take one word and 33 take two.
    return mask == 0 || Words(mask, (uint64_t{Load(off + 4ull)} + 31) / 32);
}

// The offset at 16 has two meanings, chosen by the width at 8: a bit pair for width 1, otherwise
// the first of a linked chain of bit ranges. The width must therefore be in host order before the
// position is followed.
bool Walker::FieldNode(uint32_t off) {
    Reading reading(this, "field node", off);
    bool done = false;
    if (!Shared(off, kFieldNodeSize, &done)) return false;
    if (done) return true;
    uint32_t name = 0, pos = 0;
    if (!Offset(off + 4ull, &name) || !Word(off + 8ull) || !Word(off + 12ull) || !Offset(off + 16ull, &pos))
        return false;
    if (pos == 0) return true;
    if (Load(off + 8ull) == 1) {
        // A single bit: exactly one pair, whatever follows it.
        if (!Shared(pos, kBitPairSize, &done)) return false;
        return done || Word(pos + 4ull);
    }
    for (uint32_t r = pos; r != 0;) {
        if (!Shared(r, kBitRangeSize, &done)) return false;
        // A marked range had its successors followed by the visit that marked it, so the rest of
        // the chain needs no second pass. This also ends a chain that loops back on itself.
        if (done) break;
        uint32_t next = 0;
        // After the flags come the first and last value bit, the start and the step, then the
        // offset of the next range at 20.
        if (!Words(r + 4ull, 4) || !Offset(r + 20ull, &next)) return false;
        r = next;
    }
    return true;
}

// Converts the record and the array of field nodes it counts. Nodes lie in the array itself, not
// behind a table of offsets, so node i is at the array start plus i times the node size. Without
// an array the count is left unused.
bool Walker::ChainRecord(uint32_t off) {
    Reading reading(this, "chain record", off);
    bool done = false;
    if (!Shared(off, kChainRecordSize, &done)) return false;
    if (done) return true;
    uint32_t name = 0, nodes = 0;
    if (!Offset(off + 4ull, &name) || !Word(off + 8ull) || !Word(off + 12ull) || !Offset(off + 16ull, &nodes))
        return false;
    const uint32_t f = Load(off + 12ull);
    if (nodes == 0) return true;
    // Once the array fits in the image, the 32-bit sums in the loop cannot wrap, since even the
    // end of the array is no greater than the image length.
    if (!Fits(nodes, uint64_t{kFieldNodeSize} * f)) return false;
    for (uint32_t i = 0; i < f; ++i)
        if (!FieldNode(nodes + kFieldNodeSize * i)) return false;
    return true;
}

// Converts the instruction entries, the chains and the chain numbers, and leaves irWords_ set for
// the core map's instruction entries, which are read later.
bool Walker::ScanChainSet(uint32_t off) {
    Reading reading(this, "scan-chain set", off);
    bool done = false;
    if (!Shared(off, scs::kSize, &done)) return false;
    if (!done) {
        uint32_t entries = 0, chains = 0, numbers = 0;
        if (!Word(off + scs::kIrLength) || !Word(off + scs::kInstructionCount) ||
            !Offset(off + scs::kInstructions, &entries))
            return false;
        // Has to be set before the loop below, as MaskedEntry takes the length of each mask from
        // it. A register of 4 bits gives (4 + 31) / 32 = 1 word.
        irWords_ = (uint64_t{Load(off + scs::kIrLength)} + 31) / 32;
        const uint32_t a = Load(off + scs::kInstructionCount);
        if (entries != 0) {
            if (!Fits(entries, uint64_t{kMaskedEntrySize} * a)) return false;
            for (uint32_t i = 0; i < a; ++i)
                if (!MaskedEntry(entries + kMaskedEntrySize * i)) return false;
        }
        if (!Word(off + scs::kChainCount) || !Offset(off + scs::kChains, &chains)) return false;
        const uint32_t c = Load(off + scs::kChainCount);
        if (chains != 0) {
            if (!Fits(chains, uint64_t{kChainRecordSize} * c)) return false;
            for (uint32_t i = 0; i < c; ++i)
                if (!ChainRecord(chains + kChainRecordSize * i)) return false;
        }
        if (!Word(off + scs::kSelectRegisterLength) || !Offset(off + scs::kChainNumbers, &numbers)) return false;
        // The chain numbers have no count of their own; there is one word for each chain.
        if (numbers != 0 && !Words(numbers, c)) return false;
    }
    // Set again outside the block so that a set found already marked also provides the mask
    // length.
    irWords_ = (uint64_t{Load(off + scs::kIrLength)} + 31) / 32;
    return true;
}

// Here `at` is the position of the list's count, with the offset of its entries in the next word;
// the list head is embedded in the core map. The kind in each entry decides how its target is
// converted, so the kind must be in host order first.
bool Walker::TaggedList(uint64_t at) {
    Reading reading(this, "TAP command list", at);
    uint32_t entries = 0;
    if (!Word(at) || !Offset(at + 4, &entries)) return false;
    const uint32_t n = Load(at);
    if (entries == 0) return true;
    if (!Fits(entries, uint64_t{kTaggedEntrySize} * n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t e = entries + uint64_t{kTaggedEntrySize} * i;
        uint32_t target = 0;
        if (!Word(e) || !Word(e + 4) || !Offset(e + 8, &target)) return false;
        if (target == 0) continue;
        const uint32_t kind = Load(e + 4);
        // IR scans with and without a trailing clock both name a masked entry.
        if (KindTargetsMaskedEntry(kind)) {
            if (!MaskedEntry(target)) return false;
        } else if (KindTargetsCountedMask(kind)) {
            if (!CountedMask(target)) return false;
        } else if (!Word(target)) {
            return false;
        }
    }
    return true;
}

// Converts the decoder's chain, its four field nodes and its two-level table. It also gives back
// the number of words in the core map's chain masks: a chain of 105 bits gives (105 + 31) / 32 =
// 4, and a missing chain gives 0.
bool Walker::Decoder(uint32_t off, uint32_t* maskWords) {
    Reading reading(this, "register decoder", off);
    if (!Fits(off, kRegisterDecoderSize)) return false;
    uint32_t chain = 0, node[4] = {}, table = 0;
    if (!Offset(off, &chain)) return false;
    if (chain != 0 && !ChainRecord(chain)) return false;
    for (int k = 0; k < 4; ++k) {
        if (!Offset(off + 4ull + 4ull * static_cast<uint32_t>(k), &node[k])) return false;
        if (node[k] != 0 && !FieldNode(node[k])) return false;
    }
    if (!Offset(off + 20ull, &table)) return false;
    *maskWords = chain != 0 ? static_cast<uint32_t>((uint64_t{Load(chain + 8ull)} + 31) / 32) : 0;
    if (table == 0) return true;
    // The widths of nodes 1 and 2, which the accessors call Q and S, give the table's dimensions,
    // so a table without them has no known size.
    if (node[1] == 0 || node[2] == 0) return Fail("a decode table without its group and register fields");
    const uint32_t wq = Load(node[1] + 8ull), ws = Load(node[2] + 8ull);
    // The widths come from the image and are limited before they are used as shift counts and
    // table sizes.
    if (wq > kMaxDecodeWidth || ws > kMaxDecodeWidth)
        return Fail("a decode table indexed by " + std::to_string(wq) + " and " + std::to_string(ws) +
                    " bits (at most " + std::to_string(kMaxDecodeWidth) + " each)");
    std::vector<uint32_t> regTables;
    // Widths of 3 and 4 mean 8 groups with 16 registers each. Level 2 starts once level 1 has
    // collected all its register tables.
    return DecoderGroups(table, 1u << wq, &regTables) && DecoderRegisters(regTables, 1u << ws);
}

// Level 1 of a decoder table: the group offsets, then the group records; collects the register
// tables the groups name.
bool Walker::DecoderGroups(uint32_t table, uint32_t groups, std::vector<uint32_t>* regTables) {
    if (!Fits(table, 4ull * groups)) return false;
    std::vector<uint32_t> groupOffsets(groups);
    for (uint32_t i = 0; i < groups; ++i)
        if (!Offset(table + 4ull * i, &groupOffsets[i])) return false;
    for (uint32_t g : groupOffsets) {
        if (g == 0) continue;
        bool done = false;
        if (!Shared(g, kDecodeGroupSize, &done)) return false;
        // A group named by several table entries adds its register table once. That matters
        // because the table is a bare array of offsets with no mark, and collecting it again would
        // swap its words back.
        if (done) continue;
        uint32_t t = 0;
        if (!Offset(g + 4ull, &t)) return false;
        if (t != 0) regTables->push_back(t);
    }
    return true;
}

// Level 2: the register offsets of each register table, then the register records.
bool Walker::DecoderRegisters(const std::vector<uint32_t>& regTables, uint32_t regs) {
    // Register records are gathered first and converted afterwards. Several offsets may name the
    // same record, and the mark on its flags word keeps its two data words from being swapped
    // twice.
    std::vector<uint32_t> regOffsets;
    for (uint32_t t : regTables) {
        if (!Fits(t, 4ull * regs)) return false;
        for (uint32_t j = 0; j < regs; ++j) {
            uint32_t r = 0;
            if (!Offset(t + 4ull * j, &r)) return false;
            if (r != 0) regOffsets.push_back(r);
        }
    }
    for (uint32_t r : regOffsets) {
        bool done = false;
        if (!Shared(r, kDecodeRegisterSize, &done)) return false;
        if (!done && !Words(r + 4ull, 2)) return false;
    }
    return true;
}

// Converts the core map's fields and what they point to. The chain masks come last: their offsets
// are gathered on the way, but their length is known only after the decoder has been read.
bool Walker::CoreMap(uint32_t off) {
    Reading reading(this, "core map", off);
    if (!Fits(off, cm::kSize)) return false;
    uint32_t decoder = 0, chain = 0;
    if (!Word(off + cm::kWord0) || !Offset(off + cm::kRegisterDecoder, &decoder)) return false;
    if (!TaggedList(off + uint64_t{cm::ListCountOffset(0)})) return false;
    if (!Offset(off + cm::kDataBusChain, &chain)) return false;
    if (chain != 0 && !ChainRecord(chain)) return false;
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t node = 0;
        if (!Offset(off + cm::kFieldNodes + 4ull * k, &node)) return false;
        if (node != 0 && !FieldNode(node)) return false;
    }
    for (int k = 1; k < cm::kListCount; ++k)
        if (!TaggedList(off + uint64_t{cm::ListCountOffset(k)})) return false;
    // Zero entries mean absent masks. The offsets are collected in two groups, 0 to 5 and from 6
    // on, around the two instruction entries.
    uint32_t masks[cm::kChainMaskCount] = {};
    for (int k = 0; k < 6; ++k)
        if (!Offset(off + uint64_t{cm::ChainMaskOffset(k)}, &masks[k])) return false;
    for (uint32_t at : {cm::kIntest, cm::kScanSelect}) {
        uint32_t entry = 0;
        if (!Offset(off + uint64_t{at}, &entry)) return false;
        if (entry != 0 && !MaskedEntry(entry)) return false;
    }
    for (int k = 6; k < cm::kChainMaskCount; ++k)
        if (!Offset(off + uint64_t{cm::ChainMaskOffset(k)}, &masks[k])) return false;
    if (decoder == 0) return true;  // the chain masks stay as they are
    uint32_t maskWords = 0;
    if (!Decoder(decoder, &maskWords)) return false;
    for (uint32_t m : masks)
        if (m != 0 && !Words(m, maskWords)) return false;
    return true;
}

// Unlike the nodes of a chain record, these are reached through a table of offsets, so a slot may
// be 0 and several slots may name one node, which FieldNode then converts once.
bool Walker::NodeArray(uint32_t off) {
    Reading reading(this, "node array", off);
    uint32_t table = 0;
    if (!Fits(off, kNodeArraySize) || !Words(off, 3) || !Offset(off + 12ull, &table) || !Word(off + 16ull))
        return false;
    const uint32_t n = Load(off + 8ull);
    if (table == 0) return true;
    if (!Fits(table, 4ull * n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t node = 0;
        if (!Offset(table + 4ull * i, &node)) return false;
        if (node != 0 && !FieldNode(node)) return false;
    }
    return true;
}

// Drives the walk from the header to the description and on to its tables. The description's own
// offsets are all converted before the records behind them are visited.
bool Walker::Run() {
    // Header: length and the word at 8, the two version halfwords, the feature bits, and the
    // description offset. The magic, name, family, reserved bytes and CRC stay as stored.
    uint32_t d = 0;
    // The length is not touched here: ReverseAndRelocate has already stored it in host order, and
    // another swap would undo that.
    if (!Word(hdr::kWord8) || !Half(hdr::kFormatVersion) || !Half(hdr::kSecondVersion) || !Word(hdr::kFeatureBits) ||
        !Offset(hdr::kDescOffset, &d))
        return false;
    if (d == 0) return Fail("no processor description");
    Reading reading(this, "processor description", d);
    if (!Fits(d, pd::kSize)) return false;
    const uint32_t featureBits = Load(hdr::kFeatureBits);

    if (!Extension(d, featureBits)) return false;

    uint32_t attr = 0, bank = 0, scanSet = 0, coreMap = 0, nodeA = 0, nodeB = 0;
    if (!Offset(d + pd::kAttributeTable, &attr) || !Offset(d + pd::kBankTable, &bank) ||
        !Words(d + uint64_t{pd::kFirstWord}, 10) || !Offset(d + pd::kScanChainSet, &scanSet) ||
        !Offset(d + pd::kCoreMap, &coreMap) || !Offset(d + pd::kNodeArrayA, &nodeA) ||
        !Offset(d + pd::kNodeArrayB, &nodeB))
        return false;
    // These words are converted one by one because they are not one consecutive run. Byte-sized
    // fields of the description, such as the register read offset, need no conversion.
    for (uint32_t at : {pd::kHasWren, pd::kFlags1, pd::kFlags2, pd::kNop})
        if (!Word(d + uint64_t{at})) return false;

    if (attr != 0 && !AttributeTable(attr)) return false;
    if (bank != 0 && !BankTable(bank)) return false;
    // Must come before the core map, whose instruction entries are sized by the irWords_ set here.
    // Without a scan-chain set that count stays 0 and no mask words are converted.
    if (scanSet != 0 && !ScanChainSet(scanSet)) return false;
    if (coreMap != 0) {
        if (!CoreMap(coreMap)) return false;
        // Node arrays are converted only along with a core map, and the ProcDesc accessors
        // likewise give empty arrays when there is no map.
        if (nodeA != 0 && !NodeArray(nodeA)) return false;
        if (nodeB != 0 && !NodeArray(nodeB)) return false;
    }
    return true;
}

// ---- the scan-chain fields, checked on the converted image ----

// A name from the image, fit for a message: printable characters only, cut to 40.
std::string Printable(std::string_view name) {
    std::string out;
    // The test works whether char is signed or not: a byte of 0x80 or more is either negative, and
    // below 0x20, or above 0x7F. It becomes a question mark in both cases.
    for (char c : name.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

std::string FieldName(const ppd::FieldNode& f) {
    return f.Name().empty() ? "field node at " + Hex(f.offset()) : "field \"" + Printable(f.Name()) + "\"";
}

std::string ChainName(const ppd::ChainRecord& c) {
    if (!c) return "no chain";
    return c.Name().empty() ? "chain at " + Hex(c.offset()) : "chain \"" + Printable(c.Name()) + "\"";
}

// What is wrong with one bit range of a field in a chain of `bits` bits ("" when it fits).
std::string RangeFault(const ppd::BitRange& r, uint32_t width, uint32_t bits) {
    // Builds the start of a message, and is called only where a fault has been found.
    const auto values = [&r] { return "value bits " + std::to_string(r.First()) + ".." + std::to_string(r.Last()); };
    if (r.Last() < r.First()) return values() + " run backwards";
    if (r.Last() >= width) return values() + " pass its width of " + std::to_string(width);
    const int64_t from = r.Start();
    // Value bits map to chain bits in equal steps, so checking the two ends covers those between.
    // First 4, last 7, start 20 and step -1 run from chain bit 20 to 20 + 3 * -1 = 17. The sum is
    // made in 64 bits so that a negative or very large result is seen as such.
    const int64_t to = from + int64_t{r.Last() - r.First()} * r.Step();
    for (int64_t at : {from, to})
        if (at < 0 || at >= int64_t{bits})
            return values() + " reach chain bit " + std::to_string(at) + ", outside the chain";
    return "";
}

// The check of the fields against their chains. The counts it follows come from the image, and
// records may lie over each other, so every field and bit range it looks at costs a unit of a
// budget in proportion to the image's size (as the walk's does): an image that would take more
// is refused at once.
class FieldChecker {
public:
    explicit FieldChecker(uint32_t length) : budget_(2 * int64_t{length} + 64) {}

    // A missing chain passes here; fields that claim a position in it are refused by Field.
    bool Chain(const ppd::ChainRecord& c) {
        if (!c || c.Bits() <= kMaxChainBits) return true;
        return Fail(ChainName(c) + " is " + std::to_string(c.Bits()) + " bits long (at most " +
                    std::to_string(kMaxChainBits) + ")");
    }
    bool Field(const ppd::FieldNode& f, const ppd::ChainRecord& c) {
        if (!Spend()) return false;
        if (!f) return true;
        // Without a chain the length counts as 0, so any bit position falls outside it. A field
        // with no position can still pass.
        const uint32_t bits = c ? c.Bits() : 0;
        std::string fault;
        if (!FieldFault(f, bits, &fault)) return false;
        if (fault.empty()) return true;
        return Fail(FieldName(f) + " of " + ChainName(c) + " (" + std::to_string(bits) + " bits) " + fault);
    }
    bool Run(const ppd::ProcDesc& d);
    const std::string& why() const { return why_; }

private:
    bool Fail(const std::string& text) {
        why_ = text;
        return false;
    }
    bool Spend() { return --budget_ >= 0 || Fail("records laid over each other"); }
    // What is wrong with a field in a chain of `bits` bits into *fault ("" when it fits); false
    // when the budget ran out.
    bool FieldFault(const ppd::FieldNode& f, uint32_t bits, std::string* fault);

    int64_t budget_;
    std::string why_;
};

// The two results are separate: *fault describes a field that does not fit, and Field adds the
// names to it, while a false return means Spend has already recorded the reason.
bool FieldChecker::FieldFault(const ppd::FieldNode& f, uint32_t bits, std::string* fault) {
    const uint32_t width = f.Width();
    if (width > kMaxFieldWidth) {
        *fault = "is " + std::to_string(width) + " bits wide (at most " + std::to_string(kMaxFieldWidth) + ")";
        return true;
    }
    // A field without a position takes no chain bits, so its width is the one thing to check.
    if (f.PositionOffset() == 0) return true;
    if (width == 1) {
        if (!f.HasBitPair())
            *fault = "has no bit position";
        else if (f.Bit() >= bits)
            *fault = "lies at chain bit " + std::to_string(f.Bit()) + ", outside the chain";
        return true;
    }
    uint32_t count = 0;
    // The walk accepts a chain of ranges that loops back on itself, so following Next alone might
    // not end here. The count limits the loop, and each range also costs a unit of the budget.
    for (ppd::BitRange r = f.FirstRange(); r && count < kMaxBitRanges; r = r.Next(), ++count) {
        if (!Spend()) return false;
        *fault = RangeFault(r, width, bits);
        if (!fault->empty()) return true;
        // A signal of more than one bit is read at the chain bit of its first value bit.
        if (count == 0 && f.Kind() == 1 && r.First() >= bits) {
            *fault = "is a signal at chain bit " + std::to_string(r.First()) + ", outside the chain";
            return true;
        }
    }
    return true;
}

// Needs an image the Walker has finished with, since it reads widths, counts and offsets through
// the accessors. It checks each set of fields against the chain that holds them, and stops at the
// first fault.
bool FieldChecker::Run(const ppd::ProcDesc& d) {
    // Every record a count names costs a unit, also one that is not there: a count beyond what
    // the image can hold runs the budget out.
    const ppd::ScanChainSet set = d.ScanChains();
    for (uint32_t i = 0, n = set ? set.ChainCount() : 0; i < n; ++i) {
        if (!Spend()) return false;
        const ppd::ChainRecord c = set.Chain(i);
        if (!Chain(c)) return false;
        for (uint32_t k = 0, f = c ? c.FieldCount() : 0; k < f; ++k)
            if (!Field(c.Field(k), c)) return false;
    }
    const ppd::CoreMap map = d.Map();
    // Nothing is left to check without a core map: the data-bus chain and the decoder are reached
    // through it, and the node arrays read as empty.
    if (!map) return true;
    // The core map's fields, and those of the node arrays, lie in the data-bus chain.
    const ppd::ChainRecord bus = map.DataBusChain();
    if (!Chain(bus)) return false;
    for (int k = 0; k < 4; ++k)
        if (!Field(map.Field(k), bus)) return false;
    for (const ppd::NodeArray& a : {d.NodeArrayA(), d.NodeArrayB()})
        for (uint32_t i = 0, n = a ? a.Count() : 0; i < n; ++i)
            if (!Field(a.Node(i), bus)) return false;
    // The offset is a bit position in the data-bus chain, so for a chain of 105 bits the highest
    // accepted value is 104. Without that chain there is nothing to compare it with.
    if (bus && d.RegisterReadOffset() >= bus.Bits())
        return Fail("the register read offset " + std::to_string(d.RegisterReadOffset()) + " lies outside " +
                    ChainName(bus) + " (" + std::to_string(bus.Bits()) + " bits)");
    const ppd::RegisterDecoder dec = map.Decoder();
    if (!dec) return true;
    const ppd::ChainRecord chain = dec.Chain();
    if (!Chain(chain)) return false;
    // The decoder's fields are measured against its own chain, not the data-bus chain.
    for (const ppd::FieldNode& f : {dec.P(), dec.Q(), dec.S(), dec.T()})
        if (!Field(f, chain)) return false;
    return true;
}

}  // namespace

// Converts in place and returns 0 or kBadImage; `why` may be null. After a refusal part of the
// buffer may already be converted, so the caller must not read it as an image or pass it in again.
int ReverseAndRelocate(uint8_t* image, size_t capacity, std::string* why) {
    auto refuse = [why](const std::string& text) {
        if (why != nullptr) *why = text;
        return kBadImage;
    };
    if (image == nullptr || capacity < hdr::kSize) return refuse("the image is shorter than its header");
    const uint32_t magic = LoadNative32(image + hdr::kMagic);
    // The magic is loaded in host order and never rewritten, so comparing it with both forms tells
    // whether the other fields need swapping.
    if (magic != kMagic && magic != kMagicReversed) return refuse("the magic word is wrong");
    const bool reversed = magic == kMagicReversed;
    uint32_t length = LoadNative32(image + hdr::kLength);
    if (reversed) length = Swap32(length);
    // The length is taken from the image, so it must not exceed the buffer: later bounds checks
    // use it and do not know the capacity.
    if (length < kMinImageLength || length > kMaxImageLength || length > capacity)
        return refuse("the length " + std::to_string(length) + " is not that of the image");
    // Stored before the walk, which leaves this field alone; the Header accessor then finds it in
    // host order.
    StoreNative32(image + hdr::kLength, length);
    Walker walker(image, length, reversed);
    if (!walker.Run()) return refuse(walker.why());
    FieldChecker fields(length);
    // The description offset was converted by the walk, which also made sure that it is not 0 and
    // that the whole description fits.
    const ppd::ProcDesc desc(image, length, LoadNative32(image + hdr::kDescOffset));
    if (!fields.Run(desc)) return refuse(fields.why());
    return 0;
}

// The flag makes a repeated call harmless; without it a second pass would swap unmarked words
// back. It is set only on success, so a refused image does not count as relocated.
int ReverseAndRelocate(ppd::PpdImage& image, std::string* why) {
    if (image.relocated()) return 0;
    const int rc = ReverseAndRelocate(image.data(), image.length(), why);
    if (rc == 0) image.MarkRelocated();
    return rc;
}

// Accepts exactly one format version. A lower one is too old whatever its feature bits; a higher
// one, or the right version with a feature bit outside the allowed set, is too new. It may run
// before or after relocation, as the image gives both values in host order either way.
int CheckPpdVersion(const ppd::PpdImage& image) {
    const uint16_t version = image.FormatVersion();
    if (version < kFormatVersion) return kImageTooOld;
    if (version > kFormatVersion || (image.FeatureBits() & ~kAllowedFeatureBits) != 0) return kImageTooNew;
    return 0;
}
