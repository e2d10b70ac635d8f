// TAPOp argument and result records, their XDR filters and the buffer helpers (see protocol/tapop.h).
//
// Wire rules: u32 fields are XDR unsigned ints, u8 fields XDR unsigned chars (4 bytes each),
// `char[n]` fields n XDR chars, u8[n]/u32[n] fields fixed XDR vectors, counted arrays XDR arrays
// with an explicit maximum. Decoding a text field always leaves it NUL-terminated.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/tapop_defs.h"

// A counted array. Encode: `val` points at `len` elements of the caller's. Decode: the filter
// allocates `val` (never more than the array's maximum) and FreeRecord / xdr_free releases it.
template <class T>
struct CountedArray {
    uint32_t len;
    T* val;
};

// A 40-bit scan value: bits 31..0 and bits 39..32.
struct ScanData40 {
    uint32_t low;
    uint8_t high;
};

// Maxima of the counted arrays.
namespace pp::tapop {
inline constexpr uint32_t kMaxDriverRecords = 64;
inline constexpr uint32_t kDrvDetailsSize = 513;
inline constexpr uint32_t kMaxDriverDataBytes = kMaxDriverRecords * kDrvDetailsSize;
inline constexpr uint32_t kMaxDefinitionBlockBytes = 131072;
inline constexpr uint32_t kMaxRunBlockBytes = 32768;  // run and fill blocks
inline constexpr uint32_t kMaxRunBlockWords = kMaxRunBlockBytes / 4;
inline constexpr uint32_t kMaxResultBytes = 8192;
inline constexpr uint32_t kMaxResultWords = kMaxResultBytes / 4;
inline constexpr uint32_t kNameLength = 50;  // debuggerName, driverName, callDetails
inline constexpr uint32_t kMaxScanChains = 50;
inline constexpr uint32_t kLogTextLength = 256;
inline constexpr uint32_t kDriverTextLength = 255;  // DrvDetails name and options
inline constexpr uint32_t kSequenceWords = 8;       // AnySequence TDI/TMS/TDO
}  // namespace pp::tapop

struct TAPOp_OpenConnectionIn {
    uint32_t intest;
    uint32_t scan_n;
    uint8_t scanChains[50];
    uint8_t TAPPos;
    uint8_t numScanChains;
    uint8_t startState;
    uint8_t IRLen;
    uint8_t SCSRlen;
    uint8_t allowAutoDisconnect;
    char debuggerName[50];
    char driverName[50];
};

struct TAPOp_OpenConnectionOut {
    uint8_t connectId;
    TAPOp_Error err;
};

struct TAPOp_GetDriverDetailsOut {
    uint32_t numDrivers;
    uint32_t versionNo;
    TAPOp_Error err;
    CountedArray<uint8_t> driverData;  // numDrivers DrvDetails images of 513 bytes
};

struct DrvDetails {
    uint8_t TAPPos;
    uint8_t VersionReqd;
    uint8_t IsConnected;
    char name[255];
    char options[255];
};
using Polyprobe_DriverDetails = DrvDetails;

struct TAPOp_SetLoggingIn {
    uint32_t level;
    uint8_t connectId;
};

struct TAPOp_WaitIn {
    uint32_t us_delay;
    uint8_t connectId;
};

struct TAPOp_SetAutoBypassInstructionIn {
    uint32_t auto_bypass;
    uint8_t connectId;
};

struct TAPOp_LogStringIn {
    uint8_t connectId;
    char text[256];
};

struct TarnTAP_ClockTarnIn {
    uint8_t connectId;
    uint8_t nclocks;
    uint8_t deselect;
};

struct TAPOp_AccessDR_RWIn {
    uint32_t TDI_low;
    uint32_t WRmask_low;
    uint8_t TDI_high;
    uint8_t WRmask_high;
    uint8_t connectId;
    uint8_t TDIrev;
    uint8_t TDOrev;
    uint8_t WRoffset;
    uint8_t RDoffset;
    uint8_t len;
    uint8_t deselect;
};

struct TAPOp_AccessDR_RWOut {
    uint32_t TDO_low;
    uint8_t TDO_high;
    TAPOp_Error err;
};

struct TAPOp_AccessDR_WIn {
    uint32_t TDI_low;
    uint32_t WRmask_low;
    uint8_t TDI_high;
    uint8_t WRmask_high;
    uint8_t connectId;
    uint8_t TDIrev;
    uint8_t WRoffset;
    uint8_t len;
    uint8_t deselect;
};

