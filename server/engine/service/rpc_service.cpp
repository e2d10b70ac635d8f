// The RPC service thread, the dispatcher of program 0x33333333 version 5, the presence flag and the
// network probe.
//
// The service owns every socket: the UDP socket, the TCP listener and the accepted connections,
// all non-blocking, in one event loop that two threads take turns at. A connection's record is
// assembled in a buffer of its own as its bytes arrive, bounded by the largest legal record; only a
// whole record is decoded. Null calls and the calls the service refuses (another program, version
// or RPC version, an unknown credential) are answered at the loop; every other call runs the
// dispatcher and the server procedure on the thread that found it, after that thread has left the
// loop to the other one. One call runs at a time (a long macro run lets the calls waiting for its
// thread run in the gaps between its passes); a connection has at most one call out and is not
// read meanwhile, so what a peer can make the server keep stays bounded, and a peer that trickles,
// stalls or calls for long costs the others nothing but its turn at the procedures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "platform/shm.h"
#include "protocol/tapop.h"
#include "server/engine/chain_hold.h"
#include "server/engine/connections.h"
#include "server/engine/macro_runner.h"
#include "server/engine/notify.h"
#include "server/engine/service/engine_calls.h"
#include "server/engine/service/peer_turns.h"
#include "server/engine/service/peer_user.h"
#include "server/engine/service/service.h"

