/*
 * Runs the hub's side of the two pairing legs. Both start with respond, which does the Noise
 * handshake and opens the runner's first sealed message; without a psk it goes on to a commit and
 * reveal of nonces that yields a code. request_leg files the request with that code, waits for a
 * decision, the runner's departure or a timeout, and calls approve if the operator agrees.
 * enroll_leg uses a psk derived from the enrolment key and asks the registry for a secret at once.
 * The admission slot is released once the request is filed or the keyed exchange has succeeded.
 */
#include "hub/dial_in/pairing.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/serialized.hpp"
#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "hub/dial_in/pairing_legs.hpp"
#include "hub/dial_in/upgrade.hpp"
#include "transport/hex.hpp"
#include "transport/noise/labels.hpp"
#include "transport/noise/psk.hpp"

namespace ombrel_hub_engine::dial_in {

namespace asio = boost::asio;
namespace logging = ombrel_config_common::logging;
namespace noise = ombrel_transport::noise;
namespace tpair = ombrel_transport::pair;
using ombrel_transport::Error;
using json = nlohmann::json;

// A value that is not an object, a missing key and a value that is not a string all give an empty
// string, so bad metadata does not fail a request.
std::string meta_field(const json& object, std::string_view key, std::size_t max) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return clean_meta(it->get_ref<const std::string&>(), max);
}

namespace {

Error plain(std::string_view text) { return Error{std::string(text), {}}; }

// A view, not a copy: the text must outlive the span, as the prologue in respond does in its
// coroutine frame.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The next binary message within `limit`; the channel is dropped when the
// limit passes first.
asio::awaitable<std::expected<tpair::Bytes, Error>> first_message(tpair::Channel& channel,
                                                                  std::chrono::steady_clock::duration limit) {
  auto frame = co_await tpair::recv_frame_within(channel, limit);
  if (!frame) co_return std::unexpected(plain("pairing: no handshake from the runner"));
  co_return std::move(*frame);
}

json error_answer(std::string_view text) {
  json out = json::object();
  out["error"] = text;
  return out;
}

}  // namespace

namespace pair {

// With a psk the result has no code and token 0; without one the code is set, which request_leg
// relies on when it dereferences it. The limit is passed anew to each read, so a keyless exchange,
// with its three reads, may wait up to three times that long for the runner.
asio::awaitable<std::expected<Exchange, Error>> respond(tpair::Channel& channel, std::string_view mode,
                                                        std::string_view id, const std::optional<noise::Psk>& psk,
                                                        std::span<const std::uint8_t> static_private,
                                                        std::string_view peer, const pending::PendingStore* attempts,
                                                        std::chrono::steady_clock::duration limit) {
  // Both sides must feed the same prologue into the handshake, or its messages do not
  // authenticate.
  const std::string prologue = noise::pair_prologue(mode, id);
  auto hs = noise::Handshaker::pair_responder(psk, static_private, as_bytes(prologue));
  if (!hs) co_return std::unexpected(std::move(hs.error()));

  auto hello = co_await first_message(channel, limit);
  if (!hello) co_return std::unexpected(std::move(hello.error()));
  if (auto read = hs->read_message(*hello); !read) co_return std::unexpected(std::move(read.error()));
  auto reply = hs->write_message({});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto sent = co_await channel.send(std::move(*reply)); !sent) co_return std::unexpected(plain(sent.error()));
  // Taken before into_codec consumes the handshake. The commitment and the code are both computed
  // over this hash, which ties them to this one session.
  const auto h = hs->handshake_hash();
  auto codec = std::move(*hs).into_codec();
  if (!codec) co_return std::unexpected(std::move(codec.error()));

  auto first = co_await tpair::recv_sealed_json(channel, *codec, limit);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // Opening a sealed message already shows that the runner holds the same psk, so there is no code
  // for an operator to compare.
  if (psk) {
    Exchange done{std::move(*codec), std::move(*first), std::nullopt, 0};
    co_return done;
  }

