/*
 * Checks each stage that turns routing tables into a yes-or-no connectivity answer.
 * defaultRouteInterfaces picks interface names out of the IPv4 and IPv6 table text, flagsForRoutes
 * combines those names with a running check into flags, and connectedFromFlags reduces the flags
 * to a bool. Fixed inputs cover the stages; the last test reads the live machine.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/reachability.hpp"

namespace {

using namespace viro::platform;

TEST(Reachability, ConnectedOnlyWhenReachableAndNoConnectionIsNeeded) {
    struct Case {
        std::optional<std::uint32_t> flags;
        bool connected;
    };
    // Absent flags count as not connected, just like zero. The last row shows that extra bits do
    // not disturb the answer.
    const Case cases[] = {
        {kReachableFlag, true},
        {kReachableFlag | kConnectionRequiredFlag, false},
        {kConnectionRequiredFlag, false},
        {0u, false},
        {std::nullopt, false},  // the flags could not be read
        {kReachableFlag | 1u | 8u, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connectedFromFlags(c.flags), c.connected) << (c.flags ? std::to_string(*c.flags) : "none");
}

const std::string kIpv4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(Reachability, FindsUsableDefaultRoutesInBothTables) {
    struct Case {
        const char* name;
        std::string ipv4;
        std::string ipv6;
        std::vector<std::string> interfaces;
    };
    // Destination and mask are both all zeros, which makes this a default route. Its Flags value
    // 0003 has the lowest bit set; the 0002 in v4Down does not, so that route is not up.
    const std::string v4Default = "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    const std::string v4Subnet = "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    const std::string v4Down = "wlan0\t00000000\t0102A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n";
    const std::string v6Default =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000001 00000000 00450003     wlan0\n";
    // Destination and prefix length match v6Default, so a parser looking only at those would
    // wrongly report lo; the flags have to be read too.
    const std::string v6Unreachable =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "ffffffff 00000001 00000000 00200200       lo\n";
    // The prefix length is hexadecimal: 40 means 64 bits, so this is no default route.
    const std::string v6Link =
        "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "00000100 00000001 00000000 00000001     eth0\n";
    // The vectors are compared in order, so the "both" row also fixes that IPv4 interfaces come
    // before IPv6 ones.
    const Case cases[] = {
        {"nothing", "", "", {}},
        {"IPv4 default", kIpv4Header + v4Subnet + v4Default, "", {"eth0"}},
        {"only a subnet route", kIpv4Header + v4Subnet, v6Link, {}},
        {"a default route that is not up", kIpv4Header + v4Down, "", {}},
        {"IPv6 default only", kIpv4Header, v6Link + v6Default, {"wlan0"}},
        {"the rejecting IPv6 default of lo", kIpv4Header, v6Unreachable, {}},
        {"both", kIpv4Header + v4Default, v6Default, {"eth0", "wlan0"}},
        {"malformed lines", kIpv4Header + "eth0 zz\n\n" + "x\t00000000\t0\tGG\t0\t0\t0\t00000000\n",
         "short line\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(defaultRouteInterfaces(c.ipv4, c.ipv6), c.interfaces) << c.name;
}

TEST(Reachability, ARouteNeedsAnInterfaceThatIsUpAndRunning) {
    const std::set<std::string> running = {"eth0"};
    auto isRunning = [&](const std::string& name) { return running.count(name) > 0; };
    EXPECT_EQ(flagsForRoutes({}, isRunning), 0u);
    EXPECT_EQ(flagsForRoutes({"eth0"}, isRunning), kReachableFlag);
    // A route over an interface that is not running sets both flags, which connectedFromFlags
    // turns into false. One running interface in the list is enough to drop the second flag.
    EXPECT_EQ(flagsForRoutes({"wlan0"}, isRunning), kReachableFlag | kConnectionRequiredFlag);
    EXPECT_EQ(flagsForRoutes({"wlan0", "eth0"}, isRunning), kReachableFlag);
    EXPECT_FALSE(connectedFromFlags(flagsForRoutes({"wlan0"}, isRunning)));
}

TEST(Reachability, TheLiveCheckAgreesWithTheMachinesTables) {
    const auto flags = currentReachabilityFlags();
    ASSERT_TRUE(flags.has_value()) << "this machine has routing tables under /proc";
    // Compares two answers instead of expecting true, so the test also holds on a machine without
    // a network.
    EXPECT_EQ(viro::Reachability::isConnectedToNetwork(), connectedFromFlags(flags));
}

}  // namespace
