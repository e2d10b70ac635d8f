// The server procedures, shared by the RPC dispatcher (transport 0) and the shared-memory thread
// (transport 1): one dispatch row per row of the procedure table (protocol/tapop_procedures.h).
// Each call takes the protocol lock, writes its log line, runs the procedure's body (engine_calls.h)
// and fills the caller's transport's own result record. Here too: the log forms the rows name, and
// the bodies of the procedures the service answers itself (3, 4, 21, 32 and 34).
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/debuglog.h"
#include "protocol/tapop.h"
#include "server/engine/chain_hold.h"
#include "server/engine/connections.h"
#include "server/engine/driver_list.h"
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

// The connection a request names: a bare id, a record's connectId, or none (-1).
template <class In>
int ConnOf(const void* in) {
    const In& a = *static_cast<const In*>(in);
    if constexpr (std::is_same_v<In, uint8_t>)
        return a;
    else if constexpr (requires { a.connectId; })
        return a.connectId;
    else
        return -1;
}

// Log forms, each reading the record of its procedure: the arguments after "n: ConId c: Name(", and
// the result line. A row without one names NoLog.
using LogForm = void (*)(LogText& t, const void* rec);
constexpr std::nullptr_t NoLog = nullptr;

void ErrResult(LogText& t, const TAPOp_Error& err) { t.F(" => err=%i\n", pp::tapop::Code(err)); }
void CloseParen(LogText& t, const uint8_t&) { t.F(")"); }

// One dispatch row per procedure, made from the procedure table.
struct Entry {
    uint32_t number;
    int (*conn)(const void* in);
    LogForm args;    // null: no call line
    LogForm result;  // null: no result line
    void (*call)(const void* in, void* out, const CallContext& call);
    bool kick;
    size_t errOffset;
};

constexpr size_t kResultBytes = ProtocolState::kResultBytes;
static_assert(CallAreas::kRecordBytes == kResultBytes, "a call's own result record holds every result");

void ArgsOpenConnection(LogText& t, const TAPOp_OpenConnectionIn& a) {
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

void ResultOpenConnection(LogText& t, const TAPOp_OpenConnectionOut& r) {
    t.F(" => err=%i, connectId=%i\n", pp::tapop::Code(r.err), r.connectId);
}

void ArgsDriverCount(LogText& t, const int32_t& numDrivers) { t.F("numDrivers=%i)", numDrivers); }

}  // namespace

void Serve_GetDriverDetails(const int32_t& requested, TAPOp_GetDriverDetailsOut& r, const CallContext& call) {
    const int transport = call.transport;
    // The area is the caller's transport's own, freed when that transport asks again; the request
    // is bounded by the largest driver table there can be.
    std::free(call.eng.protocol().driverAreas[transport]);
    call.eng.protocol().driverAreas[transport] = nullptr;
    uint32_t capacity = requested < 0 ? 0 : static_cast<uint32_t>(requested);
    if (capacity > pp::tapop::kMaxDriverRecords) capacity = pp::tapop::kMaxDriverRecords;
    call.eng.protocol().driverAreas[transport] =
        static_cast<uint8_t*>(std::calloc(capacity ? capacity : 1, pp::tapop::kDrvDetailsSize));
    uint32_t count = capacity;
    uint32_t version = 0;
    TAPOp_Error err =
        call.eng.protocol().driverAreas[transport]
            ? TAPOp_GetDriverDetails(call.eng, call.eng.protocol().driverAreas[transport], &count, &version)
            : kErrOutOfStore;
    if (count > capacity) count = capacity;
    r.err = err;
    r.numDrivers = count;
    r.versionNo = version;
    r.driverData.len = count * pp::tapop::kDrvDetailsSize;
    r.driverData.val = call.eng.protocol().driverAreas[transport];
}

