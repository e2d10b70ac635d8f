// Layout of a processor driver image (.ppd): the 64-byte header, the processor description
// and every record beneath it. Offsets are byte offsets from the first byte of the image;
// all records are read through the typed accessors of ppd_image.h, never by casting.
// The reader, the relocation walk and ppdbuild all use these constants.
#pragma once

#include <cstdint>

namespace ppd {

// Results of the file reader.
inline constexpr int kFileOk = 0;
inline constexpr int kFileMissing = 1;  // file missing, directory unknown or name unusable
inline constexpr int kFileBad = 2;
inline constexpr int kFileNoMemory = 3;

// Results of the two-slot store and of the family read.
inline constexpr int kStoreOk = 0;
inline constexpr int kStoreNoMemory = 1;
inline constexpr int kStoreEmpty = 8;
inline constexpr int kStoreMissing = 21;
inline constexpr int kStoreBad = 23;

// Result of the relocation walk for a bad image.
inline constexpr int kBadImage = 151;

// Limits of the scan-chain fields an image may describe: a chain is scanned by TAPOp DR
// operations of at most 255 bits, a field's value is at most two words, and a field is at most
// this many bit ranges long (a longer list, or a list in a loop, is read no further).
inline constexpr uint32_t kMaxChainBits = 255;
inline constexpr uint32_t kMaxFieldWidth = 64;
inline constexpr uint32_t kMaxBitRanges = 256;
// Results of the version check: image newer than this agent (or unknown feature bits), older.
inline constexpr int kImageTooNew = 284;
inline constexpr int kImageTooOld = 285;

inline constexpr uint32_t kMagic = 0x01234567;
inline constexpr uint32_t kMagicReversed = 0x67452301;
inline constexpr uint32_t kMinImageLength = 64;
inline constexpr uint32_t kMaxImageLength = 16384;
inline constexpr uint16_t kFormatVersion = 16;
inline constexpr uint32_t kAllowedFeatureBits = 7;
inline constexpr uint32_t kFeatureExtensionTable = 1;  // header feature bit 0

// Limits of the driver directory and file names.
inline constexpr size_t kMaxDirectoryLength = 400;
inline constexpr size_t kMaxFileNameLength = 99;  // name + ".ppd"
inline constexpr size_t kMaxPathLength = 511;

// Bit 0 of the first word of a shared record: set once the record has been converted.
inline constexpr uint32_t kConvertedMark = 1u;
// In the file, bits 0 and 24 of a shared record's flags word are clear, so that neither a
// same-order nor a reversed-order image ever looks converted before it is.
inline constexpr uint32_t kReservedSharedFlagBits = 0x01000001u;

// PpdHeader (64 bytes).
namespace hdr {
inline constexpr uint32_t kSize = 64;
inline constexpr uint32_t kMagic = 0;
inline constexpr uint32_t kLength = 4;
inline constexpr uint32_t kWord8 = 8;
inline constexpr uint32_t kName = 12;
inline constexpr uint32_t kNameSize = 28;
inline constexpr uint32_t kFormatVersion = 40;
inline constexpr uint32_t kSecondVersion = 42;
inline constexpr uint32_t kFeatureBits = 44;
inline constexpr uint32_t kFamily = 48;
inline constexpr uint32_t kReserved = 49;
inline constexpr uint32_t kReservedSize = 9;
inline constexpr uint32_t kCrc = 58;
inline constexpr uint32_t kDescOffset = 60;
}  // namespace hdr

// ProcDesc (100 bytes).
namespace pd {
inline constexpr uint32_t kSize = 100;
inline constexpr uint32_t kAttributeTable = 0;
inline constexpr uint32_t kBankTable = 4;
inline constexpr uint32_t kRegisterReadOffset = 8;  // byte; 9 to 11 raw
inline constexpr uint32_t kFirstWord = 12;          // ten words 12..48
inline constexpr uint32_t kClocksAfterInstruction = 12;
inline constexpr uint32_t kTarnRestartOffset = 16;
inline constexpr uint32_t kWrenRestartOffset = 20;
inline constexpr uint32_t kStopPcCorrectionA = 24;
inline constexpr uint32_t kStopPcCorrectionB = 28;
inline constexpr uint32_t kRequestedStopPcCorrection = 32;
inline constexpr uint32_t kWrenEntryPcCorrection = 36;
inline constexpr uint32_t kTarnCloseCorrection = 40;
inline constexpr uint32_t kWrenCloseCorrection = 44;
inline constexpr uint32_t kRestartPcCorrection = 48;
inline constexpr uint32_t kScanChainSet = 52;
inline constexpr uint32_t kCoreMap = 56;
inline constexpr uint32_t kNodeArrayA = 60;
inline constexpr uint32_t kNodeArrayB = 64;
inline constexpr uint32_t kHasWren = 68;
inline constexpr uint32_t kFlags1 = 72;
inline constexpr uint32_t kCp15CacheSelection = 76;  // signed byte; 77 to 79 raw
inline constexpr uint32_t kFlags2 = 80;
inline constexpr uint32_t kControlBytes = 84;  // 4 raw bytes; 84 and 85 choose control-macro flags
inline constexpr uint32_t kNop = 88;
inline constexpr uint32_t kExtensionTable = 92;
inline constexpr uint32_t kFlags3 = 96;
}  // namespace pd

// Flag bits of the description read by the agent core and the drivers.
inline constexpr uint32_t kFlags1Cp15MovableVectors = 0x8;
inline constexpr uint32_t kFlags1Rev0StopgateClear = 0x800;
inline constexpr uint32_t kFlags1AskChipType = 0x1000;
inline constexpr uint32_t kFlags2SingleStep = 0x1;
inline constexpr uint32_t kFlags2Rev0CacheClean = 0x2;
inline constexpr uint32_t kFlags2NoScanCheck = 0x4;
inline constexpr uint32_t kFlags2BreakInstruction = 0x8;
inline constexpr uint32_t kFlags2CommsChannel = 0x20;
inline constexpr uint32_t kFlags2JState = 0x40;
inline constexpr uint32_t kFlags2BreakInstructionNeedsRev2 = 0x100;
inline constexpr uint32_t kFlags3Cp15Variants = 0x1;
inline constexpr uint32_t kFlags3VectorCatch = 0x4;

// Record sizes and field positions.
inline constexpr uint32_t kAttributeRecordHeader = 12;  // flags, two raw words, then pairs
inline constexpr uint32_t kBankEntrySize = 16;
inline constexpr uint32_t kMaskedEntrySize = 12;      // flags, name offset, mask offset
inline constexpr uint32_t kCountedMaskSize = 12;      // flags, bit count, mask offset
inline constexpr uint32_t kTaggedEntrySize = 12;      // flags, kind, offset
inline constexpr uint32_t kChainRecordSize = 20;      // flags, name, bits, F, nodes
inline constexpr uint32_t kFieldNodeSize = 20;        // flags, name, width, kind, position
inline constexpr uint32_t kBitPairSize = 8;           // flags, bit
inline constexpr uint32_t kBitRangeSize = 24;         // flags, first, last, start, step, next
inline constexpr uint32_t kNodeArraySize = 20;        // word, word, n, offset, word
inline constexpr uint32_t kRegisterDecoderSize = 24;  // chain, P, Q, S, T, table
inline constexpr uint32_t kDecodeGroupSize = 8;       // flags, offset of registers
inline constexpr uint32_t kDecodeRegisterSize = 12;   // flags, bits, word
inline constexpr uint32_t kVariantRecordSize = 12;    // flags, 4 raw bytes, offset of pairs
inline constexpr uint32_t kVariantTableHeader = 4;    // signed count byte, 3 bytes

// Scan-chain set (shared record, 32 bytes).
namespace scs {
inline constexpr uint32_t kSize = 32;
inline constexpr uint32_t kFlags = 0;
inline constexpr uint32_t kIrLength = 4;
inline constexpr uint32_t kInstructionCount = 8;
inline constexpr uint32_t kInstructions = 12;
inline constexpr uint32_t kChainCount = 16;
inline constexpr uint32_t kSelectRegisterLength = 20;
inline constexpr uint32_t kChainNumbers = 24;
inline constexpr uint32_t kChains = 28;
}  // namespace scs

// Core map (188 bytes).
namespace cm {
inline constexpr uint32_t kSize = 188;
inline constexpr uint32_t kWord0 = 0;
inline constexpr uint32_t kRegisterDecoder = 4;
inline constexpr uint32_t kRawBytes = 8;  // 8 bytes, not converted
inline constexpr uint32_t kDataBusChain = 24;
inline constexpr uint32_t kFieldNodes = 28;  // four offsets 28, 32, 36, 40
inline constexpr uint32_t kIntest = 156;
inline constexpr uint32_t kScanSelect = 160;
inline constexpr int kListCount = 12;
inline constexpr int kChainMaskCount = 12;
// Tagged entry list k: count at ListCountOffset(k), entries at ListCountOffset(k) + 4.
constexpr uint32_t ListCountOffset(int k) { return k == 0 ? 16u : 44u + 8u * static_cast<uint32_t>(k - 1); }
// Chain mask k (0..11): offsets 132..152, then 164..184.
constexpr uint32_t ChainMaskOffset(int k) {
    return k < 6 ? 132u + 4u * static_cast<uint32_t>(k) : 164u + 4u * static_cast<uint32_t>(k - 6);
}
}  // namespace cm

// Core-map field nodes, tagged entry lists and chain masks the drivers name.
enum CoreMapField : int { kDataField = 0, kBreakpointSignalField = 1, kInstructionField = 2, kFourthField = 3 };
enum CoreMapList : int {
    kListExecute = 4,       // core-map 68/72, control macro 17
    kListAfterExecute = 5,  // 76/80, control macro 18
    kListCoreCommand = 6,   // 84/88, the core's own TAP command array
    kListHalt = 9,          // 108/112, appended to the halt macro
    kListSingleStep = 10,   // 116/120, the single-step macros
};
enum ChainMask : int {
    kMaskStatusSelect = 0,      // 132
    kMaskDebugState = 1,        // 136
    kMaskDebugValue = 2,        // 140
    kMaskStopRequest = 3,       // 144
    kMaskRequestRelease = 4,    // 148
    kMaskRequestRetry = 5,      // 152
    kMaskWren = 6,              // 164
    kMaskCommsControlRead = 7,  // 168
    kMaskReadReady = 8,         // 172
    kMaskCommsDataSelect = 9,   // 176
    kMaskWriteReady = 10,       // 180
    kMaskCommsDataWrite = 11,   // 184
};

// Kinds of tagged entries (TAP commands).
inline constexpr uint32_t kCmdIrScan = 0;
inline constexpr uint32_t kCmdIrScanClock = 1;
inline constexpr uint32_t kCmdDrWrite = 2;
inline constexpr uint32_t kCmdSelectStopgate = 3;
inline constexpr uint32_t kCmdSelectDataBus = 4;
inline constexpr uint32_t kCmdClock = 5;
inline constexpr uint32_t kCmdDrWriteRunTime = 6;
// What an entry of a given kind points at.
inline constexpr bool KindTargetsMaskedEntry(uint32_t kind) { return kind == kCmdIrScan || kind == kCmdIrScanClock; }
inline constexpr bool KindTargetsCountedMask(uint32_t kind) {
    return kind == kCmdDrWrite || kind == kCmdDrWriteRunTime;
}

// Largest decode-table width (2^12 offsets already fill the largest image).
inline constexpr uint32_t kMaxDecodeWidth = 12;

}  // namespace ppd
