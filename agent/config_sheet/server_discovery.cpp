/*
 * Supplies the network browser with hosts, from the user's settings and from port mappers that
 * answer a UDP broadcast. ReadBrowseSettings yields the host names, the broadcast addresses and a
 * bounded wait; the last two fit the parameters of FindServersByBroadcast. That function encodes
 * one call, sends it to each address and decodes the datagrams that come back until the wait is
 * over or the caller cancels. No state is kept between calls: each search opens and closes its own
 * socket.
 */
#include "agent/config_sheet/server_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/settings.h"
#include "protocol/tapop_defs.h"

namespace configsheet {
namespace {

constexpr uint32_t kPortMapperProgram = 100000;
constexpr uint32_t kPortMapperVersion = 2;
constexpr uint32_t kGetPortProcedure = 3;
constexpr uint16_t kPortMapperPort = 111;
constexpr uint32_t kProtocolTcp = 6;
constexpr uint32_t kMsgCall = 0;
constexpr uint32_t kMsgReply = 1;
constexpr uint32_t kReplyAccepted = 0;
constexpr uint32_t kAcceptSuccess = 0;
constexpr uint32_t kMaxVerifierBytes = 400;
constexpr uint32_t kMinWaitMs = 50;
constexpr uint32_t kMaxWaitMs = 10000;
constexpr int kPollSliceMs = 50;

// Most significant byte first, the order Reader expects: 0x01020304 is stored as 01 02 03 04.
void Put(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Reads big-endian words from a datagram, refusing to read past its end.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Word(uint32_t* value) {
        // at_ never passes size_, so the subtraction cannot wrap. A failed read leaves both *value
        // and the position unchanged.
        if (at_ > size_ || size_ - at_ < 4) return false;
        *value = (uint32_t{data_[at_]} << 24) | (uint32_t{data_[at_ + 1]} << 16) | (uint32_t{data_[at_ + 2]} << 8) |
                 data_[at_ + 3];
        at_ += 4;
        return true;
    }
    bool Skip(size_t bytes) {
        // Compares with what is left rather than adding to at_, so a huge count cannot overflow
        // the check.
        if (bytes > size_ - at_) return false;
        at_ += bytes;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

std::vector<std::string> SplitNameList(const std::string& text) {
    std::vector<std::string> names;
    std::string current;
    // The added comma ends the last name, so no separate step is needed after the loop: "a, b;;c"
    // gives a, b and c.
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t' || c == ';') {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return names;
}

std::vector<std::string> InterfaceBroadcastAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_BROADCAST) == 0 || a->ifa_broadaddr == nullptr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
        // Two interfaces on the same network share a broadcast address; it is kept once so that
        // the question is sent there once.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

BrowseSettings ReadBrowseSettings() {
    pp::Settings settings;
    BrowseSettings result;
    result.hosts = SplitNameList(settings.GetString("Network Browser", "Hosts"));
    std::string broadcast = settings.GetString("Network Browser", "Broadcast", "interfaces");
    // Both words are compared exactly. Other text is split as a list of addresses, and entries
    // that are not numeric IPv4 are passed over later by FindServersByBroadcast.
    if (broadcast == "interfaces")
        result.broadcast = InterfaceBroadcastAddresses();
    else if (broadcast != "none")
        result.broadcast = SplitNameList(broadcast);
    int wait = settings.GetInt("Network Browser", "Wait", 1000);
    // Zero and negative values become 0 before the clamp and so end at 50 ms. Casting -1 directly
    // would give a huge unsigned number and the longest wait instead.
    result.waitMs = std::clamp<uint32_t>(wait > 0 ? static_cast<uint32_t>(wait) : 0, kMinWaitMs, kMaxWaitMs);
    return result;
}

bool SaveBrowseHosts(const std::vector<std::string>& hosts) {
    std::string text;
    // SplitNameList reads this form back, so a host must not itself contain a comma, semicolon,
    // blank or tab.
    for (const std::string& host : hosts) text += (text.empty() ? "" : ", ") + host;
    return pp::Settings().SetString("Network Browser", "Hosts", text);
}

std::string HostNameOf(const std::string& address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) return {};
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the lookup fail when there is no name; without it the numeric address
    // would come back as if it were one. The call can block while the resolver works.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
        return {};
    return name;
}

std::vector<uint8_t> EncodeGetPortCall(uint32_t xid, uint32_t program, uint32_t version, uint32_t protocol) {
    std::vector<uint8_t> out;
    // Fourteen words, 56 bytes: the call header, an empty credential and an empty verifier (two
    // zero words each), then the four arguments, of which the port is unused and sent as 0.
    const uint32_t words[] = {
        xid,     kMsgCall, 2, kPortMapperProgram, kPortMapperVersion, kGetPortProcedure, 0, 0, 0, 0, program,
        version, protocol, 0};
    for (uint32_t w : words) Put(out, w);
    return out;
}

bool DecodeGetPortReply(const uint8_t* data, size_t size, uint32_t xid, uint32_t* port) {
    Reader in(data, size);
    uint32_t got = 0, type = 0, replyStat = 0, flavor = 0, length = 0, acceptStat = 0;
    if (!in.Word(&got) || got != xid || !in.Word(&type) || type != kMsgReply) return false;
    if (!in.Word(&replyStat) || replyStat != kReplyAccepted) return false;
    // The verifier is padded to whole words, so a length of 5 skips 8 bytes. The limit is tested
    // first, which keeps length + 3 from wrapping.
    if (!in.Word(&flavor) || !in.Word(&length) || length > kMaxVerifierBytes || !in.Skip((length + 3) & ~3u))
        return false;
    if (!in.Word(&acceptStat) || acceptStat != kAcceptSuccess) return false;
    return in.Word(port);
}

std::vector<std::string> FindServersByBroadcast(const std::vector<std::string>& addresses, uint32_t waitMs,
                                                const std::atomic<bool>& cancel) {
    std::vector<std::string> found;
    if (addresses.empty()) return found;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return found;
    int one = 1;
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // One random id serves all the addresses, and answers that carry another id, such as late ones
    // to an earlier search, are dropped.
    const uint32_t xid = std::random_device{}();
    const std::vector<uint8_t> call = EncodeGetPortCall(xid, pp::tapop::kProgram, pp::tapop::kVersion, kProtocolTcp);
    for (const std::string& address : addresses) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPortMapperPort);
        if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) continue;
        sendto(fd, call.data(), call.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!cancel.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of at most 50 ms so that cancel is noticed soon; a timeout just goes
        // round the loop again.
        if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kPollSliceMs))) <= 0) continue;
        // Large enough for the longest answer the decoder accepts: seven words and a 400 byte
        // verifier make 428 bytes.
        uint8_t reply[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        uint32_t port = 0;
        // Port 0 is a valid answer meaning that the program is not registered there, so that host
        // is not listed.
        if (n <= 0 || !DecodeGetPortReply(reply, static_cast<size_t>(n), xid, &port) || port == 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) == nullptr) continue;
        // A host can answer more than once, for example when it is reached through two of the
        // addresses.
        if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
    }
    close(fd);
    return found;
}

}  // namespace configsheet
