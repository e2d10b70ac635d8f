// A processor driver image in memory and the typed, bounds-checked accessors through which
// the agent core and the drivers read it.
//
// Offsets stay offsets: after ReverseAndRelocate every 16- and 32-bit field is in host order
// and every offset has been checked against the image, but nothing is turned into a pointer.
// An accessor is a small value {image base, image length, record offset}; following an
// offset gives another accessor, which is empty ("false") when the offset is 0 or the record
// would not fit in the image. A field read outside the image gives 0, a string outside it
// gives "". Readers ignore bit 0 (the conversion mark) of shared-record flags words.
//
// The accessors read host-order values only from a relocated image; on a raw image they give
// the fields as stored (use DecodeRawHeader for a raw header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/ppd/ppd_format.h"

namespace ppd {

class Record {
public:
    Record() = default;
    // Empty when offset is 0 or offset + size passes the image length.
    Record(const uint8_t* base, uint32_t length, uint32_t offset, uint32_t size);
    explicit operator bool() const { return base_ != nullptr; }
    uint32_t offset() const { return off_; }

protected:
    // The header is the one record at offset 0.
    enum AtImageStart { kAtImageStart };
    Record(const uint8_t* base, uint32_t length, uint32_t offset, uint32_t size, AtImageStart);
    uint32_t U32(uint64_t at) const;
    uint16_t U16(uint64_t at) const;
    uint8_t U8(uint64_t at) const;
    // The NUL-terminated string at the offset held in the word at `at` ("" when none).
    std::string_view StringAt(uint64_t at) const;
    // Follows the offset held in the word at `at`.
    template <class R, class... A>
    R Follow(uint64_t at, A... extra) const {
        return base_ ? R(base_, len_, U32(at), extra...) : R();
    }
    const uint8_t* base_ = nullptr;
    uint32_t len_ = 0;
    uint32_t off_ = 0;
};

class BitRange : public Record {
public:
    BitRange() = default;
    BitRange(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, kBitRangeSize) {}
    uint32_t Flags() const { return U32(0) & ~kConvertedMark; }
    uint32_t First() const { return U32(4); }
    uint32_t Last() const { return U32(8); }
    uint32_t Start() const { return U32(12); }
    int32_t Step() const { return static_cast<int32_t>(U32(16)); }
    BitRange Next() const { return Follow<BitRange>(20); }
};

class FieldNode : public Record {
public:
    FieldNode() = default;
    FieldNode(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, kFieldNodeSize) {}
    uint32_t Flags() const { return U32(0) & ~kConvertedMark; }
    std::string_view Name() const { return StringAt(4); }
    uint32_t Width() const { return U32(8); }
    uint32_t Kind() const { return U32(12); }
    uint32_t PositionOffset() const { return U32(16); }
    // Width 1: the bit pair {flags, bit number}.
    bool HasBitPair() const;
    uint32_t BitPairFlags() const;
    uint32_t Bit() const;
    // Other widths: the first bit range of the chain.
    BitRange FirstRange() const { return Width() == 1 ? BitRange() : Follow<BitRange>(16); }
};

class ChainRecord : public Record {
public:
    ChainRecord() = default;
    ChainRecord(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, kChainRecordSize) {}
    uint32_t Flags() const { return U32(0) & ~kConvertedMark; }
    std::string_view Name() const { return StringAt(4); }
    uint32_t Bits() const { return U32(8); }
    uint32_t FieldCount() const { return U32(12); }
    FieldNode Field(uint32_t i) const;
    FieldNode FindField(std::string_view name) const;
};

class MaskedEntry : public Record {
public:
    MaskedEntry() = default;
    MaskedEntry(const uint8_t* b, uint32_t l, uint32_t o, uint32_t maskWords)
        : Record(b, l, o, kMaskedEntrySize), words_(maskWords) {}
    uint32_t Flags() const { return U32(0) & ~kConvertedMark; }
    std::string_view Name() const { return StringAt(4); }
    uint32_t MaskWordCount() const { return words_; }
    uint32_t MaskWord(uint32_t i) const;
    uint32_t Value() const { return MaskWord(0); }

private:
    uint32_t words_ = 0;
};

class CountedMask : public Record {
public:
    CountedMask() = default;
    CountedMask(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, kCountedMaskSize) {}
    uint32_t Flags() const { return U32(0) & ~kConvertedMark; }
    uint32_t BitCount() const { return U32(4); }
    uint32_t MaskWordCount() const { return (BitCount() + 31) / 32; }
    uint32_t MaskWord(uint32_t i) const;
};

class TaggedEntry : public Record {
public:
    TaggedEntry() = default;
    TaggedEntry(const uint8_t* b, uint32_t l, uint32_t o, uint32_t irWords)
        : Record(b, l, o, kTaggedEntrySize), irWords_(irWords) {}
    uint32_t Flags() const { return U32(0); }
    uint32_t Kind() const { return U32(4); }
    uint32_t TargetOffset() const { return U32(8); }
    MaskedEntry Instruction() const;  // kinds 0 and 1
    CountedMask Mask() const;         // kinds 2 and 6
    uint32_t Word() const;            // other kinds (0 when absent)

private:
    uint32_t irWords_ = 0;
};

// A tagged entry list (TAP command array): a count and an offset of 12-byte entries.
class TaggedList {
public:
    TaggedList() = default;
    TaggedList(const uint8_t* b, uint32_t l, uint32_t count, uint32_t entries, uint32_t irWords);
    uint32_t Count() const { return count_; }
    uint32_t EntriesOffset() const { return entries_; }
    TaggedEntry Entry(uint32_t i) const;

private:
    const uint8_t* base_ = nullptr;
    uint32_t len_ = 0, count_ = 0, entries_ = 0, irWords_ = 0;
};

class ScanChainSet : public Record {
public:
    ScanChainSet() = default;
    ScanChainSet(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, scs::kSize) {}
    uint32_t Flags() const { return U32(scs::kFlags) & ~kConvertedMark; }
    uint32_t IrLength() const { return U32(scs::kIrLength); }
    uint32_t IrWords() const { return static_cast<uint32_t>((uint64_t{IrLength()} + 31) / 32); }
    uint32_t InstructionCount() const { return U32(scs::kInstructionCount); }
    MaskedEntry Instruction(uint32_t i) const;
    MaskedEntry FindInstruction(std::string_view name) const;
    uint32_t ChainCount() const { return U32(scs::kChainCount); }
    uint32_t SelectRegisterLength() const { return U32(scs::kSelectRegisterLength); }
    uint32_t ChainNumber(uint32_t i) const;
    ChainRecord Chain(uint32_t i) const;
    ChainRecord FindChain(std::string_view name) const;
};

class AttributeRecord : public Record {
public:
    AttributeRecord() = default;
    AttributeRecord(const uint8_t* b, uint32_t l, uint32_t o, uint32_t pairs)
        : Record(b, l, o, kAttributeRecordHeader), pairs_(pairs) {}
    uint32_t Flags() const { return U32(0) & ~kConvertedMark; }
    uint8_t RawByte(uint32_t i) const { return i < 8 ? U8(4 + i) : 0; }
    uint32_t PairCount() const { return pairs_; }
    uint32_t PairValue(uint32_t k) const { return k < pairs_ ? U32(12 + 8ull * k) : 0; }
    uint32_t PairMask(uint32_t k) const { return k < pairs_ ? U32(16 + 8ull * k) : 0; }

private:
    uint32_t pairs_ = 0;
};

class AttributeTable : public Record {
public:
    AttributeTable() = default;
    AttributeTable(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, 8) {}
    uint32_t Count() const { return U32(0); }
    uint32_t PairsPerRecord() const { return U32(4); }
    uint32_t EntryWord(uint32_t i) const { return i < Count() ? U32(8 + 8ull * i) : 0; }
    AttributeRecord Entry(uint32_t i) const;
};

struct BankEntry {
    uint16_t first = 0, last = 0;
    uint32_t size = 0;
    uint8_t bytes[8] = {};  // access, read A, read B, write A, write B, three more
};

class BankRecord : public Record {
public:
    BankRecord() = default;
    BankRecord(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, 4) {}
    uint32_t Count() const { return U32(0); }
    BankEntry Entry(uint32_t k) const;
};

class BankTable : public Record {
public:
    BankTable() = default;
    BankTable(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, 4) {}
    uint32_t Count() const { return U32(0); }
    // Entry k (from 0) describes coprocessor k; empty when absent.
    BankRecord Bank(uint32_t i) const { return i < Count() ? Follow<BankRecord>(4 + 4ull * i) : BankRecord(); }
};

class DecodeRegister : public Record {
public:
    DecodeRegister() = default;
    DecodeRegister(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, kDecodeRegisterSize) {}
    uint32_t Flags() const { return U32(0) & ~kConvertedMark; }
    uint32_t Bits() const { return U32(4); }
    uint32_t Word() const { return U32(8); }
};

class DecodeGroup : public Record {
public:
    DecodeGroup() = default;
    DecodeGroup(const uint8_t* b, uint32_t l, uint32_t o, uint32_t regs)
        : Record(b, l, o, kDecodeGroupSize), regs_(regs) {}
    uint32_t Flags() const { return U32(0) & ~kConvertedMark; }
    uint32_t RegisterCount() const { return regs_; }
    DecodeRegister Register(uint32_t j) const;

private:
    uint32_t regs_ = 0;
};

class RegisterDecoder : public Record {
public:
    RegisterDecoder() = default;
    RegisterDecoder(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, kRegisterDecoderSize) {}
    ChainRecord Chain() const { return Follow<ChainRecord>(0); }
    FieldNode P() const { return Follow<FieldNode>(4); }
    FieldNode Q() const { return Follow<FieldNode>(8); }
    FieldNode S() const { return Follow<FieldNode>(12); }
    FieldNode T() const { return Follow<FieldNode>(16); }
    uint32_t TableOffset() const { return U32(20); }
    // 2^(width of Q) first-level entries, each with 2^(width of S) registers; 0 when a
    // width is out of range.
    uint32_t GroupCount() const;
    uint32_t RegistersPerGroup() const;
    DecodeGroup Group(uint32_t i) const;
};

class NodeArray : public Record {
public:
    NodeArray() = default;
    NodeArray(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, kNodeArraySize) {}
    uint32_t Word0() const { return U32(0); }
    uint32_t Word1() const { return U32(4); }
    uint32_t Count() const { return U32(8); }
    FieldNode Node(uint32_t i) const;
    uint32_t Word4() const { return U32(16); }
};

class CoreMap : public Record {
public:
    CoreMap() = default;
    CoreMap(const uint8_t* b, uint32_t l, uint32_t o, uint32_t irWords)
        : Record(b, l, o, cm::kSize), irWords_(irWords) {}
    uint32_t Word0() const { return U32(cm::kWord0); }
    uint8_t RawByte(uint32_t i) const { return i < 8 ? U8(cm::kRawBytes + i) : 0; }
    RegisterDecoder Decoder() const { return Follow<RegisterDecoder>(cm::kRegisterDecoder); }
    TaggedList List(int k) const;
    ChainRecord DataBusChain() const { return Follow<ChainRecord>(cm::kDataBusChain); }
    FieldNode Field(int k) const;
    MaskedEntry Intest() const { return Follow<MaskedEntry>(cm::kIntest, irWords_); }
    MaskedEntry ScanSelect() const { return Follow<MaskedEntry>(cm::kScanSelect, irWords_); }
    // Chain mask k (see ChainMask): ceil(bits of the decoder's chain / 32) words; only
    // meaningful (converted) when the core map has a register decoder.
    bool HasChainMask(int k) const;
    uint32_t ChainMaskOffset(int k) const;
    uint32_t ChainMaskWordCount() const;
    uint32_t ChainMaskWord(int k, uint32_t i) const;

private:
    uint32_t irWords_ = 0;
};

class VariantRecord : public Record {
public:
    VariantRecord() = default;
    VariantRecord(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, kVariantRecordSize) {}
    uint32_t Flags() const { return U32(0); }
    uint8_t VariantCount() const { return U8(4); }
    uint8_t RawByte(uint32_t i) const { return i < 4 ? U8(4 + i) : 0; }
    uint32_t OpcodesOffset() const { return U32(8); }
    uint8_t OpcodeA(uint32_t v) const;
    uint8_t OpcodeB(uint32_t v) const;
};

class VariantTable : public Record {
public:
    VariantTable() = default;
    VariantTable(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, kVariantTableHeader) {}
    // The signed count byte; a negative count reads as 0.
    uint32_t Count() const;
    VariantRecord Variant(uint32_t reg) const {
        return reg < Count() ? Follow<VariantRecord>(4 + 4ull * reg) : VariantRecord();
    }
};

class ExtensionTable : public Record {
public:
    ExtensionTable() = default;
    ExtensionTable(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, 4) {}
    uint32_t Count() const { return U32(0); }
    uint32_t EntryOffset(uint32_t i) const { return i < Count() ? U32(4 + 4ull * i) : 0; }
    VariantTable Cp15Variants() const { return Count() >= 1 ? Follow<VariantTable>(4) : VariantTable(); }
    bool HasSecondWord() const;
    uint32_t SecondWord() const;  // the system-speed variant is its low byte
    // Byte i of the record of entry `entry` (entry 2: the vector-catch record).
    uint8_t EntryByte(uint32_t entry, uint32_t i) const;
};

class ProcDesc : public Record {
public:
    ProcDesc() = default;
    ProcDesc(const uint8_t* b, uint32_t l, uint32_t o) : Record(b, l, o, pd::kSize) {}
    AttributeTable Attributes() const { return Follow<AttributeTable>(pd::kAttributeTable); }
    BankTable Banks() const { return Follow<BankTable>(pd::kBankTable); }
    uint8_t RegisterReadOffset() const { return U8(pd::kRegisterReadOffset); }
    uint8_t RawByte(uint32_t at) const { return at < pd::kSize ? U8(at) : 0; }
    uint32_t Word(uint32_t at) const { return at + 4 <= pd::kSize ? U32(at) : 0; }
    uint32_t ClocksAfterInstruction() const { return U32(pd::kClocksAfterInstruction); }
    uint32_t TarnRestartOffset() const { return U32(pd::kTarnRestartOffset); }
    uint32_t WrenRestartOffset() const { return U32(pd::kWrenRestartOffset); }
    uint32_t StopPcCorrectionA() const { return U32(pd::kStopPcCorrectionA); }
    uint32_t StopPcCorrectionB() const { return U32(pd::kStopPcCorrectionB); }
    uint32_t RequestedStopPcCorrection() const { return U32(pd::kRequestedStopPcCorrection); }
    uint32_t WrenEntryPcCorrection() const { return U32(pd::kWrenEntryPcCorrection); }
    uint32_t TarnCloseCorrection() const { return U32(pd::kTarnCloseCorrection); }
    uint32_t WrenCloseCorrection() const { return U32(pd::kWrenCloseCorrection); }
    uint32_t RestartPcCorrection() const { return U32(pd::kRestartPcCorrection); }
    ScanChainSet ScanChains() const { return Follow<ScanChainSet>(pd::kScanChainSet); }
    CoreMap Map() const;
    NodeArray NodeArrayA() const { return Map() ? Follow<NodeArray>(pd::kNodeArrayA) : NodeArray(); }
    NodeArray NodeArrayB() const { return Map() ? Follow<NodeArray>(pd::kNodeArrayB) : NodeArray(); }
    uint32_t HasWren() const { return U32(pd::kHasWren); }
    uint32_t Flags1() const { return U32(pd::kFlags1); }
    int8_t Cp15CacheSelection() const { return static_cast<int8_t>(U8(pd::kCp15CacheSelection)); }
    uint32_t Flags2() const { return U32(pd::kFlags2); }
    uint8_t ControlByte(uint32_t i) const { return i < 4 ? U8(pd::kControlBytes + i) : 0; }
    uint32_t Nop() const { return U32(pd::kNop); }
    ExtensionTable Extension() const { return Follow<ExtensionTable>(pd::kExtensionTable); }
    uint32_t Flags3() const { return U32(pd::kFlags3); }
};

class Header : public Record {
public:
    Header() = default;
    Header(const uint8_t* b, uint32_t l) : Record(b, l, 0, hdr::kSize, kAtImageStart) {}
    // The magic and the CRC stay as stored.
    uint32_t Magic() const { return U32(hdr::kMagic); }
    uint32_t Length() const { return U32(hdr::kLength); }
    uint32_t Word8() const { return U32(hdr::kWord8); }
    std::string_view Name() const;
    uint16_t FormatVersion() const { return U16(hdr::kFormatVersion); }
    uint16_t SecondVersion() const { return U16(hdr::kSecondVersion); }
    uint32_t FeatureBits() const { return U32(hdr::kFeatureBits); }
    char Family() const { return static_cast<char>(U8(hdr::kFamily)); }
    uint8_t Reserved(uint32_t i) const { return i < hdr::kReservedSize ? U8(hdr::kReserved + i) : 0; }
    uint16_t StoredCrc() const { return U16(hdr::kCrc); }
    uint32_t DescOffset() const { return U32(hdr::kDescOffset); }
};

// The fields of a raw (not yet relocated) header, converted by the header's own magic.
struct RawHeaderInfo {
    bool validMagic = false;
    bool reversed = false;
    uint32_t length = 0;
    uint16_t formatVersion = 0;
    uint16_t secondVersion = 0;
    uint32_t featureBits = 0;
    char family = ' ';
    uint16_t crc = 0;
    uint32_t descOffset = 0;
};
RawHeaderInfo DecodeRawHeader(const uint8_t* header64);

// A whole image as read from a file: `length` bytes followed by four zero bytes, so that a
// string placed at the very end still ends inside the buffer.
class PpdImage {
public:
    // Null when memory runs out.
    static std::unique_ptr<PpdImage> Allocate(uint32_t length);
    // A copy of `size` bytes (length taken as size); for tools and tests.
    static std::unique_ptr<PpdImage> FromBytes(const uint8_t* data, uint32_t size);

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    uint32_t length() const { return length_; }
    bool relocated() const { return relocated_; }
    void MarkRelocated() { relocated_ = true; }

    // Valid for reading host-order fields once relocated.
    ppd::Header Header() const { return ppd::Header(data(), length_); }
    ppd::ProcDesc Desc() const;
    // Header fields in host order whether or not the image is relocated yet.
    uint16_t FormatVersion() const;
    uint32_t FeatureBits() const;
    char Family() const { return length_ > hdr::kFamily ? static_cast<char>(bytes_[hdr::kFamily]) : ' '; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    uint32_t length_ = 0;
    bool relocated_ = false;
};

}  // namespace ppd