namespace engine::service {

// The dispatcher of program 0x33333333 version 5 over a transport of one call.
void polyprobe_5(RpcState& rs, struct svc_req* request, SVCXPRT* transport);

namespace {

// The argument area of a call: cleared before each decode, large enough for every argument record.
// Each call has its own (on the stack of the dispatcher), as a call may run inside the gap of a
// macro run that is itself a call.
constexpr size_t kArgumentAreaBytes = 260;
constexpr size_t kArgumentArea = std::max<size_t>(kArgumentAreaBytes, 512);

// A decoded call header and its record, on its way to the thread running calls and back.
struct Call {
    uint64_t connection = 0;  // serial of its TCP connection; 0 for a datagram
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    std::string peerKey;
    std::vector<char> record;
    size_t argumentsAt = 0;
    uint32_t xid = 0;
    rpcproc_t procedure = 0;
    std::vector<char> reply;  // the encoded reply message, empty when none is sent
    // A TCP call: the connection's socket (left alone by the loop while the call is out) and what
    // the thread running calls could send of the reply (the mark included).
    int fd = -1;
    size_t sent = 0;
    bool failed = false;
    // The connection id the call named (-1: none), for the loop's record of who named it last.
    int32_t named = -1;
    // The server procedure answered busy (another connection holds the chain): a TCP call is kept
    // (parked) and run again when its connection's turn comes, until parkedUntilMs (0: not parked
    // yet), when its busy reply goes out after all.
    bool busy = false;
    uint32_t parkedUntilMs = 0;
    // Not a call but a notice: the peer of a TCP connection hung up after it last named these ids.
    std::vector<int32_t> gone;
};

// The calls of the service. Two threads take turns at the loop: the one at the loop (the leader,
// holding `loop`) waits for events and handles sockets; when a whole call arrives and no call is
// running, the leader runs it itself once its round is over and the other thread takes the loop
// meanwhile, so a call costs no hand-over to another thread and the loop is never held by one.
// Calls that arrive while one runs wait in `pending` for the thread running calls, peers taking
// turns (peer_turns.h); a peer has at most kMaxQueuedDatagramsPerPeer datagrams waiting. One call
// runs at a time. The runner sends a reply itself and arms its connection again; only a reply
// the socket could not take whole, or a failed one, goes back to the loop (woken through `wake`).
// The state lives as long as the process.
struct CallQueue {
    std::mutex loop;
    std::mutex mutex;  // the fields below
    bool running = false;
    PeerTurns<std::unique_ptr<Call>> pending;
    std::deque<std::unique_ptr<Call>> done;
    // Calls answered busy, kept until their connection's turn at the chain (or their bound), in the
    // order they were parked. Their connections are not read meanwhile (a hang-up is still seen).
    std::deque<std::unique_ptr<Call>> parked;
    std::atomic<size_t> parkedCount{0};
    size_t queuedDatagrams = 0;
    int wake = -1;
};

struct TcpConnection {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    std::string peerKey;
    // The record being assembled: its fragments' bytes, the mark being read, the fragment's rest.
    std::vector<char> record;
    uint8_t mark[4] = {};
    size_t markBytes = 0;
    uint32_t fragmentLeft = 0;
    bool inFragment = false;
    bool lastFragment = false;
    bool calling = false;   // a call is with the thread running calls; nothing is read meanwhile
    std::vector<char> out;  // reply bytes not yet sent
    size_t outSent = 0;
    uint32_t acceptedMs = 0;
    uint32_t lastRecordMs = 0;    // 0 until a whole record arrived
    uint32_t partialSinceMs = 0;  // 0 unless a record is incomplete
    uint32_t outSinceMs = 0;      // 0 unless a reply waits to be sent
};

struct Sockets {
    int udp = -1;
    int listener = -1;
    uint64_t nextSerial = 1;
    std::map<uint64_t, TcpConnection> connections;
    // Per connection id, the serial of the TCP connection that last named it (0: none, or another
    // transport, or it was closed there): when that connection's peer hangs up, the id has lost
    // its peer.
    std::array<uint64_t, kMaxConnections> namedOver{};
    // What the loop's leader reads into: one round's bytes of a connection, or one datagram.
    std::vector<char> readArea;
};
}  // namespace

// The service's state. Never destroyed: the service threads may still run while the process exits.
struct RpcState {
    explicit RpcState(Engine& e) : eng(e) {}
    Engine& eng;
    std::atomic<uint16_t> testPort{0};
    std::atomic<bool> registered{false};
    std::atomic<bool> ready{false};
    CallQueue calls;
    // The call the leader runs after its round (under `calls.loop`).
    std::unique_ptr<Call> taken;
    int epoll = -1;
    std::atomic<int> udp{-1};
    Sockets sockets;
    // The thread running calls while it runs them: a macro run on it lets the waiting calls run in
    // the gaps between its passes.
    std::atomic<std::thread::id> callRunner{};
    // The engine's wake came on the thread running calls: that thread looks whose turn it is after
    // its call, and the loop looks again (woken once) when it has no more calls to run.
    std::atomic<bool> wakeDeferred{false};
};

namespace {

bool_t VoidFilter(XDR*, ...) { return TRUE; }

void Fail(RpcState& rs, const char* message) {
    std::fputs(message, stderr);
    rs.ready = false;
    Notify_Fatal(rs.eng, FatalCause::kRpcServiceFailed);
}

// The service's port could not be bound (`error`, the errno of the bind): a fixed port that another
// program holds is named as such, any other failure is the RPC service's.
void FailBinding(RpcState& rs, uint16_t port, int error) {
    rs.ready = false;
    if (port != 0 && error == EADDRINUSE)
        Notify_Fatal(rs.eng, FatalCause::kPortInUse, port);
    else
        Notify_Fatal(rs.eng, FatalCause::kRpcServiceFailed);
}

// The largest record a peer may send, and the room for the largest reply: the largest request
// (a macro definition of 128 KiB, each byte an XDR unit of four) fits with room for the call
// header. A record mark announcing more ends its connection at once.
constexpr size_t kMaxRecordBytes = 640 * 1024;
// A datagram holds one whole call.
constexpr size_t kMaxDatagramBytes = 65536;
// Datagram calls waiting for the thread running calls, in all and of one peer; more are dropped
// (their peers send again).
constexpr size_t kMaxQueuedDatagrams = 64;
constexpr size_t kMaxQueuedDatagramsPerPeer = 16;
// What one round reads from one connection and from the UDP socket, so that a fast peer cannot
// keep the loop from the others.
constexpr size_t kReadPerRound = 64 * 1024;
constexpr int kDatagramsPerRound = 32;
constexpr int kAcceptsPerRound = 64;
// Housekeeping (stall bounds) runs at least this often.
constexpr int kRoundMs = 100;

// The service's clock: milliseconds, never 0 (which a connection's times use for "not yet").
uint32_t NowMs() { return pp::MonotonicMs() | 1; }

// ---- Calls ----

// A transport over one call in memory: arguments are decoded from the record, the reply is
// encoded into the call's reply. The dispatcher and the RPC library's reply functions see an
// ordinary transport.
struct MemoryTransport {
    SVCXPRT xprt{};
    XDR arguments{};
    Call* call = nullptr;
};

MemoryTransport* TransportOf(SVCXPRT* x) { return static_cast<MemoryTransport*>(x->xp_p1); }

// The RPC library hands every XDR filter over as its generic `xdrproc_t` and the filter is called
// through it, as the library itself does; clang's function-type check would stop at that call.
#if defined(__clang__)
#define PP_CALLS_XDR_FILTER __attribute__((no_sanitize("function")))
#else
#define PP_CALLS_XDR_FILTER
#endif

PP_CALLS_XDR_FILTER bool_t TransportGetArgs(SVCXPRT* x, xdrproc_t filter, void* where) {
    return filter(&TransportOf(x)->arguments, where);
}

PP_CALLS_XDR_FILTER bool_t TransportFreeArgs(SVCXPRT*, xdrproc_t filter, void* where) {
    XDR release{};
    release.x_op = XDR_FREE;
    return filter(&release, where);
}

// The library's reply callback, called on the thread that serves the call. The library hands it no
// buffer: the message is encoded into a scratch area of the serving thread (a record's largest
// size, made once per thread rather than once per reply) and copied into the call. The area holds
// nothing from one reply to the next.
bool_t TransportReply(SVCXPRT* x, struct rpc_msg* message) {
    // One per thread, not process-wide (see above).
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    thread_local std::vector<char> area(kMaxRecordBytes);
    Call& call = *TransportOf(x)->call;
    message->rm_xid = call.xid;
    XDR out{};
    xdrmem_create(&out, area.data(), static_cast<u_int>(area.size()), XDR_ENCODE);
    const bool ok = xdr_replymsg(&out, message) != 0;
    if (ok) call.reply.assign(area.data(), area.data() + xdr_getpos(&out));
    xdr_destroy(&out);
    return ok ? TRUE : FALSE;
}

bool_t TransportRecv(SVCXPRT*, struct rpc_msg*) { return FALSE; }
enum xprt_stat TransportStat(SVCXPRT*) { return XPRT_IDLE; }
void TransportDestroy(SVCXPRT*) {}
bool_t TransportControl(SVCXPRT*, const u_int, void*) { return FALSE; }

// The library names the operation tables only inside the transport record.
using TransportOps = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
using TransportOps2 = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops2)>>;
const TransportOps kTransportOps = {TransportRecv,  TransportStat,     TransportGetArgs,
                                    TransportReply, TransportFreeArgs, TransportDestroy};
const TransportOps2 kTransportOps2 = {TransportControl};

void OpenTransport(MemoryTransport& t, Call& call) {
    t.call = &call;
    t.xprt.xp_fd = -1;
    t.xprt.xp_ops = &kTransportOps;
    t.xprt.xp_ops2 = &kTransportOps2;
    t.xprt.xp_verf = _null_auth;
    t.xprt.xp_p1 = &t;
    t.xprt.xp_rtaddr.buf = &call.peer;
    t.xprt.xp_rtaddr.len = call.peerLength;
    t.xprt.xp_rtaddr.maxlen = sizeof call.peer;
    xdrmem_create(&t.arguments, call.record.data() + call.argumentsAt,
                  static_cast<u_int>(call.record.size() - call.argumentsAt), XDR_DECODE);
}

void CloseTransport(MemoryTransport& t) { xdr_destroy(&t.arguments); }

// Runs the dispatcher over one call.
void Dispatch(RpcState& rs, Call& call) {
    MemoryTransport t;
    OpenTransport(t, call);
    svc_req request{};
    request.rq_prog = pp::tapop::kProgram;
    request.rq_vers = pp::tapop::kVersion;
    request.rq_proc = call.procedure;
    request.rq_xprt = &t.xprt;
    polyprobe_5(rs, &request, &t.xprt);
    CloseTransport(t);
}

// A reply that refuses the call for its RPC version.
void RefuseRpcVersion(Call& call) {
    MemoryTransport t;
    OpenTransport(t, call);
    rpc_msg message{};
    message.rm_direction = REPLY;
    message.rm_reply.rp_stat = MSG_DENIED;
    message.rjcted_rply.rj_stat = RPC_MISMATCH;
    message.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    message.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    TransportReply(&t.xprt, &message);
    CloseTransport(t);
}

enum class Decoded { kIgnored, kAnswered, kForCallThread };

// Decodes a whole record's call header. The loop answers what it can at once; the rest is for the
// call thread. A record that is no call is ignored.
Decoded DecodeCall(Call& call) {
    XDR in{};
    xdrmem_create(&in, call.record.data(), static_cast<u_int>(call.record.size()), XDR_DECODE);
    char credentials[2 * MAX_AUTH_BYTES];
    rpc_msg message{};
    message.rm_call.cb_cred.oa_base = credentials;
    message.rm_call.cb_verf.oa_base = credentials + MAX_AUTH_BYTES;
    const bool isCall = xdr_callmsg(&in, &message) != 0 && message.rm_direction == CALL;
    call.argumentsAt = xdr_getpos(&in);
    xdr_destroy(&in);
    if (!isCall) return Decoded::kIgnored;
    call.xid = message.rm_xid;
    call.procedure = message.rm_call.cb_proc;
    const enum_t flavor = message.rm_call.cb_cred.oa_flavor;
    if (message.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
        RefuseRpcVersion(call);
        return Decoded::kAnswered;
    }
    MemoryTransport t;
    OpenTransport(t, call);
    Decoded d = Decoded::kAnswered;
    if (flavor != AUTH_NONE && flavor != AUTH_SYS)
        svcerr_auth(&t.xprt, AUTH_REJECTEDCRED);
    else if (message.rm_call.cb_prog != pp::tapop::kProgram)
        svcerr_noprog(&t.xprt);
    else if (message.rm_call.cb_vers != pp::tapop::kVersion)
        svcerr_progvers(&t.xprt, pp::tapop::kVersion, pp::tapop::kVersion);
    else if (call.procedure == 0)
        svc_sendreply(&t.xprt, VoidFilter, nullptr);
    else
        d = Decoded::kForCallThread;
    CloseTransport(t);
    return d;
}

// ---- The thread running calls ----

int UdpSocket(RpcState& rs) { return rs.udp.load(std::memory_order_relaxed); }

// Event keys of the sockets that are not connections (connections use their serial, from 1).
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr uint64_t kUdpKey = ~uint64_t{0} - 1;
constexpr uint64_t kListenerKey = ~uint64_t{0} - 2;

// Arms a connection for one event: its next bytes, or room for its pending reply.
void Arm(RpcState& rs, int fd, uint64_t serial, bool output, bool add = false) {
    epoll_event e{};
    e.events = (output ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    e.data.u64 = serial;
    epoll_ctl(rs.epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
}

// Sends a TCP call's reply as one last fragment, as far as the socket takes it.
void SendDirect(Call& call) {
    if (call.reply.empty()) return;
    const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(call.reply.size()));
    const auto* m = reinterpret_cast<const char*>(&mark);
    call.reply.insert(call.reply.begin(), m, m + 4);
    while (call.sent < call.reply.size()) {
        const ssize_t n =
            send(call.fd, call.reply.data() + call.sent, call.reply.size() - call.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            call.failed = true;
            return;
        }
        call.sent += static_cast<size_t>(n);
    }
}

// The loop's thread looks at the finished and parked calls without waiting for its round.
void WakeLoop(RpcState& rs) {
    const uint64_t one = 1;
    (void)!write(rs.calls.wake, &one, sizeof one);
}

// A call has run: its reply goes out, and its connection is read again.
void Finish(RpcState& rs, std::unique_ptr<Call> call) {
    if (call->connection == 0) {
        if (!call->reply.empty())
            sendto(UdpSocket(rs), call->reply.data(), call->reply.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&call->peer), call->peerLength);
        std::lock_guard<std::mutex> l(rs.calls.mutex);
        --rs.calls.queuedDatagrams;
        return;
    }
    SendDirect(*call);
    const bool whole = !call->failed && call->sent == call->reply.size();
    const int fd = call->fd;
    const uint64_t serial = call->connection;
    {
        // The loop learns the call is over before the connection can report again, and the
        // connection is re-armed before the loop can take the call as done: until then the loop
        // leaves a connection with a call out alone, so its descriptor is still open here.
        std::lock_guard<std::mutex> l(rs.calls.mutex);
        rs.calls.done.push_back(std::move(call));
        if (whole) Arm(rs, fd, serial, false);
    }
    if (whole) return;
    WakeLoop(rs);
}

// ---- Parked calls ----

// A connection with a parked call is watched only for its peer hanging up.
void ArmHangUp(RpcState& rs, int fd, uint64_t serial) {
    epoll_event e{};
    e.events = EPOLLRDHUP | EPOLLONESHOT;
    e.data.u64 = serial;
    epoll_ctl(rs.epoll, EPOLL_CTL_MOD, fd, &e);
}

bool NamesConnection(const Call& call) { return call.named >= 0 && call.named < kMaxConnections; }

// A TCP call answered busy is kept (parked) for its connection's turn at the chain, within its bound
// from when it was first answered busy; false when its reply is to go out now.
bool Park(RpcState& rs, std::unique_ptr<Call>& call) {
    const bool wasParked = call->parkedUntilMs != 0;
    if (!call->busy || call->connection == 0 || !NamesConnection(*call)) {
        // Answered otherwise (the turn was taken, or the call failed): it waits no more.
        if (wasParked && NamesConnection(*call)) UnparkChainWaiter(rs.eng, static_cast<uint32_t>(call->named), false);
        return false;
    }
    const uint32_t now = NowMs();
    if (!wasParked) {
        call->parkedUntilMs = (now + kParkedCallMs) | 1;
    } else if (static_cast<int32_t>(now - call->parkedUntilMs) >= 0) {
        // Its turn did not come within the bound: answered busy, it asks again at once.
        UnparkChainWaiter(rs.eng, static_cast<uint32_t>(call->named), true);
        return false;
    }
    ParkChainWaiter(rs.eng, static_cast<uint32_t>(call->named));
    // Armed before the call can be taken again, so a later arm for its next call is not undone.
    ArmHangUp(rs, call->fd, call->connection);
    std::lock_guard<std::mutex> l(rs.calls.mutex);
    rs.calls.parked.push_back(std::move(call));
    rs.calls.parkedCount.fetch_add(1);
    return true;
}

// Takes parked calls that are to run again: the ones of the connection whose turn it is now, and,
// when `all`, those whose bound has passed and those whose connection no longer waits as a parked
// waiter (it was closed, the waiters were cleared). At most `most`.
std::vector<std::unique_ptr<Call>> TakeParked(RpcState& rs, bool all, size_t most) {
    std::vector<std::unique_ptr<Call>> taken;
    if (rs.calls.parkedCount.load() == 0) return taken;
    // An RPC client's next call takes it tens of microseconds at least: the chain does not wait for
    // it, so a slice gives way to a parked call at once.
    const int32_t turn = ParkedChainTurn(rs.eng, false);
    std::array<bool, kMaxConnections> waits{};
    if (all) {
        std::vector<int32_t> ids;
        {
            std::lock_guard<std::mutex> l(rs.calls.mutex);
            for (const auto& c : rs.calls.parked) ids.push_back(c->named);
        }
        // The hardware section is taken outside the calls' mutex (a macro run holds it and asks
        // whether calls wait).
        for (const int32_t id : ids)
            waits[static_cast<size_t>(id)] = ChainWaiterParked(rs.eng, static_cast<uint32_t>(id));
    }
    const uint32_t now = NowMs();
    std::lock_guard<std::mutex> l(rs.calls.mutex);
    auto& parked = rs.calls.parked;
    for (auto it = parked.begin(); it != parked.end() && taken.size() < most;) {
        const Call& c = **it;
        const bool expired = static_cast<int32_t>(now - c.parkedUntilMs) >= 0;
        if (c.named == turn || (all && (expired || !waits[static_cast<size_t>(c.named)]))) {
            taken.push_back(std::move(*it));
            it = parked.erase(it);
            rs.calls.parkedCount.fetch_sub(1);
        } else {
            ++it;
        }
    }
    return taken;
}

// The peer of a connection whose call is parked hung up: the call goes, and its connection id waits
// no more (and has lost its peer). False when the call is not parked (it runs now: its reply will
// find the hang-up).
bool DropParked(RpcState& rs, uint64_t serial) {
    std::unique_ptr<Call> call;
    {
        std::lock_guard<std::mutex> l(rs.calls.mutex);
        auto& parked = rs.calls.parked;
        const auto it =
            std::find_if(parked.begin(), parked.end(), [&](const auto& c) { return c->connection == serial; });
        if (it == parked.end()) return false;
        call = std::move(*it);
        parked.erase(it);
        rs.calls.parkedCount.fetch_sub(1);
    }
    UnparkChainWaiter(rs.eng, static_cast<uint32_t>(call->named), false);
    rs.sockets.namedOver[static_cast<size_t>(call->named)] = serial;
    return true;
}

// Runs a call and sends its reply (or parks it while its connection waits for the chain), or passes
// a notice of a peer that hung up to the engine.
void Serve(RpcState& rs, std::unique_ptr<Call> call) {
    if (!call->gone.empty()) {
        for (const int32_t id : call->gone) ConnectionPeerGone(rs.eng, id, call->peerKey);
        return;
    }
    call->busy = false;
    Dispatch(rs, *call);
    if (Park(rs, call)) return;
    Finish(rs, std::move(call));
}

// Runs the call, then the parked call whose turn has come and the calls that arrived meanwhile,
// until none waits.
void RunCalls(RpcState& rs, std::unique_ptr<Call> call) {
    rs.callRunner = std::this_thread::get_id();
    while (call) {
        Serve(rs, std::move(call));
        if (auto turn = TakeParked(rs, false, 1); !turn.empty()) {
            call = std::move(turn.front());
            continue;
        }
        std::lock_guard<std::mutex> l(rs.calls.mutex);
        if (rs.calls.pending.Empty()) {
            rs.calls.running = false;
            rs.callRunner = std::thread::id{};
            if (rs.wakeDeferred.exchange(false)) WakeLoop(rs);
            return;
        }
        call = rs.calls.pending.Next();
    }
}

// ---- Calls in the gaps of a macro run ----

// A macro run gives way between its passes; the calls waiting for the thread running it run there,
// on that thread, while the other thread keeps the loop. Each call has its own result areas, so
// macro runs run there too (one of another connection is answered busy, or parked, as the chain is
// the run's in its gaps).
bool GapCallsWaiting(RpcState& rs) {
    if (rs.callRunner.load() != std::this_thread::get_id()) return false;
    std::lock_guard<std::mutex> l(rs.calls.mutex);
    return !rs.calls.pending.Empty();
}

// Runs the calls that waited when the gap began (not those arriving meanwhile, so a gap ends), in
// their order.
void ServeGapCalls(RpcState& rs) {
    if (rs.callRunner.load() != std::this_thread::get_id()) return;
    std::deque<std::unique_ptr<Call>> calls;
    {
        std::lock_guard<std::mutex> l(rs.calls.mutex);
        calls = rs.calls.pending.TakeAll();
    }
    for (auto& call : calls) Serve(rs, std::move(call));
}

// A whole call for the procedures: the leader runs it after its round when no call runs, else it
// waits its turn. False when datagrams already wait in number (the datagram is dropped).
bool HandToCallThread(RpcState& rs, std::unique_ptr<Call> call) {
    std::lock_guard<std::mutex> l(rs.calls.mutex);
    if (call->connection == 0) {
        if (rs.calls.queuedDatagrams >= kMaxQueuedDatagrams ||
            rs.calls.pending.CountOf(call->peerKey, [](const auto& c) { return c->connection == 0; }) >=
                kMaxQueuedDatagramsPerPeer)
            return false;
        ++rs.calls.queuedDatagrams;
    }
    if (!rs.calls.running) {
        rs.calls.running = true;
        rs.taken = std::move(call);
    } else {
        std::string peer = call->peerKey;
        rs.calls.pending.Push(std::move(call), std::move(peer));
    }
    return true;
}

std::deque<std::unique_ptr<Call>> TakeDone(RpcState& rs) {
    std::lock_guard<std::mutex> l(rs.calls.mutex);
    std::deque<std::unique_ptr<Call>> done;
    done.swap(rs.calls.done);
    return done;
}

// ---- Connections ----

// Ends a connection. When its peer hung up (`hungUp`), the connection ids it named last have lost
// their peer: the thread running calls tells the engine, so that what they hold is given up at once.
void EndConnection(RpcState& rs, uint64_t serial, bool hungUp = false) {
    auto it = rs.sockets.connections.find(serial);
    if (it == rs.sockets.connections.end()) return;
    close(it->second.fd);
    std::vector<int32_t> gone;
    for (int32_t id = 0; id < kMaxConnections; ++id) {
        if (rs.sockets.namedOver[id] != serial) continue;
        rs.sockets.namedOver[id] = 0;
        gone.push_back(id);
    }
    if (hungUp && !gone.empty()) {
        auto notice = std::make_unique<Call>();
        notice->gone = std::move(gone);
        notice->connection = serial;
        notice->peerKey = it->second.peerKey;
        HandToCallThread(rs, std::move(notice));
    }
    rs.sockets.connections.erase(it);
}

// Sends what it can of the connection's pending reply; false when the connection failed.
bool Flush(TcpConnection& c) {
    while (c.outSent < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        c.outSent += static_cast<size_t>(n);
    }
    c.out.clear();
    c.outSent = 0;
    c.outSinceMs = 0;
    return true;
}

// Queues a reply on the connection as one last fragment.
bool SendReply(TcpConnection& c, const std::vector<char>& reply, uint32_t now) {
    if (reply.empty()) return true;
    const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(reply.size()));
    const auto* m = reinterpret_cast<const char*>(&mark);
    c.out.insert(c.out.end(), m, m + 4);
    c.out.insert(c.out.end(), reply.begin(), reply.end());
    if (c.outSinceMs == 0) c.outSinceMs = now;
    return Flush(c);
}

