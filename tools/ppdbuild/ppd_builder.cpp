/*
 * Turns a core profile into one flat image whose tables refer to each other by byte offset from
 * its start, with 0 for a reference that is absent. Builder validates the profile, reserves the
 * header and the descriptor, then appends the tables through Writer and stores their offsets in
 * the records that point to them. The scan chains come before the core map and node arrays, which
 * refer to their records. The header is filled in once the length is known, and the checksum comes
 * last because it covers the finished bytes.
 */
#include "tools/ppdbuild/ppd_builder.h"

#include <cstring>

#include "agent/ppd/ppd_crc.h"
#include "agent/ppd/ppd_format.h"

namespace ppdbuild {

using namespace coreprofiles;
namespace f = ppd;

namespace {

// A zero-filled buffer that only grows. Places are handed out as offsets, not pointers, because
// growing may move the bytes. Once a request passes the size limit, overflow_ stays set and later
// writes are dropped, so callers need no check after each Alloc; Build tests the flag once before
// it uses the image.
class Writer {
public:
    explicit Writer(ByteOrder order) : big_(order == ByteOrder::kBig) {}

    // Reserves n zeroed bytes at a multiple of 4 and pads the end to one as well: with 100 bytes
    // in use, Alloc(5) returns 100 and the buffer grows to 108. The sums are 64-bit, so a large n
    // reaches the limit test without wrapping at 32 bits.
    uint32_t Alloc(uint64_t n) {
        const uint64_t off = (buf_.size() + 3) & ~uint64_t{3};
        const uint64_t end = (off + n + 3) & ~uint64_t{3};
        if (end > f::kMaxImageLength) {
            overflow_ = true;
            return 0;
        }
        buf_.resize(end, 0);
        return static_cast<uint32_t>(off);
    }
    // Stores v in the image's byte order, whatever the host's: 0x11223344 becomes 11 22 33 44 in
    // big-endian and 44 33 22 11 in little-endian.
    void Put32(uint32_t at, uint32_t v) {
        if (overflow_ || at + 4 > buf_.size()) return;
        for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<uint8_t>(big_ ? v >> (24 - 8 * i) : v >> (8 * i));
    }
    void Put16(uint32_t at, uint16_t v) {
        if (overflow_ || at + 2 > buf_.size()) return;
        buf_[at] = static_cast<uint8_t>(big_ ? v >> 8 : v);
        buf_[at + 1] = static_cast<uint8_t>(big_ ? v : v >> 8);
    }
    void Put8(uint32_t at, uint8_t v) {
        if (!overflow_ && at < buf_.size()) buf_[at] = v;
    }
    uint32_t String(const std::string& s) {
        // The extra byte is the terminating zero, which the zero fill already supplies.
        const uint32_t off = Alloc(s.size() + 1);
        // After an overflow the offset may be 0, and copying there would overwrite the start of
        // the image.
        if (!overflow_) std::memcpy(buf_.data() + off, s.data(), s.size());
        return off;
    }
    uint32_t Words(const std::vector<uint32_t>& words) {
        // An empty list takes no space and yields 0, the mark of an absent table.
        if (words.empty()) return 0;
        const uint32_t off = Alloc(4ull * words.size());
        for (size_t i = 0; i < words.size(); ++i) Put32(off + 4 * static_cast<uint32_t>(i), words[i]);
        return off;
    }
    bool overflow() const { return overflow_; }
    std::vector<uint8_t>& bytes() { return buf_; }

private:
    std::vector<uint8_t> buf_;
    bool big_;
    bool overflow_ = false;
};

// Holds the bases that turn profile indexes into image offsets. ScanChains sets instructions_,
// chains_ and chainNodes_; the offset helpers give meaningful results only after that.
class Builder {
public:
    Builder(const CoreProfile& p, ByteOrder order) : p_(p), w_(order), bigOrder_(order == ByteOrder::kBig) {}
    BuildResult Build();

private:
    void ScanChains();
    void Field(uint32_t at, const coreprofiles::Field& field);
    // Finds the node by position: field 2 of chain 1 lies two node sizes after chainNodes_[1]. A
    // reference that is not present becomes 0.
    uint32_t FieldOffset(FieldRef r) const {
        return r.present()
                   ? chainNodes_[static_cast<size_t>(r.chain)] + f::kFieldNodeSize * static_cast<uint32_t>(r.field)
                   : 0;
    }
    // A negative index means no instruction and becomes 0.
    uint32_t InstructionOffset(int i) const {
        return i >= 0 ? instructions_ + f::kMaskedEntrySize * static_cast<uint32_t>(i) : 0;
    }
    uint32_t ChainOffset(int c) const { return c >= 0 ? chains_ + f::kChainRecordSize * static_cast<uint32_t>(c) : 0; }
    uint32_t Attributes();
    uint32_t Banks();
    uint32_t CoreMap();
    void List(uint32_t at, const std::vector<TapCommand>& list);
    uint32_t Decoder(const RegisterDecoder& d);
    uint32_t Nodes(const NodeArray& a);
    uint32_t Extension();

