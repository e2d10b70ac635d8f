// The server procedures: one per TAPOp procedure, shared by the RPC dispatcher (transport 0) and the
// shared-memory thread (transport 1). Each takes the protocol lock, writes its log line, calls its
// engine operation and fills the caller's transport's own result record.
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/debuglog.h"
#include "protocol/tapop.h"
#include "server/engine/connections.h"
#include "server/engine/engine.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"
#include "server/engine/ring.h"
#include "server/engine/service/engine_calls.h"
#include "server/engine/service/service.h"

namespace engine::service {
namespace {

constexpr size_t kParamLogBytes = 1000;
constexpr size_t kLogPiece = 900;  // below the notice block's text capacity
constexpr uint32_t kKickThreshold = 30;

// One log text, built piece by piece and handed to the window as one or more notices.
class LogText {
public:
    void F(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (n > 0) s_.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
    }
    // Text from a peer: control characters escaped, never used as a format.
    void Peer(const char* text, size_t max) { s_ += pp::EscapeControl(std::string_view(text, strnlen(text, max))); }
    void Bytes(const uint8_t* p, size_t n, bool cut) {
        size_t shown = cut && n > kParamLogBytes ? kParamLogBytes : n;
        for (size_t i = 0; i < shown; ++i) F("0x%02X ", p[i]);
        if (shown < n) s_ += "*** DISPLAY TRUNCATED ***";
    }
    void WordBytes(const uint32_t* w, size_t words, bool cut) {
        std::string bytes;
        bytes.resize(words * 4);
        for (size_t i = 0; i < words; ++i) pp::tapop::StoreLE32(reinterpret_cast<uint8_t*>(&bytes[i * 4]), w[i]);
        Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), cut);
    }
    // Words of a TMS/TDI sequence, from the highest used word down to word 0.
    void SeqWords(const uint32_t* w, uint32_t numTCKs) {
        uint32_t words = (numTCKs + 31) / 32;
        if (words > pp::tapop::kSequenceWords) words = pp::tapop::kSequenceWords;
        for (uint32_t i = words; i-- > 0;) F("0x%08X ", w[i]);
    }
    void Send(Engine& eng) {
        for (size_t at = 0; at < s_.size(); at += kLogPiece) Notify_LogText(eng, s_.substr(at, kLogPiece).c_str(), 0);
        s_.clear();
    }

private:
    std::string s_;
};

// The macro argument is a type name, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ARG(T) const T& a = *static_cast<const T*>(in)
#define RES(T) const T& r = *static_cast<const T*>(out)
#define OUT(T) T& r = *static_cast<T*>(out)
// NOLINTEND(bugprone-macro-parentheses)

int ConnOf(const void* in) { return *static_cast<const uint8_t*>(in); }  // bare id
template <class T>
int ConnField(const void* in) {
    return static_cast<const T*>(in)->connectId;
}
int NoConn(const void*) { return -1; }

void ErrResult(LogText& t, const void* out) { t.F(" => err=%i\n", *static_cast<const TAPOp_Error*>(out)); }
void CloseParen(LogText& t, const void*) { t.F(")"); }

struct Entry {
    uint32_t number;
    int (*conn)(const void* in);
    void (*args)(LogText& t, const void* in);
    void (*result)(LogText& t, const void* out);  // null: no result text
    void (*call)(Engine& eng, const void* in, void* out, int transport);
    bool kick;
    size_t errOffset;
};

constexpr size_t kResultBytes = ProtocolState::kResultBytes;

template <class T>
constexpr bool FitsResult() {
    return sizeof(T) <= kResultBytes;
}
static_assert(FitsResult<TAPOp_AnySequence_RWOut>() && FitsResult<TAPOp_RunMacroOut>() &&
              FitsResult<TAPOp_GetDriverDetailsOut>() && FitsResult<TAPOp_ReadCommonDataOut>());

void CallOpenConnection(Engine& eng, const void* in, void* out, int) {
    ARG(TAPOp_OpenConnectionIn);
    OUT(TAPOp_OpenConnectionOut);
    r.err = static_cast<TAPOp_Error>(Engine_OpenConnection(eng, a, &r.connectId));
}

void ArgsOpenConnection(LogText& t, const void* in) {
    ARG(TAPOp_OpenConnectionIn);
    t.F("TAPPos=%i, numScanChains=%i, scanChains={", a.TAPPos, a.numScanChains);
    uint32_t n = a.numScanChains;
    if (n > pp::tapop::kMaxScanChains) n = pp::tapop::kMaxScanChains;  // bounded by the array
    for (uint32_t i = 0; i < n; ++i) t.F("%i%c", a.scanChains[i], i + 1 == n ? '}' : ',');
    if (n == 0) t.F("}");
    t.F(", startState=%i, IRLen=%i, intest=%i, SCSRlen=%i, scan_n=%i, allowAutoDisconnect=%i", a.startState, a.IRLen,
        static_cast<int>(a.intest), a.SCSRlen, static_cast<int>(a.scan_n), a.allowAutoDisconnect);
    t.F(", debuggerName=\"");
    t.Peer(a.debuggerName, sizeof a.debuggerName);
    t.F("\", driverName=\"");
    t.Peer(a.driverName, sizeof a.driverName);
    t.F("\")");
}