// A whole record arrived on the connection: answered at once, handed on, or ignored.
bool TakeRecord(RpcState& rs, uint64_t serial, TcpConnection& c, uint32_t now) {
    auto call = std::make_unique<Call>();
    call->connection = serial;
    call->peer = c.peer;
    call->peerLength = c.peerLength;
    call->peerKey = c.peerKey;
    call->fd = c.fd;
    call->record.swap(c.record);
    c.lastRecordMs = now;
    c.partialSinceMs = 0;
    switch (DecodeCall(*call)) {
        case Decoded::kIgnored:
            return true;
        case Decoded::kAnswered:
            return SendReply(c, call->reply, now);
        case Decoded::kForCallThread:
            c.calling = true;
            return HandToCallThread(rs, std::move(call));
    }
    return true;
}

// kEnd: the connection is to be ended (a record past the bound); kHungUp: its peer hung up or the
// connection failed.
enum class ReadResult { kMore, kRecord, kEnd, kHungUp };

// One receive of at most `want` bytes: their count, or the end of reading for this round (0 with
// *result kMore: nothing more now; kEnd: the connection ended or failed).
size_t Receive(int fd, void* into, size_t want, ReadResult* result) {
    for (;;) {
        const ssize_t n = recv(fd, into, want, MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        *result = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadResult::kMore : ReadResult::kHungUp;
        return 0;
    }
}

// Reads the record mark of the next fragment; false with *result set when reading stops here.
bool ReadMark(TcpConnection& c, uint32_t now, size_t* budget, ReadResult* result) {
    const size_t n = Receive(c.fd, c.mark + c.markBytes, 4 - c.markBytes, result);
    if (n == 0) return false;
    if (c.partialSinceMs == 0) c.partialSinceMs = now;
    c.markBytes += n;
    *budget -= n;
    if (c.markBytes < 4) return true;
    uint32_t word;
    std::memcpy(&word, c.mark, 4);
    word = ntohl(word);
    c.markBytes = 0;
    c.lastFragment = (word & 0x80000000u) != 0;
    c.fragmentLeft = word & 0x7FFFFFFFu;
    if (c.fragmentLeft > kMaxRecordBytes - c.record.size()) {
        *result = ReadResult::kEnd;
        return false;
    }
    c.inFragment = true;
    return true;
}

// Reads fragment bytes into the record; false with *result set when reading stops here.
bool ReadFragment(std::vector<char>& area, TcpConnection& c, size_t* budget, ReadResult* result) {
    if (area.size() < kReadPerRound) area.resize(kReadPerRound);
    char* chunk = area.data();
    const size_t n = Receive(c.fd, chunk, std::min<size_t>({c.fragmentLeft, *budget, kReadPerRound}), result);
    if (n == 0) return false;
    c.record.insert(c.record.end(), chunk, chunk + n);
    c.fragmentLeft -= static_cast<uint32_t>(n);
    *budget -= n;
    return true;
}

// Reads what the connection has for its record, at most kReadPerRound bytes and never past the
// record's end.
ReadResult ReadRecord(std::vector<char>& area, TcpConnection& c, uint32_t now) {
    size_t budget = kReadPerRound;
    ReadResult result = ReadResult::kMore;
    while (budget > 0) {
        if (!c.inFragment && !ReadMark(c, now, &budget, &result)) return result;
        if (!c.inFragment) continue;  // the mark is not whole yet
        if (c.fragmentLeft > 0 && !ReadFragment(area, c, &budget, &result)) return result;
        if (c.fragmentLeft == 0) {
            c.inFragment = false;
            if (c.lastFragment) return ReadResult::kRecord;
        }
    }
    return ReadResult::kMore;
}

void AcceptConnections(RpcState& rs, uint32_t now) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        TcpConnection c;
        c.peerLength = sizeof c.peer;
        const int fd = accept4(rs.sockets.listener, reinterpret_cast<sockaddr*>(&c.peer), &c.peerLength,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        c.fd = fd;
        c.acceptedMs = now;
        c.peerKey = PeerKeyOfConnection(fd, reinterpret_cast<const sockaddr*>(&c.peer), c.peerLength);
        const uint64_t serial = rs.sockets.nextSerial++;
        rs.sockets.connections.emplace(serial, std::move(c));
        Arm(rs, fd, serial, false, true);
    }
}

