// Small values shared by a session's handle, its task and its views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "proto/views.hpp"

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

// The size as replies and events carry it.
inline ombrel_proto::Size wire_size(Size s) { return {s.cols, s.rows}; }

// A view's kind, its access and the view as the other views see it: the
// values the attach request and the replies carry.
using ombrel_proto::ViewAccess;
using ombrel_proto::ViewInfo;
using ombrel_proto::ViewKind;

// The entries of a view list that fit `room` bytes as the members of a
// JSON array (each entry's text, and the comma before all but the first),
// for a reply or event that must fit one frame: the entry of `first` when
// given, then the size owner's (a client takes the size when nobody owns
// it), then the others in the list's order while they fit; the entries
// kept stay in the list's order. The whole list when it fits.
std::vector<ViewInfo> views_that_fit(std::vector<ViewInfo> views, std::size_t room,
                                     const std::optional<ViewId>& first = std::nullopt);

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
