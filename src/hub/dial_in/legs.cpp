// The connection task of the outlet: the HTTP upgrade with its checks, then
// the leg it names (connect and verify here, request and enroll in
// pairing.cpp). The WebSocket's own steps are those of the stream
// (stream.hpp), whose Beast code is compiled elsewhere once.
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "hub/dial_in/accept.hpp"
#include "hub/dial_in/pairing_legs.hpp"
#include "hub/dial_in/stream.hpp"
#include "hub/dial_in/upgrade.hpp"
#include "transport/noise/labels.hpp"
#include "transport/noise/psk.hpp"

namespace ombrel_hub_engine::dial_in {

namespace asio = boost::asio;
namespace logging = ombrel_config_common::logging;
namespace noise = ombrel_transport::noise;
using tcp = asio::ip::tcp;
using ombrel_proto::Frame;

namespace {

// Closes the stream when the wait runs out; re-arming or cancelling stops it.
void arm(asio::steady_timer& timer, const std::shared_ptr<Stream>& stream, asio::steady_timer::duration wait) {
  timer.expires_after(wait);
  timer.async_wait([weak = std::weak_ptr<Stream>(stream)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->close();
  });
}

// The responder's half of NKpsk0 on an accepted WebSocket: the initiator's
// binary message in, the reply with an empty payload out. Anything else
// than a binary message first ends it without a codec.
asio::awaitable<std::optional<noise::NoiseCodec>> noise_respond(Stream& stream, const noise::Psk& psk,
                                                                std::span<const std::uint8_t> static_private) {
  const auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(noise::kConnectPrologue.data()),
                                  noise::kConnectPrologue.size());
  auto hs = noise::Handshaker::responder(psk, static_private, prologue);
  if (!hs) co_return std::nullopt;
  auto message = co_await stream.read();
  if (message.kind != upstream::conn::Message::Kind::Binary) co_return std::nullopt;
  if (!hs->read_message(message.bytes)) co_return std::nullopt;
  auto reply = hs->write_message({});
  if (!reply) co_return std::nullopt;
  if (!co_await stream.write(std::move(*reply))) co_return std::nullopt;
  auto codec = std::move(*hs).into_codec();
  if (!codec) co_return std::nullopt;
  co_return std::move(*codec);
}

// The request that a newcomer on an encrypted connect leg must answer
// before its link may take the id's place in the pool, and the id of its
// answer. Any runner answers `list`, and no client has used the link yet,
// so the id cannot be one of theirs.
constexpr std::uint64_t kProofId = 18446744073709551615ULL;
constexpr std::string_view kProofRequest = "\x03{\"op\":\"list\",\"id\":18446744073709551615}";

bool answers_proof(std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame[0] != 3) return false;
  const auto doc = nlohmann::json::parse(frame.begin() + 1, frame.end(), nullptr, false);
  if (!doc.is_object()) return false;
  const auto it = doc.find("id");
  return it != doc.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == kProofId;
}

// What a newcomer may send before its sealed answer: held until the link
// joins the pool, and no more, since nothing about the peer is proven yet.
constexpr std::size_t kHeldFrames = 256;
constexpr std::size_t kHeldBytes = std::size_t{1} << 20;

enum class ProofEnd : std::uint8_t { answered, failed, too_much };

// Whether the peer holds the session keys of the handshake it just made. The
// reply to a first NKpsk0 message goes to whoever sent it, so anyone who
// recorded one runner's connect could replay it and be answered; only the
// runner that made it can open the hub's sealed request and seal its
// answer. A runner may send before it answers (an event it had to tell at
// once): those frames are kept in `held`, in their order, for the fan-out
// once the link is in the pool.
asio::awaitable<ProofEnd> holds_session_keys(Stream& stream, noise::NoiseCodec& codec, std::vector<Frame>& held) {
  auto sealed = codec.seal(kProofRequest);
  if (!sealed) co_return ProofEnd::failed;
  if (!co_await stream.write(std::move(*sealed))) co_return ProofEnd::failed;
  std::size_t held_bytes = 0;
  for (;;) {
    auto message = co_await stream.read();
    if (message.kind == upstream::conn::Message::Kind::End) co_return ProofEnd::failed;
    if (message.kind != upstream::conn::Message::Kind::Binary) continue;
    auto opened = codec.open(message.bytes);
    if (!opened) co_return ProofEnd::failed;
    if (answers_proof(*opened)) co_return ProofEnd::answered;
    held_bytes += opened->size();
    if (held.size() == kHeldFrames || held_bytes > kHeldBytes) co_return ProofEnd::too_much;
    held.emplace_back(opened->begin(), opened->end());
  }
}

}  // namespace

