// Wire and shared-memory images of every TAPOp record, checked against the field layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/tapop.h"

using namespace pp::tapop;

namespace {

// One field of a record's expected image: its offset, width in the byte image (1 or 4) and value.
struct F {
    // Counted from the start of the record's image, not of the block: the shared-memory test adds
    // kShmRecordOffset. The XDR expectation ignores it and relies on the order of the fields
    // alone.
    uint32_t off;
    // A width of 4 also marks the record as holding a word, which decides whether its image is
    // padded to a whole word. XDR ignores the width, because there a byte field takes four bytes
    // too.
    uint32_t width;
    // Held as a whole word whatever the width; the image expectation writes just the low `width`
    // bytes of it, lowest first.
    uint32_t value;
};

// Builds n adjacent one-byte fields with rising values, so an element that lands one place off
// shows up. U8s(8, 50, 0x10) covers offsets 8 to 57 with values 0x10 to 0x41; the cast wraps
// values past 255.
std::vector<F> U8s(uint32_t off, uint32_t n, uint8_t first) {
    std::vector<F> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back({off + i, 1, uint8_t(first + i)});
    return v;
}
// Spells a fixed text as n one-byte fields, with zeros after the text, since the whole array
// travels and not just the used part. The detour through uint8_t keeps a character above 0x7F from
// being sign-extended into the word. A text of n or more characters would get no zero here, so
// sample texts must be shorter than their field.
std::vector<F> Chars(uint32_t off, uint32_t n, const char* text) {
    std::vector<F> v;
    size_t len = std::strlen(text);
    for (uint32_t i = 0; i < n; ++i) v.push_back({off + i, 1, i < len ? uint32_t(uint8_t(text[i])) : 0u});
    return v;
}
// Word counterpart of U8s: offsets step by 4, so Words(32, 8, 0x200) covers bytes 32 to 63 with
// 0x200 to 0x207.
std::vector<F> Words(uint32_t off, uint32_t n, uint32_t first) {
    std::vector<F> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back({off + 4 * i, 4, first + i});
    return v;
}
// Joins the parts in the order given. That order matters, as the expected XDR stream is read
// straight off the list.
std::vector<F> Cat(std::initializer_list<std::vector<F>> parts) {
    std::vector<F> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct Case {
    const RecordCodec* codec;
    // Receives zeroed storage of codec->size bytes and assigns the sample values. Whatever it
    // leaves alone stays zero.
    std::function<void(void*)> fill;
    std::vector<F> fields;        // in wire order
    std::vector<uint32_t> array;  // counted array elements (last field), if any
    uint32_t arrayOff = 0;        // offset of its count word in the image
    uint32_t elemWidth = 0;       // 1 or 4 bytes per element in the bulk area

    // The defaults describe a record without a counted array. The tests ask elemWidth, not whether
    // the array is empty, so a case with an array must pass all three trailing arguments.
    Case(const RecordCodec* k, std::function<void(void*)> f, std::vector<F> fs, std::vector<uint32_t> a = {},
         uint32_t off = 0, uint32_t width = 0)
        : codec(k), fill(std::move(f)), fields(std::move(fs)), array(std::move(a)), arrayOff(off), elemWidth(width) {}
};

// Wraps a typed lambda so that cases of different records fit in one vector. The cast is
// unchecked: T has to be the very record type that the case's codec describes.
template <class T>
std::function<void(void*)> Fill(std::function<void(T&)> f) {
    return [f](void* p) { f(*static_cast<T*>(p)); };
}

// Writes each unit as four bytes, highest first, by shifting 24, 16, 8 and 0 bits: 0x34567890
// becomes 34 56 78 90.
std::vector<uint8_t> BE(const std::vector<uint32_t>& units) {
    std::vector<uint8_t> b;
    for (uint32_t u : units)
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(u >> s));
    return b;
}

// Builds the expected stream without using the codec: one four-byte unit per field, then the
// element count and one unit per element. For TAPOp_GetDriverDetailsOut that is 3 fields, the
// count and 5 bytes, so 9 units or 36 bytes.
std::vector<uint8_t> ExpectedXdr(const Case& c) {
    std::vector<uint32_t> units;
    for (const F& f : c.fields) units.push_back(f.value);
    // The count is part of the stream whenever the record has an array, so the test is on
    // elemWidth; an array with no elements would still add a zero count.
    if (c.elemWidth) {
        units.push_back(uint32_t(c.array.size()));
        units.insert(units.end(), c.array.begin(), c.array.end());
    }
    return BE(units);
}

// The sample arrays must outlive the records that point at them.
std::vector<uint8_t> gBytes = {1, 2, 3, 0xFE, 0x80};
std::vector<uint32_t> gWords = {0x01020304, 0xA0B0C0D0, 0xFFFFFFFF};

// Holds the hand-written expectation for each record layout. Offsets and values are literals on
// purpose: taking them from the codec would make the tests compare the codec with itself.
// Neighbouring fields mostly get different values, so that a swap is noticed.
std::vector<Case> Cases() {
    std::vector<Case> cs;
    // Two words fill bytes 0 to 7, the 50 scan chain bytes run from 8 to 57, six single bytes
    // follow at 58 to 63, and the two texts start at 64 and 114. The image ends at 164, already a
    // multiple of 4.
    cs.push_back({&codec::TAPOp_OpenConnectionIn, Fill<TAPOp_OpenConnectionIn>([](auto& r) {
                      r.intest = 0x0000000C;
                      r.scan_n = 0x00000002;
                      for (int i = 0; i < 50; ++i) r.scanChains[i] = uint8_t(0x10 + i);
                      r.TAPPos = 0x51;
                      r.numScanChains = 0x52;
                      r.startState = 0x53;
                      r.IRLen = 0x54;
                      r.SCSRlen = 0x55;
                      r.allowAutoDisconnect = 0x56;
                      CopyText(r.debuggerName, 50, "debugger one");
                      CopyText(r.driverName, 50, "TARN316");
                  }),
                  Cat({{{0, 4, 0xC}, {4, 4, 2}},
                       U8s(8, 50, 0x10),
                       {{58, 1, 0x51}, {59, 1, 0x52}, {60, 1, 0x53}, {61, 1, 0x54}, {62, 1, 0x55}, {63, 1, 0x56}},
                       Chars(64, 50, "debugger one"),
                       Chars(114, 50, "TARN316")})});
    // The error word must start on a multiple of 4, so bytes 1 to 3 are padding in the image. The
    // XDR stream has no such gap: the two fields are simply two units.
    cs.push_back({&codec::TAPOp_OpenConnectionOut,
                  Fill<TAPOp_OpenConnectionOut>([](auto& r) {
                      r.connectId = 99;
                      r.err = kErrInUse;
                  }),
                  {{0, 1, 99}, {4, 4, 13}}});
    // The array header sits at 12 (count) and 16 (bulk offset), giving an image of 20 bytes. The
    // codec carries the five bytes although numDrivers is 0; matching the two is the business of
    // ReadDriverRecords.
    cs.push_back({&codec::TAPOp_GetDriverDetailsOut,
                  Fill<TAPOp_GetDriverDetailsOut>([](auto& r) {
                      r.numDrivers = 0;
                      r.versionNo = 37;
                      r.err = kOk;
                      r.driverData = {uint32_t(gBytes.size()), gBytes.data()};
                  }),
                  {{0, 4, 0}, {4, 4, 37}, {8, 4, 0}},
                  {1, 2, 3, 0xFE, 0x80},
                  12,
                  1});
    // All fields are bytes, so there is no padding: 3 + 255 + 255 = 513, an odd size that stays
    // odd.
    cs.push_back({&codec::DrvDetails, Fill<DrvDetails>([](auto& r) {
                      r.TAPPos = 3;
                      r.VersionReqd = 16;
                      r.IsConnected = 1;
                      CopyText(r.name, 255, "TARN9");
                      CopyText(r.options, 255, "opt=1");
                  }),
                  Cat({{{0, 1, 3}, {1, 1, 16}, {2, 1, 1}}, Chars(3, 255, "TARN9"), Chars(258, 255, "opt=1")})});
    // The level has its top bit set, which would expose a signed or narrowed conversion on the
    // way.
    cs.push_back({&codec::TAPOp_SetLoggingIn,
                  Fill<TAPOp_SetLoggingIn>([](auto& r) {
                      r.level = 0x80000001;
                      r.connectId = 7;
                  }),
                  {{0, 4, 0x80000001}, {4, 1, 7}}});
    cs.push_back({&codec::TAPOp_WaitIn,
                  Fill<TAPOp_WaitIn>([](auto& r) {
                      r.us_delay = 1000000;
                      r.connectId = 8;
                  }),
                  {{0, 4, 1000000}, {4, 1, 8}}});
    cs.push_back({&codec::TAPOp_SetAutoBypassInstructionIn,
                  Fill<TAPOp_SetAutoBypassInstructionIn>([](auto& r) {
                      r.auto_bypass = 0xF;
                      r.connectId = 9;
                  }),
                  {{0, 4, 0xF}, {4, 1, 9}}});
    // One byte and 256 characters make 257 bytes, left unpadded because the record has no word in
    // it.
    cs.push_back({&codec::TAPOp_LogStringIn, Fill<TAPOp_LogStringIn>([](auto& r) {
                      r.connectId = 4;
                      CopyText(r.text, 256, "hello log");
                  }),
                  Cat({{{0, 1, 4}}, Chars(1, 256, "hello log")})});
    cs.push_back({&codec::TarnTAP_ClockTarnIn,
                  Fill<TarnTAP_ClockTarnIn>([](auto& r) {
                      r.connectId = 1;
                      r.nclocks = 200;
                      r.deselect = 1;
                  }),
                  {{0, 1, 1}, {1, 1, 200}, {2, 1, 1}}});
    // The last byte field is at 16, so the fields end at 17 and the image is padded to 20. The
    // same eleven fields take 44 bytes as XDR.
    cs.push_back({&codec::TAPOp_AccessDR_RWIn,
                  Fill<TAPOp_AccessDR_RWIn>([](auto& r) {
                      r.TDI_low = 0x11223344;
                      r.WRmask_low = 0x55667788;
                      r.TDI_high = 0x99;
                      r.WRmask_high = 0xAA;
                      r.connectId = 2;
                      r.TDIrev = 1;
                      r.TDOrev = 0;
                      r.WRoffset = 3;
                      r.RDoffset = 4;
                      r.len = 40;
                      r.deselect = 1;
                  }),
                  {{0, 4, 0x11223344},
                   {4, 4, 0x55667788},
                   {8, 1, 0x99},
                   {9, 1, 0xAA},
                   {10, 1, 2},
                   {11, 1, 1},
                   {12, 1, 0},
                   {13, 1, 3},
                   {14, 1, 4},
                   {15, 1, 40},
                   {16, 1, 1}}});
    // TDO_high ends at 5 and the error word is aligned up to 8, leaving three padding bytes in the
    // image.
    cs.push_back({&codec::TAPOp_AccessDR_RWOut,
                  Fill<TAPOp_AccessDR_RWOut>([](auto& r) {
                      r.TDO_low = 0xDEADBEEF;
                      r.TDO_high = 0x7F;
                      r.err = kErrInterfaceTimeout;
                  }),
                  {{0, 4, 0xDEADBEEF}, {4, 1, 0x7F}, {8, 4, 84}}});
    cs.push_back({&codec::TAPOp_AccessDR_WIn,
                  Fill<TAPOp_AccessDR_WIn>([](auto& r) {
                      r.TDI_low = 0x01020304;
                      r.WRmask_low = 0xFFFF0000;
                      r.TDI_high = 0x05;
                      r.WRmask_high = 0x06;
                      r.connectId = 7;
                      r.TDIrev = 1;
                      r.WRoffset = 8;
                      r.len = 33;
                      r.deselect = 0;
                  }),
                  {{0, 4, 0x01020304},
                   {4, 4, 0xFFFF0000},
                   {8, 1, 5},
                   {9, 1, 6},
                   {10, 1, 7},
                   {11, 1, 1},
                   {12, 1, 8},
                   {13, 1, 33},
                   {14, 1, 0}}});
    cs.push_back({&codec::TAPOp_AccessIRIn,
                  Fill<TAPOp_AccessIRIn>([](auto& r) {
                      r.TDI = 0xABCD;
                      r.connectId = 5;
                      r.TDIrev = 1;
                      r.deselect = 1;
                  }),
                  {{0, 4, 0xABCD}, {4, 1, 5}, {5, 1, 1}, {6, 1, 1}}});
    cs.push_back({&codec::TarnTAP_AccessIR_nClksIn,
                  Fill<TarnTAP_AccessIR_nClksIn>([](auto& r) {
                      r.TDI = 0xC;
                      r.connectId = 6;
                      r.TDIrev = 0;
                      r.nclks = 2;
                      r.deselect = 1;
                  }),
                  {{0, 4, 0xC}, {4, 1, 6}, {5, 1, 0}, {6, 1, 2}, {7, 1, 1}}});
    // Five words end at 20 and eleven bytes follow, ending at 31, so a single byte of padding
    // completes the 32-byte image. Each byte field has its own value, so two exchanged neighbours
    // would fail.
    cs.push_back({&codec::TarnTAP_AccessDR_RW_And_TestIn,
                  Fill<TarnTAP_AccessDR_RW_And_TestIn>([](auto& r) {
                      r.TDI_low = 0x10;
                      r.maskBits_low = 0x20;
                      r.resBits_low = 0x30;
                      r.WRmask_low = 0x40;
                      r.nTries = 1000;
                      r.connectId = 1;
                      r.TDI_high = 2;
                      r.maskBits_high = 3;
                      r.resBits_high = 4;
                      r.WRmask_high = 5;
                      r.TDIrev = 6;
                      r.TDOrev = 7;
                      r.len = 8;
                      r.WRoffset = 9;
                      r.RDoffset = 10;
                      r.deselect = 11;
                  }),
                  {{0, 4, 0x10},
                   {4, 4, 0x20},
                   {8, 4, 0x30},
                   {12, 4, 0x40},
                   {16, 4, 1000},
                   {20, 1, 1},
                   {21, 1, 2},
                   {22, 1, 3},
                   {23, 1, 4},
                   {24, 1, 5},
                   {25, 1, 6},
                   {26, 1, 7},
                   {27, 1, 8},
                   {28, 1, 9},
                   {29, 1, 10},
                   {30, 1, 11}}});
    // The two word arrays fill 64 bytes one after the other, not interleaved; the three bytes then
    // end at 67 and the image is padded to 68.
    cs.push_back({&codec::TAPOp_AnySequence_RWIn, Fill<TAPOp_AnySequence_RWIn>([](auto& r) {
                      for (int i = 0; i < 8; ++i) {
                          r.TDI[i] = 0x100 + i;
                          r.TMS[i] = 0x200 + i;
                      }
                      r.connectId = 3;
                      r.numTCKs = 255;
                      r.deselect = 1;
                  }),
                  Cat({Words(0, 8, 0x100), Words(32, 8, 0x200), {{64, 1, 3}, {65, 1, 255}, {66, 1, 1}}})});
    // In the last field both numbers are 32 by coincidence: the first is the offset after eight
    // words, the second the value of kErrShiftReentered.
    cs.push_back({&codec::TAPOp_AnySequence_RWOut, Fill<TAPOp_AnySequence_RWOut>([](auto& r) {
                      for (int i = 0; i < 8; ++i) r.TDO[i] = 0x300 + i;
                      r.err = kErrShiftReentered;
                  }),
                  Cat({Words(0, 8, 0x300), {{32, 4, 32}}})});
    cs.push_back({&codec::TAPOp_SetControlMacrosIn,
                  Fill<TAPOp_SetControlMacrosIn>([](auto& r) {
                      r.eventMask_low = 0xF0F0F0F0;
                      r.eventXOR_low = 0x0F0F0F0F;
                      r.eventMask_high = 0x12;
                      r.eventXOR_high = 0x34;
                      r.connectId = 2;
                      r.flags = 0x0C;
                      r.eventMacroNo = 1;
                      r.preExecMacroNo = 2;
                      r.executeMacroNo = 3;
                      r.postExecMacroNo = 4;
                      r.stopMacroNo = 5;
                  }),
                  {{0, 4, 0xF0F0F0F0},
                   {4, 4, 0x0F0F0F0F},
                   {8, 1, 0x12},
                   {9, 1, 0x34},
                   {10, 1, 2},
                   {11, 1, 0x0C},
                   {12, 1, 1},
                   {13, 1, 2},
                   {14, 1, 3},
                   {15, 1, 4},
                   {16, 1, 5}}});
    cs.push_back({&codec::TAPOp_SystemResetSignalIn,
                  Fill<TAPOp_SystemResetSignalIn>([](auto& r) {
                      r.connectId = 9;
                      r.level = 1;
                      r.deselect = 1;
                  }),
                  {{0, 1, 9}, {1, 1, 1}, {2, 1, 1}}});
    cs.push_back({&codec::TAPOp_ReadPPBFlagsOut,
                  Fill<TAPOp_ReadPPBFlagsOut>([](auto& r) {
                      r.flags = 0x63;
                      r.err = kOk;
                  }),
                  {{0, 1, 0x63}, {4, 4, 0}}});
    cs.push_back({&codec::TAPOp_ReadPrivateFlagsOut,
                  Fill<TAPOp_ReadPrivateFlagsOut>([](auto& r) {
                      r.flags = 0x1911;
                      r.err = kErrClosedConnection;
                  }),
                  {{0, 4, 0x1911}, {4, 4, 7}}});
    cs.push_back({&codec::TAPOp_WritePrivateFlagsIn,
                  Fill<TAPOp_WritePrivateFlagsIn>([](auto& r) {
                      r.flags = 0x110;
                      r.connectId = 4;
                  }),
                  {{0, 4, 0x110}, {4, 1, 4}}});
    cs.push_back({&codec::TAPOp_ReadCommonDataIn,
                  Fill<TAPOp_ReadCommonDataIn>([](auto& r) {
                      r.connectId = 12;
                      r.deselect = 1;
                  }),
                  {{0, 1, 12}, {1, 1, 1}}});
    cs.push_back({&codec::TAPOp_ReadCommonDataOut, Fill<TAPOp_ReadCommonDataOut>([](auto& r) {
                      for (int i = 0; i < 4; ++i) r.commonBlk[i] = 0xC0 + i;
                      r.err = kOk;
                  }),
                  Cat({Words(0, 4, 0xC0), {{16, 4, 0}}})});
    cs.push_back({&codec::TAPOp_WriteCommonDataIn, Fill<TAPOp_WriteCommonDataIn>([](auto& r) {
                      for (int i = 0; i < 4; ++i) r.commonBlk[i] = 0xD0 + i;
                      r.connectId = 13;
                      r.deselect = 0;
                  }),
                  Cat({Words(0, 4, 0xD0), {{16, 1, 13}, {17, 1, 0}}})});
    // Interface error 1 is expected to travel as code 65, so this case also pins what
    // FromInterfaceError returns for it.
    cs.push_back({&codec::TAPOp_GetModelDetailsOut, Fill<TAPOp_GetModelDetailsOut>([](auto& r) {
                      for (int i = 0; i < 4; ++i) r.dataBlk[i] = 0xE0 + i;
                      r.err = FromInterfaceError(1);
                  }),
                  Cat({Words(0, 4, 0xE0), {{16, 4, 65}}})});
    cs.push_back({&codec::TAPOp_WritePPBUser1In,
                  Fill<TAPOp_WritePPBUser1In>([](auto& r) {
                      r.connectId = 1;
                      r.user1 = 1;
                  }),
                  {{0, 1, 1}, {1, 1, 1}}});
    cs.push_back({&codec::TAPOp_WritePPBUser2In,
                  Fill<TAPOp_WritePPBUser2In>([](auto& r) {
                      r.connectId = 2;
                      r.user2 = 0;
                  }),
                  {{0, 1, 2}, {1, 1, 0}}});
    cs.push_back({&codec::TAPOp_DisplayMacroIn,
                  Fill<TAPOp_DisplayMacroIn>([](auto& r) {
                      r.connectId = 3;
                      r.macroNo = 68;
                  }),
                  {{0, 1, 3}, {1, 1, 68}}});
    // Three bytes and 50 characters end at 53. The count is a word and moves up to 56, its bulk
    // offset follows at 60, and the image is 64 bytes long.
    cs.push_back({&codec::TAPOp_DefineMacroIn,
                  Fill<TAPOp_DefineMacroIn>([](auto& r) {
                      r.connectId = 1;
                      r.macroNo = 22;
                      r.nTimes = 1;
                      CopyText(r.callDetails, 50, "TarnTAP_AccessDR_W:2345678");
                      r.ParamBlock = {uint32_t(gBytes.size()), gBytes.data()};
                  }),
                  Cat({{{0, 1, 1}, {1, 1, 22}, {2, 1, 1}}, Chars(3, 50, "TarnTAP_AccessDR_W:2345678")}),
                  {1, 2, 3, 0xFE, 0x80},
                  56,
                  1});
    // The single bytes end at 11, so one padding byte comes before the count at 12. The elements
    // are words here, hence the element width of 4 in the bulk area.
    cs.push_back({&codec::TAPOp_RunMacroIn,
                  Fill<TAPOp_RunMacroIn>([](auto& r) {
                      r.resultSize = 8192;
                      r.nTimes = 3;
                      r.connectId = 1;
                      r.macroNo = 11;
                      r.deselect = 1;
                      r.ParamBlock = {uint32_t(gWords.size()), gWords.data()};
                  }),
                  {{0, 4, 8192}, {4, 4, 3}, {8, 1, 1}, {9, 1, 11}, {10, 1, 1}},
                  gWords,
                  12,
                  4});
    // resultSize (10) and the number of words in resultBlock (3) differ deliberately: they are
    // separate values, and the codec must carry both as they are.
    cs.push_back({&codec::TAPOp_RunMacroOut,
                  Fill<TAPOp_RunMacroOut>([](auto& r) {
                      r.lineno_error = 2;
                      r.loopno_error = 1;
                      r.err = kErrResultSpace;
                      r.resultSize = 10;
                      r.resultBlock = {uint32_t(gWords.size()), gWords.data()};
                  }),
                  {{0, 4, 2}, {4, 4, 1}, {8, 4, 24}, {12, 4, 10}},
                  gWords,
                  16,
                  4});
    cs.push_back({&codec::TAPOp_RunBufferedMacroIn,
                  Fill<TAPOp_RunBufferedMacroIn>([](auto& r) {
                      r.resultSize = 100;
                      r.nTimes = 14;
                      r.connectId = 5;
                      r.macroNo = 40;
                      r.bufferNo = 1;
                      r.deselect = 1;
                  }),
                  {{0, 4, 100}, {4, 4, 14}, {8, 1, 5}, {9, 1, 40}, {10, 1, 1}, {11, 1, 1}}});
    // Two bytes, two bytes of padding, then the count at 4 and the bulk offset at 8: an image of
    // 12 bytes.
    cs.push_back({&codec::TAPOp_FillMacroBufferIn,
                  Fill<TAPOp_FillMacroBufferIn>([](auto& r) {
                      r.connectId = 5;
                      r.bufferNo = 0;
                      r.ParamBlock = {uint32_t(gWords.size()), gWords.data()};
                  }),
                  {{0, 1, 5}, {1, 1, 0}},
                  gWords,
                  4,
                  4});
    // Packed Tarn-TAP forms: the words of the example scans.
    cs.push_back({&codec::TarnTAP_AccessDR_RWIn,
                  Fill<TarnTAP_AccessDR_RWIn>([](auto& r) {
                      // The high bytes share the third word with nclks and the flags: 0x12FF0281
                      // is TDI high 0x12, mask high 0xFF, nclks 2, then 0x81 with TDIrev in bit 7
                      // and deselect in the low four bits. The fourth word 0x05210003 is connectId
                      // 5, len 33 (0x21), WRoffset 0 and RDoffset 3. The expected mask shows that
                      // MaskOrAllOnes(nullptr) gives 0xFF and 0xFFFFFFFF.
                      r.TDI = {0x34567890, 0x12};
                      r.WRmask = MaskOrAllOnes(nullptr);
                      r.nclks = 2;
                      r.TDIrev = 1;
                      r.TDOrev = 0;
                      r.deselect = 1;
                      r.connectId = 5;
                      r.len = 33;
                      r.WRoffset = 0;
                      r.RDoffset = 3;
                  }),
                  {{0, 4, 0x34567890}, {4, 4, 0xFFFFFFFF}, {8, 4, 0x12FF0281}, {12, 4, 0x05210003}}});
    // The reply packs into two words: the second, 0x0000AB02, holds TDO high in bits 8 to 15 and
    // the error code (kErrBusy is 2) in the low byte.
    cs.push_back({&codec::TarnTAP_AccessDR_RWOut,
                  Fill<TarnTAP_AccessDR_RWOut>([](auto& r) {
                      r.TDO = {0xCAFEF00D, 0xAB};
                      r.err = kErrBusy;
                  }),
                  {{0, 4, 0xCAFEF00D}, {4, 4, 0x0000AB02}}});
    // This form places nclks in the lowest byte of the fourth word: 0x02260104 is connectId 2, len
    // 38 (0x26), WRoffset 1 and nclks 4.
    cs.push_back({&codec::TarnTAP_AccessDR_WIn,
                  Fill<TarnTAP_AccessDR_WIn>([](auto& r) {
                      r.TDI = {0xAABBCCDD, 0xEE};
                      r.WRmask = {0x0000FFFF, 0x01};
                      r.TDIrev = 1;
                      r.deselect = 1;
                      r.connectId = 2;
                      r.len = 38;
                      r.WRoffset = 1;
                      r.nclks = 4;
                  }),
                  {{0, 4, 0xAABBCCDD}, {4, 4, 0x0000FFFF}, {8, 4, 0xEE010101}, {12, 4, 0x02260104}}});
    // There is no clock count in this form, and the lowest byte of the fourth word is expected to
    // be zero: 0x63050700 is connectId 99 (0x63), len 5, WRoffset 7, then 0.
    cs.push_back({&codec::TarnTAP_AccessDR_NoClk_WIn,
                  Fill<TarnTAP_AccessDR_NoClk_WIn>([](auto& r) {
                      r.TDI = {0x1, 0x2};
                      r.WRmask = MaskOrAllOnes(nullptr);
                      r.TDIrev = 0;
                      r.deselect = 0;
                      r.connectId = 99;
                      r.len = 5;
                      r.WRoffset = 7;
                  }),
                  {{0, 4, 1}, {4, 4, 0xFFFFFFFF}, {8, 4, 0x02FF0000}, {12, 4, 0x63050700}}});
    // A single word carries the whole record: TDI in the low 16 bits, connectId in the next 8, and
    // the two flags in bits 24 and 25. With both flags set and connectId 5, 0x00C4 becomes
    // 0x030500C4.
    cs.push_back({&codec::TarnTAP_AccessIRIn,
                  Fill<TarnTAP_AccessIRIn>([](auto& r) {
                      r.TDI = 0x00C4;
                      r.connectId = 5;
                      r.TDIrev = 1;
                      r.deselect = 1;
                  }),
                  {{0, 4, 0x030500C4}}});
    return cs;
}

// Builds the record in storage owned by the caller, sized by the in-memory struct and not by its
// image. Clearing first keeps bytes that the case does not set from varying between runs. The
// record's array pointers refer to the sample vectors, so it must not go to FreeRecord.
std::vector<uint8_t> Make(const Case& c, std::vector<uint8_t>& storage) {
    storage.assign(c.codec->size, 0);
    c.fill(storage.data());
    return storage;
}

TEST(Records, XdrBytesFollowTheFieldLayout) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.codec->name);
        std::vector<uint8_t> rec;
        Make(c, rec);
        std::vector<uint8_t> wire;
        ASSERT_TRUE(XdrEncode(*c.codec, rec.data(), wire));
        // Compares the entire stream, so extra or missing units fail as well as wrong values.
        EXPECT_EQ(wire, ExpectedXdr(c));
    }
}

