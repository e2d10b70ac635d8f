/*
 * Reduces a caller's uid or socket address to a text key and tests such keys against the one
 * stored for a connection slot. Keys are compared as whole strings, so the plain local key and a
 * key with a uid suffix are different peers. The stored keys sit in the engine's book, which is
 * only read here.
 */
#include "server/engine/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "server/engine/engine.h"

namespace engine {

std::string LocalUserPeer(unsigned uid) { return std::string(kLocalPeer) + ":" + std::to_string(uid); }

std::string PeerKeyFromAddress(const struct sockaddr* address, socklen_t length) {
    if (!address) return kLocalPeer;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        uint32_t host = ntohl(in->sin_addr.s_addr);
        if ((host >> 24) == 127) return kLocalPeer;
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return kLocalPeer;
        // A mapped IPv4 host gets the same dotted text as over plain IPv4, so it keeps one key
        // whichever socket family it arrives on.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            const uint8_t* b = in6->sin6_addr.s6_addr;
            if (b[12] == 127) return kLocalPeer;
            in_addr v4{};
            std::memcpy(&v4, b + 12, 4);
            inet_ntop(AF_INET, &v4, text, sizeof text);
            return text;
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family == AF_UNIX) return kLocalPeer;
    return "unknown";
}

const std::string& ConnectionPeer(Engine& eng, uint32_t connectId) {
    static const std::string kNone;
    return connectId < static_cast<uint32_t>(kMaxConnections) ? eng.book().peers[connectId] : kNone;
}

bool ConnectionIdValid(Engine& eng, uint32_t connectId, std::string_view peer) {
    // The range test must come first because the id indexes both arrays. An empty peer skips the
    // ownership test but not the open test.
    if (connectId >= static_cast<uint32_t>(kMaxConnections)) return false;
    if (!eng.state().connections[connectId].InUse()) return false;
    return peer.empty() || eng.book().peers[connectId] == peer;
}

}  // namespace engine