// Datagram calls: each datagram is one whole call.
void ReadDatagrams(RpcState& rs) {
    std::vector<char>& area = rs.sockets.readArea;
    if (area.size() < kMaxDatagramBytes) area.resize(kMaxDatagramBytes);
    char* datagram = area.data();
    for (int i = 0; i < kDatagramsPerRound; ++i) {
        auto call = std::make_unique<Call>();
        call->peerLength = sizeof call->peer;
        const ssize_t n = recvfrom(rs.sockets.udp, datagram, kMaxDatagramBytes, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&call->peer), &call->peerLength);
        if (n < 0) return;
        call->record.assign(datagram, datagram + n);
        const Decoded d = DecodeCall(*call);
        if (d == Decoded::kAnswered && !call->reply.empty()) {
            sendto(rs.sockets.udp, call->reply.data(), call->reply.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&call->peer), call->peerLength);
        } else if (d == Decoded::kForCallThread) {
            call->peerKey =
                PeerKeyOfDatagram(rs.sockets.udp, reinterpret_cast<const sockaddr*>(&call->peer), call->peerLength);
            HandToCallThread(rs, std::move(call));
        }
    }
}

// The calls the thread running calls finished: their connections are read again, and what of a reply the
// socket could not take waits for room.
void DeliverReplies(RpcState& rs, uint32_t now) {
    for (auto& call : TakeDone(rs)) {
        if (call->named >= 0 && call->named < kMaxConnections)
            rs.sockets.namedOver[call->named] =
                call->procedure == pp::tapop::kProcCloseConnection ? 0 : call->connection;
        auto it = rs.sockets.connections.find(call->connection);
        if (it == rs.sockets.connections.end()) continue;
        TcpConnection& c = it->second;
        c.calling = false;
        if (call->failed) {
            EndConnection(rs, call->connection, true);
        } else if (call->sent < call->reply.size()) {
            c.out.assign(call->reply.begin() + static_cast<std::ptrdiff_t>(call->sent), call->reply.end());
            c.outSent = 0;
            c.outSinceMs = now;
            Arm(rs, c.fd, call->connection, true);
        }
    }
}

