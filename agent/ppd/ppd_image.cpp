/*
 * Reads an image through small views, each made of the image's base, its length and an offset. The
 * views own no bytes, so the image must outlive them. Navigation starts at PpdImage::Desc and
 * follows offsets from record to record, with the ranges checked on the way, so an offset outside
 * the image ends in an empty view or a zero. Record loads use native order, so an image of the
 * other byte order has to be converted before its records are read; DecodeRawHeader does its own
 * swapping and works before that.
 */
#include "agent/ppd/ppd_image.h"

#include <cstring>
#include <new>

#include "agent/ppd/ppd_byteorder.h"

namespace ppd {

// Offset 0 means no record. The sum is made in 64 bits because in 32 bits offset 0xFFFFFFF0 with
// size 20 would wrap to 4 and pass. A refused record stays empty.
Record::Record(const uint8_t* base, uint32_t length, uint32_t offset, uint32_t size) {
    if (base == nullptr || offset == 0 || uint64_t{offset} + size > length) return;
    base_ = base;
    len_ = length;
    off_ = offset;
}

// The tag lets offset 0 through for a view of the image's first bytes; the bounds check is the
// same.
Record::Record(const uint8_t* base, uint32_t length, uint32_t offset, uint32_t size, AtImageStart) {
    if (base == nullptr || uint64_t{offset} + size > length) return;
    base_ = base;
    len_ = length;
    off_ = offset;
}

// The position counts from the record, but the limit is the end of the image, so data following a
// record's fixed part can be read too. A result of 0 may mean a stored zero or a position out of
// range.
uint32_t Record::U32(uint64_t at) const {
    const uint64_t pos = uint64_t{off_} + at;
    if (!base_ || pos + 4 > len_) return 0;
    return LoadNative32(base_ + pos);
}

uint16_t Record::U16(uint64_t at) const {
    const uint64_t pos = uint64_t{off_} + at;
    if (!base_ || pos + 2 > len_) return 0;
    return LoadNative16(base_ + pos);
}

uint8_t Record::U8(uint64_t at) const {
    const uint64_t pos = uint64_t{off_} + at;
    if (!base_ || pos + 1 > len_) return 0;
    return base_[pos];
}

std::string_view Record::StringAt(uint64_t at) const {
    const uint32_t o = U32(at);
    if (!base_ || o == 0 || o >= len_) return {};
    // The search stops at the image's end, so a string without a terminator is cut there. The
    // result points into the image.
    const void* nul = std::memchr(base_ + o, 0, len_ - o);
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - (base_ + o)) : len_ - o;
    return std::string_view(reinterpret_cast<const char*>(base_ + o), n);
}

// The position offset is taken as a bit pair only for a field one bit wide, with all 8 bytes
// inside the image. The two methods below rely on this before they load directly.
bool FieldNode::HasBitPair() const {
    return Width() == 1 && Record(base_, len_, PositionOffset(), kBitPairSize).operator bool();
}

uint32_t FieldNode::BitPairFlags() const {
    if (!HasBitPair()) return 0;
    // Bit 0 is the mark set by conversion, not a flag of the record, so it is masked out.
    return LoadNative32(base_ + PositionOffset()) & ~kConvertedMark;
}

uint32_t FieldNode::Bit() const {
    if (!HasBitPair()) return 0;
    return LoadNative32(base_ + PositionOffset() + 4);
}

FieldNode ChainRecord::Field(uint32_t i) const {
    if (!base_ || i >= FieldCount()) return {};
    const uint64_t o = uint64_t{U32(16)} + uint64_t{kFieldNodeSize} * i;
    // The range is checked before the offset is narrowed to 32 bits, since a wrapped value could
    // point back into the image. With nodes at 200, field 3 lies at 200 + 3 * 20 = 260.
    if (U32(16) == 0 || o > len_) return {};
    return FieldNode(base_, len_, static_cast<uint32_t>(o));
}

FieldNode ChainRecord::FindField(std::string_view name) const {
    for (uint32_t i = 0, n = FieldCount(); i < n; ++i) {
        FieldNode f = Field(i);
        // The count comes from the image and may be far too large; stopping at the first empty
        // node bounds the search. Of two equal names the first wins.
        if (!f) break;
        if (f.Name() == name) return f;
    }
    return {};
}

// The entry stores no mask length; words_ is the instruction register's word count, handed down by
// the scan-chain set or the tagged entry.
uint32_t MaskedEntry::MaskWord(uint32_t i) const {
    if (!base_ || i >= words_) return 0;
    const uint32_t m = U32(8);
    const uint64_t pos = uint64_t{m} + 4ull * i;
    if (m == 0 || pos + 4 > len_) return 0;
    return LoadNative32(base_ + pos);
}