TEST(Records, ShmImageFollowsTheFieldOffsets) {
    // The filler is a non-zero byte, so that a padding byte left unwritten can be told from one
    // written as zero.
    std::vector<uint8_t> block(kShmBlockSize, 0xEE);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.codec->name);
        std::vector<uint8_t> rec;
        Make(c, rec);
        // The block is shared by all cases; without this refill the previous record's image and
        // bulk data would be taken for stray writes of the current one.
        std::fill(block.begin(), block.end(), 0xEE);
        ASSERT_TRUE(ShmWrite(*c.codec, block.data(), block.size(), rec.data()));
        // Expected: the image zeroed, every field at its offset little-endian, nothing else touched.
        std::vector<uint8_t> expect(block.size(), 0xEE);
        // Padding inside the image is expected to be cleared, so nothing left in the block from
        // earlier use remains between the fields.
        std::fill_n(expect.begin() + kShmRecordOffset, c.codec->imageSize, 0);
        for (const F& f : c.fields)
            for (uint32_t b = 0; b < f.width; ++b) expect[kShmRecordOffset + f.off + b] = uint8_t(f.value >> (8 * b));
        if (c.elemWidth) {
            // The array leaves two words in the image, the element count and the place of the
            // elements in the block; the elements themselves are in the bulk area. For
            // TAPOp_DefineMacroIn the count is at block byte 4 + 56 = 60.
            StoreLE32(&expect[kShmRecordOffset + c.arrayOff], uint32_t(c.array.size()));
            StoreLE32(&expect[kShmRecordOffset + c.arrayOff + 4], uint32_t(kShmBulkOffset));
            for (size_t i = 0; i < c.array.size(); ++i)
                for (uint32_t b = 0; b < c.elemWidth; ++b)
                    expect[kShmBulkOffset + i * c.elemWidth + b] = uint8_t(c.array[i] >> (8 * b));
        }
        // Reports the first differing byte; a plain vector comparison would print two whole blocks
        // on failure.
        auto diff = std::mismatch(block.begin(), block.end(), expect.begin());
        EXPECT_TRUE(diff.first == block.end()) << "first difference at byte " << (diff.first - block.begin());
        uint32_t last = 0;
        // Finds the furthest end of the fields by maximum, so the size check does not depend on
        // the order of the list.
        for (const F& f : c.fields) last = std::max(last, f.off + f.width);
        // The array header is the last thing in the image and takes 8 bytes, count and offset, so
        // it overrides the end found from the plain fields.
        if (c.elemWidth) last = c.arrayOff + 8;
        // The image of a record with a word in it is padded to a whole word.
        bool hasWord = c.elemWidth != 0;
        for (const F& f : c.fields) hasWord |= f.width == 4;
        // Rounds up to a multiple of 4: an end of 17 gives 20, while 20 stays 20. DrvDetails has
        // no word and keeps its 513 bytes.
        if (hasWord) last = (last + 3) & ~3u;
        EXPECT_EQ(last, c.codec->imageSize) << "image size";
    }
}

