/*
 * Tries up to three readings of an address text, from strict to loose: address with port, bare or
 * bracketed address, then whatever stands before the last colon. The helpers answer with an
 * optional, so an empty result means "not this form, try the next", while a definite yes or no
 * ends the search. No state is kept between calls.
 */
#include "transport/addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace ombrel_transport {
namespace {

// An IP address read strictly (inet_pton: dotted quad without leading
// zeros, or RFC 4291 text), answered with whether it is loopback.
std::optional<bool> ip_loopback(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
    // Any other valid IPv6 address is a definite no, not an empty result.
    return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return std::nullopt;
}

bool is_port(std::string_view p) {
  // Five digits cap the value at 99999, so the sum cannot overflow before the range check.
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<bool> socket_addr_loopback(std::string_view text) {
  // The last colon, since IPv6 text has its own: "::1" splits into ":" and "1", fails as IPv4
  // below and is left to the bare-address reading.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_port(text.substr(colon + 1))) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string h(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return std::nullopt;
    return ip_loopback(h);
  }
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) != 1) return std::nullopt;
  return ip_loopback(h);
}

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool addr_is_local(std::string_view addr) {
  if (auto r = socket_addr_loopback(addr)) return *r;

  std::string_view inner = addr;
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']')
    inner = addr.substr(1, addr.size() - 2);
  if (auto r = ip_loopback(inner)) return *r;

  const auto colon = addr.rfind(':');
  const std::string_view host =
      strip_brackets(colon == std::string_view::npos ? addr : addr.substr(0, colon));
  if (auto r = ip_loopback(host)) return *r;
  return false;
}

}  // namespace ombrel_transport
