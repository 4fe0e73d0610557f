/*
 * Decides from an HTTP upgrade request's target and headers whether a connection may become a
 * runner leg, and filters the texts a peer sends about itself. The query and headers are read as
 * views into the request, then run through an ordered chain of checks in which the first failure
 * fixes the status and text. What passes is copied into an owned outcome, so the verdict does not
 * depend on the request's lifetime. Nothing is written to the registry or the pending store; both
 * are only asked.
 */
#include "hub/dial_in/upgrade.hpp"

#include <openssl/crypto.h>

#include <boost/asio/ip/address.hpp>

#include "hub/pending.hpp"
#include "hub/registry.hpp"

namespace ombrel_hub_engine::dial_in {

namespace {

// `Refusal::text` is a view, so the texts live in static storage and stay valid after
// `check_upgrade` returns.
constexpr std::string_view kMissingId = "missing id";
constexpr std::string_view kInvalidId = "invalid id (allowed: A-Za-z0-9._-, max 64)";
constexpr std::string_view kBadMode = "mode must be enroll|request|request-client|connect|verify";
constexpr std::string_view kUnknownClient = "unknown client";
constexpr std::string_view kBadSecret = "bad client secret";
constexpr std::string_view kOrigin = "origin not allowed";
constexpr std::string_view kCollides = "id collides with a configured runner";
constexpr std::string_view kReserved = "reserved id";
constexpr std::string_view kClientEnrolment = "client enrollment is disabled until a client exists (#303)";
constexpr std::string_view kKeyEnrolmentOff = "key enrollment disabled — use mode=request (approval)";
constexpr std::string_view kUpdateRunner = "update ombrel-runner to pair with this hub";
constexpr std::string_view kHeldBack =
    "pairing is held back after attempts that reached the code without the operator deciding; the hub's operator "
    "can unlock a name";
constexpr std::string_view kNoKey = "the hub has no Noise key; see its log";

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A header value counts only when it is visible ASCII, spaces and tabs.
bool readable_header(std::string_view v) {
  for (const char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

// Strips spaces and tabs only, the optional whitespace around the elements of a header list.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An unset field means the key was absent; a set but empty one means "key=" or a bare "key".
// `check_upgrade` treats both as a missing id. The views point into the request target.
struct Query {
  std::optional<std::string_view> id, ver, mode, inst, provider_id;
};

// Pairs split at "&", key and value at the first "="; no percent-decoding;
// the last occurrence of a key counts.
Query read_query(std::string_view target) {
  Query q;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view rest = target.substr(mark + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // Without "=", `eq` is npos: the whole pair becomes the key, and the value must be set apart,
    // since npos + 1 would wrap to 0 and return the key as its own value.
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key == "id") q.id = value;
    else if (key == "ver") q.ver = value;
    else if (key == "mode") q.mode = value;
    else if (key == "inst") q.inst = value;
    else if (key == "provider_id") q.provider_id = value;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return q;
}

// An empty id passes here, so the caller rejects it first. As the query is not percent-decoded,
// "a%2Db" fails on its "%".
bool valid_id(std::string_view id) {
  if (id.size() > 64) return false;
  for (const char c : id)
    if (!(is_alnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// Matches whole list elements, case-sensitively: "ombrel.v1, ombrel.v1.noise" offers Noise,
// "ombrel.v1.noise2" does not. An unreadable header counts as no offer.
bool offers_noise(const std::optional<std::string_view>& header) {
  if (!header || !readable_header(*header)) return false;
  std::string_view rest = *header;
  while (true) {
    const auto comma = rest.find(',');
    if (trim(rest.substr(0, comma)) == kNoiseSubprotocol) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string_view bearer_of(const std::optional<std::string_view>& header) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!header || !readable_header(*header) || !header->starts_with(kBearer)) return {};
  return header->substr(kBearer.size());
}

bool same_secret(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads `a.size()` bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> secret_for_leg(const UpgradeContext& ctx, std::string_view id) {
  if (ctx.registry)
    if (auto s = ctx.registry->secret_for(id)) return s;
  // The registry's entry wins; the local secret is only a fallback. An empty one counts as none,
  // which turns into the "unknown client" refusal.
  if (id == "local" && ctx.peer_is_loopback && ctx.local_secret && *ctx.local_secret && !(*ctx.local_secret)->empty())
    return **ctx.local_secret;
  return std::nullopt;
}

template <class Keep>
std::string clean(std::string_view text, std::size_t max, Keep keep) {
  std::string out;
  for (const char c : text) {
    // `max` limits what is kept, not what is read: dropped characters do not use up the allowance.
    if (out.size() == max) break;
    if (keep(c)) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string clean_version(std::string_view text) {
  return clean(text, 32, [](char c) { return is_alnum(c) || c == '.' || c == '-'; });
}

std::string clean_provider_id(std::string_view text) {
  return clean(text, 64, [](char c) { return is_alnum(c) || c == '_' || c == '-'; });
}

// `max` counts characters, not bytes, so the result can hold up to four times `max` bytes.
std::string clean_meta(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < max) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: C3 means 2, E2 means 3, F0 means 4. A stray
    // continuation byte falls through to 1.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    // A sequence cut off by the end of the text is taken bytewise; this also keeps the reads of `i
    // + k` below in range.
    if (i + len > text.size()) len = 1;
    // A wrong continuation byte sets `len` to 1, which ends the loop as well. E2 41 thus keeps E2
    // alone and looks at 41 afresh.
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) len = 1;
    const bool c0 = b < 0x20 || b == 0x7f;
    // U+0080-U+009F are the two bytes C2 80 to C2 9F.
    const bool c1 = len == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (!c0 && !c1) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

bool is_loopback_ip(std::string_view ip) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool verify_leg_secret(const UpgradeContext& ctx, std::string_view id, std::string_view presented) {
  if (ctx.registry && ctx.registry->verify(id, presented)) return true;
  return id == "local" && ctx.peer_is_loopback && ctx.local_secret && *ctx.local_secret &&
         same_secret(**ctx.local_secret, presented);
}

UpgradeVerdict check_upgrade(const UpgradeRequest& request, const UpgradeContext& ctx) {
  UpgradeVerdict v;
  // Returns a copy of `v` as it stands, so a refusal after `noise_chosen` is set carries that
  // choice along.
  auto refuse = [&v](unsigned status, std::string_view text) {
    v.result = Refusal{status, text};
    return v;
  };
  if (request.has_origin) return refuse(403, kOrigin);
  const Query q = read_query(request.target);
  const std::string_view presented = bearer_of(request.authorization);

  if (!q.id || q.id->empty()) return refuse(400, kMissingId);
  const std::string_view id = *q.id;
  if (!valid_id(id)) return refuse(400, kInvalidId);
  if (ctx.is_configured && ctx.is_configured(id)) return refuse(403, kCollides);
  const std::string_view mode = q.mode.value_or(std::string_view{});
  const bool secret_leg = q.mode && (mode == "connect" || mode == "verify");
  // "local" is open only to a loopback peer in connect or verify mode; it can never be paired or
  // enrolled.
  if (id == "local" && !(ctx.peer_is_loopback && secret_leg)) return refuse(403, kReserved);

  const bool offered = offers_noise(request.protocols);
  const bool noise_mode = q.mode && (mode == "verify" || mode == "enroll" || mode == "connect" || mode == "request");
  // Set before the mode refusals below, so that they report it too.
  v.noise_chosen = offered && ctx.hub_has_key && noise_mode;

  if (!q.mode) return refuse(400, kBadMode);
  if (mode == "request-client") return refuse(403, kClientEnrolment);

  Accepted ok;
  ok.outcome.id = std::string(id);
  if (mode == "enroll" || mode == "request") {
    // The order separates the causes: a runner that offers no Noise gets 426, one that does but
    // meets a hub without a key gets 503.
    if (!offered) return refuse(426, kUpdateRunner);
    if (!ctx.hub_has_key) return refuse(503, kNoKey);
    if (mode == "request") {
      if (ctx.pending && ctx.pending->pairing_locked(id, ctx.peer_ip)) return refuse(429, kHeldBack);
      ok.outcome.mode = DialInMode::request;
    } else {
      if (!ctx.key_enrolment_enabled) return refuse(403, kKeyEnrolmentOff);
      ok.outcome.mode = DialInMode::enroll;
    }
  } else if (secret_leg) {
    if (v.noise_chosen) {
      // The bearer secret is not compared on this path. Acceptance only means a secret is on file;
      // it goes into `leg_secret` for the connection task.
      auto secret = secret_for_leg(ctx, id);
      if (!secret) return refuse(401, kUnknownClient);
      ok.leg_secret = std::move(*secret);
    } else {
      // A bearer secret crosses the wire in clear: only from this machine.
      // A peer that offered Noise is turned away for the hub's missing key,
      // not told to update.
      if (!ctx.peer_is_loopback) return refuse(offered ? 503 : 426, offered ? kNoKey : kUpdateRunner);
      if (!verify_leg_secret(ctx, id, presented)) return refuse(401, kBadSecret);
      ok.leg_secret = std::string(presented);
    }
    ok.outcome.mode = mode == "connect" ? DialInMode::connect : DialInMode::verify;
    if (ok.outcome.mode == DialInMode::connect) {
      // `inst` is copied as sent; only the two fields below pass a cleaner.
      ok.outcome.inst = std::string(q.inst.value_or(std::string_view{}));
      ok.outcome.provider_id = clean_provider_id(q.provider_id.value_or(std::string_view{}));
      ok.outcome.ver = clean_version(q.ver.value_or(std::string_view{}));
    }
  } else {
    return refuse(400, kBadMode);
  }
  v.result = std::move(ok);
  return v;
}

}  // namespace ombrel_hub_engine::dial_in
