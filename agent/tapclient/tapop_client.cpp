// The TAPOp client object (set-up and take-down, the per-call transport choice) and the wrappers
// that act on the client they are given.
#include "agent/tapclient/tapop_client.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/local/shm_client.h"
#include "agent/tapclient/rpc_endpoint.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapclient/tapop_transport.h"
#include "agent/tapclient/word_order.h"
#include "platform/debuglog.h"

using namespace pp::tapop;
using pp::tapclient::TAPOpClient;

namespace {

// Room for the driver records that Initialise asks for when all it wants is the server's version;
// the records themselves are thrown away with the buffer.
constexpr uint32_t kDriverScratchRecords = 100;
// Passed to clnt_call on each call. Once a handle has been given CLSET_TIMEOUT through
// clnt_control, the RPC library uses that value and ignores this one, so this counts only for
// handles that never had a timeout set.
constexpr uint32_t kCallTimeoutSeconds = 25;
constexpr int kConnectTimeoutSeconds = 10;
// With the next constant this splits local servers into three groups: version 19 is served wholly
// over RPC, 20 to 32 has its frequent procedures on the shared-memory channel and the rest on RPC,
// and 33 upwards uses the channel for everything.
constexpr uint32_t kFrequentShmVersion = 20;
constexpr uint32_t kAllShmVersion = 33;

// Matches the literal name in any letter case. Other ways of naming this machine, such as its host
// name, count as remote and go over RPC; null counts as not local, so callers replace null with
// "localhost" first.
bool IsLocalName(const char* name) { return name && strcasecmp(name, "localhost") == 0; }

// Takes the slot's lock, which WireTransport::Call holds for the whole of a request, so a change
// of timeout waits until the request running on that handle has ended. An empty slot is skipped.
void ApplyTimeout(pp::tapclient::RpcSlot& slot, uint32_t seconds) {
    std::lock_guard lock(slot.m);
    if (!slot.h) return;
    timeval tv{static_cast<time_t>(seconds), 0};
    clnt_control(slot.h, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
}

// The lock makes this wait for a request still running on the handle. Setting the pointer to null
// before the lock is released means that a later caller finds no handle and fails, instead of
// using a destroyed one.
void DestroySlot(pp::tapclient::RpcSlot& slot) {
    std::lock_guard lock(slot.m);
    if (slot.h) clnt_destroy(slot.h);
    slot.h = nullptr;
}

// One RPC request on a handle the caller has locked or owns alone. True means outRec holds a
// decoded reply, which may own memory to be released with FreeRecord; false means there is nothing
// left to release.
bool RpcCall(CLIENT* h, uint32_t procedure, const RecordCodec& in, const void* inRec, const RecordCodec& out,
             void* outRec) {
    // XDR decoding allocates room for variable-length data when the pointer in the record is null,
    // and would write through any other value. Zeroing also makes the FreeRecord below work on a
    // record that was never filled.
    std::memset(outRec, 0, out.size);
    if (!h) return false;
    timeval tv{kCallTimeoutSeconds, 0};
    pp::tapclient::SigpipeGuard noSigpipe;  // a server that has gone fails the call
    clnt_stat st = clnt_call(h, procedure, in.xdrproc, const_cast<char*>(static_cast<const char*>(inRec)), out.xdrproc,
                             static_cast<char*>(outRec), tv);
    // A reply can fail halfway through decoding with some blocks already allocated, so they are
    // released here and the caller need not look at the record.
    if (st != RPC_SUCCESS) {
        FreeRecord(out, outRec);
        return false;
    }
    return true;
}

// The frequent procedures of the table, one bit each.
constexpr uint64_t kFrequentProcedures = 0
#define PP_FREQUENT(n, ...) | ((Proc<n>::kFlags & kFrequent) != 0 ? uint64_t{1} << (n) : 0)
    PP_TAPOP_PROCEDURES(PP_FREQUENT)
#undef PP_FREQUENT
    ;
// Procedure numbers are shift counts into a 64-bit mask, and a shift by 64 or more is undefined. A
// longer table needs a wider set, here and in IsFrequent.
static_assert(kProcLast < 64, "one bit per procedure");

// The range test comes first because it keeps the shift below 64; a number past the table is
// simply not frequent.
bool IsFrequent(uint32_t procedure) { return procedure <= kProcLast && ((kFrequentProcedures >> procedure) & 1) != 0; }

// Common end of a request that got no reply: the connection is no longer pinged. It stays in the
// open list until it is closed or the client is finalised, so Connect still sees it as in use.
// PingServer also ends here, so Remove can be reached from inside the keep-alive list's own ping
// callback.
TAPOp_Error CommsFailure(TAPOpClient& c, uint8_t connectId) {
    c.KeepAliveList().Remove(connectId);
    return kErrCommsFailure;
}

// The stub of procedure N, made from its row of the procedure table: the number, the codecs and
// the version gate come from there.
template <uint32_t N>
using In = typename Proc<N>::In;
template <uint32_t N>
using Out = typename Proc<N>::Out;

// A request whose reply is a bare TAPOp_Error.
template <uint32_t N>
TAPOp_Error Plain(TAPOpClient& c, uint8_t id, const In<N>& rec, TAPOpRole role = TAPOpRole::Main) {
    // The reply is read straight into a TAPOp_Error, so a procedure with a larger reply record
    // must not compile here.
    static_assert(std::is_same_v<Out<N>, TAPOp_Error>, "a reply record needs WithReply");
    // Fetched once, so the availability test and the call use the same transport even if the test
    // transport is changed in between.
    TAPOpTransport& t = c.Transport();
    if (!t.Available(role, N)) return CommsFailure(c, id);
    // A gate of 0 means that any server version will do. A refusal here sends nothing and leaves
    // the keep-alive alone, as the connection itself is fine. Before Initialise has succeeded the
    // version is 0, so gated procedures are refused.
    if (Proc<N>::kGate && c.ServerVersion() < Proc<N>::kGate) return kErrServerTooOld;
    TAPOp_Error err = kOk;
    if (!t.Call(role, N, *Proc<N>::kIn, &rec, *Proc<N>::kOut, &err)) return CommsFailure(c, id);
    return err;
}

// A request with a reply record (copied out by the caller; see Outputs). False when no reply came.
template <uint32_t N>
bool WithReply(TAPOpClient& c, const In<N>& rec, Out<N>& reply, TAPOpRole role = TAPOpRole::Main) {
    // This function does no version check, so a gated procedure must not get in. It does not ask
    // Available either; the wrappers do that themselves, and they choose the error for a missing
    // reply, because an open request has no connection to drop yet.
    static_assert(Proc<N>::kGate == 0, "no gated procedure has a reply record");
    return c.Transport().Call(role, N, *Proc<N>::kIn, &rec, *Proc<N>::kOut, &reply);
}

// Whether a reply's outputs go to the caller: always, except a bulk reply of a busy server.
template <uint32_t N>
bool Outputs(const Out<N>& reply) {
    // For a busy bulk reply the caller's variables keep their old contents, so the same arguments
    // can be used to repeat the request.
    return (Proc<N>::kFlags & kBulkReply) == 0 || reply.err != kErrBusy;
}

// Lets callers leave out a data value: null is sent as zero. Write masks do not come through here
// but through MaskOrAllOnes, since a zero mask would mean something quite different from no mask.
ScanData40 Value40(const ScanData40* p) { return p ? *p : ScanData40{0, 0}; }

// Run and fill blocks: the caller's byte stream as words in the order the server reads.
bool BlockWords(const void* block, uint32_t length, std::vector<uint32_t>& words) {
    // A null block is accepted when the length is 0 and gives an empty word list. A null block
    // with a length, or a block over the limit, is refused before anything is copied.
    if (length > kMaxRunBlockBytes || (length && !block)) return false;
    // The length is rounded up to whole words and the words are zeroed first, so the unused tail
    // is defined: 5 bytes become 2 words whose last 3 bytes are zero.
    uint32_t n = WordsForBytes(length);
    words.assign(n, 0);
    if (length) std::memcpy(words.data(), block, length);
    // The conversion is done in place on the copy, which leaves the caller's block unchanged and
    // usable for another run.
    pp::tapclient::StreamWordsToWire(words.data(), n);
    return true;
}

// Copies a macro result into the caller's room: never more than the room, the size the
// reply states or the words it carried.
// A macro run's reply: its error and, unless the server was busy, where the run failed and the
// results (at most `room` bytes, in stream order). Releases the reply.
TAPOp_Error TakeRunReply(TAPOp_RunMacroOut& out, uint32_t* lineno_error, uint32_t* loopno_error, void* resultBlock,
                         uint32_t room, uint32_t* resultSize) {
    // Kept aside because the record is released before the function returns.
    const TAPOp_Error err = out.err;
    // A busy reply touches none of the outputs. That matters most for resultSize, which is also
    // the input that states the room: it must still hold the room when the caller repeats the run.
    if (err != kErrBusy) {
        if (lineno_error) *lineno_error = out.lineno_error;
        if (loopno_error) *loopno_error = out.loopno_error;
        // The reply counts its block in words, so the length is turned into bytes. A null block
        // counts as nothing carried, whatever length it states.
        uint32_t carried = out.resultBlock.val ? out.resultBlock.len * 4u : 0u;
        // The smallest of the three limits wins: a reply stating 10 bytes and carrying 3 words (12
        // bytes), with room for 8, gives 8. With room for 100 it gives 10.
        uint32_t n = std::min({out.resultSize, room, carried});
        // Without a result block nothing is delivered, and the size reported below is 0 rather
        // than the size the server stated.
        if (!resultBlock) n = 0;
        if (n) {
            // Converted in the reply's own buffer before the byte copy. Just the words that hold
            // the first n bytes are needed: 10 bytes take 3 words, the last used in part. As n
            // never exceeds the bytes carried, this stays inside the block.
            pp::tapclient::WireWordsToStream(out.resultBlock.val, WordsForBytes(n));
            std::memcpy(resultBlock, out.resultBlock.val, n);
        }
        if (resultSize) *resultSize = n;
    }
    // Also reached for a busy reply, so the record is released on every path; callers must not use
    // it afterwards.
    FreeRecord(out);
    return err;
}

// Procedure 3 goes to one of several servers, over whichever transport reaches it.
using DriverDetails = Proc<kProcGetDriverDetails>;

// Copies the driver records of a reply: never beyond the caller's capacity or the bytes the
// reply carried, for every server, local or not.
TAPOp_Error TakeDriverDetails(TAPOp_GetDriverDetailsOut& out, uint8_t* records, int capacity, int* count,
                              uint32_t* version) {
    TAPOp_Error err = out.err;
    if (err != kErrBusy) {
        // Division drops an incomplete record at the end, so what is counted is whole records of
        // kDrvDetailsSize bytes.
        uint32_t carried = out.driverData.val ? out.driverData.len / pp::tapop::kDrvDetailsSize : 0;
        // The capacity must not be negative, since the cast would turn -1 into a huge limit. Both
        // callers raise it to at least 0 first.
        uint32_t n = std::min({out.numDrivers, static_cast<uint32_t>(capacity), carried});
        // A caller that passes no room for records gets a count of 0 but still gets the version
        // number below.
        if (!records) n = 0;
        if (n) std::memcpy(records, out.driverData.val, size_t(n) * pp::tapop::kDrvDetailsSize);
        if (count) *count = static_cast<int>(n);
        if (version) *version = out.versionNo;
    }
    FreeRecord(out);
    return err;
}

}  // namespace

namespace pp::tapclient {

// ---------------------------------------------------------------- the client object

TAPOpClient::TAPOpClient() : keepAlive_([this](uint8_t connectId) { return PingServer(connectId); }) {}

// Finalise also copes with a client that was never initialised: empty slots are skipped, and the
// channel is closed only when local_ is set.
TAPOpClient::~TAPOpClient() { Finalise(); }

// With everything on shared memory there is no RPC handle to look for, so a broken channel shows
// up when Request fails. In the mixed mode the RPC handle is required even for a frequent
// procedure. The lock is released on return, so the handle can vanish before Call; RpcCall's null
// test covers that.
bool TAPOpClient::WireTransport::Available(TAPOpRole role, uint32_t) {
    if (c_.allShm_) return true;
    RpcSlot& slot = c_.SlotFor(role);
    std::lock_guard lock(slot.m);
    return slot.h != nullptr;
}

// Requests on the channel ignore the role and take no slot lock. Over RPC the role picks the
// handle.
bool TAPOpClient::WireTransport::Call(TAPOpRole role, uint32_t procedure, const RecordCodec& in, const void* inRec,
                                      const RecordCodec& out, void* outRec) {
    if (c_.allShm_ || (c_.frequentShm_ && IsFrequent(procedure)))
        return c_.channel_.Request(procedure, in, inRec, out, outRec);
    RpcSlot& slot = c_.SlotFor(role);
    // Held until the reply is in, so a handle carries one request at a time. Main, macro-buffer
    // and ping requests have separate slots, so a long macro run does not hold up a ping or a
    // buffer download.
    std::lock_guard lock(slot.m);
    return RpcCall(slot.h, procedure, in, inRec, out, outRec);
}

// Chosen afresh for each request. A test transport, when set, takes the place of the wire
// altogether and needs no server or handles.
TAPOpTransport& TAPOpClient::Transport() {
    TAPOpTransport* t = testTransport_.load();
    return t ? *t : wire_;
}

// The Temporary role falls through to the main slot, but GetDriverDetailsAt uses that role with a
// test transport only; on the wire it makes its own client or uses a channel.
RpcSlot& TAPOpClient::SlotFor(TAPOpRole role) {
    switch (role) {
        case TAPOpRole::MacroBuffer:
            return macroBuffer_;
        case TAPOpRole::Ping:
            return ping_;
        default:
            return main_;
    }
}

// Locks one slot after the other, never two at once, so it may wait in turn for a request on each
// handle.
void TAPOpClient::SetTimeoutOnHandles(uint32_t seconds) {
    ApplyTimeout(main_, seconds);
    ApplyTimeout(macroBuffer_, seconds);
    ApplyTimeout(ping_, seconds);
}

// Puts the stored timeout on the handles again without changing the stored value;
// TAPOp_OpenConnection does this before each open.
void TAPOpClient::ApplyTimeoutToHandles() { SetTimeoutOnHandles(timeoutSeconds_); }

void TAPOpClient::DestroyHandles() {
    DestroySlot(main_);
    DestroySlot(macroBuffer_);
    DestroySlot(ping_);
}

// The returned client belongs to the caller, who either stores it in a slot or destroys it. Null
// means that no connection was made.
CLIENT* TAPOpClient::NewRpcClient(const char* server, int connectTimeoutSeconds) const {
    return CreateRpcClient(server, connectTimeoutSeconds, ServerPort(fixedPort_));
}

// Gives the client all three handles or none. Each is tried only after the one before succeeded,
// so a null ping handle stands for a failure of any of them.
bool TAPOpClient::ConnectRpc(const std::string& name) {
    CLIENT* main = NewRpcClient(name.c_str(), kConnectTimeoutSeconds);
    CLIENT* macro = main ? NewRpcClient(name.c_str(), 0) : nullptr;
    CLIENT* ping = macro ? NewRpcClient(name.c_str(), 0) : nullptr;
    if (!ping) {
        if (macro) clnt_destroy(macro);
        if (main) clnt_destroy(main);
        return false;
    }
    // The new pointers are written over whatever the slots hold, without destroying it, so the
    // slots have to be empty by now. Connect sees to that by calling Finalise before Initialise.
    for (auto [slot, h] : {std::pair{&main_, main}, std::pair{&macroBuffer_, macro}, std::pair{&ping_, ping}}) {
        std::lock_guard l(slot->m);
        slot->h = h;
    }
    return true;
}

// Read when a client is created, so existing handles keep the port they were made with.
void TAPOpClient::SetFixedPort(uint16_t port) { fixedPort_ = port; }

// Returns a copy made under the set-up lock, so the text stays valid if another thread initialises
// the client anew.
std::string TAPOpClient::ServerName() const {
    std::lock_guard lock(setup_);
    return serverName_;
}

// The stored value and the three RPC handles always take the new timeout. The channel takes it
// only while tempLocal_ is set, which GetDriverDetailsAt does when it asks the local server. Since
// the handles are locked in turn, the call can wait for requests in progress.
void TAPOpClient::SetTimeout(uint32_t seconds) {
    timeoutSeconds_ = seconds;
    if (tempLocal_) channel_.SetTimeout(seconds);
    SetTimeoutOnHandles(seconds);
}

uint32_t TAPOpClient::Timeout() const { return timeoutSeconds_; }

// Uses the ping handle, so a ping gets through while the main handle waits for a long reply. With
// no reply, Plain takes the connection off the keep-alive list. The id appears twice because it is
// both the connection to drop and the whole request record.
TAPOp_Error TAPOpClient::PingServer(uint8_t connectId) {
    return Plain<kProcPingServer>(*this, connectId, connectId, TAPOpRole::Ping);
}

// Asks a server by name without using the main RPC handles for the question. On entry *count is
// the number of records there is room for; on success it becomes the number delivered. A null or
// negative count means no room, which still allows reading the version.
TAPOp_Error TAPOpClient::GetDriverDetailsAt(const char* serverName, uint8_t* records, int* count, uint32_t* version) {
    const int capacity = count ? std::max(*count, 0) : 0;
    // The timeout is shared by the whole client, so it is lowered for this question and put back
    // on each way out. A new early return must restore it too.
    const uint32_t saved = timeoutSeconds_;
    SetTimeout(10);

    int request = capacity;
    TAPOp_GetDriverDetailsOut out{};
    bool replied;
    if (TAPOpTransport* t = testTransport_.load()) {
        replied = t->Call(TAPOpRole::Temporary, kProcGetDriverDetails, *DriverDetails::kIn, &request,
                          *DriverDetails::kOut, &out);
    } else {
        // The local server is asked through shared memory, any other through an RPC client that
        // lives for this one question.
        const std::string name = serverName ? serverName : "localhost";
        tempLocal_ = IsLocalName(name.c_str());
        if (tempLocal_) {
            replied = LocalDriverDetails(&request, &out);
        } else {
            CLIENT* temp = NewRpcClient(name.c_str(), kConnectTimeoutSeconds);
            if (!temp) {
                SetTimeout(saved);
                return kErrCommsFailure;
            }
            replied = RpcCall(temp, kProcGetDriverDetails, *DriverDetails::kIn, &request, *DriverDetails::kOut, &out);
            // The client can go before the reply is read: the decoded driver data belongs to the
            // reply record, and TakeDriverDetails releases it.
            clnt_destroy(temp);
        }
    }
    // No reply leaves records, count and version as the caller had them. The reply record needs no
    // release here, because RpcCall has already done that on failure.
    if (!replied) {
        SetTimeout(saved);
        return kErrCommsFailure;
    }
    TAPOp_Error err = TakeDriverDetails(out, records, capacity, count, version);
    SetTimeout(saved);
    return err;
}

// The channel of the main set-up serves while its server answers. A server started anew since
// (closed and started again, or its port settings changed) has objects of its own that the main
// channel does not reach: it is asked afresh, on a channel opened for this question.
bool TAPOpClient::LocalDriverDetails(int* request, TAPOp_GetDriverDetailsOut* out) {
    if (channel_.IsOpen() &&
        channel_.Request(kProcGetDriverDetails, *DriverDetails::kIn, request, *DriverDetails::kOut, out))
        return true;
    pp::local::ShmChannel fresh;
    if (fresh.Open() != 0) return false;
    // A new channel knows nothing of the client's timeout, so it is handed over. During
    // GetDriverDetailsAt that is the lowered value of 10 seconds.
    fresh.SetTimeout(timeoutSeconds_);
    return fresh.Request(kProcGetDriverDetails, *DriverDetails::kIn, request, *DriverDetails::kOut, out);
}

// Unlike GetDriverDetailsAt this always goes over RPC, even for the local name, and bypasses the
// test transport. It leaves the client's stored timeout, its handles and tempLocal_ alone, so it
// disturbs no connection in use.
TAPOp_Error TAPOpClient::GetDriverDetailsFrom(const char* server, uint8_t* records, int* count, uint32_t* version) {
    const int capacity = count ? std::max(*count, 0) : 0;
    CLIENT* c = NewRpcClient(server, kConnectTimeoutSeconds);
    if (!c) return kErrCommsFailure;
    timeval tv{kConnectTimeoutSeconds, 0};
    // This limit of 10 seconds replaces the 25 seconds that RpcCall passes to clnt_call.
    clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
    int request = capacity;
    TAPOp_GetDriverDetailsOut out{};
    bool replied = RpcCall(c, kProcGetDriverDetails, *DriverDetails::kIn, &request, *DriverDetails::kOut, &out);
    clnt_destroy(c);
    if (!replied) return kErrCommsFailure;
    return TakeDriverDetails(out, records, capacity, count, version);
}

// Returns 0 when the server can be used and 1 otherwise. It finds the server's version and from it
// decides which procedures go over shared memory and which over RPC.
int TAPOpClient::Initialise(const char* serverName) {
    std::lock_guard lock(setup_);
    serverName_ = serverName ? serverName : "localhost";
    keepAlive_.Remove(-1);
    // While this is 0, gated procedures are refused, so nothing is sent on the strength of the
    // previous server's version.
    serverVersion_ = 0;
    // Allocated without exceptions, so that lack of memory is reported as a failed set-up through
    // the return value.
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow)
                                           uint8_t[kDriverScratchRecords * pp::tapop::kDrvDetailsSize]());
    if (!scratch) return 1;
    const std::string name = serverName_;
    local_ = IsLocalName(name.c_str());
    // Both are cleared before the server is asked: while either is set, requests could go to the
    // channel before it is known to work.
    frequentShm_ = false;
    allShm_ = false;

