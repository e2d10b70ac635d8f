// The scan-chain register layer.
#include "agent/tapclient/scrman.h"

#include <algorithm>
#include <new>

#include "agent/ppd/ppd_image.h"
#include "agent/tapclient/agent_services.h"
#include "agent/tapclient/backoff.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/dad_status.h"
#include "agent/tapclient/scselect.h"
#include "agent/tapclient/tapop_client.h"
#include "platform/clock.h"

using namespace pp::tapop;

struct SCRMan {
    explicit SCRMan(pp::tapclient::TAPOpClient& c) : client(c) {}
    pp::tapclient::TAPOpClient& client;  // the requests go through it
    SCRManImage image;
    void* agentState = nullptr;
    uint8_t connectId = 0;
    bool connectIdSet = false;
    SCSelect* scselect = nullptr;
    uint32_t resetLatch = 0;
    void* messageParent = nullptr;
    BackOffRecord* backoff = nullptr;
    DriverStatus* lastError = nullptr;  // the owner's last-error word, else ownLastError
    DriverStatus ownLastError = DriverStatus::kOk;
    TAPClientAgentServices services{};  // what the layer asks of the agent

    DriverStatus& LastError() { return lastError ? *lastError : ownLastError; }
};

namespace {

constexpr const char* kResetWarning =
    "The target board has been reset - attempting to recover.\nIf debugging no longer works correctly please "
    "reconnect to the Polyprobe Server.";

// What the agent's reinstate service returns when there is nothing to reinstate.
constexpr int kNothingToReinstate = StatusCode(DriverStatus::kNotInitialised);

void SetBit(uint32_t* bits, uint32_t i, bool v) {
    if (v)
        bits[i / 32] |= 1u << (i % 32);
    else
        bits[i / 32] &= ~(1u << (i % 32));
}

bool GetBit(const uint32_t* bits, uint32_t i) { return (bits[i / 32] >> (i % 32)) & 1u; }

// The chain position of value bit b of range r (natural orientation); false when outside
// 0..limit-1.
bool ChainPosition(const SCRManRange& r, uint32_t b, uint32_t limit, uint32_t* q) {
    int64_t pos = int64_t(r.start) + int64_t(b - r.first) * r.step;
    if (pos < 0 || pos >= int64_t(limit)) return false;
    *q = static_cast<uint32_t>(pos);
    return true;
}

bool IsWholeWordWrite(const SCRManRange& r, uint32_t L) {
    return r.first == 0 && r.last == 31 && L > 0 && r.start == L - 1 && r.step == -1;
}

// Writes the bits of one range; value bit b comes from valueBit(b).
template <class ValueBit>
void WriteRange(SCRManDataBundle* s, const SCRManRange& r, uint32_t L, ValueBit valueBit) {
    if (r.last < r.first) return;
    for (uint32_t b = r.first; b <= r.last && b - r.first < 4096; ++b) {
        uint32_t q;
        if (!ChainPosition(r, b, L, &q)) continue;
        if (s->bitReversed) q = L - 1 - q;
        SetBit(s->bits, q, valueBit(b));
    }
}

// Writes the m (1..32) low bits of v at bundle storage bits p.. p + m - 1; every one of them lies
// within the chain, so only the words holding them are touched.
void StoreRun(uint32_t* bits, uint32_t p, uint32_t m, uint32_t v) {
    const uint32_t w = p / 32, o = p % 32;
    const uint64_t mask = ((uint64_t{1} << m) - 1) << o;
    const uint64_t run = (uint64_t{v} << o) & mask;
    bits[w] = (bits[w] & ~static_cast<uint32_t>(mask)) | static_cast<uint32_t>(run);
    if (o + m > 32) bits[w + 1] = (bits[w + 1] & ~static_cast<uint32_t>(mask >> 32)) | static_cast<uint32_t>(run >> 32);
}

uint32_t Reverse32(uint32_t v) {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
    return (v >> 16) | (v << 16);
}

// WriteRange for a range of unit step and a single value word, by runs of up to 32 bits instead
// of bit by bit: the same bits land in the same places (value bits from 32 up write zeros, chain
// positions outside 0..L-1 are left alone).
void WriteUnitStepRange(SCRManDataBundle* s, const SCRManRange& r, uint32_t L, uint32_t value) {
    const int64_t count = std::min<int64_t>(int64_t{r.last} - r.first + 1, 4096);
    // Value bit first + k sits at chain position start + k * step; keep the k inside the chain.
    int64_t k0 = 0, k1 = count;
    if (r.step > 0) {
        k1 = std::min<int64_t>(k1, int64_t{L} - r.start);
    } else {
        k0 = std::max<int64_t>(k0, int64_t{r.start} - L + 1);
        k1 = std::min<int64_t>(k1, int64_t{r.start} + 1);
    }
    const int32_t d = s->bitReversed ? -r.step : r.step;  // the direction in storage
    for (int64_t k = k0; k < k1; k += 32) {
        const uint32_t m = static_cast<uint32_t>(std::min<int64_t>(32, k1 - k));
        const int64_t b = r.first + k;
        uint32_t v = b < 32 ? static_cast<uint32_t>((uint64_t{value} >> b) & ((uint64_t{1} << m) - 1)) : 0;
        int64_t pos = int64_t{r.start} + k * r.step;
        if (s->bitReversed) pos = int64_t{L} - 1 - pos;
        if (d < 0) {
            v = Reverse32(v) >> (32 - m);
            pos -= m - 1;
        }
        StoreRun(s->bits, static_cast<uint32_t>(pos), m, v);
    }
}

DriverStatus TAPOpFailure(SCRMan* r, TAPOp_Error e) {
    r->LastError() = DriverStatusFromTapOp(e);
    return DriverStatusFromTapOp(e);
}

using tapclient::RetryBusy;

TAPOp_Error ReadStatus(SCRMan* r, uint8_t* status) {
    return RetryBusy([&] { return TAPOp_ReadPPBFlags(r->client, r->connectId, status); });
}

void Yield(const SCRMan* r) {
    if (auto f = r->services.yieldControl)
        f(100, 5);
    else
        pp::SleepMs(1);  // no debugger to yield to: do not spin
}

// Storage bits P..P+39 (bit i in word i / 32, as GetBit reads it); bits in no word of the storage
// are 0. Three words hold any 40 bits; the download converts every word it sends, so no bit loop.
uint64_t Bits40(const uint32_t* bits, uint32_t words, uint32_t P) {
    const uint32_t w = P / 32, s = P % 32;
    auto word = [&](uint32_t i) { return i < words ? uint64_t{bits[i]} : 0; };
    uint64_t v = (word(w) | (word(w + 1) << 32)) >> s;
    if (s > 24) v |= word(w + 2) << (64 - s);  // only then do the first two words end before bit P+39
    return v & ((uint64_t{1} << 40) - 1);
}

// Cuts N bits from bundle storage position P: low 32 bits and the 8 above them.
void Cut(const SCRManDataBundle* bundle, uint32_t L, uint32_t F, uint32_t N, ScanData40* value, ScanData40* mask,
         uint32_t* offset) {
    if (offset) *offset = F;
    uint32_t P = bundle->bitReversed ? ((L - F - N) & 0xFFu) : F;
    uint32_t words = (L + 31) / 32;
    if (value) {
        const uint64_t v = bundle->bits ? Bits40(bundle->bits, words, P) : 0;
        value->low = static_cast<uint32_t>(v);
        value->high = static_cast<uint8_t>(v >> 32);
    }
    if (mask) {
        uint64_t m = N >= 40 ? (uint64_t(1) << 40) - 1 : (uint64_t(1) << N) - 1;
        mask->low = static_cast<uint32_t>(m);
        mask->high = static_cast<uint8_t>(m >> 32);
    }
}

}  // namespace