uint32_t CountedMask::MaskWord(uint32_t i) const {
    if (!base_ || i >= MaskWordCount()) return 0;
    const uint32_t m = U32(8);
    const uint64_t pos = uint64_t{m} + 4ull * i;
    if (m == 0 || pos + 4 > len_) return 0;
    return LoadNative32(base_ + pos);
}

// The word at 8 is read by kind: 0 and 1 lead to a masked entry, 2 and 6 to a counted mask, others
// to a plain word. Each of the three accessors gives an empty result or 0 for kinds not its own.
MaskedEntry TaggedEntry::Instruction() const {
    if (!KindTargetsMaskedEntry(Kind())) return {};
    return Follow<MaskedEntry>(8, irWords_);
}

CountedMask TaggedEntry::Mask() const {
    if (!KindTargetsCountedMask(Kind())) return {};
    return Follow<CountedMask>(8);
}

uint32_t TaggedEntry::Word() const {
    if (!base_ || KindTargetsMaskedEntry(Kind()) || KindTargetsCountedMask(Kind())) return 0;
    const uint32_t o = U32(8);
    if (o == 0 || uint64_t{o} + 4 > len_) return 0;
    return LoadNative32(base_ + o);
}

TaggedList::TaggedList(const uint8_t* b, uint32_t l, uint32_t count, uint32_t entries, uint32_t irWords) {
    if (!b || entries == 0 || count == 0) return;
    // The list is taken whole or not at all: 5 entries at 1000 need an image of at least 1060
    // bytes. Entry relies on this for its 32-bit arithmetic, which then cannot wrap.
    if (uint64_t{entries} + uint64_t{count} * kTaggedEntrySize > l) return;
    base_ = b;
    len_ = l;
    count_ = count;
    entries_ = entries;
    irWords_ = irWords;
}

TaggedEntry TaggedList::Entry(uint32_t i) const {
    if (i >= count_) return {};
    return TaggedEntry(base_, len_, entries_ + i * kTaggedEntrySize, irWords_);
}

MaskedEntry ScanChainSet::Instruction(uint32_t i) const {
    const uint32_t table = U32(scs::kInstructions);
    if (!base_ || table == 0 || i >= InstructionCount()) return {};
    const uint64_t o = uint64_t{table} + uint64_t{kMaskedEntrySize} * i;
    if (o > len_) return {};
    // Passing IrWords on is what lets the entry bound its mask words.
    return MaskedEntry(base_, len_, static_cast<uint32_t>(o), IrWords());
}

MaskedEntry ScanChainSet::FindInstruction(std::string_view name) const {
    for (uint32_t i = 0, n = InstructionCount(); i < n; ++i) {
        MaskedEntry e = Instruction(i);
        if (!e) break;
        if (e.Name() == name) return e;
    }
    return {};
}

uint32_t ScanChainSet::ChainNumber(uint32_t i) const {
    const uint32_t table = U32(scs::kChainNumbers);
    if (!base_ || table == 0 || i >= ChainCount()) return 0;
    const uint64_t pos = uint64_t{table} + 4ull * i;
    if (pos + 4 > len_) return 0;
    return LoadNative32(base_ + pos);
}

ChainRecord ScanChainSet::Chain(uint32_t i) const {
    const uint32_t table = U32(scs::kChains);
    if (!base_ || table == 0 || i >= ChainCount()) return {};
    const uint64_t o = uint64_t{table} + uint64_t{kChainRecordSize} * i;
    if (o > len_) return {};
    return ChainRecord(base_, len_, static_cast<uint32_t>(o));
}

ChainRecord ScanChainSet::FindChain(std::string_view name) const {
    for (uint32_t i = 0, n = ChainCount(); i < n; ++i) {
        ChainRecord c = Chain(i);
        if (!c) break;
        if (c.Name() == name) return c;
    }
    return {};
}

AttributeRecord AttributeTable::Entry(uint32_t i) const {
    if (i >= Count()) return {};
    // The record offsets stand 8 bytes apart from byte 12, so that of entry 2 is at 28.
    return Follow<AttributeRecord>(12 + 8ull * i, PairsPerRecord());
}

// Gives a copy of the values, not a view. Entries follow a 4-byte start, so entry 3 begins at 4 +
// 3 * 16 = 52.
BankEntry BankRecord::Entry(uint32_t k) const {
    BankEntry e;
    if (!base_ || k >= Count()) return e;
    const uint64_t at = 4 + uint64_t{kBankEntrySize} * k;
    e.first = U16(at);
    e.last = U16(at + 2);
    e.size = U32(at + 4);
    for (uint32_t j = 0; j < 8; ++j) e.bytes[j] = U8(at + 8 + j);
    return e;
}

