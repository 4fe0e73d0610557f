/*
 * Turns a set of environment changes into a short digest that does not depend on their order.
 */
#include "runner/pty/launch_record.hpp"

#include <algorithm>
#include <cstdint>

#include "common/crypto.hpp"

namespace ombrel_runner::launch_record {

namespace {
// Big-endian, so 258 becomes the bytes 0, 0, 1, 2.
void put_len(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
}  // namespace

std::string fingerprint(std::vector<EnvChange> changes) {
  // std::string compares as unsigned bytes (char_traits<char>::compare uses
  // memcmp), and a prefix sorts first.
  std::sort(changes.begin(), changes.end());
  std::string feed;
  for (const auto& [name, value] : changes) {
    // Without the lengths, the pairs ("AB", "C") and ("A", "BC") would both feed "ABC" and share a
    // fingerprint.
    put_len(feed, name.size());
    feed += name;
    put_len(feed, value.size());
    feed += value;
  }
  return ombrel_config_common::sha256_hex(std::string_view(feed)).substr(0, 16);
}

}  // namespace ombrel_runner::launch_record