void ResultOpenConnection(LogText& t, const void* out) {
    RES(TAPOp_OpenConnectionOut);
    t.F(" => err=%i, connectId=%i\n", r.err, r.connectId);
}

void CallGetDriverDetails(Engine& eng, const void* in, void* out, int transport) {
    OUT(TAPOp_GetDriverDetailsOut);
    int32_t requested = *static_cast<const int32_t*>(in);
    // The area is the caller's transport's own, freed when that transport asks again; the request
    // is bounded by the largest driver table there can be.
    std::free(eng.protocol().driverAreas[transport]);
    eng.protocol().driverAreas[transport] = nullptr;
    uint32_t capacity = requested < 0 ? 0 : static_cast<uint32_t>(requested);
    if (capacity > pp::tapop::kMaxDriverRecords) capacity = pp::tapop::kMaxDriverRecords;
    eng.protocol().driverAreas[transport] =
        static_cast<uint8_t*>(std::calloc(capacity ? capacity : 1, pp::tapop::kDrvDetailsSize));
    uint32_t count = capacity;
    uint32_t version = 0;
    uint32_t err = eng.protocol().driverAreas[transport]
                       ? Notify_GetDriverDetails(eng, eng.protocol().driverAreas[transport], &count, &version)
                       : 1;
    if (count > capacity) count = capacity;
    r.err = static_cast<TAPOp_Error>(err);
    r.numDrivers = count;
    r.versionNo = version;
    r.driverData.len = count * pp::tapop::kDrvDetailsSize;
    r.driverData.val = eng.protocol().driverAreas[transport];
}

void ResultGetDriverDetails(LogText& t, const void* out) {
    RES(TAPOp_GetDriverDetailsOut);
    t.F(" => err=%i, numDrivers=%i, versionNo=0x%02X (V%X.%X)", r.err, r.numDrivers, r.versionNo,
        (r.versionNo >> 4) & 0xF, r.versionNo & 0xF);
    for (uint32_t i = 0; i < r.numDrivers && r.driverData.val; ++i) {
        DrvDetails d;
        pp::tapop::ReadDrvDetailsImage(r.driverData.val + i * pp::tapop::kDrvDetailsSize, d);
        t.F(", driver %i = {TAPPos=%i, name=\"", i, d.TAPPos);
        t.Peer(d.name, sizeof d.name);
        t.F("\", options=\"");
        t.Peer(d.options, sizeof d.options);
        t.F("\", VersionReqd=%i, IsConnected=%i}", d.VersionReqd, d.IsConnected);
    }
    t.F("\n");
}