// Records are compared by encoding them again rather than byte by byte, since a decoded record
// holds its own array pointer and may differ in struct padding.
TEST(Records, EveryRecordRoundTripsThroughXdrAndShm) {
    std::vector<uint8_t> block(kShmBlockSize, 0);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.codec->name);
        std::vector<uint8_t> rec;
        Make(c, rec);
        std::vector<uint8_t> wire;
        ASSERT_TRUE(XdrEncode(*c.codec, rec.data(), wire));

        std::vector<uint8_t> back(c.codec->size);
        size_t used = 0;
        ASSERT_TRUE(XdrDecode(*c.codec, wire.data(), wire.size(), back.data(), &used));
        // The decoder must report the full stream as consumed, which shows that it reads as many
        // units as the encoder wrote.
        EXPECT_EQ(used, wire.size());
        std::vector<uint8_t> again;
        ASSERT_TRUE(XdrEncode(*c.codec, back.data(), again));
        EXPECT_EQ(again, wire);
        // The decoded arrays belong to this record and have to be released before the storage is
        // reused for the shared-memory read below; otherwise the pointer would be overwritten and
        // the memory lost.
        FreeRecord(*c.codec, back.data());

        // The block is not cleared between cases, so the read must cope with whatever the previous
        // records left outside the new image.
        ASSERT_TRUE(ShmWrite(*c.codec, block.data(), block.size(), rec.data()));
        ASSERT_TRUE(ShmRead(*c.codec, block.data(), block.size(), back.data()));
        // Reusing the vector relies on XdrEncode replacing its contents instead of appending.
        ASSERT_TRUE(XdrEncode(*c.codec, back.data(), again));
        EXPECT_EQ(again, wire);
        FreeRecord(*c.codec, back.data());
    }
}