  std::optional<std::vector<std::uint8_t>> commit;
  if (first->is_object()) {
    const auto it = first->find("commit");
    if (it != first->end() && it->is_string()) commit = ombrel_transport::decode_hex(it->get_ref<const std::string&>());
  }
  // The commitment has to be here before the hub's nonce goes out; a runner that saw that nonce
  // first could pick its own to steer the code. It is 32 bytes, so 64 hex digits. The comparison
  // below takes its length from the recomputed value and relies on this check.
  if (!commit || commit->size() != 32) co_return std::unexpected(plain("pairing: the runner sent no commitment"));

  // Asked before the nonce is sent, so an attempt that is held back learns nothing towards a code.
  // Without a store the token is 0 and nothing is held back.
  const auto token = attempts ? attempts->begin_nonce(id, peer) : std::optional<std::uint64_t>(0);
  if (!token)
    co_return std::unexpected(
        plain("pairing: held back after attempts that reached the code without the operator deciding"));

  noise::Nonce hub_nonce{};
  ombrel_config_common::random_fill(hub_nonce);
  json nonce_message = json::object();
  nonce_message["nonce"] = ombrel_transport::encode_hex(hub_nonce);
  if (auto sent = co_await tpair::send_sealed_json(channel, *codec, nonce_message); !sent)
    co_return std::unexpected(std::move(sent.error()));

  auto reveal = co_await tpair::recv_sealed_json(channel, *codec, limit);
  if (!reveal) co_return std::unexpected(std::move(reveal.error()));
  const auto runner_nonce = tpair::nonce_of(*reveal);
  if (!runner_nonce) co_return std::unexpected(plain("pairing: the runner revealed no nonce"));
  // Ties the revealed nonce to the one fixed before the hub's nonce was known. CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  const auto recomputed = noise::pair_commit(h, *runner_nonce);
  if (CRYPTO_memcmp(recomputed.data(), commit->data(), recomputed.size()) != 0)
    co_return std::unexpected(plain("pairing: the runner's nonce does not match its commitment"));

  std::string code = noise::pair_code(h, *runner_nonce, hub_nonce);
  // The first message travels along because request_leg reads the hostname and platform from it,
  // and the token so that a decision can be reported for this attempt.
  Exchange done{std::move(*codec), std::move(*first), std::move(code), *token};
  co_return done;
}

}  // namespace pair

// Issues a secret, then sends it, and takes it back if the send fails. ctx is held by reference,
// so the caller must keep it alive until this ends; request_leg does so with its shared pointer.
asio::awaitable<ApprovalEnd> approve(const AcceptContext& ctx, std::string id, std::string peer,
                                     SendAnswer send) {
  auto issued = ctx.registry->issue(id);
  if (!issued) {
    logging::event(logging::Level::warn, kTarget, "enroll persist failed",
                   {{"client", id}, {"error", tpair::describe(issued.error())}});
    co_await send(error_answer("enroll failed"));
    co_return ApprovalEnd::persist_failed;
  }
  if (issued->previous) {
    logging::event(logging::Level::warn, kTarget,
                   "approval REPLACED the secret of an already-enrolled id; a runner still using the old one is out",
                   {{"client", id}, {"peer", peer}});
    // A link made with the old secret would otherwise stay open after the replacement. An id in
    // the pool's configured set keeps its link. A connection that is still on its way in is
    // stopped by the secret check in connect_leg.
    const bool configured = ctx.pool && ctx.pool->configured().contains(id);
    if (ctx.pool && !configured && co_await ctx.pool->remove_and_close(id))
      logging::event(logging::Level::warn, kTarget, "closed the live connection that used the replaced secret",
                     {{"client", id}});
  }
  const std::string public_hex = ctx.identity ? ctx.identity->public_hex : std::string();
  json granted = json::object();
  granted["secret"] = issued->secret;
  granted["hub_noise_pub"] = public_hex;
  if (co_await send(std::move(granted))) co_return ApprovalEnd::answered;

  // The issued secret goes along so that the registry can tell whether it is still the current
  // one. A false result means that a newer approval has replaced it, and undoing this one must not
  // touch that.
  const auto undone = ctx.registry->restore(id, issued->secret, issued->previous);
  if (!undone) {
    logging::event(logging::Level::error, kTarget, "approved but the runner was gone, and undoing the approval failed",
                   {{"client", id}, {"error", tpair::describe(undone.error())}});
    co_return ApprovalEnd::undo_failed;
  }
  if (*undone) {
    logging::event(logging::Level::warn, kTarget, "approved but the runner was gone — the approval was undone",
                   {{"client", id}});
    co_return ApprovalEnd::undone;
  }
  logging::event(logging::Level::warn, kTarget,
                 "approved but the runner was gone; a newer approval already replaced the secret, left as it is",
                 {{"client", id}});
  co_return ApprovalEnd::kept_newer;
}