// A record that has not completed within the bound ends its connection, and so does a reply the
// peer does not take, and a connection that has sent no whole record within the bound of being
// accepted (a client sends its first call as soon as it connects; one that never does only holds
// a descriptor).
void DropStalledConnections(RpcState& rs, uint32_t now) {
    std::vector<uint64_t> stalled;
    for (const auto& [serial, c] : rs.sockets.connections) {
        if (c.calling) continue;
        const bool stalledRecord = c.partialSinceMs != 0 && now - c.partialSinceMs >= kRecordStallMs;
        const bool stalledReply = c.outSinceMs != 0 && now - c.outSinceMs >= kRecordStallMs;
        const bool neverSent = c.lastRecordMs == 0 && now - c.acceptedMs >= kRecordStallMs;
        if (stalledRecord || stalledReply || neverSent) stalled.push_back(serial);
    }
    for (uint64_t serial : stalled) EndConnection(rs, serial);
}

// A connection that may be ended above the cap (no call out): (has talked, silent for, serial).
using Endable = std::tuple<bool, uint32_t, uint64_t>;
// Which of two goes first: one that never sent a whole record, else the one silent longer.
bool EndsFirst(const Endable& a, const Endable& b) {
    return std::get<0>(a) != std::get<0>(b) ? !std::get<0>(a) : std::get<1>(a) > std::get<1>(b);
}