int SCRMan_Initialise(SCRMan** handle, pp::tapclient::TAPOpClient& client, const SCRManImage* image, void* agentState,
                      void* messageParent, DriverStatus* lastError, const TAPClientAgentServices* services) {
    SCRMan* r = new (std::nothrow) SCRMan(client);
    if (!r) {
        if (handle) *handle = nullptr;
        if (!lastError) return StatusCode(DriverStatus::kOutOfMemory);
        if (!Failed(*lastError)) *lastError = DriverStatus::kOutOfMemory;
        return StatusCode(*lastError);
    }
    r->lastError = lastError;
    if (image) r->image = *image;
    r->agentState = agentState;
    r->messageParent = messageParent;
    if (services) r->services = *services;
    if (handle) *handle = r;
    return 0;
}

int SCRMan_SetConnectId(SCRMan* r, const uint8_t* connectId, SCSelect* scselect) {
    if (!r) return 0;
    r->connectIdSet = connectId != nullptr;
    if (connectId) r->connectId = *connectId;
    r->scselect = scselect;
    return 0;
}

void SCRMan_SetBackOffClockForTesting(SCRMan* r, BackOffClock clock) {
    if (r) BackOff_SetClockForTesting(r->backoff, clock);
}

int SCRMan_Finalise(SCRMan* r) {
    if (!r) return 0;
    BackOff_Finalise(r->backoff);
    delete r;
    return 0;
}

