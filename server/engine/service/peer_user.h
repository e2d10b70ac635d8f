// The peer key the RPC service names a call's peer by (see engine::PeerKeyFromAddress).
#pragma once

#include <sys/socket.h>

#include <string>

namespace engine::service {

// The key of the peer at the other end of an accepted TCP connection.
std::string PeerKeyOfConnection(int fd, const sockaddr* peer, socklen_t length);
// The key of the peer that sent a datagram to the UDP socket `fd`.
std::string PeerKeyOfDatagram(int fd, const sockaddr* peer, socklen_t length);

}  // namespace engine::service
