/*
 * Passing an error code picks the overload that does not throw, as noexcept requires.
 */
#include "common/no_delay.hpp"

namespace ombrel_config_common {

void set_no_delay(boost::asio::ip::tcp::socket& socket) noexcept {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace ombrel_config_common