void ArgsDRRWTarn(LogText& t, const void* in) {
    ARG(TarnTAP_AccessDR_RWIn);
    t.F("TDI=0x%02X%08X, TDIrev=%i, TDOrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, RDoffset=%i, nclks=%i, "
        "deselect=%i)",
        a.TDI.high, a.TDI.low, a.TDIrev, a.TDOrev, a.len, a.WRoffset, a.WRmask.high, a.WRmask.low, a.RDoffset, a.nclks,
        a.deselect);
}
void ResultDRRWTarn(LogText& t, const void* out) {
    RES(TarnTAP_AccessDR_RWOut);
    t.F(" => err=%i, TDO=0x%02X%08X\n", r.err, r.TDO.high, r.TDO.low);
}
void ArgsDRWTarn(LogText& t, const void* in) {
    ARG(TarnTAP_AccessDR_WIn);
    t.F("TDI=0x%02X%08X, TDIrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, nclks=%i, deselect=%i)", a.TDI.high,
        a.TDI.low, a.TDIrev, a.len, a.WRoffset, a.WRmask.high, a.WRmask.low, a.nclks, a.deselect);
}
void ArgsDRNoClk(LogText& t, const void* in) {
    ARG(TarnTAP_AccessDR_NoClk_WIn);
    t.F("TDI=0x%02X%08X, TDIrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, deselect=%i)", a.TDI.high, a.TDI.low,
        a.TDIrev, a.len, a.WRoffset, a.WRmask.high, a.WRmask.low, a.deselect);
}
void ArgsDRW(LogText& t, const void* in) {
    ARG(TAPOp_AccessDR_WIn);
    t.F("TDI=0x%02X%08X, TDIrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, deselect=%i)", a.TDI_high, a.TDI_low,
        a.TDIrev, a.len, a.WRoffset, a.WRmask_high, a.WRmask_low, a.deselect);
}
void ArgsIRTarn(LogText& t, const void* in) {
    ARG(TarnTAP_AccessIRIn);
    t.F("TDI=0x%04X, TDIrev=%i, deselect=%i)", a.TDI, a.TDIrev, a.deselect);
}
void ArgsIR(LogText& t, const void* in) {
    ARG(TAPOp_AccessIRIn);
    t.F("TDI=0x%04X, TDIrev=%i, deselect=%i)", static_cast<unsigned>(a.TDI), a.TDIrev, a.deselect);
}
void ArgsClock(LogText& t, const void* in) {
    ARG(TarnTAP_ClockTarnIn);
    t.F("nclocks=%i, deselect=%i)", a.nclocks, a.deselect);
}
void ArgsReset(LogText& t, const void* in) {
    ARG(TAPOp_SystemResetSignalIn);
    t.F("level=%i, deselect=%i)", a.level, a.deselect);
}
void ArgsDRRW(LogText& t, const void* in) {
    ARG(TAPOp_AccessDR_RWIn);
    t.F("TDI=0x%02X%08X, TDIrev=%i, TDOrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, RDoffset=%i, deselect=%i)",
        a.TDI_high, a.TDI_low, a.TDIrev, a.TDOrev, a.len, a.WRoffset, a.WRmask_high, a.WRmask_low, a.RDoffset,
        a.deselect);
}
void ResultDRRW(LogText& t, const void* out) {
    RES(TAPOp_AccessDR_RWOut);
    t.F(" => err=%i, TDO=0x%02X%08X\n", r.err, r.TDO_high, r.TDO_low);
}
void ArgsSequence(LogText& t, const void* in) {
    ARG(TAPOp_AnySequence_RWIn);
    t.F("numTCKs=%i, TDI=", a.numTCKs);
    t.SeqWords(a.TDI, a.numTCKs);
    t.F(", TMS=");
    t.SeqWords(a.TMS, a.numTCKs);
    t.F(", deselect=%i)", a.deselect);
}
// The TDO words count as many TCKs as the request; the result alone does not say, so all 8 words.
void ResultSequence(LogText& t, const void* out) {
    RES(TAPOp_AnySequence_RWOut);
    t.F(" => err=%i", r.err);
    t.F(", TDO=");
    t.SeqWords(r.TDO, 256);
    t.F("\n");
}
void ArgsControlMacros(LogText& t, const void* in) {
    ARG(TAPOp_SetControlMacrosIn);
    t.F("flags=0x%02X, eventMacroNo=%i, preExecMacroNo=%i, executeMacroNo=%i, postExecMacroNo=%i, stopMacroNo=%i, "
        "eventMask=0x%02X%08X, eventXOR=0x%02X%08X)",
        a.flags, a.eventMacroNo, a.preExecMacroNo, a.executeMacroNo, a.postExecMacroNo, a.stopMacroNo, a.eventMask_high,
        a.eventMask_low, a.eventXOR_high, a.eventXOR_low);
}
void ResultPPBFlags(LogText& t, const void* out) {
    RES(TAPOp_ReadPPBFlagsOut);
    t.F(" => err=%i, flags=0x%02X\n", r.err, r.flags);
}
void ResultPrivateFlags(LogText& t, const void* out) {
    RES(TAPOp_ReadPrivateFlagsOut);
    t.F(" => err=%i, flags=0x%02X\n", r.err, r.flags);
}
void ArgsDefineMacro(LogText& t, const void* in) {
    ARG(TAPOp_DefineMacroIn);
    t.F("macroNo=%i, callDetails=\"", a.macroNo);
    t.Peer(a.callDetails, sizeof a.callDetails);
    t.F("\", nTimes=%i, ParamBlock_len=%i, ParamBlock=", a.nTimes, a.ParamBlock.len);
    if (a.ParamBlock.val) t.Bytes(a.ParamBlock.val, a.ParamBlock.len, true);
    t.F(")");
}
void ArgsRunMacro(LogText& t, const void* in) {
    ARG(TAPOp_RunMacroIn);
    t.F("macroNo=%i, nTimes=%i, deselect=%i, resultSize=%i, ParamBlock_len=%i, ParamBlock=", a.macroNo, a.nTimes,
        a.deselect, a.resultSize, a.ParamBlock.len);
    if (a.ParamBlock.val) t.WordBytes(a.ParamBlock.val, a.ParamBlock.len, true);
    t.F(")");
}
void ResultRunMacro(LogText& t, const void* out) {
    RES(TAPOp_RunMacroOut);
    t.F(" => err=%i, loopno_error=%i, lineno_error=%i, resultSize=%i, resultBlock=", r.err, r.loopno_error,
        r.lineno_error, r.resultSize);
    if (r.resultBlock.val) {
        size_t bytes = std::min<size_t>(r.resultSize, size_t{r.resultBlock.len} * 4);
        std::string image(size_t{r.resultBlock.len} * 4, '\0');
        for (uint32_t i = 0; i < r.resultBlock.len; ++i)
            pp::tapop::StoreLE32(reinterpret_cast<uint8_t*>(&image[i * 4]), r.resultBlock.val[i]);
        t.Bytes(reinterpret_cast<const uint8_t*>(image.data()), bytes, false);
    }
    t.F("\n");
}