// The connections of one peer above the cap: how many it holds, and those that may be ended, the
// first to go first.
struct PeerSockets {
    size_t held = 0;
    std::vector<Endable> endable;
};
// Whose connection goes first: the peer's that holds more, else the one whose next goes first.
bool GivesUpFirst(const PeerSockets& a, const PeerSockets& b) {
    return a.held != b.held ? a.held > b.held : EndsFirst(a.endable.front(), b.endable.front());
}

std::map<std::string, PeerSockets> SocketsByPeer(const RpcState& rs, uint32_t now) {
    std::map<std::string, PeerSockets> peers;
    for (const auto& [serial, c] : rs.sockets.connections) {
        PeerSockets& p = peers[c.peerKey];
        ++p.held;
        if (!c.calling)
            p.endable.emplace_back(c.lastRecordMs != 0, now - (c.lastRecordMs != 0 ? c.lastRecordMs : c.acceptedMs),
                                   serial);
    }
    for (auto& [key, p] : peers) std::sort(p.endable.begin(), p.endable.end(), EndsFirst);
    return peers;
}

// Above the cap, connections are ended so that a peer that opens sockets faster than the stall
// bound ends them cannot take every descriptor. The cap is shared per peer (a remote host, a local
// user): each connection ended is one of the peer that holds the most (of those with one to end),
// so however many sockets one peer keeps, talking or not, a newcomer of another peer gets in. Of
// that peer's, one that never sent a whole record goes first, then the one silent longest.
void CapConnections(RpcState& rs, uint32_t now) {
    const size_t total = rs.sockets.connections.size();
    if (total <= kMaxTcpConnections) return;
    std::map<std::string, PeerSockets> peers = SocketsByPeer(rs, now);
    for (size_t excess = total - kMaxTcpConnections; excess > 0; --excess) {
        PeerSockets* most = nullptr;
        for (auto& [key, p] : peers)
            if (!p.endable.empty() && (most == nullptr || GivesUpFirst(p, *most))) most = &p;
        if (most == nullptr) return;
        EndConnection(rs, std::get<2>(most->endable.front()));
        most->endable.erase(most->endable.begin());
        --most->held;
    }
}