    // The count is both input and output, so each attempt starts again from the full capacity. A
    // reply that carries an error counts as no version.
    auto readVersion = [&](uint32_t* version) {
        int n = kDriverScratchRecords;
        return GetDriverDetailsAt(name.c_str(), scratch.get(), &n, version) == kOk;
    };

    // For a remote server the handles are made first, then the version is read through a separate
    // temporary client.
    if (!local_) {
        uint32_t version = 0;
        if (!ConnectRpc(name) || !readVersion(&version)) return 1;
        serverVersion_ = version;
        return 0;
    }
    // A local server: the channel must open before it is probed.
    uint32_t version = 0;
    if (channel_.Open() != 0 || !channel_.Probe(&version)) {
        channel_.Close();
        local_ = false;
        return 1;
    }
    // From version 33 no RPC handles are made at all. The slots stay empty, and Available answers
    // from allShm_ instead.
    if (version >= kAllShmVersion) {
        frequentShm_ = true;
        allShm_ = true;
        serverVersion_ = version;
        return 0;
    }
    uint32_t detailsVersion = 0;
    // An older local server needs the RPC handles for at least part of its procedures. The version
    // question itself still goes over the channel opened above, as the name is local.
    if (ConnectRpc(name) && readVersion(&detailsVersion)) {
        serverVersion_ = detailsVersion;
        // Version 19 closes the channel and leaves everything to RPC, while 20 keeps it for the
        // procedures flagged as frequent. local_ stays true in both cases, so Finalise closes the
        // channel again even after it was closed here.
        if (detailsVersion < kFrequentShmVersion)
            channel_.Close();
        else
            frequentShm_ = true;
        return 0;
    }
    channel_.Close();
    local_ = false;
    return 1;
}

