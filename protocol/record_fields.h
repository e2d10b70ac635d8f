// Internal: the field list of every plain TAPOp record, in wire order, with each field's offset
// in the record's byte image. The XDR filters and the shared-memory image code both walk these
// lists, so the two encodings can never disagree about order.
//
// Visitor interface (each call is skipped once the visitor has failed):
//   U32(off, uint32_t&)  U8(off, uint8_t&)  Err(off, TAPOp_Error&)
//   U8Vec(off, uint8_t*, n)  U32Vec(off, uint32_t*, n)  Text(off, char*, n)
//   Bytes(off, CountedArray<uint8_t>&, max)  Words(off, CountedArray<uint32_t>&, max)
#pragma once

#include "protocol/tapop_records.h"

namespace pp::tapop::fields {

// Describes each plain record as one Visit overload that hands its fields, one call at a time, to
// whatever visitor is passed in, so the visitor's type decides what the walk does. The order of
// the calls fixes the wire order and the offset argument fixes the place in the byte image, so a
// change to either alters an encoding. ImageMeasure is a visitor that only looks at offsets and
// widths, and MeasureImage runs it over an empty record to get the image size. Packed records take
// another path: PackedWords gives their word count, and PackWords and UnpackWords convert them.
// ImageBytes picks between the two paths.
template <class V>
constexpr void Visit(V& v, TAPOp_OpenConnectionIn& r) {
    v.U32(0, r.intest);
    v.U32(4, r.scan_n);
    // Fifty bytes from offset 8 end at 58, so TAPPos follows with no gap; the six single bytes
    // then end at 64, where the first text begins.
    v.U8Vec(8, r.scanChains, 50);
    v.U8(58, r.TAPPos);
    v.U8(59, r.numScanChains);
    v.U8(60, r.startState);
    v.U8(61, r.IRLen);
    v.U8(62, r.SCSRlen);
    v.U8(63, r.allowAutoDisconnect);
    v.Text(64, r.debuggerName, 50);
    v.Text(114, r.driverName, 50);
}
template <class V>
constexpr void Visit(V& v, TAPOp_OpenConnectionOut& r) {
    v.U8(0, r.connectId);
    // The error is a 4-byte number, so it sits at offset 4 and bytes 1 to 3 stay as padding.
    v.Err(4, r.err);
}
template <class V>
constexpr void Visit(V& v, TAPOp_GetDriverDetailsOut& r) {
    v.U32(0, r.numDrivers);
    v.U32(4, r.versionNo);
    v.Err(8, r.err);
    // The image holds only the array's count and bulk offset here, 8 bytes, which makes the record
    // 20 bytes whatever the driver data's length.
    v.Bytes(12, r.driverData, kMaxDriverDataBytes);
}
// Holds nothing wider than a byte, so no rounding applies: the second text starts at 3 + 255 = 258
// and the image is 513 bytes long, an odd size.
template <class V>
constexpr void Visit(V& v, DrvDetails& r) {
    v.U8(0, r.TAPPos);
    v.U8(1, r.VersionReqd);
    v.U8(2, r.IsConnected);
    v.Text(3, r.name, 255);
    v.Text(258, r.options, 255);
}
template <class V>
constexpr void Visit(V& v, TAPOp_SetLoggingIn& r) {
    v.U32(0, r.level);
    v.U8(4, r.connectId);
}
template <class V>
constexpr void Visit(V& v, TAPOp_WaitIn& r) {
    v.U32(0, r.us_delay);
    v.U8(4, r.connectId);
}
template <class V>
constexpr void Visit(V& v, TAPOp_SetAutoBypassInstructionIn& r) {
    v.U32(0, r.auto_bypass);
    v.U8(4, r.connectId);
}
template <class V>
constexpr void Visit(V& v, TAPOp_LogStringIn& r) {
    v.U8(0, r.connectId);
    v.Text(1, r.text, 256);
}
template <class V>
constexpr void Visit(V& v, TarnTAP_ClockTarnIn& r) {
    v.U8(0, r.connectId);
    v.U8(1, r.nclocks);
    v.U8(2, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TAPOp_AccessDR_RWIn& r) {
    v.U32(0, r.TDI_low);
    v.U32(4, r.WRmask_low);
    v.U8(8, r.TDI_high);
    v.U8(9, r.WRmask_high);
    v.U8(10, r.connectId);
    v.U8(11, r.TDIrev);
    v.U8(12, r.TDOrev);
    // From here the offsets differ from TAPOp_AccessDR_WIn, which has no TDOrev or RDoffset:
    // WRoffset is at 13 here and at 12 there, so the two images are not interchangeable.
    v.U8(13, r.WRoffset);
    v.U8(14, r.RDoffset);
    v.U8(15, r.len);
    v.U8(16, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TAPOp_AccessDR_RWOut& r) {
    v.U32(0, r.TDO_low);
    v.U8(4, r.TDO_high);
    v.Err(8, r.err);
}
template <class V>
constexpr void Visit(V& v, TAPOp_AccessDR_WIn& r) {
    v.U32(0, r.TDI_low);
    v.U32(4, r.WRmask_low);
    v.U8(8, r.TDI_high);
    v.U8(9, r.WRmask_high);
    v.U8(10, r.connectId);
    v.U8(11, r.TDIrev);
    v.U8(12, r.WRoffset);
    v.U8(13, r.len);
    v.U8(14, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TAPOp_AccessIRIn& r) {
    v.U32(0, r.TDI);
    v.U8(4, r.connectId);
    v.U8(5, r.TDIrev);
    v.U8(6, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TarnTAP_AccessIR_nClksIn& r) {
    v.U32(0, r.TDI);
    v.U8(4, r.connectId);
    v.U8(5, r.TDIrev);
    v.U8(6, r.nclks);
    v.U8(7, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TarnTAP_AccessDR_RW_And_TestIn& r) {
    v.U32(0, r.TDI_low);
    v.U32(4, r.maskBits_low);
    v.U32(8, r.resBits_low);
    v.U32(12, r.WRmask_low);
    v.U32(16, r.nTries);
    // The connection id comes before the high bytes in this record, whereas the other DR access
    // records put it after them.
    v.U8(20, r.connectId);
    v.U8(21, r.TDI_high);
    v.U8(22, r.maskBits_high);
    v.U8(23, r.resBits_high);
    v.U8(24, r.WRmask_high);
    v.U8(25, r.TDIrev);
    v.U8(26, r.TDOrev);
    v.U8(27, r.len);
    v.U8(28, r.WRoffset);
    v.U8(29, r.RDoffset);
    v.U8(30, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TAPOp_AnySequence_RWIn& r) {
    v.U32Vec(0, r.TDI, 8);
    // TDI takes eight words, 32 bytes, so TMS starts at 32 and the single bytes at 64.
    v.U32Vec(32, r.TMS, 8);
    v.U8(64, r.connectId);
    v.U8(65, r.numTCKs);
    v.U8(66, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TAPOp_AnySequence_RWOut& r) {
    v.U32Vec(0, r.TDO, 8);
    v.Err(32, r.err);
}
template <class V>
constexpr void Visit(V& v, TAPOp_SetControlMacrosIn& r) {
    v.U32(0, r.eventMask_low);
    v.U32(4, r.eventXOR_low);
    v.U8(8, r.eventMask_high);
    v.U8(9, r.eventXOR_high);
    v.U8(10, r.connectId);
    v.U8(11, r.flags);
    v.U8(12, r.eventMacroNo);
    v.U8(13, r.preExecMacroNo);
    v.U8(14, r.executeMacroNo);
    v.U8(15, r.postExecMacroNo);
    v.U8(16, r.stopMacroNo);
}
template <class V>
constexpr void Visit(V& v, TAPOp_SystemResetSignalIn& r) {
    v.U8(0, r.connectId);
    v.U8(1, r.level);
    v.U8(2, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TAPOp_ReadPPBFlagsOut& r) {
    v.U8(0, r.flags);
    v.Err(4, r.err);
}
template <class V>
constexpr void Visit(V& v, TAPOp_ReadPrivateFlagsOut& r) {
    // The flags are a full word here but a single byte in TAPOp_ReadPPBFlagsOut; the error is at
    // offset 4 in both, because the byte is followed by padding.
    v.U32(0, r.flags);
    v.Err(4, r.err);
}
template <class V>
constexpr void Visit(V& v, TAPOp_WritePrivateFlagsIn& r) {
    v.U32(0, r.flags);
    v.U8(4, r.connectId);
}
template <class V>
constexpr void Visit(V& v, TAPOp_ReadCommonDataIn& r) {
    v.U8(0, r.connectId);
    v.U8(1, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TAPOp_ReadCommonDataOut& r) {
    v.U32Vec(0, r.commonBlk, 4);
    v.Err(16, r.err);
}
template <class V>
constexpr void Visit(V& v, TAPOp_WriteCommonDataIn& r) {
    v.U32Vec(0, r.commonBlk, 4);
    v.U8(16, r.connectId);
    v.U8(17, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TAPOp_GetModelDetailsOut& r) {
    v.U32Vec(0, r.dataBlk, 4);
    v.Err(16, r.err);
}
template <class V>
constexpr void Visit(V& v, TAPOp_WritePPBUser1In& r) {
    v.U8(0, r.connectId);
    v.U8(1, r.user1);
}
template <class V>
constexpr void Visit(V& v, TAPOp_WritePPBUser2In& r) {
    v.U8(0, r.connectId);
    v.U8(1, r.user2);
}
template <class V>
constexpr void Visit(V& v, TAPOp_DisplayMacroIn& r) {
    v.U8(0, r.connectId);
    v.U8(1, r.macroNo);
}
template <class V>
constexpr void Visit(V& v, TAPOp_DefineMacroIn& r) {
    v.U8(0, r.connectId);
    v.U8(1, r.macroNo);
    v.U8(2, r.nTimes);
    v.Text(3, r.callDetails, 50);
    // The text ends at 3 + 50 = 53, and the array's count needs a 4-byte boundary, hence 56.
    v.Bytes(56, r.ParamBlock, kMaxDefinitionBlockBytes);
}
template <class V>
constexpr void Visit(V& v, TAPOp_RunMacroIn& r) {
    v.U32(0, r.resultSize);
    v.U32(4, r.nTimes);
    v.U8(8, r.connectId);
    v.U8(9, r.macroNo);
    v.U8(10, r.deselect);
    v.Words(12, r.ParamBlock, kMaxRunBlockWords);
}
template <class V>
constexpr void Visit(V& v, TAPOp_RunMacroOut& r) {
    v.U32(0, r.lineno_error);
    v.U32(4, r.loopno_error);
    v.Err(8, r.err);
    v.U32(12, r.resultSize);
    // The result words themselves are not part of the fixed image; this entry adds 8 bytes and the
    // record measures 24.
    v.Words(16, r.resultBlock, kMaxResultWords);
}
template <class V>
constexpr void Visit(V& v, TAPOp_RunBufferedMacroIn& r) {
    v.U32(0, r.resultSize);
    v.U32(4, r.nTimes);
    v.U8(8, r.connectId);
    v.U8(9, r.macroNo);
    v.U8(10, r.bufferNo);
    v.U8(11, r.deselect);
}
template <class V>
constexpr void Visit(V& v, TAPOp_FillMacroBufferIn& r) {
    v.U8(0, r.connectId);
    v.U8(1, r.bufferNo);
    // Two single bytes end at 2, so the array's count moves up to offset 4 and the image is 12
    // bytes.
    v.Words(4, r.ParamBlock, kMaxRunBlockWords);
}

// Measures a plain record's byte image: the end of its last field, rounded up to the alignment
// of its widest number (a counted array's image is its count and its bulk offset, two words).
class ImageMeasure {
public:
    constexpr void U32(uint32_t off, const uint32_t&) { Field(off, 4, 4); }
    constexpr void U8(uint32_t off, const uint8_t&) { Field(off, 1, 1); }
    constexpr void Err(uint32_t off, const TAPOp_Error&) { Field(off, 4, 4); }
    constexpr void U8Vec(uint32_t off, const uint8_t*, uint32_t n) { Field(off, n, 1); }
    constexpr void U32Vec(uint32_t off, const uint32_t*, uint32_t n) { Field(off, 4 * n, 4); }
    // Counts the whole text field, not the length of the string in it, so the size does not depend
    // on the record's contents.
    constexpr void Text(uint32_t off, const char*, uint32_t n) { Field(off, n, 1); }
    // The maximum is ignored, since it bounds the bulk data and not the two words measured here.
    template <class E>
    constexpr void Bytes(uint32_t off, const CountedArray<E>&, uint32_t) {
        Field(off, 8, 4);
    }
    template <class E>
    constexpr void Words(uint32_t off, const CountedArray<E>&, uint32_t) {
        Field(off, 8, 4);
    }
    // Rounds up by integer division: an end of 17 with alignment 4 gives 20 / 4 * 4 = 20, while an
    // end of 513 with alignment 1 stays 513.
    constexpr uint32_t Size() const { return (end_ + align_ - 1) / align_ * align_; }

private:
    // Keeps the furthest end and the widest alignment seen, so gaps between fields are counted and
    // the result does not depend on the order of the calls.
    constexpr void Field(uint32_t off, uint32_t size, uint32_t align) {
        if (off + size > end_) end_ = off + size;
        if (align > align_) align_ = align;
    }
    uint32_t end_ = 0;
    // Starts at 1 so that Size never divides by zero and byte-only records are not padded.
    uint32_t align_ = 1;
};

// The image size of a plain record.
template <class T>
constexpr uint32_t MeasureImage() {
    // Value-initialised because constant evaluation needs an initialised object; the measurement
    // never reads the field values.
    T rec{};
    ImageMeasure m;
    Visit(m, rec);
    return m.Size();
}
// The packed records travel as words.
template <class T>
struct PackedWords {
    // Zero marks a record as not packed and sends ImageBytes to the field walk. A new packed
    // record needs its own specialisation, declared before ImageBytes is first instantiated for
    // it.
    static constexpr uint32_t value = 0;
};
template <>
struct PackedWords<TarnTAP_AccessDR_RWIn> {
    static constexpr uint32_t value = 4;
};
template <>
struct PackedWords<TarnTAP_AccessDR_RWOut> {
    static constexpr uint32_t value = 2;
};
template <>
struct PackedWords<TarnTAP_AccessDR_WIn> {
    static constexpr uint32_t value = 4;
};
// Procedures 7 and 8 both take this record, so its word count serves both.
template <>
struct PackedWords<TarnTAP_AccessDR_NoClk_WIn> {
    static constexpr uint32_t value = 4;
};
template <>
struct PackedWords<TarnTAP_AccessIRIn> {
    static constexpr uint32_t value = 1;
};

// The byte image of any record: the packed records' words, or the plain record's fields.
template <class T>
constexpr uint32_t ImageBytes() {
    // The branch not taken is never instantiated, so packed records need no Visit overload.
    // TarnTAP_AccessDR_RWIn, for example, gives 4 * 4 = 16 bytes.
    if constexpr (PackedWords<T>::value != 0)
        return PackedWords<T>::value * 4;
    else
        return MeasureImage<T>();
}
// Holding the size in a constexpr member forces it to be worked out at compile time, so it can be
// used as an array bound or template argument.
template <class T>
struct ImageSize {
    static constexpr uint32_t value = ImageBytes<T>();
};

// Gives callers one form for all packed records; w must have room for the words that Pack writes,
// as no length is passed or checked.
template <class T>
inline void PackWords(const T& r, uint32_t* w) {
    Pack(r, w);
}
// Pack returns the single word for this record instead of filling a buffer, so the specialisation
// stores it and generic callers need no special case.
template <>
inline void PackWords(const TarnTAP_AccessIRIn& r, uint32_t* w) {
    w[0] = Pack(r);
}
template <class T>
inline void UnpackWords(const uint32_t* w, T& r) {
    Unpack(w, r);
}
// Mirrors the packing side: Unpack takes this record's word by value, so only w[0] is read.
template <>
inline void UnpackWords(const uint32_t* w, TarnTAP_AccessIRIn& r) {
    Unpack(w[0], r);
}

}  // namespace pp::tapop::fields