// Ties the table to the cases above: a procedure added with a record that has no case fails here,
// until a case or an alias is supplied.
TEST(Records, EveryCodecOfTheProcedureTableIsCovered) {
    std::vector<std::string> covered;
    for (const Case& c : Cases()) covered.push_back(c.codec->name);
    auto has = [&](const RecordCodec* k) {
        // The bare values are recognised by the address of their codec and have their own test,
        // BareArgumentsAndResults.
        if (k == &codec::ConnectionId || k == &codec::Int || k == &codec::Error) return true;
        // Alias codecs share their record's layout.
        std::string n = k->name;
        // Only the name is mapped here; nothing in this test compares the two layouts. An entry
        // belongs in the list only if the alias really uses the other record's fields.
        for (auto [alias, base] : {std::pair{"TAPOp_AnySequence_WIn", "TAPOp_AnySequence_RWIn"},
                                   {"TAPOp_TestResetSignalIn", "TAPOp_SystemResetSignalIn"},
                                   {"TAPOp_GetModelDetailsIn", "TAPOp_ReadCommonDataIn"},
                                   {"TAPOp_DeleteMacroIn", "TAPOp_DisplayMacroIn"},
                                   {"TAPOp_RunBufferedMacroOut", "TAPOp_RunMacroOut"}})
            if (n == alias) n = base;
        return std::find(covered.begin(), covered.end(), n) != covered.end();
    };
    size_t n = 0;
    const ProcedureInfo* p = Procedures(&n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(has(p[i].in)) << p[i].name;
        EXPECT_TRUE(has(p[i].out)) << p[i].name;
    }
}