// Takes the client back to the state before Initialise, apart from the server name, the fixed port
// and the timeout, which is left at 10 seconds.
void TAPOpClient::Finalise() {
    std::lock_guard lock(setup_);
    SetTimeout(10);
    // Pinging is stopped before the channel and the handles go, so that no ping is sent for
    // connections about to be forgotten. The -1 cannot be mistaken for a connection, as those are
    // unsigned bytes.
    keepAlive_.Remove(-1);
    {
        // The inner block releases the open-list lock before the channel is closed and the handles
        // are destroyed, which may have to wait for a running request.
        std::lock_guard hold(openLock_);
        open_.clear();
    }
    if (local_) channel_.Close();
    local_ = false;
    frequentShm_ = false;
    allShm_ = false;
    serverVersion_ = 0;
    // Comes after the shared-memory flags are cleared. Each slot is emptied under its own lock, so
    // a request still running on it ends first.
    DestroyHandles();
}

// Decides whether the client may move to a server. With connections open it changes nothing and
// just reports whether they are on the server asked for; otherwise it starts afresh, even when the
// name is the same as before.
ClientReadiness TAPOpClient::Connect(const char* serverName) {
    // Held across Finalise and Initialise so that no other set-up can come between them. Both lock
    // setup_ again, so it has to stay a recursive mutex.
    std::lock_guard lock(setup_);
    // A null list with capacity 0 asks for the count alone.
    if (OpenConnections(nullptr, 0) > 0) {
        // In use: its connections, their keep-alive and the server they are on stay as they are.
        const char* name = serverName ? serverName : "localhost";
        // The name is compared as text, ignoring case, so two different names for the same machine
        // count as different servers.
        return strcasecmp(serverName_.c_str(), name) == 0 ? ClientReadiness::kConnected
                                                          : ClientReadiness::kInUseElsewhere;
    }
    Finalise();
    return Initialise(serverName) == 0 ? ClientReadiness::kConnected : ClientReadiness::kFailed;
}