// The table holds offsets, not records, so one more load leads to the register. Its limit, regs_,
// comes from the decoder.
DecodeRegister DecodeGroup::Register(uint32_t j) const {
    const uint32_t table = U32(4);
    if (!base_ || table == 0 || j >= regs_) return {};
    const uint64_t pos = uint64_t{table} + 4ull * j;
    if (pos + 4 > len_) return {};
    return DecodeRegister(base_, len_, LoadNative32(base_ + pos));
}

uint32_t RegisterDecoder::GroupCount() const {
    const uint32_t w = Q().Width();
    // A selecting field of w bits gives 2^w groups, 16 for a width of 4. The width limit also
    // keeps the shift in range, and testing Q() stops a missing field of width 0 from counting as
    // one group.
    return (Q() && w <= kMaxDecodeWidth) ? (1u << w) : 0;
}

uint32_t RegisterDecoder::RegistersPerGroup() const {
    const uint32_t w = S().Width();
    return (S() && w <= kMaxDecodeWidth) ? (1u << w) : 0;
}

DecodeGroup RegisterDecoder::Group(uint32_t i) const {
    const uint32_t table = TableOffset();
    if (!base_ || table == 0 || i >= GroupCount()) return {};
    const uint64_t pos = uint64_t{table} + 4ull * i;
    if (pos + 4 > len_) return {};
    // The group does not store how many registers it has, so the count is passed along.
    return DecodeGroup(base_, len_, LoadNative32(base_ + pos), RegistersPerGroup());
}

FieldNode NodeArray::Node(uint32_t i) const {
    const uint32_t table = U32(12);
    if (!base_ || table == 0 || i >= Count()) return {};
    const uint64_t pos = uint64_t{table} + 4ull * i;
    if (pos + 4 > len_) return {};
    return FieldNode(base_, len_, LoadNative32(base_ + pos));
}

// Each list is a count word followed by its entries' offset: list 4 has them at 44 + 3 * 8 = 68
// and at 72.
TaggedList CoreMap::List(int k) const {
    if (!base_ || k < 0 || k >= cm::kListCount) return {};
    const uint32_t at = cm::ListCountOffset(k);
    return TaggedList(base_, len_, U32(at), U32(at + 4), irWords_);
}

FieldNode CoreMap::Field(int k) const {
    if (k < 0 || k > 3) return {};
    return Follow<FieldNode>(cm::kFieldNodes + 4u * static_cast<uint32_t>(k));
}

// The result 0 stands both for an absent mask and for an index out of range, and HasChainMask
// treats them alike.
uint32_t CoreMap::ChainMaskOffset(int k) const {
    if (k < 0 || k >= cm::kChainMaskCount) return 0;
    return U32(cm::ChainMaskOffset(k));
}

bool CoreMap::HasChainMask(int k) const { return ChainMaskOffset(k) != 0; }

uint32_t CoreMap::ChainMaskWordCount() const {
    const ChainRecord r = Decoder().Chain();
    // Rounds up to whole words, so 33 bits take 2; the 64-bit sum keeps a huge bit count from
    // wrapping to a small one.
    return r ? static_cast<uint32_t>((uint64_t{r.Bits()} + 31) / 32) : 0;
}

uint32_t CoreMap::ChainMaskWord(int k, uint32_t i) const {
    const uint32_t m = ChainMaskOffset(k);
    // An empty map also ends here, because its mask offset reads as 0, so base_ is set at the load
    // below.
    if (m == 0 || i >= ChainMaskWordCount()) return 0;
    const uint64_t pos = uint64_t{m} + 4ull * i;
    if (pos + 4 > len_) return 0;
    return LoadNative32(base_ + pos);
}

// Opcodes are stored as pairs of bytes: for variant 3, A is at o + 6 and B at o + 7, hence the
// different bounds in the two methods.
uint8_t VariantRecord::OpcodeA(uint32_t v) const {
    const uint32_t o = OpcodesOffset();
    if (!base_ || o == 0 || v >= VariantCount() || uint64_t{o} + 2ull * v + 1 > len_) return 0;
    return base_[o + 2ull * v];
}

uint8_t VariantRecord::OpcodeB(uint32_t v) const {
    const uint32_t o = OpcodesOffset();
    if (!base_ || o == 0 || v >= VariantCount() || uint64_t{o} + 2ull * v + 2 > len_) return 0;
    return base_[o + 2ull * v + 1];
}

