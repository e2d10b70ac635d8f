// A loopback peer is on this machine, and the kernel's socket tables name the user of its socket
// (asked by the exact addresses through the socket-diagnostics interface, which the service's loop
// asks per connection and per datagram; read from /proc only where that interface is not there):
// the peer's end of a TCP connection is the row whose local address is the peer's and whose remote
// address is the server's; the socket a datagram came from is the row whose local address is the
// peer's.
#include "server/engine/service/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "server/engine/connections.h"

namespace engine::service {
namespace {

// A socket address as the kernel's tables print it ("0100007F:1F90"); IPv4 addresses also in their
// IPv6-mapped form, for peers whose socket is an IPv6 one. Empty for other families.
std::string TableAddress(const sockaddr* address, socklen_t length, bool mapped) {
    char text[48] = {};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const unsigned port = ntohs(in->sin_port);
        if (!mapped) {
            std::snprintf(text, sizeof text, "%08X:%04X", in->sin_addr.s_addr, port);
        } else {
            in6_addr a{};
            a.s6_addr[10] = 0xFF;
            a.s6_addr[11] = 0xFF;
            std::memcpy(a.s6_addr + 12, &in->sin_addr, 4);
            uint32_t w[4];
            std::memcpy(w, a.s6_addr, sizeof w);
            std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port);
        }
        return text;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)) && !mapped) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        uint32_t w[4];
        std::memcpy(w, in6->sin6_addr.s6_addr, sizeof w);
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(in6->sin6_port));
        return text;
    }
    return "";
}

// The kernel's state number of an established TCP connection; a connection in another state may
// belong to no process any more (its row then names user 0).
constexpr unsigned kEstablished = 1;

// The port part of a table address ("...:1F90").
std::string PortOf(const std::string& address) { return address.substr(address.find(':')); }

// Whether a table address is the wildcard address (a socket bound to every address).
bool Wildcard(const std::string& address) { return address.find_first_not_of('0') == address.find(':'); }

// The user of the rows whose local address is `local` and, unless `remote` is empty, whose remote
// address is `remote` and whose connection is established. Without a remote address (datagram
// sockets) a socket bound to every address with the same port matches too. Rows of different
// users make the user unknown.
bool FindUser(const char* table, const std::string& local, const std::string& remote, unsigned* uid) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    bool found = false;
    while (std::getline(in, line)) {
        char l[64] = {}, r[64] = {};
        unsigned state = 0, user = 0;
        if (std::sscanf(line.c_str(), " %*u: %63s %63s %x %*x:%*x %*x:%*x %*x %u", l, r, &state, &user) != 4) continue;
        const std::string rowLocal = l;
        if (!remote.empty()) {
            if (rowLocal != local || remote != r || state != kEstablished) continue;
        } else if (rowLocal != local && !(Wildcard(rowLocal) && PortOf(rowLocal) == PortOf(local))) {
            continue;
        }
        if (found && user != *uid) return false;
        *uid = user;
        found = true;
    }
    return found;
}

// The key of a local peer found in the tables (tcp or udp), else the key of an unknown local user.
std::string LocalKey(const char* table4, const char* table6, const sockaddr* peer, socklen_t length,
                     const sockaddr* own, socklen_t ownLength) {
    for (const bool mapped : {false, true}) {
        const std::string local = TableAddress(peer, length, mapped);
        const std::string remote = own ? TableAddress(own, ownLength, mapped) : "";
        if (local.empty() || (own && remote.empty())) continue;
        const bool v6 = mapped || peer->sa_family == AF_INET6;
        unsigned uid = 0;
        if (FindUser(v6 ? table6 : table4, local, remote, &uid)) return LocalUserPeer(uid);
    }
    return kUnknownLocalPeer;
}

// What the kernel's socket diagnostics answered for one exact look-up.
enum class Diag {
    kFound,        // the socket, and its user
    kNone,         // no such socket (or, for TCP, not an established one)
    kUnavailable,  // the interface is not there: the caller reads the tables instead
};