// Every single byte and character becomes a four-byte unit: 8 for the two words, 200 for the scan
// chains, 24 for the six bytes and 400 for both texts, 632 in all against 164 in the shared-memory
// image.
TEST(Records, OpenConnectionInIs632BytesOfXdr) {
    TAPOp_OpenConnectionIn in{};
    std::vector<uint8_t> wire;
    ASSERT_TRUE(XdrEncode(in, wire));
    EXPECT_EQ(wire.size(), 8u + 50 * 4 + 6 * 4 + 100 * 4);
    EXPECT_EQ(wire.size(), 632u);
}

// Driver records travel as one byte array of concatenated 513-byte images. As XDR each of the 3 *
// 513 = 1539 bytes takes a unit, so the stream is 12 + 4 + 6156 = 6172 bytes.
TEST(Records, DriverDetailsOfThreeDriversCarry1539Units) {
    std::vector<uint8_t> data(3 * kDrvDetailsSize);
    for (int i = 0; i < 3; ++i) {
        DrvDetails d{};
        d.TAPPos = uint8_t(i);
        d.VersionReqd = 16;
        // The middle driver gets another name, so that reading the records at a wrong stride or in
        // a wrong order is noticed.
        CopyText(d.name, 255, i == 1 ? "KRX" : "TARN7");
        WriteDrvDetailsImage(d, &data[i * kDrvDetailsSize]);
    }
    // driverData borrows the vector's memory; only the decoded copy further down owns its array
    // and is freed.
    TAPOp_GetDriverDetailsOut out{3, 37, kOk, {uint32_t(data.size()), data.data()}};
    std::vector<uint8_t> wire;
    ASSERT_TRUE(XdrEncode(out, wire));
    EXPECT_EQ(wire.size(), 12u + 4 + 1539 * 4);
    EXPECT_EQ(LoadLE32(&wire[12]), 0x03060000u);  // 1539 big-endian is 00 00 06 03

    TAPOp_GetDriverDetailsOut back{};
    ASSERT_TRUE(XdrDecode(wire.data(), wire.size(), back));
    DrvDetails recs[4];
    uint32_t count = 0;
    ASSERT_TRUE(ReadDriverRecords(back, recs, 4, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(recs[1].name, "KRX");
    EXPECT_EQ(recs[2].TAPPos, 2);
    // With room for two, three records are refused outright instead of being cut to fit.
    EXPECT_FALSE(ReadDriverRecords(back, recs, 2, &count)) << "more records than the caller can take";
    // Two drivers would need 1026 bytes, but 1539 are present, so the record contradicts itself.
    // Changing this field leaves the array alone, and FreeRecord still releases it afterwards.
    back.numDrivers = 2;
    EXPECT_FALSE(ReadDriverRecords(back, recs, 4, &count)) << "byte count disagrees with numDrivers";
    FreeRecord(back);
}

TEST(Records, PackedTarnTapWordsUnpack) {
    TarnTAP_AccessDR_RWOut out{};
    // The low byte 0x02 is the error code and the byte above it, 0xAB, is TDO high.
    uint32_t w[2] = {0x11111111, 0x0000AB02};
    Unpack(w, out);
    EXPECT_EQ(out.TDO.high, 0xAB);
    EXPECT_EQ(out.TDO.low, 0x11111111u);
    EXPECT_EQ(out.err, kErrBusy);

    // Only bit 0 of TDIrev / TDOrev and the low four bits of deselect travel.
    TarnTAP_AccessDR_RWIn in{};
    in.TDIrev = 0xFF;
    in.TDOrev = 0xFE;
    in.deselect = 0x1F;
    uint32_t p[4];
    Pack(in, p);
    // TDIrev 0xFF has bit 0 set and gives 0x80, TDOrev 0xFE has bit 0 clear and gives nothing, and
    // deselect 0x1F is cut to 0x0F: together 0x8F. Without the masking, extra bits would spill
    // into neighbouring fields.
    EXPECT_EQ(p[2] & 0xFF, 0x8Fu);

    TarnTAP_AccessIRIn ir{};
    // An all-ones word shows the width of each field: TDI takes 16 bits, connectId 8, and each
    // flag must come back as exactly 1.
    Unpack(0xFFFFFFFFu, ir);
    EXPECT_EQ(ir.TDI, 0xFFFF);
    EXPECT_EQ(ir.connectId, 0xFF);
    EXPECT_EQ(ir.TDIrev, 1);
    EXPECT_EQ(ir.deselect, 1);
}

// Counted arrays: a count above the maximum is a decode error and is never allocated.
TEST(Records, CountedArraysAreBoundedOnBothTransports) {
    struct Bound {
        const RecordCodec* codec;
        // Used for the shared-memory half of the test, relative to kShmRecordOffset. The position
        // in the stream is kept apart in xdrCountPos, as the two differ.
        uint32_t countOffset;  // of the count in the XDR stream (= in the image)
        // Counts elements, not bytes, whether the elements are bytes or words.
        uint32_t max;
        // Byte position of the count in the stream, four bytes for each field before it.
        // TAPOp_DefineMacroIn has 3 bytes and 50 characters first, so its count is at 53 * 4 =
        // 212, against 56 in the image.
        uint32_t xdrCountPos;
    };
    const Bound bounds[] = {
        {&codec::TAPOp_DefineMacroIn, 56, 131072, 53 * 4},        {&codec::TAPOp_RunMacroIn, 12, 8192, 5 * 4},
        {&codec::TAPOp_FillMacroBufferIn, 4, 8192, 2 * 4},        {&codec::TAPOp_RunMacroOut, 16, 2048, 4 * 4},
        {&codec::TAPOp_GetDriverDetailsOut, 12, 64 * 513, 3 * 4},
    };
    std::vector<uint8_t> block(kShmBlockSize, 0);
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.codec->name);
        // Tries the last accepted count, the first refused one, and the largest 32-bit value,
        // which would overflow a 32-bit byte size when multiplied by 4.
        for (uint32_t count : {b.max, b.max + 1, 0xFFFFFFFFu}) {
            // XDR: a stream with the count and exactly enough zero elements for it (when sane).
            size_t elems = count <= b.max + 1 ? count : 0;
            std::vector<uint8_t> wire(b.xdrCountPos + 4 + elems * 4, 0);
            for (int s = 0; s < 4; ++s) wire[b.xdrCountPos + s] = uint8_t(count >> (24 - 8 * s));
            std::vector<uint8_t> rec(b.codec->size);
            bool ok = XdrDecode(*b.codec, wire.data(), wire.size(), rec.data());
            EXPECT_EQ(ok, count <= b.max) << "xdr count " << count;
            // Only a successful decode leaves an array to release; a failed one cleans up after
            // itself, as the truncation test checks.
            if (ok) FreeRecord(*b.codec, rec.data());

            // Shared memory: the same count in the image.
            std::fill(block.begin(), block.end(), 0);
            // Only the count is set and the offset word after it stays zero, yet a count up to the
            // maximum must be accepted. Acceptance therefore may not depend on that word.
            StoreLE32(&block[kShmRecordOffset + b.countOffset], count);
            ok = ShmRead(*b.codec, block.data(), block.size(), rec.data());
            EXPECT_EQ(ok, count <= b.max) << "shm count " << count;
            if (ok) FreeRecord(*b.codec, rec.data());
        }
    }

    // Encoding refuses an oversized array too: a client can never send one.
    std::vector<uint32_t> big(kMaxRunBlockWords + 1, 0);
    TAPOp_RunMacroIn run{};
    run.ParamBlock = {uint32_t(big.size()), big.data()};
    std::vector<uint8_t> wire;
    EXPECT_FALSE(XdrEncode(run, wire));
    EXPECT_FALSE(ShmWrite(block.data(), block.size(), run));
    // Lowering len by one makes the same buffer acceptable: the codec goes by len, and the spare
    // element is not sent.
    run.ParamBlock.len = kMaxRunBlockWords;
    EXPECT_TRUE(XdrEncode(run, wire));
}