uint32_t VariantTable::Count() const {
    // The count byte is signed, so 0xFF is -1 and gives no entries rather than 255.
    const auto n = static_cast<int8_t>(U8(0));
    return n < 0 ? 0u : static_cast<uint32_t>(n);
}

// Lets a caller tell a stored zero from an absent word, which SecondWord alone cannot show.
bool ExtensionTable::HasSecondWord() const {
    const uint32_t o = EntryOffset(1);
    return o != 0 && uint64_t{o} + 4 <= len_;
}

uint32_t ExtensionTable::SecondWord() const { return HasSecondWord() ? LoadNative32(base_ + EntryOffset(1)) : 0; }

uint8_t ExtensionTable::EntryByte(uint32_t entry, uint32_t i) const {
    const uint32_t o = EntryOffset(entry);
    if (o == 0 || uint64_t{o} + i + 1 > len_) return 0;
    return base_[o + i];
}

CoreMap ProcDesc::Map() const {
    const ScanChainSet s = ScanChains();
    // The map needs the instruction register's word count for its command lists; without a
    // scan-chain set it is 0, and their instruction masks read as 0.
    return Follow<CoreMap>(pd::kCoreMap, s ? s.IrWords() : 0u);
}

std::string_view Header::Name() const {
    if (!base_) return {};
    const char* p = reinterpret_cast<const char*>(base_ + hdr::kName);
    // A name may fill all 28 bytes without a terminator, so the field size has to end the scan.
    size_t n = 0;
    while (n < hdr::kNameSize && p[n] != '\0') ++n;
    return std::string_view(p, n);
}

// Needs 64 readable bytes at h and leaves them unchanged. An unknown magic returns early, before
// any other field is read, so validMagic must be checked first.
RawHeaderInfo DecodeRawHeader(const uint8_t* h) {
    RawHeaderInfo info;
    const uint32_t magic = LoadNative32(h + hdr::kMagic);
    if (magic != kMagic && magic != kMagicReversed) return info;
    info.validMagic = true;
    info.reversed = magic == kMagicReversed;
    auto w = [&](uint32_t at) {
        const uint32_t v = LoadNative32(h + at);
        return info.reversed ? Swap32(v) : v;
    };
    auto hw = [&](uint32_t at) {
        const uint16_t v = LoadNative16(h + at);
        return info.reversed ? Swap16(v) : v;
    };
    info.length = w(hdr::kLength);
    info.formatVersion = hw(hdr::kFormatVersion);
    info.secondVersion = hw(hdr::kSecondVersion);
    info.featureBits = w(hdr::kFeatureBits);
    info.family = static_cast<char>(h[hdr::kFamily]);
    info.crc = hw(hdr::kCrc);
    info.descOffset = w(hdr::kDescOffset);
    return info;
}

std::unique_ptr<PpdImage> PpdImage::Allocate(uint32_t length) {
    std::unique_ptr<PpdImage> img(new (std::nothrow) PpdImage);
    if (!img) return nullptr;
    // Four zero bytes follow the image and are not counted in length_. The nothrow forms turn lack
    // of memory into a null result, which ReadImage reports as kFileNoMemory.
    img->bytes_.reset(new (std::nothrow) uint8_t[size_t{length} + 4]);
    if (!img->bytes_) return nullptr;
    std::memset(img->bytes_.get(), 0, size_t{length} + 4);
    img->length_ = length;
    return img;
}

std::unique_ptr<PpdImage> PpdImage::FromBytes(const uint8_t* data, uint32_t size) {
    auto img = Allocate(size);
    if (img && size) std::memcpy(img->data(), data, size);
    return img;
}

ProcDesc PpdImage::Desc() const {
    if (length_ < hdr::kSize) return {};
    // The offset is loaded in native order, so for an image of the other byte order it is right
    // only after conversion.
    return ProcDesc(data(), length_, LoadNative32(data() + hdr::kDescOffset));
}

uint16_t PpdImage::FormatVersion() const {
    if (length_ < hdr::kSize) return 0;
    // After relocation the field is loaded as it stands; before it, DecodeRawHeader swaps by the
    // magic. Mixing the two would swap a converted value again. FeatureBits follows the same rule.
    if (relocated_) return LoadNative16(data() + hdr::kFormatVersion);
    return DecodeRawHeader(data()).formatVersion;
}

uint32_t PpdImage::FeatureBits() const {
    if (length_ < hdr::kSize) return 0;
    if (relocated_) return LoadNative32(data() + hdr::kFeatureBits);
    return DecodeRawHeader(data()).featureBits;
}

}  // namespace ppd