// One connection reported: its pending reply goes on, or its record is read further.
void ServeConnection(RpcState& rs, uint64_t serial, uint32_t now) {
    auto it = rs.sockets.connections.find(serial);
    if (it == rs.sockets.connections.end()) return;
    TcpConnection& c = it->second;
    if (c.calling) {
        // A connection with a call out reports only while its call is parked: its peer hung up.
        if (DropParked(rs, serial)) EndConnection(rs, serial, true);
        return;
    }
    bool keep = true;
    bool hungUp = false;
    if (!c.out.empty()) {
        hungUp = !Flush(c);
        keep = !hungUp;
    } else {
        const ReadResult r = ReadRecord(rs.sockets.readArea, c, now);
        hungUp = r == ReadResult::kHungUp || (r == ReadResult::kRecord && !TakeRecord(rs, serial, c, now));
        keep = !hungUp && r != ReadResult::kEnd;
    }
    if (!keep) {
        EndConnection(rs, serial, hungUp);
        return;
    }
    if (!c.calling) Arm(rs, c.fd, serial, !c.out.empty());
}

// The service loop of one of the two threads: returns only when waiting for events fails.
void ServeRequests(RpcState& rs) {
    pthread_setname_np(pthread_self(), "pp-rpc-loop");
    epoll_event events[64];
    for (;;) {
        std::unique_ptr<Call> mine;
        {
            std::lock_guard<std::mutex> lead(rs.calls.loop);
            const int n = epoll_wait(rs.epoll, events, 64, kRoundMs);
            if (n < 0 && errno != EINTR) return;
            const uint32_t now = NowMs();
            DeliverReplies(rs, now);
            for (int i = 0; i < n; ++i) {
                const uint64_t key = events[i].data.u64;
                if (key == kWakeKey) {
                    uint64_t count = 0;
                    (void)!read(rs.calls.wake, &count, sizeof count);
                } else if (key == kUdpKey) {
                    ReadDatagrams(rs);
                } else if (key == kListenerKey) {
                    AcceptConnections(rs, now);
                } else {
                    ServeConnection(rs, key, now);
                }
            }
            DropStalledConnections(rs, now);
            CapConnections(rs, now);
            for (auto& call : TakeParked(rs, true, kMaxConnections)) HandToCallThread(rs, std::move(call));
            mine = std::move(rs.taken);
        }
        if (mine) RunCalls(rs, std::move(mine));
    }
}

// A non-blocking socket bound to the loopback port (test mode) or to a free port on every address;
// -1 when there is none, with *error the errno of what failed, which is said on stderr after
// `message`, naming the port.
int BoundSocket(int type, uint16_t port, const char* message, int* error) {
    const char* const transport = type == SOCK_STREAM ? "tcp" : "udp";
    const auto failed = [&](int s) {
        *error = errno;
        if (s >= 0) close(s);
        std::fputs(message, stderr);
        if (port != 0)
            std::fprintf(stderr, "PolyprobeServer: cannot use port %u (%s) on 127.0.0.1: %s\n", port, transport,
                         std::strerror(*error));
        else
            std::fprintf(stderr, "PolyprobeServer: no free %s port: %s\n", transport, std::strerror(*error));
        return -1;
    };
    const int s = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (s < 0) return failed(s);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(port != 0 ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && listen(s, SOMAXCONN) != 0))
        return failed(s);
    return s;
}

uint16_t PortOf(int s) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

}  // namespace

void polyprobe_5(RpcState& rs, struct svc_req* request, SVCXPRT* transport) {
    uint32_t number = request->rq_proc;
    if (number == 0) {
        svc_sendreply(transport, VoidFilter, nullptr);
        return;
    }
    const pp::tapop::ProcedureInfo* info = pp::tapop::FindProcedure(number);
    if (!info) {
        svcerr_noproc(transport);
        return;
    }
    alignas(16) unsigned char arguments[kArgumentArea] = {};
    if (info->in->size > sizeof arguments) {
        svcerr_systemerr(transport);
        return;
    }
    if (!svc_getargs(transport, info->in->xdrproc, reinterpret_cast<char*>(arguments))) {
        // A counted array may have been allocated before the record ran short: free it too.
        svc_freeargs(transport, info->in->xdrproc, reinterpret_cast<char*>(arguments));
        svcerr_decode(transport);
        return;
    }
    // Connections belong to the peer that opened them, named by the loop when the call arrived.
    Call& call = *TransportOf(transport)->call;
    const std::string& peer = call.peerKey;
    // The call's own result areas: calls run in the gaps of a macro run, macro runs too.
    CallAreas areas;
    void* result = ServerProcedure(rs.eng, number, arguments, kTransportRPC,
                                   peer.empty() ? std::string_view("unknown-peer") : std::string_view(peer), &areas);
    call.named = ConnectionNamed(number, arguments);
    if (result) {
        TAPOp_Error err{};
        std::memcpy(&err, static_cast<const unsigned char*>(result) + ResultErrorOffset(number), sizeof err);
        call.busy = err == pp::tapop::kErrBusy;
    }
    if (result && !svc_sendreply(transport, info->out->xdrproc, reinterpret_cast<char*>(result)))
        svcerr_systemerr(transport);
    if (!svc_freeargs(transport, info->in->xdrproc, reinterpret_cast<char*>(arguments))) {
        std::fputs("unable to free arguments\n", stderr);
        Notify_Fatal(rs.eng, FatalCause::kRpcServiceFailed);
    }
}