asio::awaitable<void> send_close(const std::shared_ptr<Stream>& stream, asio::steady_timer::duration write_limit) {
  static constexpr std::array<std::uint8_t, 2> kClose{0x88, 0x00};  // FIN, opcode 8, no payload, unmasked
  asio::steady_timer deadline(stream->executor());
  arm(deadline, stream, write_limit);
  co_await asio::async_write(stream->socket(), asio::buffer(kClose), asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
  stream->close();
}

namespace {

void rejected(std::string_view peer, std::string_view error) {
  logging::event(logging::Level::info, kTarget, "dial-in handshake rejected", {{"peer", peer}, {"error", error}});
}

asio::awaitable<void> connect_leg(std::shared_ptr<Stream> stream, std::shared_ptr<const AcceptContext> ctx,
                                  UpgradeContext uctx, Accepted accepted, bool noise_chosen,
                                  asio::steady_timer& deadline, Admission::Slot& slot) {
  const std::string& id = accepted.outcome.id;
  std::shared_ptr<upstream::conn::SharedCodec> codec;
  std::vector<Frame> held;
  if (noise_chosen) {
    if (!ctx->identity) {
      logging::event(logging::Level::warn, kTarget,
                     "dial-in: promised Noise but this hub has no static identity — closing", {{"client", id}});
      stream->close();
      co_return;
    }
    const auto psk = noise::derive_psk(accepted.leg_secret, noise::kRunnerLegLabel, id);
    auto made = co_await noise_respond(*stream, psk, ctx->identity->private_key);
    if (!made) {
      logging::event(logging::Level::warn, kTarget, "dial-in noise handshake FAILED — closing (no plaintext fallback)",
                     {{"client", id}, {"peer", uctx.peer_ip}});
      stream->close();
      co_return;
    }
    logging::event(logging::Level::info, kTarget, "dial-in leg is ENCRYPTED (Noise NKpsk0)", {{"client", id}});
    // Until the newcomer proves it holds the keys, a live link of this id
    // stays where it is; a replayed handshake never reaches the pool.
    const auto proof = co_await holds_session_keys(*stream, *made, held);
    if (proof != ProofEnd::answered) {
      logging::event(logging::Level::warn, kTarget,
                     proof == ProofEnd::too_much
                         ? "dial-in connect: too many frames before the sealed answer — closing"
                         : "dial-in connect: no sealed answer under the session keys — closing (a replayed handshake?)",
                     {{"client", id}, {"peer", uctx.peer_ip}});
      stream->close();
      co_return;
    }
    codec = std::make_shared<upstream::conn::SharedCodec>(std::move(*made));
  }
  // Authenticated now: the link lives under its own idle limit.
  deadline.cancel();
  slot.release();

  const auto& pool = *ctx->pool;
  upstream::conn::LinkOptions link{.codec = std::move(codec), .bus = ctx->bus, .idle = upstream::conn::IDLE_TIMEOUT};
  upstream::conn::RunnerTexts texts{.inst = accepted.outcome.inst,
                                    .provider_id = accepted.outcome.provider_id,
                                    .version = accepted.outcome.ver};
  auto [conn, reader] = upstream::conn::run_tasks_deferred(stream, id, std::move(texts), pool.fanout(), std::move(link));
  // The secret is checked again under the pool's lock: an approval that
  // replaced it since the upgrade keeps this link out.
  std::function<bool()> check = [ctx, uctx, id, secret = accepted.leg_secret] {
    return verify_leg_secret(uctx, id, secret);
  };
  auto inserted = co_await pool.insert_dial_in_guarded(id, std::move(conn), std::move(check));
  if (!inserted) {
    const bool collision = inserted.error().reason == upstream::pool::InsertRefused::Reason::collision;
    logging::event(logging::Level::warn, kTarget,
                   collision ? "dial-in connect REJECTED — id already held by another live instance (collision)"
                             : "dial-in connect REJECTED — its secret was replaced by an approval while it connected",
                   {{"client", id}, {"peer", uctx.peer_ip}});
    inserted.error().conn = {};
    stream->close();
    co_return;
  }
  ctx->bus.send(control::RunnerAdded{control::RunnerEntry{.id = id,
                                                          .label = id,
                                                          .provider_id = accepted.outcome.provider_id,
                                                          .addr = "dial-in",
                                                          .online = true,
                                                          .kind = control::RunnerKind::DialIn,
                                                          .version = accepted.outcome.ver}});
  // The reader has not read yet, so these come first, as the runner sent them.
  for (const auto& frame : held) pool.fanout().dispatch(id, frame);
  std::move(reader).start(*inserted);
}

asio::awaitable<void> verify_leg(std::shared_ptr<Stream> stream, std::shared_ptr<const AcceptContext> ctx,
                                 const UpgradeContext& uctx, const Accepted& accepted, bool noise_chosen,
                                 asio::steady_timer& deadline) {
  if (noise_chosen) {
    if (!ctx->identity) {
      stream->close();
      co_return;
    }
    const auto psk = noise::derive_psk(accepted.leg_secret, noise::kRunnerLegLabel, accepted.outcome.id);
    if (!co_await noise_respond(*stream, psk, ctx->identity->private_key))
      logging::event(logging::Level::warn, kTarget, "dial-in verify: noise handshake FAILED — closing",
                     {{"client", accepted.outcome.id}, {"peer", uctx.peer_ip}});
  }
  deadline.cancel();
  co_await send_close(stream, ctx->admission->limits().upgrade_wait);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const AcceptContext> ctx) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  const std::string peer = remote.address().to_string();
  auto slot = ctx->admission->enter(peer);
  if (!slot) {
    socket.close(ec);
    co_return;
  }
  auto stream = Stream::make(std::move(socket));
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  arm(deadline, stream, ctx->admission->limits().upgrade_wait);

  auto head = co_await stream->read_request(8 * 1024);
  if (!head) {
    rejected(peer, head.error());
    stream->close();
    co_return;
  }

  UpgradeContext uctx{.peer_ip = peer,
                      .peer_is_loopback = is_loopback_ip(peer),
                      .is_configured = [ctx](std::string_view id) {
                        return ctx->pool && ctx->pool->configured().contains(std::string(id));
                      },
                      .registry = ctx->registry.get(),
                      .pending = ctx->pending ? &*ctx->pending : nullptr,
                      .local_secret = &ctx->local_secret,
                      .hub_has_key = ctx->identity.has_value(),
                      .key_enrolment_enabled = ctx->enroll_key.has_value()};

  // Not a WebSocket upgrade at all: the WebSocket library answers it with
  // its own refusal.
  const bool upgrade = head->websocket;
  UpgradeVerdict verdict;
  if (upgrade) {
    UpgradeRequest view{.target = head->target,
                        .has_origin = head->has_origin,
                        .authorization = head->authorization,
                        .protocols = head->protocols};
    verdict = check_upgrade(view, uctx);
    if (const auto* refusal = std::get_if<Refusal>(&verdict.result)) {
      co_await stream->refuse(refusal->status, std::string(refusal->text));
      rejected(peer, refusal->text);
      stream->close();
      co_return;
    }
  }
  const std::string chosen(verdict.noise_chosen ? kNoiseSubprotocol : kPlainSubprotocol);
  auto taken = co_await stream->accept(chosen, verdict.noise_chosen);
  if (!taken || !upgrade) {
    rejected(peer, !taken ? taken.error() : "not a WebSocket upgrade");
    stream->close();
    co_return;
  }
  auto* accepted = std::get_if<Accepted>(&verdict.result);
  if (!accepted) co_return;

  switch (accepted->outcome.mode) {
    case DialInMode::connect:
    case DialInMode::verify: {
      if (verdict.noise_chosen) arm(deadline, stream, ctx->admission->limits().upgrade_wait);
      else deadline.cancel();
      if (accepted->outcome.mode == DialInMode::verify) {
        co_await verify_leg(stream, ctx, uctx, *accepted, verdict.noise_chosen, deadline);
        co_return;
      }
      auto leg = connect_leg(stream, ctx, uctx, std::move(*accepted), verdict.noise_chosen, deadline, *slot);
      co_await std::move(leg);
      co_return;
    }
    case DialInMode::enroll:
    case DialInMode::request: {
      // The exchange keeps its own limits; the slot is held until the
      // request is filed or the key is proven.
      deadline.cancel();
      auto leg = accepted->outcome.mode == DialInMode::request
                     ? request_leg(stream, ctx, peer, accepted->outcome.id, *slot)
                     : enroll_leg(stream, ctx, peer, accepted->outcome.id, *slot);
      co_await std::move(leg);
      co_return;
    }
  }
}

}  // namespace ombrel_hub_engine::dial_in