void TAPOpClient::NoteOpened(uint8_t connectId) {
    std::lock_guard hold(openLock_);
    open_.push_back(connectId);
}

// Removes every entry with this id, and does nothing when there is none, so closing a connection
// twice is harmless to the list.
void TAPOpClient::NoteClosed(uint8_t connectId) {
    std::lock_guard hold(openLock_);
    std::erase(open_, connectId);
}

// Returns how many are open, not how many were written: with 5 open and a capacity of 3, three ids
// are stored and 5 is returned. The caller can compare the two to see whether its array was too
// short.
int TAPOpClient::OpenConnections(uint8_t* ids, int capacity) const {
    std::lock_guard hold(openLock_);
    const int n = static_cast<int>(open_.size());
    for (int i = 0; ids != nullptr && i < n && i < capacity; ++i) ids[i] = open_[static_cast<size_t>(i)];
    return n;
}

}  // namespace pp::tapclient

// ---------------------------------------------------------------- set-up, on the client given

uint32_t ServerVersion(TAPOpClient& client) { return client.ServerVersion(); }

void TAPOp_RPC_SetFixedPort(TAPOpClient& client, uint16_t port) { client.SetFixedPort(port); }

// Kept as calls that always succeed: this client needs no network start-up or shutdown of its own.
int TAPOp_RPC_NetStart() { return 0; }
int TAPOp_RPC_NetStop() { return 0; }

int TAPOp_RPC_Initialise(TAPOpClient& client, const char* serverName) { return client.Initialise(serverName); }
void TAPOp_RPC_Finalise(TAPOpClient& client) { client.Finalise(); }
ClientReadiness TAPOp_RPC_Connect(TAPOpClient& client, const char* serverName) { return client.Connect(serverName); }
int TAPOp_RPC_OpenConnections(TAPOpClient& client, uint8_t* ids, int capacity) {
    return client.OpenConnections(ids, capacity);
}
void TAPOp_RPC_SetTimeout(TAPOpClient& client, uint32_t seconds) { client.SetTimeout(seconds); }
uint32_t TAPOp_RPC_GetTimeout(TAPOpClient& client) { return client.Timeout(); }

// The copied name is a temporary that lives until the end of the full expression, so the pointer
// stays valid for the whole request.
TAPOp_Error TAPOp_GetDriverDetails(TAPOpClient& client, uint8_t* records, int* count, uint32_t* version) {
    return client.GetDriverDetailsAt(client.ServerName().c_str(), records, count, version);
}

TAPOp_Error TAPOp_GetDriverDetailsAt(TAPOpClient& client, const char* serverName, uint8_t* records, int* count,
                                     uint32_t* version) {
    return client.GetDriverDetailsAt(serverName, records, count, version);
}

