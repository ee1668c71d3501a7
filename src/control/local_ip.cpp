/*
 * Copies the system's interface addresses into plain records, chooses one IPv4 address among them
 * and formats it as dotted text or as an http URL. Data flows one way: the choice looks only at
 * the records, and the URL only at the chosen text. An empty string stands for no address and
 * stays empty through to the URL. Nothing is kept between calls.
 */
#include "control/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace velmo::control {

std::vector<InterfaceAddress> systemInterfaceAddresses() {
    std::vector<InterfaceAddress> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed without an address; reading the family through the null
        // pointer would crash.
        if (!i->ifa_addr) continue;
        InterfaceAddress a;
        a.up = (i->ifa_flags & IFF_UP) != 0;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        a.family = i->ifa_addr->sa_family;
        if (a.family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            std::memcpy(a.addr.data(), &sin->sin_addr, 4);
        } else if (a.family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::memcpy(a.addr.data(), &sin6->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

namespace {

// The IPv4 form of an address, if it has one.
bool ipv4Of(const InterfaceAddress& a, std::array<uint8_t, 4>& v4) {
    if (a.family == AF_INET) {
        std::memcpy(v4.data(), a.addr.data(), 4);
        return true;
    }
    if (a.family == AF_INET6) {
        // An IPv4-mapped IPv6 address starts with ten zero bytes and two 0xff bytes; the IPv4
        // address is in the last four, from offset 12.
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(a.addr.data(), mapped, 12) != 0) return false;
        std::memcpy(v4.data(), a.addr.data() + 12, 4);
        return true;
    }
    return false;
}

// Of the 172 range only second bytes 16 to 31 count, so 172.31 is private and 172.32 is not.
bool isPrivate(const std::array<uint8_t, 4>& v) {
    return v[0] == 10 || (v[0] == 172 && v[1] >= 16 && v[1] <= 31) || (v[0] == 192 && v[1] == 168);
}

std::string dotted(const std::array<uint8_t, 4>& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

} // namespace

std::string pickLocalIP(const std::vector<InterfaceAddress>& addrs) {
    std::string fallback;
    for (const auto& a : addrs) {
        if (!a.up || a.loopback) continue;
        std::array<uint8_t, 4> v4{};
        if (!ipv4Of(a, v4)) continue;
        if (v4[0] == 127) continue;  // a loopback address on another interface
        if (isPrivate(v4)) return dotted(v4);
        // Only the first public address is kept, and the loop goes on because a private one later
        // in the list still wins.
        if (fallback.empty()) fallback = dotted(v4);
    }
    return fallback;
}

std::string getLocalIP() { return pickLocalIP(systemInterfaceAddresses()); }

std::string localURL(int port) {
    const std::string ip = getLocalIP();
    if (ip.empty()) return "";
    return "http://" + ip + ":" + std::to_string(port);
}

} // namespace velmo::control