int SCRMan_SetUpDataSignal(SCRMan*, SCRManDataBundle* s, const SCRManField* d, uint32_t value, uint32_t L) {
    if (!s || !s->bits || !d || d->ranges.empty()) return 0;
    uint32_t p = d->ranges[0].first;
    if (p >= L) return 0;
    SetBit(s->bits, s->bitReversed ? L - 1 - p : p, value & 1u);
    return 0;
}

int SCRMan_SetUpDataBundle(SCRMan*, SCRManDataBundle* s, const SCRManField* d, const uint32_t* v, uint32_t L) {
    if (!s || !s->bits || !d || !v) return 0;
    for (const SCRManRange& r : d->ranges) {
        if (IsWholeWordWrite(r, L) && (s->bitReversed || s->wholeWord)) {
            s->bitReversed = 1;
            s->bits[0] = v[0];
            continue;
        }
        WriteRange(s, r, L, [&](uint32_t b) { return GetBit(v, b); });
    }
    s->wholeWord = 0;
    return 0;
}

int SCRMan_SetUpDataBundle_W(SCRMan*, SCRManDataBundle* s, const SCRManField* d, uint32_t value, uint32_t L) {
    if (!s || !s->bits || !d) return 0;
    for (const SCRManRange& r : d->ranges) {
        if (IsWholeWordWrite(r, L) && (s->bitReversed || s->wholeWord)) {
            s->bitReversed = 1;
            s->bits[0] = value;
        } else if (r.step == 1 || r.step == -1) {
            if (r.last >= r.first) WriteUnitStepRange(s, r, L, value);
        } else {
            WriteRange(s, r, L, [&](uint32_t b) { return b < 32 && ((value >> b) & 1u); });
        }
        s->wholeWord = 0;
    }
    s->wholeWord = 0;
    return 0;
}

int SCRMan_ExtractDataField(SCRMan*, const uint32_t* c, const SCRManField* d, uint32_t L, uint32_t* v,
                            uint32_t valueWords) {
    if (!c || !d || !v || valueWords == 0 || d->ranges.empty()) return 0;
    const uint64_t valueBits = uint64_t{valueWords} * 32;
    if (d->kind == 1) {
        uint32_t p = d->ranges[0].first;
        v[0] = p < L ? GetBit(c, p) : 0;
        return 0;
    }
    for (const SCRManRange& r : d->ranges) {
        if (r.first == 0 && r.last == 31 && r.start == 0 && r.step == 1 && L >= 32) {
            v[0] = c[0];
            continue;
        }
        if (r.last < r.first) continue;
        for (uint32_t b = r.first; b <= r.last && b < valueBits; ++b) {
            uint32_t q;
            if (ChainPosition(r, b, L, &q)) SetBit(v, b, GetBit(c, q));
        }
    }
    return 0;
}

