// The RPC service thread, the dispatcher of program 0x33333333 version 5, the presence flag and the
// network probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <rpc/rpc_com.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/shm.h"
#include "protocol/tapop.h"
#include "server/engine/connections.h"
#include "server/engine/notify.h"
#include "server/engine/service/service.h"

namespace engine::service {
namespace {

std::atomic<uint16_t> g_testPort{0};
std::atomic<bool> g_registered{false};
std::atomic<bool> g_ready{false};

std::mutex g_flagMutex;
std::unique_ptr<pp::NamedFlag> g_serverRunning;

// The argument area: cleared before each decode, large enough for every argument record.
constexpr size_t kArgumentAreaBytes = 260;
alignas(16) unsigned char g_arguments[std::max<size_t>(kArgumentAreaBytes, 512)];

bool_t VoidFilter(XDR*, ...) { return TRUE; }

void Fail(const char* message) {
    std::fputs(message, stderr);
    g_ready = false;
    Notify_Fatal(FatalCause::kRpcServiceFailed);
}

// TCP connections are served without blocking: the library assembles each connection's record
// as its bytes arrive, so a peer that sends slowly holds only its own connection. A record above
// this size ends its connection; the largest request (a macro definition of 128 KiB, each byte an
// XDR unit of four) fits with room for the call header.
constexpr int kMaxRecordBytes = 640 * 1024;

// Descriptors of the service thread: the UDP transport and the TCP listener, which carry no records
// of their own, and the TCP connections with what is known of each. A socket's inode tells a new
// connection on a reused descriptor from the old one.
int g_udpFd = -1;
int g_listenFd = -1;
std::unordered_set<int> g_served;  // connections whose request was dispatched in the current round

struct TcpConnection {
    ino_t inode = 0;
    uint32_t acceptedMs = 0;
    uint32_t lastRecordMs = 0;    // 0 until a whole record arrived
    uint32_t partialSinceMs = 0;  // 0 unless a record is incomplete
    bool closing = false;
};
std::unordered_map<int, TcpConnection> g_connections;

ino_t SocketInode(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The service's clock: milliseconds, never 0 (which a connection's times use for "not yet").
uint32_t NowMs() { return pp::MonotonicMs() | 1; }

bool IsConnection(int fd) { return fd >= 0 && fd != g_udpFd && fd != g_listenFd; }

// The record of the connection on fd, new when the descriptor now holds another socket.
TcpConnection& ConnectionOf(int fd, ino_t inode, uint32_t now) {
    TcpConnection& c = g_connections[fd];
    if (c.inode != inode) c = TcpConnection{inode, now, 0, 0, false};
    return c;
}

// A descriptor number is reused for a new connection only by an accept on the listener, which the
// library makes only in a round where the listener was ready. In the other rounds a connection
// descriptor still polled is the same socket, and its inode need not be looked up again.
bool Accepting(const std::vector<pollfd>& fds) {
    return std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd == g_listenFd && p.revents != 0; });
}

bool StillPolled(int fd) {
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd == fd) return true;
    return false;
}

// The inode of a known connection's socket, read from the record when no accept can have reused
// its descriptor.
ino_t KnownInode(int fd, bool accepting) {
    if (!accepting) {
        const auto it = g_connections.find(fd);
        if (it != g_connections.end()) return it->second.inode;
    }
    return SocketInode(fd);
}

// Whether the connections the library polls are the ones already tracked.
bool SameConnections() {
    size_t polled = 0;
    for (int i = 0; i < svc_max_pollfd; ++i) {
        const int fd = svc_pollfd[i].fd;
        if (!IsConnection(fd)) continue;
        if (g_connections.count(fd) == 0) return false;
        ++polled;
    }
    return polled == g_connections.size();
}

// Takes in the connections accepted since the last round and forgets the ones the library closed.
void TrackConnections(uint32_t now, bool accepting) {
    if (!accepting && SameConnections()) return;
    std::unordered_set<int> open;
    for (int i = 0; i < svc_max_pollfd; ++i) {
        const int fd = svc_pollfd[i].fd;
        if (!IsConnection(fd)) continue;
        const ino_t inode = SocketInode(fd);
        if (inode == 0) continue;
        ConnectionOf(fd, inode, now);
        open.insert(fd);
    }
    std::erase_if(g_connections, [&](const auto& entry) { return open.count(entry.first) == 0; });
}