TEST(Records, ShmReadRefusesArraysBeyondTheBlock) {
    // A block smaller than the full mapping: the bulk area ends before the count says.
    std::vector<uint8_t> block(kShmBulkOffset + 40, 0);
    StoreLE32(&block[kShmRecordOffset + 12], 11);  // RunMacroIn: 11 words = 44 bytes
    TAPOp_RunMacroIn run{};
    EXPECT_FALSE(ShmRead(block.data(), block.size(), run));
    StoreLE32(&block[kShmRecordOffset + 12], 10);
    ASSERT_TRUE(ShmRead(block.data(), block.size(), run));
    EXPECT_EQ(run.ParamBlock.len, 10u);
    FreeRecord(run);
}

TEST(Records, TruncatedXdrFailsAndFreesWhatWasAllocated) {
    std::vector<uint8_t> data(100, 7);
    TAPOp_DefineMacroIn in{};
    in.ParamBlock = {uint32_t(data.size()), data.data()};
    std::vector<uint8_t> wire;
    ASSERT_TRUE(XdrEncode(in, wire));
    // The stream is 212 + 4 + 400 = 616 bytes. Cuts at 0, 4 and 200 end before the array's count,
    // while 612 and 615 end within the last element, after the count is known and the array may
    // have been allocated.
    for (size_t cut : {size_t(0), size_t(4), size_t(200), wire.size() - 4, wire.size() - 1}) {
        TAPOp_DefineMacroIn back{};
        EXPECT_FALSE(XdrDecode(wire.data(), cut, back)) << cut;
        // After a failed decode the caller has nothing to free, so the pointer must be null and
        // FreeRecord is not called here.
        EXPECT_EQ(back.ParamBlock.val, nullptr);  // LeakSanitizer would also report a leak
    }
}

