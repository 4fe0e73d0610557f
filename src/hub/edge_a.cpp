#include "hub/edge_a.hpp"

#include <unordered_set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/oneshot.hpp"
#include "proto/request.hpp"

namespace ombrel_hub_engine::edge_a {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
using client_edge::EdgeRecv;
using ombrel_proto::Frame;

namespace {

constexpr std::string_view kProviderRequests = "bus_provider_";
constexpr std::string_view kCredentialReply = "bus_provider_credential";

// The JSON text of a Control frame that mentions `word`; empty otherwise.
std::string_view control_text_with(const Frame& frame, std::string_view word) {
  if (frame.empty() || frame[0] != static_cast<std::uint8_t>(ombrel_proto::FrameKind::Control)) return {};
  const std::string_view text(reinterpret_cast<const char*>(frame.data()) + 1, frame.size() - 1);
  return text.find(word) == std::string_view::npos ? std::string_view{} : text;
}

// One session while it runs: what its two directions share, on one strand.
struct Session {
  client_edge::ClientEdge edge;
  std::string runner_id;
  authz::SessionRole role;
  upstream::conn::UpstreamConn conn;
  fanout::Fanout fanout;
  std::uint64_t subscriber_id = 0;
  fanout::FrameReceiver frames;
  // Ids of provider requests this session forwarded whose credential reply
  // has not come yet.
  std::unordered_set<std::uint64_t> credential_ids;
  bool ended = false;

  // Ends both directions: the subscription goes, a pending wait on either
  // side returns.
  void end() {
    if (ended) return;
    ended = true;
    fanout.unsubscribe(runner_id, subscriber_id);
    frames.reset();
    edge.shutdown();
  }

  void note_credential_request(const Frame& frame) {
    const auto text = control_text_with(frame, kProviderRequests);
    if (text.empty()) return;
    auto envelope = ombrel_proto::peek_request_envelope(text);
    if (envelope && (envelope->op == "bus_provider_add" || envelope->op == "bus_provider_renew"))
      credential_ids.insert(envelope->id);
  }

  // Whether a runner frame goes to this client: all but the credential
  // replies to other sessions' requests.
  bool passes_down(const Frame& frame) {
    const auto text = control_text_with(frame, kCredentialReply);
    if (text.empty()) return true;
    auto envelope = ombrel_proto::peek_request_envelope(text);
    if (!envelope || envelope->op != kCredentialReply) return true;
    return credential_ids.erase(envelope->id) > 0;
  }
};

// Client → runner: each frame as far as the role lets it go.
asio::awaitable<void> up_pump(std::shared_ptr<Session> s, async::OneshotSender<bool> done) {
  const bool desktop = !s->edge.is_websocket();
  for (;;) {
    EdgeRecv got = co_await s->edge.recv();
    if (s->ended || got.kind == EdgeRecv::Kind::End) break;
    if (got.kind == EdgeRecv::Kind::Skip) continue;
    const auto verdict = authz::authorize_upstream(s->role, desktop, got.frame);
    if (std::holds_alternative<authz::UpstreamVerdict::Forward>(verdict.value)) {
      s->note_credential_request(got.frame);
      if (!co_await s->conn.send(std::move(got.frame))) break;
    } else if (const auto* refusal = std::get_if<authz::UpstreamVerdict::Refuse>(&verdict.value)) {
      Frame answer = authz::refusal_frame(*refusal);
      if (!co_await s->edge.send(std::move(answer))) break;
    }
  }
  s->end();
  done.send(true);
}

// Runner → client, in the runner's order.
asio::awaitable<void> down_pump(std::shared_ptr<Session> s) {
  for (;;) {
    if (s->ended) break;
    auto frame = s->frames.try_receive();
    if (!frame) frame = co_await s->frames.receive();
    if (!frame || s->ended) break;
    if (!s->passes_down(*frame)) continue;
    if (!co_await s->edge.send(std::move(*frame))) break;
  }
  s->end();
}

}  // namespace

asio::awaitable<void> downstream_pump(client_edge::ClientEdge edge, std::string runner_id, authz::SessionRole role,
                                      upstream::pool::RunnerPool pool) {
  auto conn = co_await pool.get_or_dial(runner_id);
  if (!conn) co_return;  // the client sees its down side end, with no frame
  auto sub = pool.fanout().subscribe(runner_id);
  auto s = std::make_shared<Session>(Session{std::move(edge), std::move(runner_id), role, std::move(*conn),
                                             pool.fanout(), sub.id, std::move(sub.frames), {}, false});
  auto [done_tx, done_rx] = async::make_oneshot<bool>();
  asio::co_spawn(co_await asio::this_coro::executor, up_pump(s, std::move(done_tx)), asio::detached);
  co_await down_pump(s);
  co_await done_rx.receive();
}

void spawn_edge_a(asio::any_io_executor ex, upstream::pool::RunnerPool pool, client_edge::ClientEdge edge,
                  std::string runner_id, authz::SessionRole role) {
  auto own = edge.executor();
  asio::any_io_executor strand = own ? *own : asio::make_strand(ex);
  asio::co_spawn(strand, downstream_pump(std::move(edge), std::move(runner_id), role, std::move(pool)),
                 asio::detached);
}

}  // namespace ombrel_hub_engine::edge_a