void CallRunMacro(Engine& eng, const void* in, void* out, int transport) {
    ARG(TAPOp_RunMacroIn);
    OUT(TAPOp_RunMacroOut);
    uint32_t* area = eng.protocol().resultBlocks[transport];
    // The engine sees the caller's capacity (it refuses one above its limit with 24 before it writes
    // anything); only the reply area is clipped to the block that carries it.
    uint32_t capacity = a.resultSize > pp::tapop::kMaxResultBytes ? pp::tapop::kMaxResultBytes : a.resultSize;
    uint32_t produced = 0;
    uint32_t blockLen = std::min<uint32_t>(eng.protocol().runBlockBytes, a.ParamBlock.len * 4);
    r.err = static_cast<TAPOp_Error>(Engine_RunMacro(eng, a, blockLen, reinterpret_cast<uint8_t*>(area), a.resultSize,
                                                     &produced, &r.lineno_error, &r.loopno_error));
    // The reply carries the words of the bytes produced, not the caller's whole capacity: a
    // register read that leaves room for 8 KiB and fills 70 bytes sends 18 words. The last word's
    // bytes past the result are cleared, so nothing of an earlier run goes out.
    r.resultSize = std::min(produced, capacity);
    const uint32_t words = pp::tapop::WordsForBytes(r.resultSize);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(area);
    std::memset(bytes + r.resultSize, 0, size_t{words} * 4 - r.resultSize);
    // The block's bytes are the little-endian image of its words (already so on a little-endian host).
    if constexpr (std::endian::native != std::endian::little) {
        for (uint32_t i = 0; i < words; ++i) area[i] = pp::tapop::LoadLE32(bytes + size_t{i} * 4);
    }
    r.resultBlock.len = words;
    r.resultBlock.val = area;
}

void ArgsMacroNo(LogText& t, const void* in) {
    ARG(TAPOp_DisplayMacroIn);
    t.F("macroNo=%i)", a.macroNo);
}
void ArgsConnectId(LogText& t, const void* in) { t.F("connectId=%i)", ConnOf(in)); }
void ArgsDRRWTest(LogText& t, const void* in) {
    ARG(TarnTAP_AccessDR_RW_And_TestIn);
    t.F("TDI=0x%02X%08X, TDIrev=%i, TDOrev=%i, len=%i, maskBits=0x%02X%08X, resBits=0x%02X%08X, WRoffset=%i, "
        "WRmask=0x%02X%08X, RDoffset=%i, nTries=%i, deselect=%i)",
        a.TDI_high, a.TDI_low, a.TDIrev, a.TDOrev, a.len, a.maskBits_high, a.maskBits_low, a.resBits_high,
        a.resBits_low, a.WRoffset, a.WRmask_high, a.WRmask_low, a.RDoffset, static_cast<int>(a.nTries), a.deselect);
}
void ArgsWriteFlags(LogText& t, const void* in) {
    ARG(TAPOp_WritePrivateFlagsIn);
    t.F("flags=0x%02X)", a.flags);
}
void ArgsReadCommon(LogText& t, const void* in) {
    ARG(TAPOp_ReadCommonDataIn);
    t.F(", deselect=%i)", a.deselect);
}
void ResultReadCommon(LogText& t, const void* out) {
    RES(TAPOp_ReadCommonDataOut);
    t.F(" => err=%i, commonBlk[0..3]=0x%08X 0x%08X 0x%08X 0x%08X\n", r.err, r.commonBlk[0], r.commonBlk[1],
        r.commonBlk[2], r.commonBlk[3]);
}
void ArgsWriteCommon(LogText& t, const void* in) {
    ARG(TAPOp_WriteCommonDataIn);
    t.F("commonBlk[0..3]=0x%08X 0x%08X 0x%08X 0x%08X, deselect=%i)", a.commonBlk[0], a.commonBlk[1], a.commonBlk[2],
        a.commonBlk[3], a.deselect);
}
void ArgsUser1(LogText& t, const void* in) {
    ARG(TAPOp_WritePPBUser1In);
    t.F("user1=%i)", a.user1);
}
void ArgsUser2(LogText& t, const void* in) {
    ARG(TAPOp_WritePPBUser2In);
    t.F("user2=%i)", a.user2);
}
void ArgsFillBuffer(LogText& t, const void* in) {
    ARG(TAPOp_FillMacroBufferIn);
    t.F("bufferNo=%i, ParamBlock_len=%i, ParamBlock=", a.bufferNo, a.ParamBlock.len);
    if (a.ParamBlock.val) t.WordBytes(a.ParamBlock.val, a.ParamBlock.len, true);
    t.F(")");
}
void ArgsModel(LogText& t, const void* in) {
    ARG(TAPOp_GetModelDetailsIn);
    t.F("deselect=%i)", a.deselect);
}
void ResultModel(LogText& t, const void* out) {
    RES(TAPOp_GetModelDetailsOut);
    t.F(" => err=%i, dataBlk[0..3]=0x%08X 0x%08X 0x%08X 0x%08X\n", r.err, r.dataBlk[0], r.dataBlk[1], r.dataBlk[2],
        r.dataBlk[3]);
}
void ArgsWait(LogText& t, const void* in) {
    ARG(TAPOp_WaitIn);
    t.F("us_delay=%i)", static_cast<int>(a.us_delay));
}
void ArgsBypass(LogText& t, const void* in) {
    ARG(TAPOp_SetAutoBypassInstructionIn);
    t.F("auto_bypass=%i)", static_cast<int>(a.auto_bypass));
}
void ArgsIRnClks(LogText& t, const void* in) {
    ARG(TarnTAP_AccessIR_nClksIn);
    t.F("TDI=0x%04X, TDIrev=%i, nclks=%i, deselect=%i)", static_cast<unsigned>(a.TDI), a.TDIrev, a.nclks, a.deselect);
}

