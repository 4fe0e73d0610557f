/*
 * Gives the transport's causes their place in the standard error_code system. A cause is stored as
 * its integer together with one shared category, which turns the integer back into text when
 * asked.
 */
#include "transport/error.hpp"

#include <string>

namespace ombrel_transport {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int c) const override {
    switch (static_cast<Cause>(c)) {
      case Cause::bad_key: return "invalid key";
      case Cause::message_too_short: return "message too short";
      case Cause::message_too_long: return "message too long";
      case Cause::authentication: return "authentication failed";
      case Cause::wrong_step: return "handshake step out of order";
      case Cause::nonce_exhausted: return "nonce exhausted";
      case Cause::missing_key: return "cipher has no key";
      case Cause::crypto_library: return "the crypto library failed";
      case Cause::frame_too_large: return "frame too large";
      case Cause::header_value: return "failed to parse header value";
      case Cause::url: return "invalid URL";
    }
    // Reached for an integer that matches no cause, since an error_code can be built from any int.
    return "transport error";
  }
};

}  // namespace

const std::error_category& transport_category() noexcept {
  // Error codes compare equal only when their categories are the same object, so there must be a
  // single instance; it is built on first use.
  static const Category category;
  return category;
}

std::error_code make_error_code(Cause c) noexcept {
  return {static_cast<int>(c), transport_category()};
}

Error fail(std::string_view context, Cause cause) {
  return Error{std::string(context), make_error_code(cause)};
}

}  // namespace ombrel_transport
