// A loopback peer is on this machine, and the kernel's socket tables name the user of its socket
// (asked by the exact addresses through the socket-diagnostics interface, else read from /proc):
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

// The user of the established TCP socket whose local address is `peer` and whose remote address
// is `own`, asked of the kernel's socket table by the exact addresses (one look-up, however many
// sockets the machine has). `mapped` asks for an IPv6 socket with IPv4-mapped addresses.
bool DiagUser(const sockaddr_in& peer, const sockaddr_in& own, bool mapped, unsigned* uid) {
    const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    inet_diag_req_v2& r = message.request;
    r.sdiag_family = mapped ? AF_INET6 : AF_INET;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = peer.sin_port;
    r.id.idiag_dport = own.sin_port;
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (mapped) {
        r.id.idiag_src[2] = htonl(0xFFFF);
        r.id.idiag_dst[2] = htonl(0xFFFF);
        r.id.idiag_src[3] = peer.sin_addr.s_addr;
        r.id.idiag_dst[3] = own.sin_addr.s_addr;
    } else {
        r.id.idiag_src[0] = peer.sin_addr.s_addr;
        r.id.idiag_dst[0] = own.sin_addr.s_addr;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    timeval limit{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (sendto(s, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char reply[1024];
        const ssize_t n = recv(s, reply, sizeof reply, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
        if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(h, static_cast<unsigned>(n)) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->idiag_state == TCP_ESTABLISHED) {
                *uid = m->idiag_uid;
                found = true;
            }
        }
    }
    close(s);
    return found;
}

}  // namespace

std::string PeerKeyOfConnection(int fd, const sockaddr* peer, socklen_t length) {
    std::string key = PeerKeyFromAddress(peer, length);
    if (key != kLocalPeer) return key;
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) return kUnknownLocalPeer;
    if (peer->sa_family == AF_INET && own.ss_family == AF_INET) {
        const auto& p = *reinterpret_cast<const sockaddr_in*>(peer);
        const auto& o = reinterpret_cast<const sockaddr_in&>(own);
        unsigned uid = 0;
        for (const bool mapped : {false, true})
            if (DiagUser(p, o, mapped, &uid)) return LocalUserPeer(uid);
    }
    return LocalKey("/proc/net/tcp", "/proc/net/tcp6", peer, length, reinterpret_cast<const sockaddr*>(&own),
                    ownLength);
}

std::string PeerKeyOfDatagram(int, const sockaddr* peer, socklen_t length) {
    std::string key = PeerKeyFromAddress(peer, length);
    if (key != kLocalPeer) return key;
    return LocalKey("/proc/net/udp", "/proc/net/udp6", peer, length, nullptr, 0);
}

}  // namespace engine::service