void SetErr(void* out, TAPOp_Error e) { *static_cast<TAPOp_Error*>(out) = e; }

#define ERR_CALL(T, expr)                             \
    [](Engine& eng, const void* in, void* out, int) { \
        ARG(T);                                       \
        (void)a;                                      \
        (void)eng;                                    \
        SetErr(out, static_cast<TAPOp_Error>(expr));  \
    }
#define ID_CALL(expr)                                  \
    [](Engine& eng, const void* in, void* out, int) {  \
        uint8_t id = *static_cast<const uint8_t*>(in); \
        (void)id;                                      \
        (void)eng;                                     \
        SetErr(out, static_cast<TAPOp_Error>(expr));   \
    }

constexpr size_t E0 = 0;

const Entry kEntries[] = {
    {1, NoConn, ArgsOpenConnection, ResultOpenConnection, CallOpenConnection, false,
     offsetof(TAPOp_OpenConnectionOut, err)},
    {2, ConnOf, ArgsConnectId, ErrResult, ID_CALL(Engine_CloseConnection(eng, id)), false, E0},
    {3, NoConn, [](LogText& t, const void* in) { t.F("numDrivers=%i)", *static_cast<const int32_t*>(in)); },
     ResultGetDriverDetails, CallGetDriverDetails, false, offsetof(TAPOp_GetDriverDetailsOut, err)},
    {4, ConnField<TAPOp_SetLoggingIn>, nullptr, nullptr,
     ERR_CALL(TAPOp_SetLoggingIn, TAPOp_SetLogging(eng, a.connectId, a.level)), false, E0},
    {5, ConnField<TarnTAP_AccessDR_RWIn>, ArgsDRRWTarn, ResultDRRWTarn,
     [](Engine& eng, const void* in, void* out, int) {
         ARG(TarnTAP_AccessDR_RWIn);
         OUT(TarnTAP_AccessDR_RWOut);
         r.err = static_cast<TAPOp_Error>(Engine_TarnAccessDR_RW(eng, a, &r.TDO));
     },
     false, offsetof(TarnTAP_AccessDR_RWOut, err)},
    {6, ConnField<TarnTAP_AccessDR_WIn>, ArgsDRWTarn, ErrResult,
     ERR_CALL(TarnTAP_AccessDR_WIn, Engine_TarnAccessDR_W(eng, a)), true, E0},
    {7, ConnField<TarnTAP_AccessDR_NoClk_WIn>, ArgsDRNoClk, ErrResult,
     ERR_CALL(TarnTAP_AccessDR_NoClk_WIn, Engine_TarnAccessDR_NoClk_W(eng, a)), true, E0},
    {8, ConnField<TarnTAP_AccessDR_NoClk_WIn>, ArgsDRNoClk, ErrResult,
     ERR_CALL(TarnTAP_AccessDR_NoClk_WIn, Engine_TarnAccessDR_1Clk_W(eng, a)), true, E0},
    {9, ConnField<TarnTAP_AccessIRIn>, ArgsIRTarn, ErrResult, ERR_CALL(TarnTAP_AccessIRIn, Engine_TarnAccessIR(eng, a)),
     true, E0},
    {10, ConnField<TarnTAP_AccessIRIn>, ArgsIRTarn, ErrResult,
     ERR_CALL(TarnTAP_AccessIRIn, Engine_TarnAccessIR_1Clk(eng, a)), true, E0},
    {11, ConnField<TarnTAP_ClockTarnIn>, ArgsClock, ErrResult,
     ERR_CALL(TarnTAP_ClockTarnIn, Engine_TarnClockTarn(eng, a)), true, E0},
    {12, ConnField<TAPOp_AccessDR_WIn>, ArgsDRW, ErrResult, ERR_CALL(TAPOp_AccessDR_WIn, Engine_AccessDR_W(eng, a)),
     true, E0},
    {13, ConnField<TAPOp_SystemResetSignalIn>, ArgsReset, ErrResult,
     ERR_CALL(TAPOp_SystemResetSignalIn, Engine_SystemResetSignal(eng, a)), false, E0},
    {14, ConnField<TAPOp_AccessDR_RWIn>, ArgsDRRW, ResultDRRW,
     [](Engine& eng, const void* in, void* out, int) {
         ARG(TAPOp_AccessDR_RWIn);
         OUT(TAPOp_AccessDR_RWOut);
         r.err = static_cast<TAPOp_Error>(Engine_AccessDR_RW(eng, a, &r.TDO_low, &r.TDO_high));
     },
     false, offsetof(TAPOp_AccessDR_RWOut, err)},
    {15, ConnField<TAPOp_AccessIRIn>, ArgsIR, ErrResult, ERR_CALL(TAPOp_AccessIRIn, Engine_AccessIR(eng, a)), true, E0},
    {16, ConnField<TAPOp_AnySequence_RWIn>, ArgsSequence, ResultSequence,
     [](Engine& eng, const void* in, void* out, int) {
         ARG(TAPOp_AnySequence_RWIn);
         OUT(TAPOp_AnySequence_RWOut);
         r.err = static_cast<TAPOp_Error>(Engine_AnySequence_RW(eng, a, r.TDO));
     },
     false, offsetof(TAPOp_AnySequence_RWOut, err)},
    {17, ConnField<TAPOp_AnySequence_RWIn>, ArgsSequence, ErrResult,
     ERR_CALL(TAPOp_AnySequence_RWIn, Engine_AnySequence_W(eng, a)), true, E0},
    {18, ConnField<TAPOp_SetControlMacrosIn>, ArgsControlMacros, ErrResult,
     ERR_CALL(TAPOp_SetControlMacrosIn, Engine_SetControlMacros(eng, a)), true, E0},
    {19, ConnOf, CloseParen, ResultPPBFlags,
     [](Engine& eng, const void* in, void* out, int) {
         OUT(TAPOp_ReadPPBFlagsOut);
         r.err = static_cast<TAPOp_Error>(Engine_ReadPPBFlags(eng, *static_cast<const uint8_t*>(in), &r.flags));
     },
     true, offsetof(TAPOp_ReadPPBFlagsOut, err)},
    {20, ConnField<TAPOp_DefineMacroIn>, ArgsDefineMacro, ErrResult,
     ERR_CALL(TAPOp_DefineMacroIn, Engine_DefineMacro(eng, a)), true, E0},
    {21, ConnField<TAPOp_RunMacroIn>, ArgsRunMacro, ResultRunMacro, CallRunMacro, true,
     offsetof(TAPOp_RunMacroOut, err)},
    {22, ConnField<TAPOp_DisplayMacroIn>, ArgsMacroNo, ErrResult,
     ERR_CALL(TAPOp_DisplayMacroIn, Engine_DisplayMacro(eng, a)), true, E0},
    {23, ConnField<TAPOp_DisplayMacroIn>, ArgsMacroNo, ErrResult,
     ERR_CALL(TAPOp_DisplayMacroIn, Engine_DeleteMacro(eng, a)), true, E0},
    {24, ConnOf, CloseParen, ErrResult, ID_CALL(Engine_DeleteAllMacros(eng, id)), true, E0},
    {25, ConnField<TarnTAP_AccessDR_RW_And_TestIn>, ArgsDRRWTest, ErrResult,
     ERR_CALL(TarnTAP_AccessDR_RW_And_TestIn, Engine_TarnAccessDR_RW_And_Test(eng, a)), false, E0},
    {26, ConnOf, CloseParen, ResultPrivateFlags,
     [](Engine& eng, const void* in, void* out, int) {
         OUT(TAPOp_ReadPrivateFlagsOut);
         r.err = static_cast<TAPOp_Error>(Engine_ReadPrivateFlags(eng, *static_cast<const uint8_t*>(in), &r.flags));
     },
     true, offsetof(TAPOp_ReadPrivateFlagsOut, err)},
    {27, ConnField<TAPOp_WritePrivateFlagsIn>, ArgsWriteFlags, ErrResult,
     ERR_CALL(TAPOp_WritePrivateFlagsIn, Engine_WritePrivateFlags(eng, a)), true, E0},
    {28, ConnField<TAPOp_ReadCommonDataIn>, ArgsReadCommon, ResultReadCommon,
     [](Engine& eng, const void* in, void* out, int) {
         ARG(TAPOp_ReadCommonDataIn);
         OUT(TAPOp_ReadCommonDataOut);
         r.err = static_cast<TAPOp_Error>(Engine_ReadCommonData(eng, a, r.commonBlk));
     },
     true, offsetof(TAPOp_ReadCommonDataOut, err)},
    {29, ConnField<TAPOp_WriteCommonDataIn>, ArgsWriteCommon, ErrResult,
     ERR_CALL(TAPOp_WriteCommonDataIn, Engine_WriteCommonData(eng, a)), true, E0},
    {30, ConnField<TAPOp_WritePPBUser1In>, ArgsUser1, ErrResult,
     ERR_CALL(TAPOp_WritePPBUser1In, Engine_WritePPBUser1(eng, a)), true, E0},
    {31, ConnField<TAPOp_WritePPBUser2In>, ArgsUser2, ErrResult,
     ERR_CALL(TAPOp_WritePPBUser2In, Engine_WritePPBUser2(eng, a)), true, E0},
    {32, ConnField<TAPOp_RunBufferedMacroIn>, nullptr, nullptr, nullptr, false, offsetof(TAPOp_RunMacroOut, err)},
    {33, ConnField<TAPOp_FillMacroBufferIn>, ArgsFillBuffer, ErrResult,
     ERR_CALL(TAPOp_FillMacroBufferIn, Engine_FillMacroBuffer(eng, a)), true, E0},
    {34, ConnField<TAPOp_LogStringIn>, nullptr, nullptr,
     ERR_CALL(TAPOp_LogStringIn, TAPOp_LogString(eng, a.connectId, a.text)), false, E0},
    {36, ConnOf, nullptr, nullptr, ID_CALL(TAPOp_PingServer(eng, id)), false, E0},
    {37, ConnField<TAPOp_SystemResetSignalIn>, ArgsReset, ErrResult,
     ERR_CALL(TAPOp_SystemResetSignalIn, Engine_TestResetSignal(eng, a)), false, E0},
    {38, ConnField<TAPOp_GetModelDetailsIn>, ArgsModel, ResultModel,
     [](Engine& eng, const void* in, void* out, int) {
         ARG(TAPOp_GetModelDetailsIn);
         OUT(TAPOp_GetModelDetailsOut);
         r.err = static_cast<TAPOp_Error>(Engine_GetModelDetails(eng, a, r.dataBlk));
     },
     true, offsetof(TAPOp_GetModelDetailsOut, err)},
    {39, ConnField<TAPOp_WaitIn>, ArgsWait, ErrResult, ERR_CALL(TAPOp_WaitIn, Engine_Wait(eng, a)), false, E0},
    {40, ConnField<TAPOp_SetAutoBypassInstructionIn>, ArgsBypass, ErrResult,
     ERR_CALL(TAPOp_SetAutoBypassInstructionIn, Engine_SetAutoBypassInstruction(eng, a)), false, E0},
    {41, ConnOf, ArgsConnectId, ErrResult, ID_CALL(Engine_FlushScanQueue(eng, id)), false, E0},
    {42, ConnField<TarnTAP_AccessIR_nClksIn>, ArgsIRnClks, ErrResult,
     ERR_CALL(TarnTAP_AccessIR_nClksIn, Engine_TarnAccessIR_nClks(eng, a)), true, E0},
};