struct TAPOp_AccessIRIn {
    uint32_t TDI;  // 16-bit instruction
    uint8_t connectId;
    uint8_t TDIrev;
    uint8_t deselect;
};

struct TarnTAP_AccessIR_nClksIn {
    uint32_t TDI;  // 16-bit instruction
    uint8_t connectId;
    uint8_t TDIrev;
    uint8_t nclks;
    uint8_t deselect;
};

struct TarnTAP_AccessDR_RW_And_TestIn {
    uint32_t TDI_low;
    uint32_t maskBits_low;
    uint32_t resBits_low;
    uint32_t WRmask_low;
    uint32_t nTries;
    uint8_t connectId;
    uint8_t TDI_high;
    uint8_t maskBits_high;
    uint8_t resBits_high;
    uint8_t WRmask_high;
    uint8_t TDIrev;
    uint8_t TDOrev;
    uint8_t len;
    uint8_t WRoffset;
    uint8_t RDoffset;
    uint8_t deselect;
};

// Bit i of a sequence is bit (i mod 32) of word (i div 32).
struct TAPOp_AnySequence_RWIn {
    uint32_t TDI[8];
    uint32_t TMS[8];
    uint8_t connectId;
    uint8_t numTCKs;
    uint8_t deselect;
};
using TAPOp_AnySequence_WIn = TAPOp_AnySequence_RWIn;

struct TAPOp_AnySequence_RWOut {
    uint32_t TDO[8];
    TAPOp_Error err;
};

struct TAPOp_SetControlMacrosIn {
    uint32_t eventMask_low;
    uint32_t eventXOR_low;
    uint8_t eventMask_high;
    uint8_t eventXOR_high;
    uint8_t connectId;
    uint8_t flags;
    uint8_t eventMacroNo;
    uint8_t preExecMacroNo;
    uint8_t executeMacroNo;
    uint8_t postExecMacroNo;
    uint8_t stopMacroNo;
};

struct TAPOp_SystemResetSignalIn {
    uint8_t connectId;
    uint8_t level;
    uint8_t deselect;
};
using TAPOp_TestResetSignalIn = TAPOp_SystemResetSignalIn;

struct TAPOp_ReadPPBFlagsOut {
    uint8_t flags;
    TAPOp_Error err;
};

struct TAPOp_ReadPrivateFlagsOut {
    uint32_t flags;
    TAPOp_Error err;
};

struct TAPOp_WritePrivateFlagsIn {
    uint32_t flags;
    uint8_t connectId;
};

struct TAPOp_ReadCommonDataIn {
    uint8_t connectId;
    uint8_t deselect;
};
using TAPOp_GetModelDetailsIn = TAPOp_ReadCommonDataIn;

struct TAPOp_ReadCommonDataOut {
    uint32_t commonBlk[4];
    TAPOp_Error err;
};

struct TAPOp_WriteCommonDataIn {
    uint32_t commonBlk[4];
    uint8_t connectId;
    uint8_t deselect;
};

struct TAPOp_GetModelDetailsOut {
    uint32_t dataBlk[4];
    TAPOp_Error err;
};

struct TAPOp_WritePPBUser1In {
    uint8_t connectId;
    uint8_t user1;
};

struct TAPOp_WritePPBUser2In {
    uint8_t connectId;
    uint8_t user2;
};

struct TAPOp_DisplayMacroIn {
    uint8_t connectId;
    uint8_t macroNo;
};
using TAPOp_DeleteMacroIn = TAPOp_DisplayMacroIn;

struct TAPOp_DefineMacroIn {
    uint8_t connectId;
    uint8_t macroNo;
    uint8_t nTimes;
    char callDetails[50];              // MacroStepDescriptor, at most 49 characters
    CountedArray<uint8_t> ParamBlock;  // fixed parameter values, at most 131072 bytes
};

struct TAPOp_RunMacroIn {
    uint32_t resultSize;
    uint32_t nTimes;
    uint8_t connectId;
    uint8_t macroNo;
    uint8_t deselect;
    CountedArray<uint32_t> ParamBlock;  // run block words, at most 32768 bytes
};

struct TAPOp_RunMacroOut {
    uint32_t lineno_error;
    uint32_t loopno_error;
    TAPOp_Error err;
    uint32_t resultSize;
    CountedArray<uint32_t> resultBlock;  // ceil(resultSize / 4) words, at most 8192 bytes
};
using TAPOp_RunBufferedMacroOut = TAPOp_RunMacroOut;

struct TAPOp_RunBufferedMacroIn {
    uint32_t resultSize;
    uint32_t nTimes;
    uint8_t connectId;
    uint8_t macroNo;
    uint8_t bufferNo;
    uint8_t deselect;
};

