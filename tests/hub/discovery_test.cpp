// The mDNS advertisement's failures, each in a child process with a network
// namespace of its own (never the machine's network): a service that cannot
// be described, a responder that cannot open its sockets, a service name
// that another responder holds, and the hub going on without LAN discovery
// when advertising fails. Resolution by an outside
// browser is in mdns_e2e.py.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "hub/discovery.hpp"

namespace {

using ombrel_discovery::advertise;
using ombrel_discovery::AdvertiseOptions;

// Runs fn in a child inside a new network namespace with a veth pair, v0
// (10.9.9.1) and v1 (10.9.9.2), both carrying multicast; "skip: …" when the
// machine allows no namespace.
std::string in_network_namespace(const std::function<std::string()>& fn) {
  return ombrel_test::in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0) return "skip: no network namespace here (not root?)";
    if (std::system("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.9.9.1/24 dev v0 && "
                    "ip addr add 10.9.9.2/24 dev v1 && ip link set v0 multicast on up && "
                    "ip link set v1 multicast on up") != 0)
      return "skip: cannot set up a veth pair in the namespace";
    return fn();
  });
}

std::string outcome(const std::expected<ombrel_discovery::Advertisement, std::string>& ad) {
  return ad ? "advertised" : ad.error();
}

TEST(Discovery, AServiceThatCannotBeDescribedIsNotStarted) {
  const auto out = in_network_namespace([] {
    const AdvertiseOptions lo{.interfaces = {"v0"}};
    std::string result;
    // An instance of 63 bytes is the longest; 64 bytes, or a TXT string over
    // 255 bytes (the id is in one), cannot be described.
    for (const std::size_t n : {63u, 64u, 300u})
      result += outcome(advertise(std::string(n, 'x'), 7777, 7778, std::nullopt, lo)) + "\n";
    return result;
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_EQ(out, "advertised\nbuild mDNS service info\nbuild mDNS service info\n");
}

TEST(Discovery, NoUsableSocketFailsToStart) {
  const auto out = in_network_namespace([] {
    // The mDNS port taken on both families by sockets that share it with
    // nobody: the responder has no socket to listen on.
    const int v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(5353);
    const int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(5353);
    if (::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
        ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0)
      return std::string("skip: cannot take the mDNS port");
    return outcome(advertise("Lab", 7777, std::nullopt, std::nullopt, {.interfaces = {"v0"}}));
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_TRUE(out.starts_with("start mDNS daemon")) << out;
}

// Two responders on the two ends of the pair, both wanting the host name
// "Lab": the later one takes Avahi's next name and says so.
TEST(Discovery, ASecondResponderWithTheSameHostNameIsRenamed) {
  const auto out = in_network_namespace([] {
    ombrel_test::LogCapture log("info");
    std::string result;
    {
      auto first = advertise("Lab", 7777, std::nullopt, std::nullopt, {.interfaces = {"v0"}});
      auto second = advertise("Lab!", 7778, std::nullopt, std::nullopt, {.interfaces = {"v1"}});
      if (!first || !second) return std::string("not started");
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (first->host_name() == "Lab.local" && second->host_name() == "Lab.local" &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      result = first->host_name() + " " + second->host_name() + "\n";
    }
    for (const auto& line : log.lines())
      if (line.find("mDNS host name in use on the network") != std::string::npos) result += line + "\n";
    return result;
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  // Whichever lost the probe is renamed; the other keeps the name.
  EXPECT_TRUE(out.starts_with("Lab.local Lab-2.local\n") || out.starts_with("Lab-2.local Lab.local\n")) << out;
  const auto warned = out.find("mDNS host name in use on the network — renamed");
  ASSERT_NE(warned, std::string::npos) << out;
  EXPECT_NE(out.find("Lab-2", warned), std::string::npos) << out;
}

// Two responders on the two ends of the pair, both registering the service
// "Lab": the second finds the name held on the network, and `advertise`
// says so rather than succeeding while the name is still being probed.
TEST(Discovery, AServiceNameHeldOnTheNetworkIsRefused) {
  const auto out = in_network_namespace([] {
    auto first = advertise("Lab", 7777, std::nullopt, std::nullopt, {.interfaces = {"v0"}});
    auto second = advertise("Lab", 7778, std::nullopt, std::nullopt, {.interfaces = {"v1"}});
    return outcome(first) + "\n" + outcome(second);
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_TRUE(out.starts_with("advertised\nregister mDNS service: ")) << out;
}

}  // namespace