// Looked up on every request: by number through an index made once from the table.
const Entry* FindEntry(uint32_t number) {
    static const auto index = pp::tapop::IndexByNumber(kEntries);
    return number <= pp::tapop::kProcLast ? index[number] : nullptr;
}

void Kick(Engine& eng) {
    if (Ring_PendingCount(eng) > kKickThreshold) Ring_Kick(eng);
}

void* RunBufferedMacro(Engine& eng, const TAPOp_RunBufferedMacroIn& a, int transport) {
    auto* r = reinterpret_cast<TAPOp_RunMacroOut*>(eng.protocol().results[32][transport]);
    std::memset(r, 0, sizeof *r);
    if (LoggingOn(eng)) {
        eng.protocol().callCounter++;
        LogText t;
        t.F("%d: ConId %d: %s(", eng.protocol().callCounter.load(), a.connectId, "TAPOp_RunBufferedMacro");
        t.F("macroNo=%i, bufferNo=%i, nTimes=%i, deselect=%i) >>> Calling TAPOp_RunMacro()...\n", a.macroNo, a.bufferNo,
            static_cast<int>(a.nTimes), a.deselect);
        t.Send(eng);
    }
    if (a.bufferNo > 1) {
        r->err = pp::tapop::kErrBadParameter;
        return r;
    }
    // The run block is a copy of the filled part of the connection's macro buffer.
    std::vector<uint8_t> bytes;
    Engine_MacroBuffer(eng, a.connectId, a.bufferNo, &bytes);
    const uint32_t filled = static_cast<uint32_t>(bytes.size());
    std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
    bytes.resize(words.size() * 4, 0);
    for (size_t i = 0; i < words.size(); ++i) words[i] = pp::tapop::LoadLE32(&bytes[i * 4]);
    TAPOp_RunMacroIn run{};
    run.resultSize = a.resultSize;
    run.nTimes = a.nTimes;
    run.connectId = a.connectId;
    run.macroNo = a.macroNo;
    run.deselect = a.deselect;
    run.ParamBlock.len = static_cast<uint32_t>(words.size());
    run.ParamBlock.val = words.empty() ? nullptr : words.data();
    eng.protocol().runBlockBytes = filled;
    auto* inner = static_cast<const TAPOp_RunMacroOut*>(ServerProcedure(eng, 21, &run, transport));
    eng.protocol().runBlockBytes = 0xFFFFFFFFu;
    if (inner) *r = *inner;
    return r;
}

}  // namespace