namespace {

// The wait of a filed request: the decision, the runner's departure (any
// message but a ping or pong, or the end of the stream) or the approval
// wait, whichever comes first.
struct Waiting {
  explicit Waiting(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  // Tells a departure from a timeout, since both end the same timer wait. It is set before the
  // timer is cancelled, so whoever wakes up sees it.
  bool left = false;
};

// Runs detached and may outlast the leg that started it, so it shares ownership of the channel and
// the wait.
asio::awaitable<void> watch_departure(std::shared_ptr<tpair::Channel> channel, std::shared_ptr<Waiting> waiting) {
  for (;;) {
    const auto m = co_await channel->next();
    if (m.kind == tpair::Incoming::Kind::Ping || m.kind == tpair::Incoming::Kind::Pong) continue;
    break;
  }
  waiting->left = true;
  waiting->timer.cancel();
}

enum class Ending : std::uint8_t { approve, deny, replaced, timed_out, left };

}  // namespace

asio::awaitable<void> request_leg(std::shared_ptr<Stream> stream, std::shared_ptr<const AcceptContext> ctx,
                                  std::string peer, std::string id, Admission::Slot& slot) {
  // The handshake needs the hub's static key and the request needs a store to be filed in; without
  // either the stream is closed with no answer.
  if (!ctx->identity || !ctx->pending) {
    stream->close();
    co_return;
  }
  auto channel = upstream::pairing_channel(stream);
  auto exchange = co_await pair::respond(*channel, "request", id, std::nullopt, ctx->identity->private_key, peer,
                                         &*ctx->pending, ctx->pairing_limit);
  if (!exchange) {
    logging::event(logging::Level::warn, kTarget, "pairing request FAILED before it reached the operator",
                   {{"client", id}, {"peer", peer}, {"error", tpair::describe(exchange.error())}});
    stream->close();
    co_return;
  }
  auto& codec = exchange->codec;
  // Captures the channel and codec by reference, so it may only run while this leg's frame lives.
  // Its false result on a failed send is what makes approve undo the secret.
  auto answer = [&](json value) -> asio::awaitable<bool> {
    co_return (co_await tpair::send_sealed_json(*channel, codec, value)).has_value();
  };

  control::PendingEntry entry;
  entry.req_id = ombrel_config_common::Uuid::v4().to_string();
  entry.id = id;
  entry.peer = peer;
  entry.hostname = meta_field(exchange->first, "hostname", 64);
  entry.platform = meta_field(exchange->first, "platform", 32);
  entry.code = *exchange->code;
  entry.kind = control::PendingKind::Runner;
  // Copied out because the entry is moved into the store just below, while the id and code are
  // still needed for the log and for removal.
  const std::string req_id = entry.req_id;
  const std::string code = entry.code;
  auto decision = ctx->pending->add(std::move(entry));
  if (!decision) {
    co_await answer(error_answer("too many pending requests (in total, or from this address)"));
    co_await send_close(stream, ctx->pairing_limit);
    co_return;
  }
  // The request now waits for an operator, which can take up to the approval wait. Keeping the
  // slot that long would let waiting requests shut out new connections.
  slot.release();
  logging::event(logging::Level::info, kTarget, "enrollment request pending approval",
                 {{"client", id}, {"code", code}, {"peer", peer}});

  auto waiting = std::make_shared<Waiting>(stream->executor());
  waiting->timer.expires_after(ctx->approval_wait);
  // A close message is the runner's departure the moment it arrives: the
  // read that sees it would only end once the runner also dropped the
  // connection, which a runner that waits for the hub to drop it never does.
  stream->on_close_message([weak = std::weak_ptr<Waiting>(waiting)] {
    if (auto w = weak.lock()) {
      w->left = true;
      w->timer.cancel();
    }
  });
  asio::co_spawn(stream->executor(), watch_departure(channel, waiting), asio::detached);
  using namespace asio::experimental::awaitable_operators;
  // The wait ends with whichever side completes first: index 0 is the decision, index 1 the timer.
  // as_tuple turns a cancelled timer into an ordinary result; as an exception it would count as a
  // failure, and the operator would go on waiting for the decision after the runner had left.
  const auto first = co_await ombrel_config_common::async::serialized(
      decision->receive() || waiting->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Also stands when the receive ends without a decision in it.
  Ending ending = Ending::timed_out;
  // A decision that came first wins even if the runner has left since; approve then notices the
  // departure through its failed send.
  if (first.index() == 0) {
    if (const auto& d = std::get<0>(first)) {
      ending = *d == pending::PendingDecision::Approve ? Ending::approve
               : *d == pending::PendingDecision::Deny  ? Ending::deny
                                                       : Ending::replaced;
    }
  } else if (waiting->left) {
    ending = Ending::left;
  }

  switch (ending) {
    case Ending::left:
      // No decision was received here, so the leg withdraws the entry itself, as it does on a
      // timeout.
      ctx->pending->remove(req_id);
      logging::event(logging::Level::info, kTarget, "the runner left before the operator answered - request withdrawn",
                     {{"client", id}, {"peer", peer}});
      stream->close();
      co_return;
    case Ending::approve:
      // Only an approval or a denial reports the token, because only these are the operator's own
      // answer; a replaced, expired or abandoned request does not. It comes before the send, so
      // the decision counts even if the runner is gone.
      ctx->pending->nonce_answered(exchange->token);
      co_await approve(*ctx, id, peer, answer);
      break;
    case Ending::deny:
      ctx->pending->nonce_answered(exchange->token);
      co_await answer(error_answer("request denied"));
      break;
    case Ending::replaced: co_await answer(error_answer("replaced by a newer request for the same name")); break;
    case Ending::timed_out:
      ctx->pending->remove(req_id);
      co_await answer(error_answer("request timed out"));
      break;
  }
  co_await send_close(stream, ctx->pairing_limit);
}

asio::awaitable<void> enroll_leg(std::shared_ptr<Stream> stream, std::shared_ptr<const AcceptContext> ctx,
                                 std::string peer, std::string id, Admission::Slot& slot) {
  if (!ctx->identity || !ctx->enroll_key) {
    stream->close();
    co_return;
  }
  // The id goes into the derivation, so a runner that derives its psk for another id fails the
  // handshake.
  const auto psk = noise::derive_psk(*ctx->enroll_key, noise::kEnrolLabel, id);
  auto channel = upstream::pairing_channel(stream);
  // No attempt store is needed: with a psk, respond returns before the step that would use it.
  auto exchange = co_await pair::respond(*channel, "enroll", id, psk, ctx->identity->private_key, peer, nullptr,
                                         ctx->pairing_limit);
  if (!exchange) {
    logging::event(logging::Level::warn, kTarget,
                   "enrollment with the key FAILED (wrong key, or the request was changed on the way)",
                   {{"client", id}, {"peer", peer}, {"error", tpair::describe(exchange.error())}});
    stream->close();
    co_return;
  }
  slot.release();
  json reply;
  // Two layers: the outer one fails on a registry error, the inner one is empty when the id is
  // already enrolled. Unlike an approval, the key does not replace an existing secret.
  auto enrolled = ctx->registry->enroll(id);
  if (!enrolled) {
    logging::event(logging::Level::warn, kTarget, "enroll persist failed",
                   {{"client", id}, {"error", tpair::describe(enrolled.error())}});
    reply = error_answer("enroll failed");
  } else if (!*enrolled) {
    reply = error_answer("already enrolled — connect with your stored secret");
  } else {
    reply = json::object();
    reply["secret"] = **enrolled;
    reply["hub_noise_pub"] = ctx->identity->public_hex;
  }
  co_await tpair::send_sealed_json(*channel, exchange->codec, reply);
  co_await send_close(stream, ctx->pairing_limit);
}

}  // namespace ombrel_hub_engine::dial_in
