#include "server/engine/service/peer_user.h"

#include "server/engine/connections.h"

namespace engine::service {

std::string PeerKeyOfConnection(int, const sockaddr* peer, socklen_t length) {
    return PeerKeyFromAddress(peer, length);
}

std::string PeerKeyOfDatagram(int, const sockaddr* peer, socklen_t length) { return PeerKeyFromAddress(peer, length); }

}  // namespace engine::service
