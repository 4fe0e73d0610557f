/*
 * Turns a captured exception into an error event. report_panic drops cancellations, then logs the
 * text panic_text finds by rethrowing the exception and catching it by type.
 */
#include "common/watched.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/logging.hpp"

namespace ombrel_config_common::logging {

namespace {

constexpr std::string_view kTarget = "ombrel_config_common::logging";

bool is_cancellation(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // Only a system_error with this code counts; other exceptions, of whatever type, are reported.
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string panic_text(const std::exception_ptr& failure) {
  if (!failure) return "a panic with no text";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("a panic with no text");
  } catch (...) {
    return "a panic with no text";
  }
}

// Called from the catch blocks of the wrappers, which rethrow afterwards. The empty catch keeps a
// failure while logging from ending the program through noexcept.
void report_panic(std::string_view task, const std::exception_ptr& failure) noexcept {
  try {
    if (is_cancellation(failure)) return;
    event(Level::error, kTarget, "a long-running task panicked; what it served has stopped",
          {{"task", task}, {"panic", panic_text(failure)}});
  } catch (...) {
  }
}

}  // namespace ombrel_config_common::logging
