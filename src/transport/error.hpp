// Errors of the transport package: the common error value (a fixed context
// text for people, a cause for code and logs) with causes of our own, so a
// caller can log "noise open: authentication failed" without parsing text.
#pragma once

#include <string_view>
#include <system_error>

#include "common/error.hpp"

namespace ombrel_transport {

using Error = ombrel_config_common::Error;

// Why a transport operation failed. The values are causes, never shown alone.
enum class Cause {
  bad_key = 1,        // a key of the wrong length or one the curve refuses
  message_too_short,  // a handshake message or frame shorter than its fixed parts
  message_too_long,   // over Noise's 65,535-byte message limit
  authentication,     // a tag that does not verify (wrong key, order or bytes)
  wrong_step,         // a handshake call out of order, or after a failure
  nonce_exhausted,    // the counter reached 2^64 - 1
  missing_key,        // a cipher used before it has a key
  crypto_library,     // OpenSSL failed on its own
  frame_too_large,    // a plaintext over FRAME_MAX
  header_value,       // a header value with a forbidden byte
  url,                // a URL the WebSocket client does not take
};

const std::error_category& transport_category() noexcept;
std::error_code make_error_code(Cause c) noexcept;

// The error with `context` as its message and `cause` as its cause.
Error fail(std::string_view context, Cause cause);

}  // namespace ombrel_transport

template <>
struct std::is_error_code_enum<ombrel_transport::Cause> : std::true_type {};
