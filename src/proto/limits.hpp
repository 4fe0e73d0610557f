// Limits and refusal texts that frames and requests fix for the sides that
// carry them out (uploads, the sealing of encrypted links).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "proto/frame.hpp"

namespace ombrel_proto {

// Uploads: the largest announced size and the largest sum of chunk payloads.
inline constexpr std::uint64_t kUploadMaxBytes = 5'242'880;

inline std::string upload_too_large_message(std::uint64_t total_len) {
  return fmt::format("file is too large ({} B > {} B limit)", total_len, kUploadMaxBytes);
}
inline std::string upload_out_of_order_message(std::uint64_t expected, std::uint64_t got) {
  return fmt::format("upload out of order (expected {}, got {})", expected, got);
}
inline std::string chunk_too_large_message(std::size_t len) {
  return fmt::format("chunk too large ({} B > {} B)", len, UPLOAD_CHUNK_MAX);
}
inline std::string upload_over_limit_message() {
  return fmt::format("upload exceeds the {} B limit", kUploadMaxBytes);
}
inline constexpr std::string_view kNoSuchUpload = "no such upload";

// Sealing for an encrypted link refuses a frame over FRAME_MAX.
inline std::string seal_ceiling_message(std::size_t frame_len) {
  return fmt::format("noise: frame {} B exceeds the {} B ceiling (caller must chunk before sealing)",
                     frame_len, FRAME_MAX);
}

}  // namespace ombrel_proto
