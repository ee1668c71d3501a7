/*
 * Checks how one IPv4 address is chosen from a list of interface addresses and turned into a URL.
 * pickLocalIP works on plain records, so the table can run its rules on made-up lists. The last
 * test goes through the machine's real interfaces and can therefore only check that the answer is
 * among them.
 */
#include "control/local_ip.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

using namespace velmo::control;

namespace {

InterfaceAddress v4(const char* dotted, bool up = true, bool loopback = false) {
    InterfaceAddress a;
    a.up = up;
    a.loopback = loopback;
    a.family = AF_INET;
    // Writes four bytes in network order at the start of addr. The result is not checked, so the
    // text must be a valid dotted address.
    inet_pton(AF_INET, dotted, a.addr.data());
    return a;
}

InterfaceAddress v6(const char* text, bool up = true) {
    InterfaceAddress a;
    a.up = up;
    a.family = AF_INET6;
    inet_pton(AF_INET6, text, a.addr.data());
    return a;
}

} // namespace

TEST(LocalIP, PicksThePrivateAddressElseTheFirstIPv4) {
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> addrs;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"lo and wlan0", {v4("127.0.0.1", true, true), v4("192.168.1.20")}, "192.168.1.20"},
        {"private wins over an earlier public one", {v4("100.70.1.2"), v4("192.168.1.20")}, "192.168.1.20"},
        {"the first private one wins", {v4("10.64.0.5"), v4("192.168.1.20")}, "10.64.0.5"},
        {"172.32 is not private: first IPv4 seen", {v4("172.32.0.1"), v4("203.0.113.7")}, "172.32.0.1"},
        {"172.16 and 172.31 are private", {v4("203.0.113.7"), v4("172.31.255.1")}, "172.31.255.1"},
        {"172.15 is not", {v4("172.15.0.1"), v4("172.16.0.1")}, "172.16.0.1"},
        {"interface down", {v4("192.168.1.20", false)}, ""},
        {"only IPv6", {v6("fe80::1"), v6("2001:db8::5")}, ""},
        {"IPv4-mapped IPv6 counts", {v6("2001:db8::5"), v6("::ffff:192.168.7.9")}, "192.168.7.9"},
        {"a loopback address on another interface", {v4("127.0.0.2"), v4("203.0.113.7")}, "203.0.113.7"},
        {"loopback interface with a private address", {v4("10.0.0.1", true, true)}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pickLocalIP(c.addrs), c.want) << c.name;
}

TEST(LocalIP, TheMachinesOwnInterfaces) {
    // Whatever this machine has: the answer is one of its own addresses.
    const auto addrs = systemInterfaceAddresses();
    const std::string ip = getLocalIP();
    if (ip.empty()) GTEST_SKIP() << "no IPv4 address on this machine";
    bool found = false;
    for (const auto& a : addrs) {
        // INET_ADDRSTRLEN has room for the longest dotted form, 15 characters, and its terminator.
        char buf[INET_ADDRSTRLEN] = {};
        if (a.family == AF_INET && inet_ntop(AF_INET, a.addr.data(), buf, sizeof buf) && ip == buf) found = true;
    }
    EXPECT_TRUE(found) << ip;
    EXPECT_EQ(localURL(8080), "http://" + ip + ":8080");
}