int SCRMan_ConvertDataBusJTAGDataToScanData40(SCRMan* r, const SCRManDataBundle* s, ScanData40* value, ScanData40* mask,
                                              uint32_t* offset) {
    if (!r || !s) return 0;
    Cut(s, r->image.dataBusLength, r->image.dataFirst, r->image.dataWidth, value, mask, offset);
    return 0;
}

int SCRMan_ConvertInstructionBusJTAGDataToScanData40(SCRMan* r, const SCRManDataBundle* s, ScanData40* value,
                                                     ScanData40* mask, uint32_t* offset) {
    if (!r || !s) return 0;
    Cut(s, r->image.dataBusLength, r->image.instructionFirst, r->image.instructionWidth, value, mask, offset);
    return 0;
}

namespace {

// While the target's reset is asserted, asks again with back-off until it is released or the
// back-off runs out; `status` is left with the last answer. 0 or the TAPOp failure.
DriverStatus WaitForResetRelease(SCRMan* r, uint8_t* status) {
    BackOff_Initialise(r->backoff, 3);
    for (;;) {
        int t = BackOff_IsItTimeYet(r->backoff);
        if (t == kBackOffTimeUp) return DriverStatus::kOk;
        if (t == kBackOffAskNow) {
            TAPOp_Error e = ReadStatus(r, status);
            if (e != kOk) return TAPOpFailure(r, e);
            if (!(*status & kPPBResetAsserted)) return DriverStatus::kOk;
        }
        Yield(r);
    }
}

// A new reset: acknowledges it (which clears the server's latch) and has the agent reinstate
// the debug state. The reset latch is already set; it is cleared when all went well.
DriverStatus RecoverFromReset(SCRMan* r) {
    uint32_t priv = 0;
    uint8_t status = 0;
    TAPOp_Error e = RetryBusy([&] { return TAPOp_ReadPrivateFlags(r->client, r->connectId, &priv); });
    if (e != kOk) return TAPOpFailure(r, e);
    if ((e = RetryBusy(
             [&] { return TAPOp_WritePrivateFlags(r->client, r->connectId, priv | kPrivResetAcknowledged); })) != kOk)
        return TAPOpFailure(r, e);
    if ((e = RetryBusy([&] { return TAPOp_WritePrivateFlags(r->client, r->connectId, priv); })) != kOk)
        return TAPOpFailure(r, e);
    if ((e = ReadStatus(r, &status)) != kOk) return TAPOpFailure(r, e);
    if (status & kPPBResetSeen) return DriverStatus::kResetUnrecovered;

    if (r->scselect && StatusCode(SCSelect_UpdateSelectedState(r->scselect, kSCSelectUnknown, 0, 0)) != 0)
        return DriverStatus::kResetUnrecovered;

    const TAPClientAgentServices& svc = r->services;
    int result = svc.reinstateDebugStateAfterReset
                     ? svc.reinstateDebugStateAfterReset(r->agentState, (priv & kPrivExecuting) ? 1 : 0)
                     : kNothingToReinstate;
    if (result == kNothingToReinstate) {
        r->resetLatch = 0;
        return DriverStatus::kOk;
    }
    if (result != 0) return DriverStatus::kResetUnrecovered;
    if (svc.displayMessage) svc.displayMessage(r->messageParent, kResetWarning, "Warning");
    r->resetLatch = 0;
    return DriverStatus::kOk;
}

}  // namespace

DriverStatus SCRMan_CheckTargetStatus(SCRMan* r) {
    if (!r || !r->connectIdSet) return DriverStatus::kOk;
    uint8_t status = 0;
    TAPOp_Error e = ReadStatus(r, &status);
    if (e != kOk) return TAPOpFailure(r, e);
    if (status & kPPBPowerOff) return DriverStatus::kPowerOff;
    if (status & kPPBPowerHasBeenOff) return DriverStatus::kPowerWasOff;

    if ((status & kPPBResetAsserted) && !r->resetLatch) {
        if (DriverStatus failure = WaitForResetRelease(r, &status); failure != DriverStatus::kOk) return failure;
        if (status & kPPBResetAsserted) {
            r->resetLatch = 1;
            return DriverStatus::kResetHeld;
        }
    }
    if (!(status & kPPBResetSeen)) return r->resetLatch ? DriverStatus::kResetUnrecovered : DriverStatus::kOk;
    if (r->resetLatch) return DriverStatus::kResetUnrecovered;
    r->resetLatch = 1;
    return RecoverFromReset(r);
}