// One round of requests: the library reads and dispatches every ready descriptor; a connection that
// was readable but dispatched nothing holds part of a record.
void ServeReady(std::vector<pollfd>& fds, int ready, bool accepting) {
    std::vector<std::pair<int, ino_t>> readable;
    for (const pollfd& p : fds)
        if (p.revents != 0 && IsConnection(p.fd)) readable.emplace_back(p.fd, KnownInode(p.fd, accepting));
    g_served.clear();
    svc_getreq_poll(fds.data(), ready);
    const uint32_t now = NowMs();
    for (const auto& [fd, inode] : readable) {
        const ino_t still = accepting ? SocketInode(fd) : (StillPolled(fd) ? inode : 0);
        if (still == 0 || still != inode) continue;
        TcpConnection& c = ConnectionOf(fd, inode, now);
        if (g_served.count(fd) != 0) {
            c.lastRecordMs = now;
            c.partialSinceMs = 0;
        } else if (c.partialSinceMs == 0) {
            c.partialSinceMs = now;
        }
    }
}

// Ends a connection: shut down, the socket reads as closed and the library destroys the transport
// in the next round.
void EndConnection(int fd, TcpConnection& c) {
    shutdown(fd, SHUT_RDWR);
    c.closing = true;
}

// A record that has not completed within the bound ends its connection, and so does a connection
// that has sent no whole record within the bound of being accepted (a client sends its first call
// as soon as it connects; one that never does only holds a descriptor).
void DropStalledConnections(uint32_t now) {
    for (auto& [fd, c] : g_connections) {
        if (c.closing) continue;
        const bool stalledRecord = c.partialSinceMs != 0 && now - c.partialSinceMs >= kRecordStallMs;
        const bool neverSent = c.lastRecordMs == 0 && now - c.acceptedMs >= kRecordStallMs;
        if (stalledRecord || neverSent) EndConnection(fd, c);
    }
}

// Above the cap the connections silent longest are ended, so a peer that opens sockets faster than
// the stall bound ends them cannot take every descriptor; clients that are talking (the agent pings
// every two seconds) stay.
void CapConnections() {
    std::vector<std::pair<uint32_t, int>> live;  // (last heard from, fd)
    for (const auto& [fd, c] : g_connections)
        if (!c.closing) live.emplace_back(c.lastRecordMs != 0 ? c.lastRecordMs : c.acceptedMs, fd);
    if (live.size() <= kMaxTcpConnections) return;
    const uint32_t now = NowMs();
    std::sort(live.begin(), live.end(), [now](const auto& a, const auto& b) {
        return now - a.first > now - b.first;  // longest silence first
    });
    for (size_t i = 0; i < live.size() - kMaxTcpConnections; ++i)
        EndConnection(live[i].second, g_connections[live[i].second]);
}

// The service loop: returns only when no transport is left or polling fails.
void ServeRequests() {
    constexpr int kRoundMs = 250;
    std::vector<pollfd> fds;
    for (;;) {
        if (svc_max_pollfd <= 0 || svc_pollfd == nullptr) return;
        fds.assign(svc_pollfd, svc_pollfd + svc_max_pollfd);
        for (pollfd& p : fds) p.revents = 0;
        const int ready = poll(fds.data(), fds.size(), kRoundMs);
        if (ready < 0 && errno != EINTR) return;
        const bool accepting = ready > 0 && Accepting(fds);
        if (ready > 0) ServeReady(fds, ready, accepting);
        const uint32_t now = NowMs();
        TrackConnections(now, accepting);
        DropStalledConnections(now);
        CapConnections();
    }
}

