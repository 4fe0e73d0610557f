// What the harness's HTTP server and its pages' bridge WebSockets share. The
// server's HTTP side and the pages live in two translation units, so that
// Beast's HTTP and WebSocket templates are not compiled in one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "ardu_desktop/add_custom_type.hpp"
#include "ardu_desktop/context.hpp"
#include "ardu_desktop/scheme.hpp"
#include "client_core/app_handle.hpp"
#include "client_core/update/state.hpp"
#include "server.hpp"

namespace page_harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace desk = ombrel_ardu_desktop;
namespace update = ombrel_client_core::update;

using tcp = asio::ip::tcp;
using nlohmann::json;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kTarget = "page_harness";
// Room for a backup of 4 MiB written as JSON text inside a bridge message.
inline constexpr std::size_t kMessageMax = 64 << 20;

struct Reply {
  http::status status = http::status::ok;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Every call the pages made: {"cmd":…,"args":…}, in arrival order.
class Calls {
 public:
  void add(std::string cmd, json args) {
    nlohmann::ordered_json entry;
    entry["cmd"] = std::move(cmd);
    entry["args"] = std::move(args);
    std::lock_guard lock(mu_);
    list_.push_back(std::move(entry));
  }
  std::string dump() {
    std::lock_guard lock(mu_);
    return list_.dump(-1, ' ', false, json::error_handler_t::replace);
  }

 private:
  std::mutex mu_;
  nlohmann::ordered_json list_ = nlohmann::ordered_json::array();
};

// The file dialog of `ombrel_add_custom_type`: the --pick path, else the
// user cancels.
class PickDialog final : public desk::FileDialog {
 public:
  explicit PickDialog(std::optional<fs::path> pick) : pick_(std::move(pick)) {}
  asio::awaitable<std::optional<desk::DialogAnswer>> pick_one_file(std::string) override {
    if (pick_) co_return desk::DialogAnswer{desk::LocalFile{*pick_}};
    co_return desk::DialogAnswer{desk::Cancelled{}};
  }

 private:
  std::optional<fs::path> pick_;
};

class Page;

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::any_io_executor ex;
  Setup setup;
  tcp::acceptor acceptor;
  std::string token;
  std::string origin;
  std::string config_js;
  desk::ShellContext context = desk::build_context();
  std::optional<desk::scheme::Scheme> scheme;
  PickDialog dialog;
  Calls calls;
  std::mutex pages_mu;
  std::map<std::uint64_t, std::weak_ptr<Page>> pages;
  std::uint64_t next_page = 1;
  // The desktop's update state and the handle its events go out through
  // (to every page); made by the server once this state exists.
  ombrel_client_core::App updates_app;
  std::shared_ptr<update::Updates> updates;

  State(asio::any_io_executor executor, Setup s);

  Reply answer(const http::request<http::string_body>& req);
  Reply harness(http::verb method, std::string_view path, std::string_view query, const std::string& body);
  void emit(const std::string& event, const json& payload, std::size_t& reached);
};

// The page of a bridge upgrade that carried this run's token and origin:
// takes the upgrade and serves the page until its WebSocket ends.
asio::awaitable<void> serve_bridge(beast::tcp_stream stream, http::request<http::string_body> req,
                                   std::shared_ptr<Server::State> server);

}  // namespace page_harness
