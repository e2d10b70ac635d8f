// Finding servers for the network browser. This platform has no network neighbourhood: the
// browser lists the hosts of the user's list and the hosts that answer a broadcast question to
// their port mapper: "which port has the server's program?" (the port mapper's GETPORT, asked
// for program 0x33333333, version 5, TCP). A host whose port mapper knows a port runs a server.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace configsheet {

// Settings section "Network Browser":
//   "Hosts"      names or addresses to list, separated by commas or blanks (default none);
//   "Broadcast"  "interfaces" (default): the broadcast address of every interface that has
//                one; "none": no broadcast; or a list of addresses;
//   "Wait"       how long broadcast answers are collected, in ms (default 1000, 50 to 10000).
struct BrowseSettings {
    std::vector<std::string> hosts;
    std::vector<std::string> broadcast;
    uint32_t waitMs = 1000;
};
BrowseSettings ReadBrowseSettings();
// Keeps the host list for the next browser (section "Network Browser", "Hosts"); false when the
// settings could not be written.
bool SaveBrowseHosts(const std::vector<std::string>& hosts);
// The name a numeric IPv4 address resolves to, or "" (not an address, or no name).
std::string HostNameOf(const std::string& address);
// Splits a list of names at commas and blanks; empty names are dropped.
std::vector<std::string> SplitNameList(const std::string& text);
// The broadcast addresses of this computer's IPv4 interfaces.
std::vector<std::string> InterfaceBroadcastAddresses();

// The port mapper's question and its answer, as datagrams.
std::vector<uint8_t> EncodeGetPortCall(uint32_t xid, uint32_t program, uint32_t version, uint32_t protocol);
// The port of an accepted, successful answer to call xid; false for anything else.
bool DecodeGetPortReply(const uint8_t* data, size_t size, uint32_t xid, uint32_t* port);

// Sends the question to every address (port 111) and collects the answering hosts (dotted
// addresses, in the order they answered, each once) whose port mapper knows the server, until
// waitMs has passed or cancel is set.
std::vector<std::string> FindServersByBroadcast(const std::vector<std::string>& addresses, uint32_t waitMs,
                                                const std::atomic<bool>& cancel);

}  // namespace configsheet