int BoundSocket(int type, uint16_t port) {
    int s = socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (type == SOCK_STREAM && listen(s, 16) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

void polyprobe_5(struct svc_req* request, SVCXPRT* transport) {
    g_served.insert(transport->xp_fd);  // a whole record arrived on this connection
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
    static_assert(sizeof g_arguments >= kArgumentAreaBytes);
    if (info->in->size > sizeof g_arguments) {
        svcerr_systemerr(transport);
        return;
    }
    std::memset(g_arguments, 0, sizeof g_arguments);
    if (!svc_getargs(transport, info->in->xdrproc, reinterpret_cast<char*>(g_arguments))) {
        // A counted array may have been allocated before the record ran short: free it too.
        svc_freeargs(transport, info->in->xdrproc, reinterpret_cast<char*>(g_arguments));
        svcerr_decode(transport);
        return;
    }
    // Connections belong to the host that opened them: name the caller for the engine.
    std::string peer = "unknown-peer";
    if (const netbuf* caller = svc_getrpccaller(transport); caller && caller->buf && caller->len > 0)
        peer = PeerKeyFromAddress(static_cast<const sockaddr*>(caller->buf), static_cast<socklen_t>(caller->len));
    void* result;
    {
        ScopedPeer scope(peer.c_str());
        result = ServerProcedure(number, g_arguments, kTransportRPC);
    }
    if (result && !svc_sendreply(transport, info->out->xdrproc, reinterpret_cast<char*>(result)))
        svcerr_systemerr(transport);
    if (!svc_freeargs(transport, info->in->xdrproc, reinterpret_cast<char*>(g_arguments))) {
        std::fputs("unable to free arguments\n", stderr);
        Notify_Fatal(FatalCause::kRpcServiceFailed);
    }
}

void SetRPCTestPort(uint16_t port) { g_testPort = port; }

bool RPCServiceReady() { return g_ready.load(); }

void RunRPCService() {
    const uint16_t port = g_testPort.load();
    const rpcprog_t prog = pp::tapop::kProgram;
    const rpcvers_t vers = pp::tapop::kVersion;
    if (port == 0) pmap_unset(prog, vers);

    int udpSock = RPC_ANYSOCK, tcpSock = RPC_ANYSOCK;
    if (port != 0) {
        udpSock = BoundSocket(SOCK_DGRAM, port);
        tcpSock = BoundSocket(SOCK_STREAM, port);
        if (udpSock < 0) return Fail("cannot create udp service.\n");
        if (tcpSock < 0) return Fail("cannot create tcp service.\n");
    }
    // Registering with protocol 0 keeps the port mapper out of the test mode.
    const int udpProto = port ? 0 : IPPROTO_UDP;
    const int tcpProto = port ? 0 : IPPROTO_TCP;

    SVCXPRT* udp = svcudp_create(udpSock);
    if (!udp) return Fail("cannot create udp service.\n");
    if (!svc_register(udp, prog, vers, polyprobe_5, udpProto))
        return Fail("unable to register (POLYPROBE, PPBVERS, udp).\n");
    int maxRecord = kMaxRecordBytes;
    rpc_control(RPC_SVC_CONNMAXREC_SET, &maxRecord);
    SVCXPRT* tcp = svctcp_create(tcpSock, 0, 0);
    if (!tcp) return Fail("cannot create tcp service.\n");
    if (!svc_register(tcp, prog, vers, polyprobe_5, tcpProto))
        return Fail("unable to register (POLYPROBE, PPBVERS, tcp).\n");
    g_udpFd = udp->xp_fd;
    g_listenFd = tcp->xp_fd;
    g_registered = port == 0;
    g_ready = true;

    ServeRequests();
    Fail("svc_run returned\n");
}

void RPCServiceThreadEntry(void*) { RunRPCService(); }

void UnregisterRPCService() {
    if (g_registered.exchange(false)) pmap_unset(pp::tapop::kProgram, pp::tapop::kVersion);
}

void CheckServerRunning() {
    std::lock_guard<std::mutex> l(g_flagMutex);
    if (g_serverRunning && g_serverRunning->Held()) return;
    auto flag = std::make_unique<pp::NamedFlag>();
    if (!flag->Create("SERVER_RUNNING")) {
        Notify_Fatal(FatalCause::kAnotherServerRunning);
        return;
    }
    g_serverRunning = std::move(flag);
}

void ReleaseServerRunning() {
    std::lock_guard<std::mutex> l(g_flagMutex);
    g_serverRunning.reset();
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