struct TAPOp_FillMacroBufferIn {
    uint8_t connectId;
    uint8_t bufferNo;
    CountedArray<uint32_t> ParamBlock;  // at most 32768 bytes
};

// Packed Tarn-TAP records: travel as u32 words whose bit fields are the fields below.
struct TarnTAP_AccessDR_RWIn {  // 4 words (procedure 5)
    ScanData40 TDI;
    ScanData40 WRmask;  // all ones when the caller gave no mask
    uint8_t nclks;
    uint8_t TDIrev;    // bit 0 travels
    uint8_t TDOrev;    // bit 0 travels
    uint8_t deselect;  // bits 3..0 travel
    uint8_t connectId;
    uint8_t len;
    uint8_t WRoffset;
    uint8_t RDoffset;
};

struct TarnTAP_AccessDR_RWOut {  // 2 words: TDO low; TDO high << 8 | err (low byte)
    ScanData40 TDO;
    TAPOp_Error err;
};

struct TarnTAP_AccessDR_WIn {  // 4 words (procedure 6)
    ScanData40 TDI;
    ScanData40 WRmask;
    uint8_t TDIrev;
    uint8_t deselect;
    uint8_t connectId;
    uint8_t len;
    uint8_t WRoffset;
    uint8_t nclks;
};

struct TarnTAP_AccessDR_NoClk_WIn {  // 4 words (procedures 7 and 8): as above, no nclks
    ScanData40 TDI;
    ScanData40 WRmask;
    uint8_t TDIrev;
    uint8_t deselect;
    uint8_t connectId;
    uint8_t len;
    uint8_t WRoffset;
};

struct TarnTAP_AccessIRIn {  // packed IR word (procedures 9 and 10)
    uint16_t TDI;
    uint8_t connectId;
    uint8_t TDIrev;    // bit 0 travels
    uint8_t deselect;  // bit 0 travels
};

// The record list: X(record name, struct type). Alias names share their struct and filter.
#define PP_TAPOP_RECORDS(X)                                               \
    X(TAPOp_OpenConnectionIn, TAPOp_OpenConnectionIn)                     \
    X(TAPOp_OpenConnectionOut, TAPOp_OpenConnectionOut)                   \
    X(TAPOp_GetDriverDetailsOut, TAPOp_GetDriverDetailsOut)               \
    X(DrvDetails, DrvDetails)                                             \
    X(TAPOp_SetLoggingIn, TAPOp_SetLoggingIn)                             \
    X(TAPOp_WaitIn, TAPOp_WaitIn)                                         \
    X(TAPOp_SetAutoBypassInstructionIn, TAPOp_SetAutoBypassInstructionIn) \
    X(TAPOp_LogStringIn, TAPOp_LogStringIn)                               \
    X(TarnTAP_ClockTarnIn, TarnTAP_ClockTarnIn)                           \
    X(TAPOp_AccessDR_RWIn, TAPOp_AccessDR_RWIn)                           \
    X(TAPOp_AccessDR_RWOut, TAPOp_AccessDR_RWOut)                         \
    X(TAPOp_AccessDR_WIn, TAPOp_AccessDR_WIn)                             \
    X(TAPOp_AccessIRIn, TAPOp_AccessIRIn)                                 \
    X(TarnTAP_AccessIR_nClksIn, TarnTAP_AccessIR_nClksIn)                 \
    X(TarnTAP_AccessDR_RW_And_TestIn, TarnTAP_AccessDR_RW_And_TestIn)     \
    X(TAPOp_AnySequence_RWIn, TAPOp_AnySequence_RWIn)                     \
    X(TAPOp_AnySequence_RWOut, TAPOp_AnySequence_RWOut)                   \
    X(TAPOp_SetControlMacrosIn, TAPOp_SetControlMacrosIn)                 \
    X(TAPOp_SystemResetSignalIn, TAPOp_SystemResetSignalIn)               \
    X(TAPOp_ReadPPBFlagsOut, TAPOp_ReadPPBFlagsOut)                       \
    X(TAPOp_ReadPrivateFlagsOut, TAPOp_ReadPrivateFlagsOut)               \
    X(TAPOp_WritePrivateFlagsIn, TAPOp_WritePrivateFlagsIn)               \
    X(TAPOp_ReadCommonDataIn, TAPOp_ReadCommonDataIn)                     \
    X(TAPOp_ReadCommonDataOut, TAPOp_ReadCommonDataOut)                   \
    X(TAPOp_WriteCommonDataIn, TAPOp_WriteCommonDataIn)                   \
    X(TAPOp_GetModelDetailsOut, TAPOp_GetModelDetailsOut)                 \
    X(TAPOp_WritePPBUser1In, TAPOp_WritePPBUser1In)                       \
    X(TAPOp_WritePPBUser2In, TAPOp_WritePPBUser2In)                       \
    X(TAPOp_DisplayMacroIn, TAPOp_DisplayMacroIn)                         \
    X(TAPOp_DefineMacroIn, TAPOp_DefineMacroIn)                           \
    X(TAPOp_RunMacroIn, TAPOp_RunMacroIn)                                 \
    X(TAPOp_RunMacroOut, TAPOp_RunMacroOut)                               \
    X(TAPOp_RunBufferedMacroIn, TAPOp_RunBufferedMacroIn)                 \
    X(TAPOp_FillMacroBufferIn, TAPOp_FillMacroBufferIn)                   \
    X(TarnTAP_AccessDR_RWIn, TarnTAP_AccessDR_RWIn)                       \
    X(TarnTAP_AccessDR_RWOut, TarnTAP_AccessDR_RWOut)                     \
    X(TarnTAP_AccessDR_WIn, TarnTAP_AccessDR_WIn)                         \
    X(TarnTAP_AccessDR_NoClk_WIn, TarnTAP_AccessDR_NoClk_WIn)             \
    X(TarnTAP_AccessIRIn, TarnTAP_AccessIRIn)