namespace {

void ResultGetDriverDetails(LogText& t, const TAPOp_GetDriverDetailsOut& r) {
    t.F(" => err=%i, numDrivers=%i, versionNo=0x%02X (V%X.%X)", pp::tapop::Code(r.err), r.numDrivers, r.versionNo,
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

void ArgsDRRWTarn(LogText& t, const TarnTAP_AccessDR_RWIn& a) {
    t.F("TDI=0x%02X%08X, TDIrev=%i, TDOrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, RDoffset=%i, nclks=%i, "
        "deselect=%i)",
        a.TDI.high, a.TDI.low, a.TDIrev, a.TDOrev, a.len, a.WRoffset, a.WRmask.high, a.WRmask.low, a.RDoffset, a.nclks,
        a.deselect);
}
void ResultDRRWTarn(LogText& t, const TarnTAP_AccessDR_RWOut& r) {
    t.F(" => err=%i, TDO=0x%02X%08X\n", pp::tapop::Code(r.err), r.TDO.high, r.TDO.low);
}
void ArgsDRWTarn(LogText& t, const TarnTAP_AccessDR_WIn& a) {
    t.F("TDI=0x%02X%08X, TDIrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, nclks=%i, deselect=%i)", a.TDI.high,
        a.TDI.low, a.TDIrev, a.len, a.WRoffset, a.WRmask.high, a.WRmask.low, a.nclks, a.deselect);
}
void ArgsDRNoClk(LogText& t, const TarnTAP_AccessDR_NoClk_WIn& a) {
    t.F("TDI=0x%02X%08X, TDIrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, deselect=%i)", a.TDI.high, a.TDI.low,
        a.TDIrev, a.len, a.WRoffset, a.WRmask.high, a.WRmask.low, a.deselect);
}
void ArgsDRW(LogText& t, const TAPOp_AccessDR_WIn& a) {
    t.F("TDI=0x%02X%08X, TDIrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, deselect=%i)", a.TDI_high, a.TDI_low,
        a.TDIrev, a.len, a.WRoffset, a.WRmask_high, a.WRmask_low, a.deselect);
}
void ArgsIRTarn(LogText& t, const TarnTAP_AccessIRIn& a) {
    t.F("TDI=0x%04X, TDIrev=%i, deselect=%i)", a.TDI, a.TDIrev, a.deselect);
}
void ArgsIR(LogText& t, const TAPOp_AccessIRIn& a) {
    t.F("TDI=0x%04X, TDIrev=%i, deselect=%i)", static_cast<unsigned>(a.TDI), a.TDIrev, a.deselect);
}
void ArgsClock(LogText& t, const TarnTAP_ClockTarnIn& a) { t.F("nclocks=%i, deselect=%i)", a.nclocks, a.deselect); }
void ArgsReset(LogText& t, const TAPOp_SystemResetSignalIn& a) { t.F("level=%i, deselect=%i)", a.level, a.deselect); }
void ArgsDRRW(LogText& t, const TAPOp_AccessDR_RWIn& a) {
    t.F("TDI=0x%02X%08X, TDIrev=%i, TDOrev=%i, len=%i, WRoffset=%i, WRmask=0x%02X%08X, RDoffset=%i, deselect=%i)",
        a.TDI_high, a.TDI_low, a.TDIrev, a.TDOrev, a.len, a.WRoffset, a.WRmask_high, a.WRmask_low, a.RDoffset,
        a.deselect);
}
void ResultDRRW(LogText& t, const TAPOp_AccessDR_RWOut& r) {
    t.F(" => err=%i, TDO=0x%02X%08X\n", pp::tapop::Code(r.err), r.TDO_high, r.TDO_low);
}
void ArgsSequence(LogText& t, const TAPOp_AnySequence_RWIn& a) {
    t.F("numTCKs=%i, TDI=", a.numTCKs);
    t.SeqWords(a.TDI, a.numTCKs);
    t.F(", TMS=");
    t.SeqWords(a.TMS, a.numTCKs);
    t.F(", deselect=%i)", a.deselect);
}
// The TDO words count as many TCKs as the request; the result alone does not say, so all 8 words.
void ResultSequence(LogText& t, const TAPOp_AnySequence_RWOut& r) {
    t.F(" => err=%i", pp::tapop::Code(r.err));
    t.F(", TDO=");
    t.SeqWords(r.TDO, 256);
    t.F("\n");
}
void ArgsControlMacros(LogText& t, const TAPOp_SetControlMacrosIn& a) {
    t.F("flags=0x%02X, eventMacroNo=%i, preExecMacroNo=%i, executeMacroNo=%i, postExecMacroNo=%i, stopMacroNo=%i, "
        "eventMask=0x%02X%08X, eventXOR=0x%02X%08X)",
        a.flags, a.eventMacroNo, a.preExecMacroNo, a.executeMacroNo, a.postExecMacroNo, a.stopMacroNo, a.eventMask_high,
        a.eventMask_low, a.eventXOR_high, a.eventXOR_low);
}
void ResultPPBFlags(LogText& t, const TAPOp_ReadPPBFlagsOut& r) {
    t.F(" => err=%i, flags=0x%02X\n", pp::tapop::Code(r.err), r.flags);
}
void ResultPrivateFlags(LogText& t, const TAPOp_ReadPrivateFlagsOut& r) {
    t.F(" => err=%i, flags=0x%02X\n", pp::tapop::Code(r.err), r.flags);
}
void ArgsDefineMacro(LogText& t, const TAPOp_DefineMacroIn& a) {
    t.F("macroNo=%i, callDetails=\"", a.macroNo);
    t.Peer(a.callDetails, sizeof a.callDetails);
    t.F("\", nTimes=%i, ParamBlock_len=%i, ParamBlock=", a.nTimes, a.ParamBlock.len);
    if (a.ParamBlock.val) t.Bytes(a.ParamBlock.val, a.ParamBlock.len, true);
    t.F(")");
}
void ArgsRunMacro(LogText& t, const TAPOp_RunMacroIn& a) {
    t.F("macroNo=%i, nTimes=%i, deselect=%i, resultSize=%i, ParamBlock_len=%i, ParamBlock=", a.macroNo, a.nTimes,
        a.deselect, a.resultSize, a.ParamBlock.len);
    if (a.ParamBlock.val) t.WordBytes(a.ParamBlock.val, a.ParamBlock.len, true);
    t.F(")");
}
void ResultRunMacro(LogText& t, const TAPOp_RunMacroOut& r) {
    t.F(" => err=%i, loopno_error=%i, lineno_error=%i, resultSize=%i, resultBlock=", pp::tapop::Code(r.err),
        r.loopno_error, r.lineno_error, r.resultSize);
    if (r.resultBlock.val) {
        size_t bytes = std::min<size_t>(r.resultSize, size_t{r.resultBlock.len} * 4);
        std::string image(size_t{r.resultBlock.len} * 4, '\0');
        for (uint32_t i = 0; i < r.resultBlock.len; ++i)
            pp::tapop::StoreLE32(reinterpret_cast<uint8_t*>(&image[i * 4]), r.resultBlock.val[i]);
        t.Bytes(reinterpret_cast<const uint8_t*>(image.data()), bytes, false);
    }
    t.F("\n");
}

}  // namespace

void Serve_RunMacro(const TAPOp_RunMacroIn& a, TAPOp_RunMacroOut& r, const CallContext& call) {
    uint32_t* area = call.areas != nullptr ? call.areas->block : call.eng.protocol().resultBlocks[call.transport];
    // The engine sees the caller's capacity (it refuses one above its limit with 24 before it writes
    // anything); only the reply area is clipped to the block that carries it.
    uint32_t capacity = a.resultSize > pp::tapop::kMaxResultBytes ? pp::tapop::kMaxResultBytes : a.resultSize;
    // A call's own block starts clear, as far as the run may write, so no byte of another call goes out.
    if (call.areas != nullptr) std::memset(area, 0, capacity);
    uint32_t produced = 0;
    uint32_t blockLen = std::min<uint32_t>(call.runBlockBytes, a.ParamBlock.len * 4);
    r.err =
        static_cast<TAPOp_Error>(Engine_RunMacro(call.eng, a, blockLen, reinterpret_cast<uint8_t*>(area), a.resultSize,
                                                 &produced, &r.lineno_error, &r.loopno_error, call.peer));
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

namespace {

void ArgsMacroNo(LogText& t, const TAPOp_DisplayMacroIn& a) { t.F("macroNo=%i)", a.macroNo); }
void ArgsConnectId(LogText& t, const uint8_t& connectId) { t.F("connectId=%i)", connectId); }
void ArgsDRRWTest(LogText& t, const TarnTAP_AccessDR_RW_And_TestIn& a) {
    t.F("TDI=0x%02X%08X, TDIrev=%i, TDOrev=%i, len=%i, maskBits=0x%02X%08X, resBits=0x%02X%08X, WRoffset=%i, "
        "WRmask=0x%02X%08X, RDoffset=%i, nTries=%i, deselect=%i)",
        a.TDI_high, a.TDI_low, a.TDIrev, a.TDOrev, a.len, a.maskBits_high, a.maskBits_low, a.resBits_high,
        a.resBits_low, a.WRoffset, a.WRmask_high, a.WRmask_low, a.RDoffset, static_cast<int>(a.nTries), a.deselect);
}
void ArgsWriteFlags(LogText& t, const TAPOp_WritePrivateFlagsIn& a) { t.F("flags=0x%02X)", a.flags); }
void ArgsReadCommon(LogText& t, const TAPOp_ReadCommonDataIn& a) { t.F(", deselect=%i)", a.deselect); }
void ResultReadCommon(LogText& t, const TAPOp_ReadCommonDataOut& r) {
    t.F(" => err=%i, commonBlk[0..3]=0x%08X 0x%08X 0x%08X 0x%08X\n", pp::tapop::Code(r.err), r.commonBlk[0],
        r.commonBlk[1], r.commonBlk[2], r.commonBlk[3]);
}
void ArgsWriteCommon(LogText& t, const TAPOp_WriteCommonDataIn& a) {
    t.F("commonBlk[0..3]=0x%08X 0x%08X 0x%08X 0x%08X, deselect=%i)", a.commonBlk[0], a.commonBlk[1], a.commonBlk[2],
        a.commonBlk[3], a.deselect);
}
void ArgsUser1(LogText& t, const TAPOp_WritePPBUser1In& a) { t.F("user1=%i)", a.user1); }
void ArgsUser2(LogText& t, const TAPOp_WritePPBUser2In& a) { t.F("user2=%i)", a.user2); }
void ArgsFillBuffer(LogText& t, const TAPOp_FillMacroBufferIn& a) {
    t.F("bufferNo=%i, ParamBlock_len=%i, ParamBlock=", a.bufferNo, a.ParamBlock.len);
    if (a.ParamBlock.val) t.WordBytes(a.ParamBlock.val, a.ParamBlock.len, true);
    t.F(")");
}
void ArgsModel(LogText& t, const TAPOp_GetModelDetailsIn& a) { t.F("deselect=%i)", a.deselect); }
void ResultModel(LogText& t, const TAPOp_GetModelDetailsOut& r) {
    t.F(" => err=%i, dataBlk[0..3]=0x%08X 0x%08X 0x%08X 0x%08X\n", pp::tapop::Code(r.err), r.dataBlk[0], r.dataBlk[1],
        r.dataBlk[2], r.dataBlk[3]);
}
void ArgsWait(LogText& t, const TAPOp_WaitIn& a) { t.F("us_delay=%i)", static_cast<int>(a.us_delay)); }
void ArgsBypass(LogText& t, const TAPOp_SetAutoBypassInstructionIn& a) {
    t.F("auto_bypass=%i)", static_cast<int>(a.auto_bypass));
}
void ArgsIRnClks(LogText& t, const TarnTAP_AccessIR_nClksIn& a) {
    t.F("TDI=0x%04X, TDIrev=%i, nclks=%i, deselect=%i)", static_cast<unsigned>(a.TDI), a.TDIrev, a.nclks, a.deselect);
}

void ArgsRunBufferedMacro(LogText& t, const TAPOp_RunBufferedMacroIn& a) {
    t.F("macroNo=%i, bufferNo=%i, nTimes=%i, deselect=%i) >>> Calling TAPOp_RunMacro()...\n", a.macroNo, a.bufferNo,
        static_cast<int>(a.nTimes), a.deselect);
}

// The dispatcher's call of a row's body: the records typed as the row says.
template <uint32_t N>
using In = typename pp::tapop::Proc<N>::In;
template <uint32_t N>
using Out = typename pp::tapop::Proc<N>::Out;
template <uint32_t N, void (*Body)(const In<N>&, Out<N>&, const CallContext&)>
void Call(const void* in, void* out, const CallContext& call) {
    Body(*static_cast<const In<N>*>(in), *static_cast<Out<N>*>(out), call);
}

// A row's log form over the untyped record, the form's record checked against the row's.
template <class F>
struct FormRecord;
template <class T>
struct FormRecord<void (*)(LogText&, const T&)> {
    using type = T;
};
template <class Rec, auto Form>
void LogRecord(LogText& t, const void* rec) {
    Form(t, *static_cast<const Rec*>(rec));
}
template <class Rec, auto Form>
constexpr LogForm LogFormOf() {
    if constexpr (std::is_null_pointer_v<decltype(Form)>) {
        return nullptr;
    } else {
        static_assert(std::is_same_v<typename FormRecord<decltype(Form)>::type, Rec>,
                      "the log form reads another record than the row's");
        return &LogRecord<Rec, Form>;
    }
}

template <class Out>
constexpr size_t ErrOffset() {
    if constexpr (std::is_same_v<Out, TAPOp_Error>)
        return 0;
    else
        return offsetof(Out, err);
}

template <class Out>
constexpr bool FitsResult() {
    return sizeof(Out) <= kResultBytes;
}

#define PP_DISPATCH_ROW(n, Id, Name, InRec, OutRec, Use, Gate, Flags, Client, LogArgs, LogResult, ...) \
    {n,                                                                                                \
     &ConnOf<In<n>>,                                                                                   \
     LogFormOf<In<n>, LogArgs>(),                                                                      \
     LogFormOf<Out<n>, LogResult>(),                                                                   \
     &Call<n, &Serve_##Id>,                                                                            \
     (pp::tapop::Proc<n>::kFlags & pp::tapop::kKick) != 0,                                             \
     ErrOffset<Out<n>>()},
const Entry kEntries[] = {PP_TAPOP_PROCEDURES(PP_DISPATCH_ROW)};
#undef PP_DISPATCH_ROW

// Every result record fits its transport's result area.
#define PP_FITS(n, ...) static_assert(FitsResult<Out<n>>(), "result area too small");
PP_TAPOP_PROCEDURES(PP_FITS)
#undef PP_FITS

// Looked up on every request: by number through an index made once from the table.
const Entry* FindEntry(uint32_t number) {
    static const auto index = pp::tapop::IndexByNumber(kEntries);
    return number <= pp::tapop::kProcLast ? index[number] : nullptr;
}

void Kick(Engine& eng) {
    if (Ring_PendingCount(eng) > kKickThreshold) Ring_Kick(eng);
}

void* RunServerProcedure(uint32_t number, const void* args, const CallContext& call);

}  // namespace

// A macro run over the filled part of one of the connection's macro buffers: procedure 21's body
// with the buffer as its run block.
void Serve_RunBufferedMacro(const TAPOp_RunBufferedMacroIn& a, TAPOp_RunMacroOut& r, const CallContext& call) {
    if (a.bufferNo > 1) {
        r.err = pp::tapop::kErrBadParameter;
        return;
    }
    // The run block is a copy of the filled part of the connection's macro buffer.
    std::vector<uint8_t> bytes;
    Engine_MacroBuffer(call.eng, a.connectId, a.bufferNo, &bytes, call.peer);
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
    CallContext runCall = call;
    runCall.runBlockBytes = filled;
    runCall.nested = true;
    auto* inner = static_cast<const TAPOp_RunMacroOut*>(RunServerProcedure(pp::tapop::kProcRunMacro, &run, runCall));
    if (inner) r = *inner;
}

void Serve_SetLogging(const TAPOp_SetLoggingIn& a, TAPOp_Error& r, const CallContext& call) {
    r = TAPOp_SetLogging(call.eng, a.connectId, a.level);
}
void Serve_LogString(const TAPOp_LogStringIn& a, TAPOp_Error& r, const CallContext& call) {
    r = TAPOp_LogString(call.eng, a.connectId, a.text);
}

LogSwitches& Switches(Engine& eng) { return eng.protocol().switches; }

bool LoggingOn(Engine& eng) {
    LogSwitches& s = Switches(eng);
    return s.display.load() || s.menu.load() || s.remote.load();
}

uint32_t CallCounter(Engine& eng) { return eng.protocol().callCounter.load(); }

void* ServerProcedure(Engine& eng, uint32_t number, const void* args, int transport, std::string_view peer,
                      CallAreas* areas) {
    CallContext call{eng, transport, peer};
    call.areas = areas;
    return RunServerProcedure(number, args, call);
}

namespace {

void* RunServerProcedure(uint32_t number, const void* args, const CallContext& call) {
    Engine& eng = call.eng;
    const int transport = call.transport;
    const std::string_view peer = call.peer;
    const Entry* e = FindEntry(number);
    const pp::tapop::ProcedureInfo* info = pp::tapop::FindProcedure(number);
    if (!e || !info || !args || (transport != kTransportRPC && transport != kTransportSharedMemory)) return nullptr;
    pp::CriticalSection& lock = ProtocolLock(eng);
    lock.Enter();
    NoteConnectionHeard(eng, e->conn(args), peer);
    ReleaseChainOfSilentHolder(eng, e->conn(args));
    void* out = call.areas == nullptr ? eng.protocol().results[number][transport]
                : call.nested         ? call.areas->nestedRecord
                                      : call.areas->record;
    std::memset(out, 0, kResultBytes);
    // A macro run gives way between its passes, when other calls log their lines: its line goes
    // out whole once the run is over.
    const bool wholeLine = number == pp::tapop::kProcRunMacro;
    LogText t;
    if (e->args != nullptr && LoggingOn(eng)) {
        t.F("%d: ConId %d: %s(", ++eng.protocol().callCounter, e->conn(args), info->name);
        e->args(t, args);
        if (!wholeLine) t.Send(eng);
    }
    e->call(args, out, call);
    if (e->result && LoggingOn(eng)) e->result(t, out);
    t.Send(eng);
    if (e->kick) Kick(eng);
    lock.Leave();
    return out;
}

}  // namespace

int32_t ConnectionNamed(uint32_t number, const void* args) {
    const Entry* e = FindEntry(number);
    return e != nullptr && args != nullptr ? e->conn(args) : -1;
}

void ConnectionPeerGone(Engine& eng, int32_t connectId, std::string_view peer) {
    pp::CriticalSection& lock = ProtocolLock(eng);
    lock.Enter();
    NoteConnectionPeerGone(eng, connectId, peer);
    // A chain it holds goes to whoever waits now, not at the next request (a kept call asks no more).
    if (const int32_t waiter = FirstChainWaiter(eng); waiter >= 0) ReleaseChainOfSilentHolder(eng, waiter);
    lock.Leave();
}

TAPOp_Error TAPOp_SetLogging(Engine& eng, uint8_t, uint32_t level) {
    LogSwitches& s = Switches(eng);
    if (level != 0) s.remote = level;
    if (LoggingOn(eng)) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "*** TAPOp_SetLogging - marker message.  Logging being set to %u\n", level);
        Notify_LogText(eng, buf, 0);
    }
    if (level == 0) s.remote = 0;
    Notify_LoggingChanged(eng);
    return kOk;
}

TAPOp_Error TAPOp_LogString(Engine& eng, uint8_t, const char* text) {
    if (!LoggingOn(eng) || !text) return kOk;
    // Peer text: never a format, control characters (newlines included) escaped; one line of its own.
    std::string line = pp::EscapeControl(std::string_view(text, strnlen(text, pp::tapop::kLogTextLength)));
    line += "\n";
    LogText t;
    t.F("%s", line.c_str());
    t.Send(eng);
    return kOk;
}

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