LogSwitches& Switches(Engine& eng) { return eng.protocol().switches; }

bool LoggingOn(Engine& eng) {
    LogSwitches& s = Switches(eng);
    return s.display.load() || s.menu.load() || s.remote.load();
}

uint32_t CallCounter(Engine& eng) { return eng.protocol().callCounter.load(); }

void* ServerProcedure(Engine& eng, uint32_t number, const void* args, int transport) {
    const Entry* e = FindEntry(number);
    const pp::tapop::ProcedureInfo* info = pp::tapop::FindProcedure(number);
    if (!e || !info || !args || (transport != kTransportRPC && transport != kTransportSharedMemory)) return nullptr;
    pp::CriticalSection& lock = ProtocolLock(eng);
    lock.Enter();
    NoteConnectionHeard(eng, e->conn(args));
    ReleaseChainOfSilentHolder(eng, e->conn(args));
    void* out;
    if (number == pp::tapop::kProcRunBufferedMacro) {
        out = RunBufferedMacro(eng, *static_cast<const TAPOp_RunBufferedMacroIn*>(args), transport);
    } else {
        out = eng.protocol().results[number][transport];
        std::memset(out, 0, kResultBytes);
        bool logged = e->args != nullptr && LoggingOn(eng);
        if (logged) {
            LogText t;
            t.F("%d: ConId %d: %s(", ++eng.protocol().callCounter, e->conn(args), info->name);
            e->args(t, args);
            t.Send(eng);
        }
        e->call(eng, args, out, transport);
        if (e->result && LoggingOn(eng)) {
            LogText t;
            e->result(t, out);
            t.Send(eng);
        }
        if (e->kick) Kick(eng);
    }
    lock.Leave();
    return out;
}