#define PP_TAPOP_ALIASES(X)                               \
    X(Polyprobe_DriverDetails, DrvDetails)                \
    X(TAPOp_AnySequence_WIn, TAPOp_AnySequence_RWIn)      \
    X(TAPOp_TestResetSignalIn, TAPOp_SystemResetSignalIn) \
    X(TAPOp_GetModelDetailsIn, TAPOp_ReadCommonDataIn)    \
    X(TAPOp_DeleteMacroIn, TAPOp_DisplayMacroIn)          \
    X(TAPOp_RunBufferedMacroOut, TAPOp_RunMacroOut)

// XDR filters: encode, decode or free one record; false as soon as one field fails.
// The macro arguments are a name and a type name; neither can stand in parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PP_TAPOP_DECLARE_FILTER(name, type) bool_t xdr_##name(XDR* xdrs, type* rec);
PP_TAPOP_RECORDS(PP_TAPOP_DECLARE_FILTER)
PP_TAPOP_ALIASES(PP_TAPOP_DECLARE_FILTER)
#undef PP_TAPOP_DECLARE_FILTER
bool_t xdr_TAPOp_Error(XDR* xdrs, TAPOp_Error* err);

namespace pp::tapop {

// Everything one record type needs on either transport, usable without knowing the type.
struct RecordCodec {
    const char* name;
    size_t size;                             // sizeof the struct; all records are zero-initialisable
    uint32_t imageSize;                      // bytes of its byte image (shared-memory record)
    bool_t (*filter)(XDR* xdrs, void* rec);  // the record's XDR filter
    xdrproc_t xdrproc;                       // the same filter, for clnt_call / svc_getargs
    // Shared-memory images (protocol/tapop_shm.h): record at offset 4, bulk data at 256.
    bool (*shmWrite)(uint8_t* block, size_t blockSize, const void* rec);
    bool (*shmRead)(const uint8_t* block, size_t blockSize, void* rec);
};

namespace codec {
#define PP_TAPOP_DECLARE_CODEC(name, type) extern const RecordCodec name;
PP_TAPOP_RECORDS(PP_TAPOP_DECLARE_CODEC)
PP_TAPOP_ALIASES(PP_TAPOP_DECLARE_CODEC)
#undef PP_TAPOP_DECLARE_CODEC
extern const RecordCodec ConnectionId;  // bare u8 connection id
extern const RecordCodec Int;           // bare int (capacity of TAPOp_GetDriverDetails)
extern const RecordCodec Error;         // bare TAPOp_Error
}  // namespace codec

// The codec of a record type (for the typed helpers below).
#define PP_TAPOP_CODEC_FOR(name, type) \
    inline const RecordCodec& CodecFor(const type*) { return codec::name; }
PP_TAPOP_RECORDS(PP_TAPOP_CODEC_FOR)
#undef PP_TAPOP_CODEC_FOR

// The C++ type behind each codec name of the procedure table.
namespace wire {
// The macro arguments are a name and a type name; neither can stand in parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PP_TAPOP_WIRE_TYPE(name, type) using name = ::type;
PP_TAPOP_RECORDS(PP_TAPOP_WIRE_TYPE)
PP_TAPOP_ALIASES(PP_TAPOP_WIRE_TYPE)
#undef PP_TAPOP_WIRE_TYPE
using ConnectionId = uint8_t;
using Int = int32_t;
using Error = TAPOp_Error;
}  // namespace wire

// The row of procedure N as types and constants (for code generated per procedure).
template <uint32_t N>
struct Proc;
#define PP_TAPOP_PROC_ROW(n, Id, Name, In_, Out_, Use_, Gate_, Flags_, ...) \
    template <>                                                             \
    struct Proc<n> {                                                        \
        using In = wire::In_;                                               \
        using Out = wire::Out_;                                             \
        static constexpr uint32_t kNumber = n;                              \
        static constexpr const char* kName = #Name;                         \
        static constexpr const RecordCodec* kIn = &codec::In_;              \
        static constexpr const RecordCodec* kOut = &codec::Out_;            \
        static constexpr MacroUse kUse = MacroUse::Use_;                    \
        static constexpr uint32_t kGate = Gate_;                            \
        static constexpr uint32_t kFlags = Flags_;                          \
    };
PP_TAPOP_PROCEDURES(PP_TAPOP_PROC_ROW)
#undef PP_TAPOP_PROC_ROW

// Largest sizeof of any record: an argument or result area of this size holds every record.
size_t MaxRecordSize();

// Encode `rec` into `out` (resized to the exact XDR size). False when a field fails (for
// example a counted array above its maximum).
bool XdrEncode(const RecordCodec& c, const void* rec, std::vector<uint8_t>& out);
// Decode `size` bytes into `rec`, which is zeroed first. On failure anything allocated is
// freed, `rec` is zeroed again and the result is false. `used` receives the bytes consumed.
bool XdrDecode(const RecordCodec& c, const uint8_t* data, size_t size, void* rec, size_t* used = nullptr);
// Release the counted arrays of a decoded record and zero their fields.
void FreeRecord(const RecordCodec& c, void* rec);

template <class T>
bool XdrEncode(const T& rec, std::vector<uint8_t>& out) {
    return XdrEncode(CodecFor(&rec), &rec, out);
}
template <class T>
bool XdrDecode(const uint8_t* data, size_t size, T& rec, size_t* used = nullptr) {
    return XdrDecode(CodecFor(&rec), data, size, &rec, used);
}
template <class T>
void FreeRecord(T& rec) {
    FreeRecord(CodecFor(&rec), &rec);
}

// Packed Tarn-TAP words. Unpacking keeps only what the words carry.
void Pack(const TarnTAP_AccessDR_RWIn& r, uint32_t w[4]);
void Unpack(const uint32_t w[4], TarnTAP_AccessDR_RWIn& r);
void Pack(const TarnTAP_AccessDR_RWOut& r, uint32_t w[2]);
void Unpack(const uint32_t w[2], TarnTAP_AccessDR_RWOut& r);
void Pack(const TarnTAP_AccessDR_WIn& r, uint32_t w[4]);
void Unpack(const uint32_t w[4], TarnTAP_AccessDR_WIn& r);
void Pack(const TarnTAP_AccessDR_NoClk_WIn& r, uint32_t w[4]);
void Unpack(const uint32_t w[4], TarnTAP_AccessDR_NoClk_WIn& r);
uint32_t Pack(const TarnTAP_AccessIRIn& r);
void Unpack(uint32_t w, TarnTAP_AccessIRIn& r);

// A null mask pointer means all ones.
inline ScanData40 MaskOrAllOnes(const ScanData40* mask) { return mask ? *mask : ScanData40{0xFFFFFFFFu, 0xFF}; }

// DrvDetails byte image (513 bytes): 0 TAPPos, 1 VersionReqd, 2 IsConnected, 3 name[255],
// 258 options[255]. Reading force-terminates both texts.
void WriteDrvDetailsImage(const DrvDetails& d, uint8_t out[513]);
void ReadDrvDetailsImage(const uint8_t in[513], DrvDetails& d);
// The driver records of a decoded TAPOp_GetDriverDetailsOut: false when the byte count is not
// numDrivers x 513 or exceeds `capacity` records; otherwise `count` records are filled.
bool ReadDriverRecords(const TAPOp_GetDriverDetailsOut& out, DrvDetails* records, uint32_t capacity, uint32_t* count);

// Copy text into a fixed field of n bytes, cut to n - 1 characters and always terminated.
void CopyText(char* dst, size_t n, const char* src);

}  // namespace pp::tapop
