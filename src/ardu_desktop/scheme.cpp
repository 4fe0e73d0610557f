/*
 * Turns a request URL into a response built from the asset table. answer cuts query and fragment
 * off the target, serves the local storage backup on its one fixed path where that is enabled, and
 * otherwise lets resolve pick a table key, which it looks up and decompresses. resolve decodes the
 * path first and falls back to the index page, so an unknown path still yields a page while the
 * table holds that one.
 */
#include "ardu_desktop/scheme.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"

namespace ombrel_ardu_desktop::scheme {

namespace {

using ombrel_config_common::logging::Level;

constexpr std::string_view kLog = "ombrel_ardu_desktop::scheme";
constexpr std::string_view kIndex = "index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies `bytes` as UTF-8, each maximal ill-formed sequence replaced by
// U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                          : (b >= 0xF0 && b <= 0xF4) ? 4
                                                                                     : 0;
    size_t good = len == 0 ? 0 : 1;
    for (size_t k = 1; k < len && i + k < bytes.size(); ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
      // allow overlong forms, ED surrogates, and F4 code points above U+10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips just the bytes that fitted, so the byte that broke the sequence is read again as a
      // possible start: E2 82 41 gives one U+FFFD and then "A". At least one byte is consumed, or
      // the loop would not end.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

void log_miss(std::string_view message_format, std::string_view key) {
  if (ombrel_config_common::logging::enabled(Level::debug, kLog)) {
    ombrel_config_common::logging::event(Level::debug, kLog, fmt::format(fmt::runtime(message_format), key));
  }
}

bool is_page(std::string_view key) { return key.ends_with(".html"); }

}  // namespace

std::string_view request_target(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return "/";
  std::string_view rest = uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (rest.empty() || rest.front() != '/') return rest.empty() ? std::string_view("/") : rest;
  return rest;
}

std::string decode_percent(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape that is cut short or has a non-hex digit stays as literal text: "%4" and "%zz"
    // come out unchanged, while "%41" becomes 4 * 16 + 1 = 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Checked only after all escapes are decoded, since one character may be spread over several of
  // them, as in "%C3%A9".
  return valid_utf8(bytes);
}

std::optional<std::string> Scheme::resolve(std::string_view path) const {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = decode_percent(path);
  if (name.empty()) name = kIndex;
  if (name.starts_with('/')) name.erase(0, 1);

  // The order decides which asset wins: "docs" tries /docs, then /docs.html, then
  // /docs/index.html.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html"};
  for (const auto& key : candidates) {
    if (assets_.find(key) != nullptr) return key;
    log_miss("Asset `{}` not found", key.substr(1));
  }
  if (assets_.find("/index.html") != nullptr) {
    log_miss("Asset `{}` not found; fallback to index.html", name);
    return std::string("/index.html");
  }
  return std::nullopt;
}

Response Scheme::webstore() const {
  Response r;
  std::optional<std::string> stored;
  if (backup_) stored = backup_();
  r.body = stored ? std::move(*stored) : std::string("{}");
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  return r;
}

Response Scheme::answer(std::string_view target) const {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty()) path = "/";
  // Compared before any decoding or slash stripping, so only the exact spelling reaches the
  // backup.
  if (serve_webstore_ && path == kWebstorePath) return webstore();

  while (path.starts_with('/')) path.remove_prefix(1);
  auto key = resolve(path.empty() ? kIndex : path);
  const AssetEntry* entry = key ? assets_.find(*key) : nullptr;
  std::optional<std::string> body = entry ? assets_.decompress(*entry) : std::nullopt;
  // Covers both a missing key and an entry that did not decompress. Past this line entry is not
  // null, because a body exists only with an entry.
  if (!body) return Response{.status = 404, .headers = {}, .body = {}};

  Response r;
  r.headers.emplace_back("Content-Type", std::string(entry->content_type));
  if (is_page(entry->path) && !page_policy_.empty()) r.headers.emplace_back("Content-Security-Policy", page_policy_);
  r.body = std::move(*body);
  return r;
}

}  // namespace ombrel_ardu_desktop::scheme