TEST(Records, TextFieldsAreTerminatedOnDecode) {
    // A peer that fills every character of a name leaves no terminator of its own.
    TAPOp_OpenConnectionIn in{};
    // All 50 characters are filled with no zero among them. The decoder has to give up the last
    // one for the terminator, which leaves a length of 49.
    std::memset(in.debuggerName, 'd', sizeof in.debuggerName);
    std::memset(in.driverName, 'x', sizeof in.driverName);
    std::vector<uint8_t> wire;
    ASSERT_TRUE(XdrEncode(in, wire));
    TAPOp_OpenConnectionIn back{};
    ASSERT_TRUE(XdrDecode(wire.data(), wire.size(), back));
    EXPECT_EQ(std::strlen(back.debuggerName), 49u);
    EXPECT_EQ(std::strlen(back.driverName), 49u);

    // Every byte is a letter, so the 256-character text ends only if ShmRead terminates it itself,
    // at length 255.
    std::vector<uint8_t> block(kShmBlockSize, 'z');
    TAPOp_LogStringIn log{};
    ASSERT_TRUE(ShmRead(block.data(), block.size(), log));
    EXPECT_EQ(std::strlen(log.text), 255u);
    TAPOp_DefineMacroIn def{};
    // The count word would otherwise read as 0x7A7A7A7A, far above the maximum, and the read would
    // be refused before the text could be examined.
    StoreLE32(&block[kShmRecordOffset + 56], 0);
    ASSERT_TRUE(ShmRead(block.data(), block.size(), def));
    EXPECT_EQ(std::strlen(def.callDetails), 49u);

    uint8_t image[513];
    std::memset(image, 'n', sizeof image);
    DrvDetails d{};
    // Reading a raw driver image must follow the same rule: each 255-character text comes back
    // with at most 254 characters.
    ReadDrvDetailsImage(image, d);
    EXPECT_EQ(std::strlen(d.name), 254u);
    EXPECT_EQ(std::strlen(d.options), 254u);

    char small[5];
    // A buffer of five takes four characters and the terminator, so the copy is cut after the
    // space.
    CopyText(small, sizeof small, "too long");
    EXPECT_STREQ(small, "too ");
}

