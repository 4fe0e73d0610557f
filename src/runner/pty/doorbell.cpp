#include "runner/pty/doorbell.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel_runner {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> Doorbell::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A ring that came while nobody waited is taken at once.
  if (chan_.try_receive([](boost::system::error_code) {})) co_return;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  if (!deadline) {
    co_await chan_.async_receive(token);
    co_return;
  }
  if (*deadline <= std::chrono::steady_clock::now()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  co_await (chan_.async_receive(token) || timer.async_wait(token));
}

}  // namespace ombrel_runner