RpcService::RpcService(Engine& eng) : eng_(eng) {}

RpcService::~RpcService() {
    if (!loopStarted_.load()) delete state_.load();
}

void RpcService::SetTestPort(uint16_t port) { testPort_ = port; }

bool RpcService::Ready() const {
    const RpcState* rs = state_.load();
    return rs && rs->ready.load();
}

void RpcService::Run() {
    // Made when the service runs and never destroyed: the threads at the loop are never joined.
    RpcState& rs = *new RpcState(eng_);
    rs.testPort = testPort_.load();
    state_.store(&rs);
    const uint16_t port = rs.testPort.load();
    const rpcprog_t prog = pp::tapop::kProgram;
    const rpcvers_t vers = pp::tapop::kVersion;
    if (port == 0) pmap_unset(prog, vers);

    // The test mode registers nothing with the port mapper.
    int error = 0;
    rs.sockets.udp = BoundSocket(SOCK_DGRAM, port, "cannot create udp service.\n", &error);
    if (rs.sockets.udp < 0) return FailBinding(rs, port, error);
    if (port == 0 && !pmap_set(prog, vers, IPPROTO_UDP, PortOf(rs.sockets.udp)))
        return Fail(rs, "unable to register (POLYPROBE, PPBVERS, udp).\n");
    rs.sockets.listener = BoundSocket(SOCK_STREAM, port, "cannot create tcp service.\n", &error);
    if (rs.sockets.listener < 0) return FailBinding(rs, port, error);
    if (port == 0 && !pmap_set(prog, vers, IPPROTO_TCP, PortOf(rs.sockets.listener)))
        return Fail(rs, "unable to register (POLYPROBE, PPBVERS, tcp).\n");
    rs.udp = rs.sockets.udp;
    rs.calls.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    rs.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (rs.calls.wake < 0 || rs.epoll < 0) return Fail(rs, "cannot create tcp service.\n");
    for (const auto& [fd, key] : {std::pair{rs.calls.wake, kWakeKey}, std::pair{rs.sockets.udp, kUdpKey},
                                  std::pair{rs.sockets.listener, kListenerKey}}) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = key;
        if (epoll_ctl(rs.epoll, EPOLL_CTL_ADD, fd, &e) != 0) return Fail(rs, "cannot create tcp service.\n");
    }
    engine::AddPassGapCalls(rs.eng, {[&rs] { return GapCallsWaiting(rs); }, [&rs] { ServeGapCalls(rs); }});
    // The loop looks at the parked calls whenever the turn may have passed to one of them.
    engine::AddChainTurnWake(rs.eng, [&rs] {
        if (rs.calls.parkedCount.load() == 0) return;
        // On the thread running calls (its call let the chain go): no hand-over to the loop's
        // thread, which would only contend for the hardware section with the calls that follow.
        if (rs.callRunner.load() == std::this_thread::get_id()) {
            rs.wakeDeferred = true;
            return;
        }
        WakeLoop(rs);
    });
    loopStarted_ = true;
    std::thread(ServeRequests, std::ref(rs)).detach();  // the second thread at the loop
    rs.registered = port == 0;
    rs.ready = true;

    ServeRequests(rs);
    Fail(rs, "svc_run returned\n");
}

void RpcService::Unregister() {
    RpcState* rs = state_.load();
    if (rs && rs->registered.exchange(false)) pmap_unset(pp::tapop::kProgram, pp::tapop::kVersion);
}

PresenceFlag::PresenceFlag() = default;
PresenceFlag::~PresenceFlag() = default;

namespace {

constexpr const char* kPresenceFlag = "SERVER_RUNNING";
constexpr const char* kEndingFlag = "SERVER_ENDING";
constexpr uint32_t kEndingPollMs = 20;
// How long a server that was asked to end may take to say so.
constexpr uint32_t kAskedToEndMs = 2000;

}  // namespace

void PresenceFlag::Check(Engine& eng, uint32_t endingWaitMs) {
    std::lock_guard<std::mutex> l(mutex_);
    if (flag_ && flag_->Held()) return;
    auto flag = std::make_unique<pp::NamedFlag>();
    const uint32_t start = pp::MonotonicMs();
    const auto waited = [&] { return pp::MonotonicMs() - start; };
    // Another server that is ending holds its flag until its shutdown is over; it is waited for.
    // One asked to end a moment ago (a restart) says so as soon as it takes the request.
    bool raised = flag->Create(kPresenceFlag);
    while (!raised && flag->HeldElsewhere() &&
           waited() < (pp::NamedFlag::Exists(kEndingFlag) ? endingWaitMs : kAskedToEndMs)) {
        pp::SleepMs(kEndingPollMs);
        raised = flag->Create(kPresenceFlag);
    }
    if (!raised) {
        Notify_Fatal(eng, FatalCause::kAnotherServerRunning);
        return;
    }
    // Its process keeps the service's ports until it has ended.
    while (pp::NamedFlag::Exists(kEndingFlag) && waited() < endingWaitMs) pp::SleepMs(kEndingPollMs);
    flag_ = std::move(flag);
}

void PresenceFlag::MarkEnding() {
    std::lock_guard<std::mutex> l(mutex_);
    if (!flag_ || !flag_->Held()) return;  // only the server that is running ends
    pp::NamedFlag ending;
    if (ending.Create(kEndingFlag)) ending.KeepUntilExit();
}

void PresenceFlag::Release() {
    std::lock_guard<std::mutex> l(mutex_);
    flag_.reset();
}

int ProbeNetworkServices() {
    char host[100];
    if (gethostname(host, sizeof host) != 0) return 0;
    SVCXPRT* probe = svctcp_create(RPC_ANYSOCK, 0, 0);
    if (!probe) return 0;
    svc_destroy(probe);
    return 1;
}

}  // namespace engine::service
