// Small values shared by a session's handle, its task and its views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"

namespace ombrel_runner::session {

using SessionId = ombrel_config_common::Uuid;
using ViewId = ombrel_config_common::Uuid;

// A terminal size; every session size is clamped to 1..1000 each way.
struct Size {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  friend bool operator==(const Size&, const Size&) = default;
};

// The session activity values, one byte.
enum class Activity : std::uint8_t { Working = 0, Active = 1, Waiting = 2, Running = 3, Dead = 4, Unknown = 5 };
std::string_view activity_name(Activity a);

enum class ViewKind : std::uint8_t { Cli = 0, Browser = 1 };
enum class ViewAccess : std::uint8_t { Rw = 0, Ro = 1 };

struct ViewInfo {
  ViewId view_id;
  std::string label;
  ViewKind kind = ViewKind::Cli;
  ViewAccess access = ViewAccess::Rw;
  Size size;
  bool is_size_owner = false;
  friend bool operator==(const ViewInfo&, const ViewInfo&) = default;
};

// What a view gets back for its attach.
struct AttachAnswer {
  std::vector<ViewInfo> views;
  std::string snapshot;
  ViewId view_id;
  std::uint64_t base_seq = 1;
  std::uint64_t next_seq = 1;
  Size effective_size;
  bool gap = false;
  bool cursor_visible = true;
};

}  // namespace ombrel_runner::session