// The socket of `protocol` with the addresses of `id` (as the kernel's look-up takes them), asked
// of the socket diagnostics: one exact look-up, however many sockets the machine has. `mapped`
// asks for an IPv6 socket with IPv4-mapped addresses.
Diag DiagLookup(uint8_t protocol, const sockaddr_in& src, const sockaddr_in& dst, bool mapped, unsigned* uid) {
    const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return Diag::kUnavailable;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    inet_diag_req_v2& r = message.request;
    r.sdiag_family = mapped ? AF_INET6 : AF_INET;
    r.sdiag_protocol = protocol;
    r.idiag_states = ~0u;
    r.id.idiag_sport = src.sin_port;
    r.id.idiag_dport = dst.sin_port;
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (mapped) {
        r.id.idiag_src[2] = htonl(0xFFFF);
        r.id.idiag_dst[2] = htonl(0xFFFF);
        r.id.idiag_src[3] = src.sin_addr.s_addr;
        r.id.idiag_dst[3] = dst.sin_addr.s_addr;
    } else {
        r.id.idiag_src[0] = src.sin_addr.s_addr;
        r.id.idiag_dst[0] = dst.sin_addr.s_addr;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Diag result = Diag::kUnavailable;
    timeval limit{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (sendto(s, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char reply[1024];
        const ssize_t n = recv(s, reply, sizeof reply, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
        if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(h, static_cast<unsigned>(n))) {
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                result = protocol == IPPROTO_TCP && m->idiag_state != TCP_ESTABLISHED ? Diag::kNone : Diag::kFound;
                *uid = m->idiag_uid;
            } else if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                // No such socket; any other refusal leaves the interface as not there.
                result =
                    static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT ? Diag::kNone : Diag::kUnavailable;
            }
        }
    }
    close(s);
    return result;
}

// The key of the local peer whose socket the look-ups `ask` (plain, then IPv4-mapped) find; when
// the socket diagnostics are not there, the tables are read instead (`tables`).
template <class Ask, class Tables>
std::string DiagKey(Ask ask, Tables tables) {
    bool unavailable = false;
    for (const bool mapped : {false, true}) {
        unsigned uid = 0;
        const Diag d = ask(mapped, &uid);
        if (d == Diag::kFound) return LocalUserPeer(uid);
        unavailable = unavailable || d == Diag::kUnavailable;
    }
    return unavailable ? tables() : std::string(kUnknownLocalPeer);
}

sockaddr_in Loopback(uint16_t portInNetworkOrder) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = portInNetworkOrder;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

// A peer that hung up before its connection was looked at has no established socket: it is an
// unknown user at once, without a look at the tables. The tables (a scan of every socket of the
// machine) are read only where the kernel has no socket diagnostics.
std::string PeerKeyOfConnection(int fd, const sockaddr* peer, socklen_t length) {
    std::string key = PeerKeyFromAddress(peer, length);
    if (key != kLocalPeer) return key;
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) return kUnknownLocalPeer;
    const auto tables = [&] {
        return LocalKey("/proc/net/tcp", "/proc/net/tcp6", peer, length, reinterpret_cast<const sockaddr*>(&own),
                        ownLength);
    };
    if (peer->sa_family != AF_INET || own.ss_family != AF_INET) return tables();
    const auto& p = *reinterpret_cast<const sockaddr_in*>(peer);
    const auto& o = reinterpret_cast<const sockaddr_in&>(own);
    // The peer's end: its local address is the peer's, its remote address the server's.
    return DiagKey([&](bool mapped, unsigned* uid) { return DiagLookup(IPPROTO_TCP, p, o, mapped, uid); }, tables);
}

// The datagram's socket: the one bound to the peer's address that would take a datagram from the
// server's port (a connected socket is connected to it; the server's address is the loopback one or
// the peer's own), asked of the socket diagnostics per datagram.
std::string PeerKeyOfDatagram(int fd, const sockaddr* peer, socklen_t length) {
    std::string key = PeerKeyFromAddress(peer, length);
    if (key != kLocalPeer) return key;
    const auto tables = [&] { return LocalKey("/proc/net/udp", "/proc/net/udp6", peer, length, nullptr, 0); };
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    if (peer->sa_family != AF_INET || getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        own.sin_family != AF_INET)
        return tables();
    const auto& p = *reinterpret_cast<const sockaddr_in*>(peer);
    sockaddr_in fromPeerAddress = own;
    fromPeerAddress.sin_addr = p.sin_addr;
    key = DiagKey(
        [&](bool mapped, unsigned* uid) {
            const Diag d = DiagLookup(IPPROTO_UDP, Loopback(own.sin_port), p, mapped, uid);
            return d == Diag::kNone ? DiagLookup(IPPROTO_UDP, fromPeerAddress, p, mapped, uid) : d;
        },
        tables);
    if (key != kUnknownLocalPeer) return key;
    // A kernel without the datagram part of the diagnostics answers "no such socket" for every
    // look-up: the server's own socket, which is there, tells the two apart.
    unsigned uid = 0;
    return DiagLookup(IPPROTO_UDP, p, Loopback(own.sin_port), false, &uid) == Diag::kFound ? key : tables();
}

}  // namespace engine::service