    const CoreProfile& p_;
    Writer w_;
    uint32_t irWords_ = 0;
    uint32_t instructions_ = 0;
    uint32_t chains_ = 0;
    std::vector<uint32_t> chainNodes_;
    uint32_t scanSet_ = 0;
    bool bigOrder_;
};

// Fills a node that is already reserved at the given offset. What the word at +16 points to
// depends on the width: one bit-pair record for a single bit, otherwise the first of a chain of
// bit ranges.
void Builder::Field(uint32_t at, const coreprofiles::Field& field) {
    w_.Put32(at, field.flags);
    w_.Put32(at + 4, w_.String(field.name));
    w_.Put32(at + 8, field.width);
    w_.Put32(at + 12, field.kind);
    if (field.width == 1) {
        const uint32_t pair = w_.Alloc(f::kBitPairSize);
        w_.Put32(pair, field.bitPairFlags);
        w_.Put32(pair + 4, field.bit);
        w_.Put32(at + 16, pair);
        return;
    }
    // link is the place that receives the next record's offset. With two ranges, node+16 points to
    // the first record, the first record's +20 to the second, and the second's +20 stays 0 and
    // ends the chain.
    uint32_t link = at + 16;
    for (const BitRange& r : field.ranges) {
        const uint32_t rec = w_.Alloc(f::kBitRangeSize);
        w_.Put32(rec, r.flags);
        w_.Put32(rec + 4, r.first);
        w_.Put32(rec + 8, r.last);
        w_.Put32(rec + 12, r.start);
        w_.Put32(rec + 16, static_cast<uint32_t>(r.step));
        w_.Put32(link, rec);
        link = rec + 20;
    }
}

// Reserves the instruction and chain arrays as contiguous blocks before their names and masks, so
// that the helpers can reach an entry by multiplying its index.
void Builder::ScanChains() {
    const ScanChainSet& s = *p_.scanChains;
    const uint32_t set = w_.Alloc(f::scs::kSize);
    scanSet_ = set;
    // Rounds up to whole 32-bit words: an IR length of 4 takes one word, 33 takes two.
    irWords_ = (s.irLength + 31) / 32;
    w_.Put32(set + f::scs::kFlags, s.flags);
    w_.Put32(set + f::scs::kIrLength, s.irLength);
    w_.Put32(set + f::scs::kInstructionCount, static_cast<uint32_t>(s.instructions.size()));
    if (!s.instructions.empty()) instructions_ = w_.Alloc(f::kMaskedEntrySize * s.instructions.size());
    w_.Put32(set + f::scs::kInstructions, instructions_);
    for (size_t i = 0; i < s.instructions.size(); ++i) {
        const Instruction& ins = s.instructions[i];
        const uint32_t e = InstructionOffset(static_cast<int>(i));
        w_.Put32(e, ins.flags);
        w_.Put32(e + 4, w_.String(ins.name));
        std::vector<uint32_t> words(irWords_);
        // The least significant word comes first; the byte order option affects only the bytes
        // within each word.
        for (uint32_t k = 0; k < irWords_; ++k) words[k] = static_cast<uint32_t>(ins.value >> (32 * k));
        w_.Put32(e + 8, w_.Words(words));
    }
    w_.Put32(set + f::scs::kChainCount, static_cast<uint32_t>(s.chains.size()));
    w_.Put32(set + f::scs::kSelectRegisterLength, s.selectRegisterLength);
    if (!s.chains.empty()) chains_ = w_.Alloc(f::kChainRecordSize * s.chains.size());
    w_.Put32(set + f::scs::kChains, chains_);
    // A chain without fields keeps node offset 0.
    chainNodes_.assign(s.chains.size(), 0);
    std::vector<uint32_t> numbers;
    for (size_t c = 0; c < s.chains.size(); ++c) {
        const Chain& ch = s.chains[c];
        const uint32_t rec = ChainOffset(static_cast<int>(c));
        // Chains are referred to by their position in the array, which need not equal their
        // number, so the numbers go into a table of their own in the same order.
        numbers.push_back(ch.number);
        w_.Put32(rec, ch.flags);
        w_.Put32(rec + 4, w_.String(ch.name));
        w_.Put32(rec + 8, ch.bits);
        w_.Put32(rec + 12, static_cast<uint32_t>(ch.fields.size()));
        if (!ch.fields.empty()) chainNodes_[c] = w_.Alloc(f::kFieldNodeSize * ch.fields.size());
        w_.Put32(rec + 16, chainNodes_[c]);
    }
    // The field nodes after all chain records, so every node array is in place first.
    for (size_t c = 0; c < s.chains.size(); ++c)
        for (size_t k = 0; k < s.chains[c].fields.size(); ++k)
            Field(chainNodes_[c] + f::kFieldNodeSize * static_cast<uint32_t>(k), s.chains[c].fields[k]);
    w_.Put32(set + f::scs::kChainNumbers, w_.Words(numbers));
}

// Writes the entry count and pairsPerRecord, then one 8-byte entry for each attribute: its word
// and the offset of its record. The records themselves carry no pair count.
uint32_t Builder::Attributes() {
    const AttributeTable& a = *p_.attributes;
    const uint32_t t = w_.Alloc(8 + 8ull * a.entries.size());
    w_.Put32(t, static_cast<uint32_t>(a.entries.size()));
    w_.Put32(t + 4, a.pairsPerRecord);
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const uint32_t e = t + 8 + 8 * static_cast<uint32_t>(i);
        w_.Put32(e, a.entries[i].word);
        // The entry stays in the table with record offset 0, so later entries keep their index.
        if (!a.entries[i].record) continue;
        const AttributeRecord& r = *a.entries[i].record;
        const uint32_t rec = w_.Alloc(f::kAttributeRecordHeader + 8ull * r.pairs.size());
        w_.Put32(rec, r.flags);
        for (uint32_t k = 0; k < 8; ++k) w_.Put8(rec + 4 + k, r.rawBytes[k]);
        for (size_t k = 0; k < r.pairs.size(); ++k) {
            // Pairs start at +12, after the flags word and the eight raw bytes; pair 1 is thus at
            // +20 and +24.
            w_.Put32(rec + 12 + 8 * static_cast<uint32_t>(k), r.pairs[k].first);
            w_.Put32(rec + 16 + 8 * static_cast<uint32_t>(k), r.pairs[k].second);
        }
        w_.Put32(e + 4, rec);
    }
    return t;
}

uint32_t Builder::Banks() {
    const BankTable& b = *p_.banks;
    const uint32_t t = w_.Alloc(4 + 4ull * b.size());
    w_.Put32(t, static_cast<uint32_t>(b.size()));
    for (size_t i = 0; i < b.size(); ++i) {
        // An empty bank keeps its slot with offset 0, so a bank's index in the profile is also its
        // index in the image.
        if (!b[i]) continue;
        const auto& entries = *b[i];
        const uint32_t rec = w_.Alloc(4 + uint64_t{f::kBankEntrySize} * entries.size());
        w_.Put32(rec, static_cast<uint32_t>(entries.size()));
        for (size_t k = 0; k < entries.size(); ++k) {
            const BankEntry& e = entries[k];
            const uint32_t at = rec + 4 + f::kBankEntrySize * static_cast<uint32_t>(k);
            w_.Put16(at, e.first);
            w_.Put16(at + 2, e.last);
            w_.Put32(at + 4, e.size);
            const uint8_t bytes[8] = {e.access, e.readA,    e.readB,    e.writeA,
                                      e.writeB, e.spare[0], e.spare[1], e.spare[2]};
            // These are single bytes, so their sequence is the same in both byte orders.
            for (uint32_t j = 0; j < 8; ++j) w_.Put8(at + 8 + j, bytes[j]);
        }
        w_.Put32(t + 4 + 4 * static_cast<uint32_t>(i), rec);
    }
    return t;
}

// Writes the count at the given place and the offset of the entries 4 bytes on. An empty list
// leaves that offset 0.
void Builder::List(uint32_t at, const std::vector<TapCommand>& list) {
    w_.Put32(at, static_cast<uint32_t>(list.size()));
    if (list.empty()) return;
    const uint32_t entries = w_.Alloc(uint64_t{f::kTaggedEntrySize} * list.size());
    w_.Put32(at + 4, entries);
    for (size_t i = 0; i < list.size(); ++i) {
        const TapCommand& c = list[i];
        const uint32_t e = entries + f::kTaggedEntrySize * static_cast<uint32_t>(i);
        w_.Put32(e, c.flags);
        w_.Put32(e + 4, c.kind);
        uint32_t target = 0;
        // The kind decides what the entry's third word points to: an instruction record shared
        // with the scan chain set, a counted mask of its own, or a single word. A command with
        // none of these keeps 0.
        if (f::KindTargetsMaskedEntry(c.kind)) {
            target = InstructionOffset(c.instruction);
        } else if (f::KindTargetsCountedMask(c.kind)) {
            // Every command owns its counted mask: a record converted twice would be spoilt.
            target = w_.Alloc(f::kCountedMaskSize);
            w_.Put32(target, c.maskFlags);
            w_.Put32(target + 4, c.bitCount);
            w_.Put32(target + 8, w_.Words(c.mask));
        } else if (c.word) {
            target = w_.Alloc(4);
            w_.Put32(target, *c.word);
        }
        w_.Put32(e + 8, target);
    }
}

// Links two levels of tables, groups and then registers. Slots missing at either level stay 0, so
// group and register numbers can still be used as indexes.
uint32_t Builder::Decoder(const RegisterDecoder& d) {
    const uint32_t rec = w_.Alloc(f::kRegisterDecoderSize);
    w_.Put32(rec, ChainOffset(d.chain));
    w_.Put32(rec + 4, FieldOffset(d.p));
    w_.Put32(rec + 8, FieldOffset(d.q));
    w_.Put32(rec + 12, FieldOffset(d.s));
    w_.Put32(rec + 16, FieldOffset(d.t));
    // Without groups, the table offset at +20 stays 0.
    if (d.groups.empty()) return rec;
    const uint32_t table = w_.Alloc(4ull * d.groups.size());
    w_.Put32(rec + 20, table);
    for (size_t g = 0; g < d.groups.size(); ++g) {
        if (!d.groups[g]) continue;
        const DecodeGroup& grp = *d.groups[g];
        const uint32_t grec = w_.Alloc(f::kDecodeGroupSize);
        w_.Put32(table + 4 * static_cast<uint32_t>(g), grec);
        w_.Put32(grec, grp.flags);
        const uint32_t regs = w_.Alloc(4ull * grp.registers.size());
        w_.Put32(grec + 4, regs);
        for (size_t r = 0; r < grp.registers.size(); ++r) {
            if (!grp.registers[r]) continue;
            const uint32_t rr = w_.Alloc(f::kDecodeRegisterSize);
            w_.Put32(rr, grp.registers[r]->flags);
            w_.Put32(rr + 4, grp.registers[r]->bits);
            w_.Put32(rr + 8, grp.registers[r]->word);
            w_.Put32(regs + 4 * static_cast<uint32_t>(r), rr);
        }
    }
    return rec;
}

uint32_t Builder::CoreMap() {
    // The type needs its namespace here, because inside Builder the plain name means this method.
    const coreprofiles::CoreMap& m = *p_.coreMap;
    const uint32_t map = w_.Alloc(f::cm::kSize);
    w_.Put32(map + f::cm::kWord0, m.word0);
    for (uint32_t i = 0; i < 8; ++i) w_.Put8(map + f::cm::kRawBytes + i, m.rawBytes[i]);
    for (int k = 0; k < f::cm::kListCount; ++k) List(map + f::cm::ListCountOffset(k), m.lists[static_cast<size_t>(k)]);
    w_.Put32(map + f::cm::kDataBusChain, ChainOffset(m.dataBusChain));
    // These words point at the nodes ScanChains has laid out, not at copies, so ScanChains must
    // have run.
    for (uint32_t k = 0; k < 4; ++k) w_.Put32(map + f::cm::kFieldNodes + 4 * k, FieldOffset(m.fields[k]));
    for (int k = 0; k < f::cm::kChainMaskCount; ++k)
        w_.Put32(map + f::cm::ChainMaskOffset(k), w_.Words(m.chainMasks[static_cast<size_t>(k)]));
    w_.Put32(map + f::cm::kIntest, InstructionOffset(m.intestInstruction));
    w_.Put32(map + f::cm::kScanSelect, InstructionOffset(m.scanSelectInstruction));
    if (m.decoder) w_.Put32(map + f::cm::kRegisterDecoder, Decoder(*m.decoder));
    return map;
}

// Writes a record with a count and a table of field node offsets. The table's own offset goes to
// +12, between the count and word4, and is 0 when there are no nodes.
uint32_t Builder::Nodes(const NodeArray& a) {
    const uint32_t rec = w_.Alloc(f::kNodeArraySize);
    w_.Put32(rec, a.word0);
    w_.Put32(rec + 4, a.word1);
    w_.Put32(rec + 8, static_cast<uint32_t>(a.nodes.size()));
    w_.Put32(rec + 16, a.word4);
    if (a.nodes.empty()) return rec;
    const uint32_t table = w_.Alloc(4ull * a.nodes.size());
    w_.Put32(rec + 12, table);
    for (size_t i = 0; i < a.nodes.size(); ++i) w_.Put32(table + 4 * static_cast<uint32_t>(i), FieldOffset(a.nodes[i]));
    return rec;
}

uint32_t Builder::Extension() {
    const ExtensionTable& x = *p_.extension;
    // The highest part present sets the count, since each part has a fixed slot. With only
    // secondWord set, n is 2: the slot at +4 stays 0 and the word's offset goes to +8.
    const uint32_t n = x.vectorCatchRecord ? 3 : x.secondWord ? 2 : x.cp15Variants ? 1 : 0;
    const uint32_t t = w_.Alloc(4 + 4ull * n);
    w_.Put32(t, n);
    if (x.cp15Variants) {
        const auto& v = *x.cp15Variants;
        const uint32_t vt = w_.Alloc(f::kVariantTableHeader + 4ull * v.size());
        // The count takes a single byte, unlike the 32-bit counts of the other tables.
        w_.Put8(vt, static_cast<uint8_t>(v.size()));
        for (size_t r = 0; r < v.size(); ++r) {
            // A missing variant leaves its slot 0 and the others at their index.
            if (!v[r]) continue;
            const uint32_t rec = w_.Alloc(f::kVariantRecordSize);
            w_.Put32(rec, v[r]->flags);
            w_.Put8(rec + 4, static_cast<uint8_t>(v[r]->opcodes.size()));
            for (uint32_t k = 0; k < 3; ++k) w_.Put8(rec + 5 + k, v[r]->spare[k]);
            if (!v[r]->opcodes.empty()) {
                // Each opcode is two separate bytes, so byte order does not matter here. Three
                // opcodes take 6 bytes, which Alloc pads to 8.
                const uint32_t ops = w_.Alloc(2ull * v[r]->opcodes.size());
                for (size_t k = 0; k < v[r]->opcodes.size(); ++k) {
                    w_.Put8(ops + 2 * static_cast<uint32_t>(k), v[r]->opcodes[k].first);
                    w_.Put8(ops + 2 * static_cast<uint32_t>(k) + 1, v[r]->opcodes[k].second);
                }
                w_.Put32(rec + 8, ops);
            }
            w_.Put32(vt + 4 + 4 * static_cast<uint32_t>(r), rec);
        }
        w_.Put32(t + 4, vt);
    }
    if (x.secondWord) {
        const uint32_t word = w_.Alloc(4);
        w_.Put32(word, *x.secondWord);
        w_.Put32(t + 8, word);
    }
    if (x.vectorCatchRecord) {
        const uint32_t rec = w_.Alloc(x.vectorCatchRecord->size());
        for (size_t i = 0; i < x.vectorCatchRecord->size(); ++i)
            w_.Put8(rec + static_cast<uint32_t>(i), (*x.vectorCatchRecord)[i]);
        w_.Put32(t + 12, rec);
    }
    return t;
}

BuildResult Builder::Build() {
    BuildResult result;
    // Validation comes before any layout, because the methods below use the profile's indexes and
    // sizes as they are.
    result.error = ValidateProfile(p_);
    if (!result.ok()) return result;

    // The header must be the first allocation: it lands at offset 0, so the header constants below
    // serve as absolute positions. It also keeps offset 0 from belonging to a table, which leaves
    // it free to mean none.
    const uint32_t header = w_.Alloc(f::hdr::kSize);
    const uint32_t d = w_.Alloc(f::pd::kSize);
    (void)header;
    if (p_.scanChains) {
        // Must precede CoreMap and Nodes, whose references are computed from the offsets set here.
        ScanChains();
        w_.Put32(d + f::pd::kScanChainSet, scanSet_);
    }
    if (p_.attributes) w_.Put32(d + f::pd::kAttributeTable, Attributes());
    if (p_.banks) w_.Put32(d + f::pd::kBankTable, Banks());
    // The node arrays are written only along with a core map; without one, their offsets stay 0
    // even if the profile has them.
    if (p_.coreMap) {
        w_.Put32(d + f::pd::kCoreMap, CoreMap());
        if (p_.nodeArrayA) w_.Put32(d + f::pd::kNodeArrayA, Nodes(*p_.nodeArrayA));
        if (p_.nodeArrayB) w_.Put32(d + f::pd::kNodeArrayB, Nodes(*p_.nodeArrayB));
    }
    if (p_.extension) w_.Put32(d + f::pd::kExtensionTable, Extension());

    const ProcDescWords& x = p_.desc;
    w_.Put8(d + f::pd::kRegisterReadOffset, x.registerReadOffset);
    for (uint32_t i = 0; i < 3; ++i) w_.Put8(d + 9 + i, x.bytes9to11[i]);
    // The order of this list is the image layout: element i lands 4*i bytes after kFirstWord, so
    // stopPcCorrectionA, element 3, is at +12. Moving an element changes the format.
    const uint32_t words[10] = {x.clocksAfterInstruction, x.tarnRestartOffset,   x.wrenRestartOffset,
                                x.stopPcCorrectionA,      x.stopPcCorrectionB,   x.requestedStopPcCorrection,
                                x.wrenEntryPcCorrection,  x.tarnCloseCorrection, x.wrenCloseCorrection,
                                x.restartPcCorrection};
    for (uint32_t i = 0; i < 10; ++i) w_.Put32(d + f::pd::kFirstWord + 4 * i, words[i]);
    w_.Put32(d + f::pd::kHasWren, x.hasWren);
    w_.Put32(d + f::pd::kFlags1, x.flags1);
    w_.Put8(d + f::pd::kCp15CacheSelection, static_cast<uint8_t>(x.cp15CacheSelection));
    for (uint32_t i = 0; i < 3; ++i) w_.Put8(d + 77 + i, x.bytes77to79[i]);
    w_.Put32(d + f::pd::kFlags2, x.flags2);
    for (uint32_t i = 0; i < 4; ++i) w_.Put8(d + f::pd::kControlBytes + i, x.controlBytes[i]);
    w_.Put32(d + f::pd::kNop, x.nop);
    w_.Put32(d + f::pd::kFlags3, x.flags3);

    // This test must stand before the header is filled in, since the writes through img below have
    // no bounds check of their own.
    if (w_.overflow()) {
        result.error = "the image would pass 16384 bytes";
        return result;
    }
    std::vector<uint8_t>& img = w_.bytes();
    // Nothing is allocated after this point, so the size is final and can go into the header.
    const uint32_t length = static_cast<uint32_t>(img.size());
    const HeaderFields& h = p_.header;
    w_.Put32(f::hdr::kMagic, f::kMagic);
    w_.Put32(f::hdr::kLength, length);
    w_.Put32(f::hdr::kWord8, h.word8);
    // The bytes after the name are still zero from the allocation.
    std::memcpy(img.data() + f::hdr::kName, h.name.data(), h.name.size());
    w_.Put16(f::hdr::kFormatVersion, h.formatVersion);
    w_.Put16(f::hdr::kSecondVersion, h.secondVersion);
    // The extension bit follows from the table's presence, so a profile need not set it itself.
    w_.Put32(f::hdr::kFeatureBits, h.featureBits | (p_.extension ? f::kFeatureExtensionTable : 0u));
    img[f::hdr::kFamily] = static_cast<uint8_t>(h.family);
    for (uint32_t i = 0; i < f::hdr::kReservedSize; ++i) img[f::hdr::kReserved + i] = h.reserved[i];
    w_.Put32(f::hdr::kDescOffset, d);
    // The move empties the writer's buffer, so no Put call may follow; the checksum is stored in
    // result.image directly.
    result.image = std::move(img);
    StoreCrc(result.image, bigOrder_ ? ByteOrder::kBig : ByteOrder::kLittle);
    return result;
}

}  // namespace

// Computes the checksum with its own two bytes set to zero, so storing it again gives the same
// value, and code that checks an image must clear them too. An image shorter than a header is left
// unchanged.
void StoreCrc(std::vector<uint8_t>& image, ByteOrder order) {
    if (image.size() < f::hdr::kSize) return;
    image[f::hdr::kCrc] = image[f::hdr::kCrc + 1] = 0;
    const uint16_t crc = f::crc16(image.data(), image.size(), 0);
    const bool big = order == ByteOrder::kBig;
    // The order must match the rest of the image: 0x1234 is stored as 12 34 in big-endian and 34
    // 12 in little-endian.
    image[f::hdr::kCrc] = static_cast<uint8_t>(big ? crc >> 8 : crc);
    image[f::hdr::kCrc + 1] = static_cast<uint8_t>(big ? crc : crc >> 8);
}

// The builder keeps a reference to the profile, which therefore has to live until Build returns.
// Each call uses a fresh builder, because the buffer and the offsets belong to one image.
BuildResult BuildPpdImage(const CoreProfile& profile, ByteOrder order) { return Builder(profile, order).Build(); }

}  // namespace ppdbuild