TEST(Records, ShmArraysAtTheBlockOffsetsOfTheChannel) {
    std::vector<uint8_t> block(kShmBlockSize, 0);
    uint8_t bytes[3] = {0xA, 0xB, 0xC};
    TAPOp_DefineMacroIn def{};
    def.ParamBlock = {3, bytes};
    ASSERT_TRUE(ShmWrite(block.data(), block.size(), def));
    // The block positions here are literals, so a change to the record or bulk offset constants
    // breaks this test even if writer and reader still agree with each other.
    EXPECT_EQ(LoadLE32(&block[60]), 3u);  // count at offset 60 of the block
    EXPECT_NE(LoadLE32(&block[64]), 0u);  // address word at 64: present
    // Byte elements lie packed in the bulk area, one byte each, unlike the four bytes each of them
    // takes in XDR.
    EXPECT_EQ(block[256], 0xA);
    EXPECT_EQ(block[258], 0xC);

    TAPOp_RunMacroIn run{};
    // A record with an empty array writes zero to both header words, at 4 + 12 = 16 and 20. A
    // reader can thus tell an absent array from the address word alone.
    ASSERT_TRUE(ShmWrite(block.data(), block.size(), run));
    EXPECT_EQ(LoadLE32(&block[16]), 0u);
    EXPECT_EQ(LoadLE32(&block[20]), 0u) << "an empty run block has a null address";
    TAPOp_RunMacroIn got{};
    ASSERT_TRUE(ShmRead(block.data(), block.size(), got));
    // An empty array decodes to a null pointer, so this record needs no FreeRecord.
    EXPECT_EQ(got.ParamBlock.val, nullptr);

    uint32_t words[3] = {0x04030201, 5, 6};
    TAPOp_FillMacroBufferIn fill{1, 1, {3, words}};
    ASSERT_TRUE(ShmWrite(block.data(), block.size(), fill));
    EXPECT_EQ(LoadLE32(&block[8]), 3u);
    EXPECT_NE(LoadLE32(&block[12]), 0u);
    // Words are stored lowest byte first: 0x04030201 appears as 1, 2, 3, 4 at bytes 256 to 259.
    EXPECT_EQ(block[256], 1);
    EXPECT_EQ(block[259], 4);

    // Reply images: word counts of the channel's reply table.
    TAPOp_RunMacroOut out{1, 2, kOk, 10, {3, words}};
    ASSERT_TRUE(ShmWrite(block.data(), block.size(), out));
    EXPECT_EQ(LoadLE32(&block[4 + 12]), 10u);
    EXPECT_EQ(LoadLE32(&block[4 + 16]), 3u);
}

TEST(Records, ProbeReplyChangesOnlyThreeBytes) {
    // A non-zero filler makes it visible that the reply leaves the bytes around it alone; bytes 3
    // and 7 are checked as the nearest neighbours.
    std::vector<uint8_t> block(kShmBlockSize, 0x11);
    ShmSetOperation(block.data(), kShmProbeOperation);
    // The operation set before in byte 0 must survive the reply, which occupies bytes 4 to 6: the
    // marks 0x55 and 0xAA, then version 37.
    ShmWriteProbeReply(block.data());
    EXPECT_EQ(block[0], 255);
    EXPECT_EQ(block[4], 0x55);
    EXPECT_EQ(block[5], 0xAA);
    EXPECT_EQ(block[6], 37);
    EXPECT_EQ(block[7], 0x11);
    EXPECT_EQ(block[3], 0x11);
    uint32_t version = 0;
    EXPECT_TRUE(ShmIsProbeReply(block.data(), &version));
    EXPECT_EQ(version, 37u);
    // Spoiling one of the two marks is enough for the reply to be rejected, even though the
    // version byte is still right.
    block[5] = 0;
    EXPECT_FALSE(ShmIsProbeReply(block.data(), &version));
}

TEST(Records, BareArgumentsAndResults) {
    // Each variable here has exactly the type its codec expects, since the codec is handed just an
    // address and cannot check it.
    uint8_t id = 42;
    std::vector<uint8_t> wire;
    ASSERT_TRUE(XdrEncode(codec::ConnectionId, &id, wire));
    EXPECT_EQ(wire, (std::vector<uint8_t>{0, 0, 0, 42}));
    int32_t capacity = 100;
    // The vector still holds the previous stream; exactly four bytes are expected afterwards, so
    // encoding must replace the old contents.
    ASSERT_TRUE(XdrEncode(codec::Int, &capacity, wire));
    EXPECT_EQ(wire, (std::vector<uint8_t>{0, 0, 0, 100}));
    TAPOp_Error err = kErrInterfaceTimeout;
    ASSERT_TRUE(XdrEncode(codec::Error, &err, wire));
    EXPECT_EQ(wire, (std::vector<uint8_t>{0, 0, 0, 84}));

    std::vector<uint8_t> block(kShmBlockSize, 0);
    ASSERT_TRUE(ShmWrite(codec::Error, block.data(), block.size(), &err));
    EXPECT_EQ(LoadLE32(&block[4]), 84u);
    ASSERT_TRUE(ShmWrite(codec::ConnectionId, block.data(), block.size(), &id));
    // In the image a connection id takes one byte right at the record offset, while the XDR form
    // above takes four.
    EXPECT_EQ(block[4], 42);

    // Every argument and result fits the dispatcher's area.
    size_t n = 0;
    const ProcedureInfo* p = Procedures(&n);
    for (size_t i = 0; i < n; ++i) {
        // Compares in-memory struct sizes, not images. A buffer of MaxRecordSize() bytes can then
        // hold the argument or the result of any procedure in the table; a larger new record fails
        // here.
        EXPECT_LE(p[i].in->size, MaxRecordSize());
        EXPECT_LE(p[i].out->size, MaxRecordSize());
    }
}

}  // namespace