int SCRMan_StatusAfterFailure(SCRMan* r, int status) {
    if (status == 0 || status == StatusCode(DriverStatus::kInterfaceTimeout)) return status;
    if (const int target = StatusCode(SCRMan_CheckTargetStatus(r))) return target;
    return status;
}

namespace {

// A call answered 8 because another connection reset the TAP controllers under this one (private
// flag 0x800, "disturbed"): the server selects this connection's TAP afresh at its next switch, so
// the layer acknowledges the disturbance (0x1000) and the connection's later calls go through
// again. The failed call stays failed: what it was to do did not happen.
void AcknowledgeDisturbance(SCRMan* r) {
    uint32_t priv = 0;
    if (RetryBusy([&] { return TAPOp_ReadPrivateFlags(r->client, r->connectId, &priv); }) != kOk) return;
    if (!(priv & kPrivDisturbed)) return;
    const uint32_t agentBits = priv & ~kPrivServerMask;
    RetryBusy(
        [&] { return TAPOp_WritePrivateFlags(r->client, r->connectId, agentBits | kPrivDisturbanceAcknowledged); });
}

}  // namespace

DriverStatus SCRMan_FailedCallStatus(SCRMan* r, TAPOp_Error e) {
    if (e == kErrChainState && r && r->connectIdSet) AcknowledgeDisturbance(r);
    return static_cast<DriverStatus>(SCRMan_StatusAfterFailure(r, StatusCodeFromTapOp(e)));
}

SCRManField SCRMan_FieldFromNode(const ppd::FieldNode& node) {
    SCRManField f;
    if (!node) return f;
    f.width = node.Width();
    if (f.width == 1) {
        f.kind = 1;
        f.ranges.push_back({node.Bit(), node.Bit(), node.Bit(), 1});
        return f;
    }
    f.kind = node.Kind();
    uint32_t guard = 0;
    for (ppd::BitRange r = node.FirstRange(); r && guard < ppd::kMaxBitRanges; r = r.Next(), ++guard)
        f.ranges.push_back({r.First(), r.Last(), r.Start(), r.Step()});
    return f;
}

namespace {
// The lowest chain bit a field covers.
uint32_t FirstChainBit(const SCRManField& f) {
    uint32_t lowest = 0xFFFFFFFFu;
    for (const SCRManRange& r : f.ranges) {
        if (f.kind == 1) return r.first;
        if (r.last < r.first) continue;
        int64_t a = int64_t(r.start), b = int64_t(r.start) + int64_t(r.last - r.first) * r.step;
        int64_t lo = std::max<int64_t>(0, std::min(a, b));
        lowest = std::min<uint32_t>(lowest, static_cast<uint32_t>(lo));
    }
    return lowest == 0xFFFFFFFFu ? 0 : lowest;
}
}  // namespace

SCRManImage SCRMan_ImageFromProcDesc(const ppd::ProcDesc& desc) {
    SCRManImage img;
    ppd::CoreMap map = desc.Map();
    if (!map) return img;
    img.dataBusLength = map.DataBusChain().Bits();
    SCRManField data = SCRMan_FieldFromNode(map.Field(0));
    ppd::FieldNode instrNode = map.Field(2);
    SCRManField instr = instrNode ? SCRMan_FieldFromNode(instrNode) : data;
    img.dataFirst = FirstChainBit(data);
    img.dataWidth = data.width;
    img.instructionFirst = FirstChainBit(instr);
    img.instructionWidth = instr.width;
    return img;
}