uint32_t TAPOp_SetLogging(Engine& eng, uint8_t, uint32_t level) {
    LogSwitches& s = Switches(eng);
    if (level != 0) s.remote = level;
    if (LoggingOn(eng)) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "*** TAPOp_SetLogging - marker message.  Logging being set to %u\n", level);
        Notify_LogText(eng, buf, 0);
    }
    if (level == 0) s.remote = 0;
    Notify_LoggingChanged(eng);
    return 0;
}

uint32_t TAPOp_LogString(Engine& eng, uint8_t, const char* text) {
    if (!LoggingOn(eng) || !text) return 0;
    // Peer text: never a format, control characters (newlines included) escaped; one line of its own.
    std::string line = pp::EscapeControl(std::string_view(text, strnlen(text, pp::tapop::kLogTextLength)));
    line += "\n";
    LogText t;
    t.F("%s", line.c_str());
    t.Send(eng);
    return 0;
}

uint32_t TAPOp_PingServer(Engine& eng, uint8_t connectId) { return Engine_PingServer(eng, connectId); }

void FreeDriverDetailsBuffer(Engine& eng) {
    ProtocolLock(eng).Enter();
    for (auto& area : eng.protocol().driverAreas) {
        std::free(area);
        area = nullptr;
    }
    ProtocolLock(eng).Leave();
}

size_t ResultErrorOffset(uint32_t number) {
    const Entry* e = FindEntry(number);
    return e ? e->errOffset : 0;
}

}  // namespace engine::service
