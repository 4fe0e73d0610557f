// The JSON of a Resize frame: a view asks for its session's terminal size.
//
//   {"session_id":"…","cols":120,"rows":40,"mode":"hard","view_id":null}
//   ["…",120,40,"hard",null]
//
// Fields in declared order: session_id (required), cols and rows (required,
// 0 to 65,535), mode (absent: "hard"; null does not read), view_id (absent or
// null: none). The array form may leave mode and view_id off its end. The
// text is read straight from the frame (the text path).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/json_fields.hpp"
#include "proto/pieces.hpp"

namespace ombrel_proto {

struct Resize {
  SessionId session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  ResizeMode mode = ResizeMode::Hard;
  std::optional<Uuid> view_id;
};

extern const json::RecordShape kResize;

// The Resize in the JSON text of a Resize frame (bytes 1 onward).
json::Result<Resize> decode_resize(std::string_view text);

// The size a session applies for wanted columns or rows: at least 1, at most 1,000.
inline constexpr std::uint16_t kMinSessionSize = 1;
inline constexpr std::uint16_t kMaxSessionSize = 1000;
constexpr std::uint16_t applied_size(std::uint16_t wanted) {
  return wanted < kMinSessionSize ? kMinSessionSize : wanted > kMaxSessionSize ? kMaxSessionSize : wanted;
}
// The size a view starts at when its session reports none.
inline constexpr std::uint16_t kDefaultCols = 80;
inline constexpr std::uint16_t kDefaultRows = 24;

}  // namespace ombrel_proto
