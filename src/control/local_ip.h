#pragma once
// The address other devices on the network reach the web remote under.
// Nothing is cached: a change of network shows at the next call.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmo::control {

// One address of one interface, in the order the system lists them.
struct InterfaceAddress {
    bool up = false;
    bool loopback = false;  // the interface is a loopback interface
    int family = 0;         // AF_INET or AF_INET6; others are ignored
    std::array<uint8_t, 16> addr{};  // 4 bytes for AF_INET, 16 for AF_INET6
};

// The interfaces' addresses (getifaddrs); empty when the system refuses.
std::vector<InterfaceAddress> systemInterfaceAddresses();

// The first private IPv4 address (10/8, 172.16/12, 192.168/16) of an
// interface that is up and not a loopback, else the first other IPv4
// address of one; IPv4-mapped IPv6 addresses count as IPv4, other IPv6
// addresses do not. Dotted decimal, or empty.
std::string pickLocalIP(const std::vector<InterfaceAddress>& addrs);
std::string getLocalIP();

// "http://ADDRESS:PORT", or empty when there is no address.
std::string localURL(int port);

} // namespace velmo::control
