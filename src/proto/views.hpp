// The small records that replies and events share: a session's activity
// state, a terminal size, and one view attached to a session.
//
//   SessionActivity  a bare string: "working", "active", "waiting", "running",
//                    "dead" or "unknown"
//   Size             {"cols":N,"rows":M}; 0 is written as it is
//   ViewInfo         {"view_id":…,"label":…,"kind":"cli"|"browser",
//                     "access":"rw"|"ro","size":{…},"is_size_owner":B}
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json_writer.hpp"
#include "proto/pieces.hpp"

namespace ombrel_proto {

// What a session is doing, as the session code decides it.
enum class SessionActivity : std::uint8_t { Working, Active, Waiting, Running, Dead, Unknown };

inline constexpr std::array<std::string_view, 6> kSessionActivityNames = {
    "working", "active", "waiting", "running", "dead", "unknown"};

constexpr std::string_view wire_name(SessionActivity a) {
  return kSessionActivityNames[static_cast<std::size_t>(a)];
}

// A terminal size.
struct Size {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// One view attached to a session.
struct ViewInfo {
  Uuid view_id;
  std::string label;
  ViewKind kind = ViewKind::Cli;
  ViewAccess access = ViewAccess::Rw;
  Size size;
  bool is_size_owner = false;
  friend bool operator==(const ViewInfo&, const ViewInfo&) = default;
};

// Each writes one value (inside an array, or after a key).
void write_value(json::Writer& w, SessionActivity a);
void write_value(json::Writer& w, const Size& s);
void write_value(json::Writer& w, const ViewInfo& v);
void write_value(json::Writer& w, const std::vector<ViewInfo>& views);

}  // namespace ombrel_proto