TAPOp_Error TAPOp_GetDriverDetailsFrom(TAPOpClient& client, const char* server, uint8_t* records, int* count,
                                       uint32_t* version) {
    return client.GetDriverDetailsFrom(server, records, count, version);
}

int TAPOp_RPC_AddPulseConnection(TAPOpClient& client, uint8_t connectId) {
    return client.KeepAliveList().Add(connectId);
}
// Takes an int, unlike the add function, so that the -1 which Finalise passes to the same list can
// also be given from here.
void TAPOp_RPC_RemovePulseConnection(TAPOpClient& client, int connectId) { client.KeepAliveList().Remove(connectId); }
int TAPOp_RPC_PulseConnections(TAPOpClient& client, uint8_t* ids, int capacity) {
    return client.KeepAliveList().Ids(ids, capacity);
}
bool TAPOp_RPC_PulseThreadRunning(TAPOpClient& client) { return client.KeepAliveList().Running(); }
void TAPOp_RPC_SetPulseIntervalForTesting(TAPOpClient& client, uint32_t ms) {
    client.KeepAliveList().SetIntervalForTesting(ms);
}

// ---------------------------------------------------------------- wrappers

// Every procedure of the table has the function its row names, declared in tapop_client.h.
#define PP_CLIENT_FUNCTION(n, Id, Name, In, Out, Use, Gate, Flags, Client, ...) \
    static_assert(std::is_function_v<decltype(::Client)>, #Client " is the client function of " #Name);
// Expands to compile-time checks and no code. A table row whose client function is not declared,
// or names something other than a function, stops the build here.
PP_TAPOP_PROCEDURES(PP_CLIENT_FUNCTION)
#undef PP_CLIENT_FUNCTION

TAPOp_Error TAPOp_OpenConnection(TAPOpClient& client, uint8_t TAPPos, uint8_t* connectId, uint8_t numScanChains,
                                 const uint8_t* scanChains, uint8_t startState, uint8_t IRLen, uint32_t intest,
                                 uint8_t SCSRlen, uint32_t scan_n, uint8_t allowAutoDisconnect,
                                 const char* debuggerName, const char* driverName) {
    // The failure is returned directly instead of through CommsFailure, because there is no
    // connection id yet to take off the keep-alive list.
    if (!client.Transport().Available(TAPOpRole::Main, kProcOpenConnection)) return kErrCommsFailure;
    client.ApplyTimeoutToHandles();
    TAPOp_OpenConnectionIn in{};
    in.intest = intest;
    in.scan_n = scan_n;
    // The count is cut to what the record can hold, which also bounds the copy below. Scan chains
    // beyond the limit are dropped without an error.
    in.numScanChains = std::min<uint8_t>(numScanChains, kMaxScanChains);
    if (scanChains) std::memcpy(in.scanChains, scanChains, in.numScanChains);
    in.TAPPos = TAPPos;
    in.startState = startState;
    in.IRLen = IRLen;
    in.SCSRlen = SCSRlen;
    in.allowAutoDisconnect = allowAutoDisconnect;
    CopyText(in.debuggerName, sizeof in.debuggerName, debuggerName ? debuggerName : "");
    CopyText(in.driverName, sizeof in.driverName, driverName ? driverName : "");
    TAPOp_OpenConnectionOut out{};
    if (!WithReply<kProcOpenConnection>(client, in, out)) return kErrCommsFailure;
    // The id has a meaning only after success, so on an error the caller's variable and both lists
    // are left alone.
    if (out.err == kOk) {
        if (connectId) *connectId = out.connectId;
        // Recorded even if the caller passed no place for the id, because the server has the
        // connection open and Connect must not move the client away from it.
        client.NoteOpened(out.connectId);
        // Pings are sent just for connections opened with automatic disconnection allowed; the
        // others are in the open list alone.
        if (allowAutoDisconnect) client.KeepAliveList().Add(out.connectId);
    }
    return out.err;
}

// Both lists forget the connection before the request is sent, so a failed close no longer keeps
// Connect from changing servers, and no ping is started for an id being closed. The timeout of 10
// seconds applies to the whole client and stays in force afterwards.
TAPOp_Error TAPOp_CloseConnection(TAPOpClient& client, uint8_t connectId) {
    client.SetTimeout(10);
    client.NoteClosed(connectId);
    client.KeepAliveList().Remove(connectId);
    return Plain<kProcCloseConnection>(client, connectId, connectId);
}

TAPOp_Error TAPOp_SetLogging(TAPOpClient& client, uint8_t connectId, uint32_t level) {
    // Request records are filled by position in the order of their fields, which often differs
    // from the order of the arguments: here the level comes before the id.
    TAPOp_SetLoggingIn in{level, connectId};
    return Plain<kProcSetLogging>(client, connectId, in);
}

TAPOp_Error TarnTAP_AccessDR_RW(TAPOpClient& client, uint8_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                ScanData40* TDO, uint8_t TDOrev, uint8_t len, uint8_t WRoffset,
                                const ScanData40* WRmask, uint8_t RDoffset, uint8_t nclks, uint8_t deselect) {
    // WithReply does not look for a handle itself, so the wrappers with a reply record ask first
    // and end the keep-alive when there is none.
    if (!client.Transport().Available(TAPOpRole::Main, kProcTarnAccessDR_RW)) return CommsFailure(client, connectId);
    // Several neighbouring fields are single bytes, so two of them swapped would still compile and
    // send a wrong scan. Check any change against the record's declaration.
    TarnTAP_AccessDR_RWIn in{
        Value40(TDI), MaskOrAllOnes(WRmask), nclks, TDIrev, TDOrev, deselect, connectId, len, WRoffset, RDoffset};
    TarnTAP_AccessDR_RWOut out{};
    if (!WithReply<kProcTarnAccessDR_RW>(client, in, out)) return CommsFailure(client, connectId);
    if (Outputs<kProcTarnAccessDR_RW>(out) && TDO) *TDO = out.TDO;
    return out.err;
}

TAPOp_Error TarnTAP_AccessDR_W(TAPOpClient& client, uint8_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                               uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t nclks,
                               uint8_t deselect) {
    TarnTAP_AccessDR_WIn in{Value40(TDI), MaskOrAllOnes(WRmask), TDIrev, deselect, connectId, len, WRoffset, nclks};
    return Plain<kProcTarnAccessDR_W>(client, connectId, in);
}

// Serves both the no-clock and the one-clock write. Their requests carry the same fields, and the
// procedure number alone tells the server whether to clock, so no clock count is sent.
template <uint32_t N>
static TAPOp_Error AccessDR_NoClk(TAPOpClient& client, uint8_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                  uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect) {
    TarnTAP_AccessDR_NoClk_WIn in{Value40(TDI), MaskOrAllOnes(WRmask), TDIrev, deselect, connectId, len, WRoffset};
    return Plain<N>(client, connectId, in);
}

TAPOp_Error TarnTAP_AccessDR_NoClk_W(TAPOpClient& client, uint8_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                     uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect) {
    return AccessDR_NoClk<kProcTarnAccessDR_NoClk_W>(client, connectId, TDI, TDIrev, len, WRoffset, WRmask, deselect);
}

TAPOp_Error TarnTAP_AccessDR_1Clk_W(TAPOpClient& client, uint8_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                    uint8_t len, uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect) {
    return AccessDR_NoClk<kProcTarnAccessDR_1Clk_W>(client, connectId, TDI, TDIrev, len, WRoffset, WRmask, deselect);
}

TAPOp_Error TarnTAP_AccessIR_nClks(TAPOpClient& client, uint8_t connectId, uint16_t TDI, uint8_t TDIrev, uint8_t nclks,
                                   uint8_t deselect) {
    // Asked before the version is looked at: without a connection the version may be 0, and the
    // caller would be told that the server is too old instead of that it cannot be reached.
    if (!client.Transport().Available(TAPOpRole::Main, kProcTarnAccessIR_nClks)) return CommsFailure(client, connectId);
    if (client.ServerVersion() >= kIRnClksGateVersion) {
        TarnTAP_AccessIR_nClksIn in{TDI, connectId, TDIrev, nclks, deselect};
        return Plain<kProcTarnAccessIR_nClks>(client, connectId, in);
    }
    // Older servers: the packed IR word of procedure 9 (no clock) or 10 (one clock).
    if (nclks > 1) return kErrServerTooOld;
    TarnTAP_AccessIRIn in{TDI, connectId, TDIrev, deselect};
    return nclks ? Plain<kProcTarnAccessIR_1Clk>(client, connectId, in)
                 : Plain<kProcTarnAccessIR>(client, connectId, in);
}

TAPOp_Error TarnTAP_AccessIR(TAPOpClient& client, uint8_t connectId, uint16_t TDI, uint8_t TDIrev, uint8_t deselect) {
    // Goes through the n-clock function with a count of 0, so new servers get the newer procedure
    // and old ones end up at procedure 9.
    return TarnTAP_AccessIR_nClks(client, connectId, TDI, TDIrev, 0, deselect);
}

TAPOp_Error TarnTAP_AccessIR_1Clk(TAPOpClient& client, uint8_t connectId, uint16_t TDI, uint8_t TDIrev,
                                  uint8_t deselect) {
    return TarnTAP_AccessIR_nClks(client, connectId, TDI, TDIrev, 1, deselect);
}

TAPOp_Error TarnTAP_ClockTarn(TAPOpClient& client, uint8_t connectId, uint8_t nclocks, uint8_t deselect) {
    TarnTAP_ClockTarnIn in{connectId, nclocks, deselect};
    return Plain<kProcTarnClockTarn>(client, connectId, in);
}

TAPOp_Error TAPOp_AccessDR_W(TAPOpClient& client, uint8_t connectId, const ScanData40* TDI, uint8_t TDIrev, uint8_t len,
                             uint8_t WRoffset, const ScanData40* WRmask, uint8_t deselect) {
    // This record holds the 40-bit values in pieces, first the low parts of data and mask, then
    // the high parts, which is why the fields below do not follow the arguments.
    ScanData40 tdi = Value40(TDI), mask = MaskOrAllOnes(WRmask);
    TAPOp_AccessDR_WIn in{tdi.low, mask.low, tdi.high, mask.high, connectId, TDIrev, WRoffset, len, deselect};
    return Plain<kProcAccessDR_W>(client, connectId, in);
}

TAPOp_Error TAPOp_SystemResetSignal(TAPOpClient& client, uint8_t connectId, uint8_t level, uint8_t deselect) {
    TAPOp_SystemResetSignalIn in{connectId, level, deselect};
    return Plain<kProcSystemResetSignal>(client, connectId, in);
}

TAPOp_Error TAPOp_AccessDR_RW(TAPOpClient& client, uint8_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                              ScanData40* TDO, uint8_t TDOrev, uint8_t len, uint8_t WRoffset, const ScanData40* WRmask,
                              uint8_t RDoffset, uint8_t deselect) {
    if (!client.Transport().Available(TAPOpRole::Main, kProcAccessDR_RW)) return CommsFailure(client, connectId);
    ScanData40 tdi = Value40(TDI), mask = MaskOrAllOnes(WRmask);
    TAPOp_AccessDR_RWIn in{tdi.low, mask.low, tdi.high, mask.high, connectId, TDIrev,
                           TDOrev,  WRoffset, RDoffset, len,       deselect};
    TAPOp_AccessDR_RWOut out{};
    if (!WithReply<kProcAccessDR_RW>(client, in, out)) return CommsFailure(client, connectId);
    // The reply has the value in two parts, put together again here. A null TDO means that the
    // caller does not want the data; the error is returned all the same.
    if (Outputs<kProcAccessDR_RW>(out) && TDO) *TDO = ScanData40{out.TDO_low, out.TDO_high};
    return out.err;
}

TAPOp_Error TAPOp_AccessIR(TAPOpClient& client, uint8_t connectId, uint16_t TDI, uint8_t TDIrev, uint8_t deselect) {
    TAPOp_AccessIRIn in{TDI, connectId, TDIrev, deselect};
    return Plain<kProcAccessIR>(client, connectId, in);
}

// Number of 32-bit words that hold the given bits: 1 to 32 give 1, 33 gives 2 and 255 gives 8.
// Zero is handled apart, because subtracting 1 from it would wrap round to a huge count.
static uint32_t SequenceWords(uint8_t numTCKs) { return numTCKs ? ((numTCKs - 1u) >> 5) + 1u : 0u; }

static TAPOp_AnySequence_RWIn SequenceIn(uint8_t connectId, uint8_t numTCKs, const uint32_t* TDI, const uint32_t* TMS,
                                         uint8_t deselect) {
    // Starts from zeros, so a null TDI or TMS is sent as all zero bits and unused words are
    // defined. An array that is given must have SequenceWords(numTCKs) words, for example 2 for 40
    // clocks.
    TAPOp_AnySequence_RWIn in{};
    uint32_t n = SequenceWords(numTCKs);
    if (TDI) std::memcpy(in.TDI, TDI, n * 4u);
    if (TMS) std::memcpy(in.TMS, TMS, n * 4u);
    in.connectId = connectId;
    in.numTCKs = numTCKs;
    in.deselect = deselect;
    return in;
}

TAPOp_Error TAPOp_AnySequence_RW(TAPOpClient& client, uint8_t connectId, uint8_t numTCKs, const uint32_t* TDI,
                                 const uint32_t* TMS, uint32_t* TDO, uint8_t deselect) {
    if (!client.Transport().Available(TAPOpRole::Main, kProcAnySequence_RW)) return CommsFailure(client, connectId);
    TAPOp_AnySequence_RWIn in = SequenceIn(connectId, numTCKs, TDI, TMS, deselect);
    TAPOp_AnySequence_RWOut out{};
    if (!WithReply<kProcAnySequence_RW>(client, in, out)) return CommsFailure(client, connectId);
    // Whole words are copied, so for 40 clocks the caller needs room for 2 words, not 5 bytes.
    if (Outputs<kProcAnySequence_RW>(out) && TDO) std::memcpy(TDO, out.TDO, SequenceWords(numTCKs) * 4u);
    return out.err;
}

TAPOp_Error TAPOp_AnySequence_W(TAPOpClient& client, uint8_t connectId, uint8_t numTCKs, const uint32_t* TDI,
                                const uint32_t* TMS, uint8_t deselect) {
    TAPOp_AnySequence_WIn in = SequenceIn(connectId, numTCKs, TDI, TMS, deselect);
    return Plain<kProcAnySequence_W>(client, connectId, in);
}

TAPOp_Error TAPOp_SetControlMacros(TAPOpClient& client, uint8_t connectId, uint8_t flags, uint8_t eventMacroNo,
                                   uint8_t preExecMacroNo, uint8_t executeMacroNo, uint8_t postExecMacroNo,
                                   uint8_t stopMacroNo, const ScanData40* eventMask, const ScanData40* eventXOR) {
    // Null leaves both the mask and the exclusive-or value at zero. The mask is not treated as a
    // write mask here, so null does not become all ones.
    ScanData40 mask = Value40(eventMask), xorv = Value40(eventXOR);
    TAPOp_SetControlMacrosIn in{mask.low,     xorv.low,       mask.high,      xorv.high,       connectId,  flags,
                                eventMacroNo, preExecMacroNo, executeMacroNo, postExecMacroNo, stopMacroNo};
    return Plain<kProcSetControlMacros>(client, connectId, in);
}

TAPOp_Error TAPOp_ReadPPBFlags(TAPOpClient& client, uint8_t connectId, uint8_t* flags) {
    if (!client.Transport().Available(TAPOpRole::Main, kProcReadPPBFlags)) return CommsFailure(client, connectId);
    TAPOp_ReadPPBFlagsOut out{};
    if (!WithReply<kProcReadPPBFlags>(client, connectId, out)) return CommsFailure(client, connectId);
    if (Outputs<kProcReadPPBFlags>(out) && flags) *flags = out.flags;
    return out.err;
}

TAPOp_Error TAPOp_DefineMacro(TAPOpClient& client, uint8_t connectId, uint8_t macroNo, const char* callDetails,
                              uint8_t nTimes, const uint8_t* paramBlock, uint32_t length) {
    if (!client.Transport().Available(TAPOpRole::Main, kProcDefineMacro)) return CommsFailure(client, connectId);
    // A block that is too long, or missing although a length is given, is the caller's mistake:
    // nothing is sent and the keep-alive goes on. A macro without a block is allowed with length
    // 0.
    if (length > kMaxDefinitionBlockBytes || (length && !paramBlock)) return kErrBadParameter;
    TAPOp_DefineMacroIn in{};
    in.connectId = connectId;
    in.macroNo = macroNo;
    in.nTimes = nTimes;
    CopyText(in.callDetails, sizeof in.callDetails, callDetails ? callDetails : "");
    // The record points at the caller's own bytes, and the cast is needed because its field is not
    // const. The block is sent as bytes, without the word conversion that run and fill blocks go
    // through.
    in.ParamBlock = {length, length ? const_cast<uint8_t*>(paramBlock) : nullptr};
    return Plain<kProcDefineMacro>(client, connectId, in);
}

TAPOp_Error TAPOp_RunMacro(TAPOpClient& client, uint8_t connectId, uint8_t macroNo, const void* paramBlock,
                           uint32_t length, uint32_t* lineno_error, uint32_t* loopno_error, void* resultBlock,
                           uint32_t* resultSize, uint32_t nTimes, uint8_t deselect) {
    if (!client.Transport().Available(TAPOpRole::Main, kProcRunMacro)) return CommsFailure(client, connectId);
    // The parameter block as words, in an area of the calling thread made once rather than once per
    // run; it holds nothing from one call to the next. One per thread, not process-wide.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    thread_local std::vector<uint32_t> words;
    if (!BlockWords(paramBlock, length, words)) return kErrBadParameter;
    // On entry resultSize states how many bytes resultBlock can take, on return how many were
    // written. Without it the room is 0 and no results are delivered.
    const uint32_t room = resultSize ? *resultSize : 0;
    TAPOp_RunMacroIn in{};
    in.resultSize = room;
    in.nTimes = nTimes;
    in.connectId = connectId;
    in.macroNo = macroNo;
    in.deselect = deselect;
    // The length is in words: a block of 10 bytes is sent as 3. The pointer leads into this
    // thread's area, which stays unchanged until the call is over.
    in.ParamBlock = {static_cast<uint32_t>(words.size()), words.empty() ? nullptr : words.data()};
    TAPOp_RunMacroOut out{};
    if (!WithReply<kProcRunMacro>(client, in, out)) return CommsFailure(client, connectId);
    // From here the reply belongs to TakeRunReply, which copies what fits and releases it.
    return TakeRunReply(out, lineno_error, loopno_error, resultBlock, room, resultSize);
}

TAPOp_Error TAPOp_DisplayMacro(TAPOpClient& client, uint8_t connectId, uint8_t macroNo) {
    TAPOp_DisplayMacroIn in{connectId, macroNo};
    return Plain<kProcDisplayMacro>(client, connectId, in);
}

TAPOp_Error TAPOp_DeleteMacro(TAPOpClient& client, uint8_t connectId, uint8_t macroNo) {
    TAPOp_DeleteMacroIn in{connectId, macroNo};
    return Plain<kProcDeleteMacro>(client, connectId, in);
}

TAPOp_Error TAPOp_DeleteAllMacros(TAPOpClient& client, uint8_t connectId) {
    return Plain<kProcDeleteAllMacros>(client, connectId, connectId);
}

TAPOp_Error TarnTAP_AccessDR_RW_And_Test(TAPOpClient& client, uint8_t connectId, const ScanData40* TDI, uint8_t TDIrev,
                                         uint8_t TDOrev, uint8_t len, const ScanData40* maskBits,
                                         const ScanData40* resBits, uint8_t WRoffset, const ScanData40* WRmask,
                                         uint8_t RDoffset, uint32_t nTries, uint8_t deselect) {
    // Null data, compare mask and expected result become zero, whereas a null write mask goes
    // through MaskOrAllOnes.
    ScanData40 tdi = Value40(TDI), mb = Value40(maskBits), rb = Value40(resBits), wm = MaskOrAllOnes(WRmask);
    // Low parts first, then the number of tries and the id, then the high parts: the order is the
    // record's, not that of the arguments.
    TarnTAP_AccessDR_RW_And_TestIn in{tdi.low, mb.low,  rb.low, wm.low, nTries, connectId, tdi.high, mb.high,
                                      rb.high, wm.high, TDIrev, TDOrev, len,    WRoffset,  RDoffset, deselect};
    return Plain<kProcTarnAccessDR_RW_And_Test>(client, connectId, in);
}

TAPOp_Error TAPOp_ReadPrivateFlags(TAPOpClient& client, uint8_t connectId, uint32_t* flags) {
    if (!client.Transport().Available(TAPOpRole::Main, kProcReadPrivateFlags)) return CommsFailure(client, connectId);
    TAPOp_ReadPrivateFlagsOut out{};
    if (!WithReply<kProcReadPrivateFlags>(client, connectId, out)) return CommsFailure(client, connectId);
    if (Outputs<kProcReadPrivateFlags>(out) && flags) *flags = out.flags;
    return out.err;
}

TAPOp_Error TAPOp_WritePrivateFlags(TAPOpClient& client, uint8_t connectId, uint32_t flags) {
    TAPOp_WritePrivateFlagsIn in{flags, connectId};
    return Plain<kProcWritePrivateFlags>(client, connectId, in);
}

TAPOp_Error TAPOp_ReadCommonData(TAPOpClient& client, uint8_t connectId, uint32_t commonBlk[4], uint8_t deselect) {
    if (!client.Transport().Available(TAPOpRole::Main, kProcReadCommonData)) return CommsFailure(client, connectId);
    TAPOp_ReadCommonDataIn in{connectId, deselect};
    TAPOp_ReadCommonDataOut out{};
    if (!WithReply<kProcReadCommonData>(client, in, out)) return CommsFailure(client, connectId);
    // Copies the whole array of the reply, so the caller's block must have room for all four
    // words.
    if (Outputs<kProcReadCommonData>(out) && commonBlk) std::memcpy(commonBlk, out.commonBlk, sizeof out.commonBlk);
    return out.err;
}

TAPOp_Error TAPOp_WriteCommonData(TAPOpClient& client, uint8_t connectId, const uint32_t commonBlk[4],
                                  uint8_t deselect) {
    TAPOp_WriteCommonDataIn in{};
    // A null block does not cancel the write: four zero words are sent.
    if (commonBlk) std::memcpy(in.commonBlk, commonBlk, sizeof in.commonBlk);
    in.connectId = connectId;
    in.deselect = deselect;
    return Plain<kProcWriteCommonData>(client, connectId, in);
}

TAPOp_Error TAPOp_WritePPBUser1(TAPOpClient& client, uint8_t connectId, uint8_t value) {
    TAPOp_WritePPBUser1In in{connectId, value};
    return Plain<kProcWritePPBUser1>(client, connectId, in);
}

TAPOp_Error TAPOp_WritePPBUser2(TAPOpClient& client, uint8_t connectId, uint8_t value) {
    TAPOp_WritePPBUser2In in{connectId, value};
    return Plain<kProcWritePPBUser2>(client, connectId, in);
}

// Like TAPOp_RunMacro, but the parameters are not sent along: bufferNo names a buffer that
// TAPOp_FillMacroBuffer has filled. The run uses the main handle and the fill its own, so over RPC
// one buffer can be filled while another is being run.
TAPOp_Error TAPOp_RunBufferedMacro(TAPOpClient& client, uint8_t connectId, uint8_t macroNo, uint8_t bufferNo,
                                   uint32_t* lineno_error, uint32_t* loopno_error, void* resultBlock,
                                   uint32_t* resultSize, uint32_t nTimes, uint8_t deselect) {
    if (!client.Transport().Available(TAPOpRole::Main, kProcRunBufferedMacro)) return CommsFailure(client, connectId);
    const uint32_t room = resultSize ? *resultSize : 0;
    TAPOp_RunBufferedMacroIn in{room, nTimes, connectId, macroNo, bufferNo, deselect};
    TAPOp_RunBufferedMacroOut out{};
    if (!WithReply<kProcRunBufferedMacro>(client, in, out)) return CommsFailure(client, connectId);
    return TakeRunReply(out, lineno_error, loopno_error, resultBlock, room, resultSize);
}

TAPOp_Error TAPOp_FillMacroBuffer(TAPOpClient& client, uint8_t connectId, uint8_t bufferNo, const void* paramBlock,
                                  uint32_t length) {
    // Looks for the macro-buffer handle, not the main one. Plain asks again, but asking here first
    // means that a lost server is reported as such even when the block is also bad, and no block
    // is converted in vain.
    if (!client.Transport().Available(TAPOpRole::MacroBuffer, kProcFillMacroBuffer))
        return CommsFailure(client, connectId);
    std::vector<uint32_t> words;  // the download thread's own block
    if (!BlockWords(paramBlock, length, words)) return kErrBadParameter;
    TAPOp_FillMacroBufferIn in{};
    in.connectId = connectId;
    in.bufferNo = bufferNo;
    in.ParamBlock = {static_cast<uint32_t>(words.size()), words.empty() ? nullptr : words.data()};
    // The role has to be the same as in the check above; left out, it would default to the main
    // handle, and the download would wait behind a running macro.
    return Plain<kProcFillMacroBuffer>(client, connectId, in, TAPOpRole::MacroBuffer);
}

TAPOp_Error TAPOp_LogString(TAPOpClient& client, uint8_t connectId, const char* text) {
    TAPOp_LogStringIn in{};
    in.connectId = connectId;
    // Null is sent as an empty text. The copy is given the size of the field in the record as its
    // limit.
    CopyText(in.text, sizeof in.text, text ? text : "");
    return Plain<kProcLogString>(client, connectId, in);
}

// Uses the same ping handle as the keep-alive, so the two take turns on it.
TAPOp_Error TAPOp_PingServer(TAPOpClient& client, uint8_t connectId) { return client.PingServer(connectId); }

TAPOp_Error TAPOp_SetNTRSTSignal(TAPOpClient& client, uint8_t connectId, uint8_t level, uint8_t deselect) {
    TAPOp_TestResetSignalIn in{connectId, level, deselect};
    return Plain<kProcTestResetSignal>(client, connectId, in);
}

TAPOp_Error TAPOp_GetModelDetails(TAPOpClient& client, uint8_t connectId, uint32_t dataBlk[4], uint8_t deselect) {
    if (!client.Transport().Available(TAPOpRole::Main, kProcGetModelDetails)) return CommsFailure(client, connectId);
    TAPOp_GetModelDetailsIn in{connectId, deselect};
    TAPOp_GetModelDetailsOut out{};
    if (!WithReply<kProcGetModelDetails>(client, in, out)) return CommsFailure(client, connectId);
    // As with the common data, the whole array is copied and the caller needs room for four words.
    if (Outputs<kProcGetModelDetails>(out) && dataBlk) std::memcpy(dataBlk, out.dataBlk, sizeof out.dataBlk);
    return out.err;
}

TAPOp_Error TAPOp_Wait(TAPOpClient& client, uint8_t connectId, uint32_t us_delay) {
    // The delay goes first in the record. Over RPC the main handle is taken until the reply
    // arrives, so other main requests of this client wait meanwhile.
    TAPOp_WaitIn in{us_delay, connectId};
    return Plain<kProcWait>(client, connectId, in);
}

TAPOp_Error TAPOp_SetAutoBypassInstruction(TAPOpClient& client, uint8_t connectId, uint32_t auto_bypass) {
    TAPOp_SetAutoBypassInstructionIn in{auto_bypass, connectId};
    return Plain<kProcSetAutoBypassInstruction>(client, connectId, in);
}

TAPOp_Error TAPOp_FlushScanQueue(TAPOpClient& client, uint8_t connectId) {
    // The id alone is the request record, so it is passed both as the connection to drop on
    // failure and as the data to send.
    return Plain<kProcFlushScanQueue>(client, connectId, connectId);
}
