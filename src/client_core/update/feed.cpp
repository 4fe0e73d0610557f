/*
 * Turns the configuration into an updater for one channel, reads that channel's manifest and
 * downloads a release's package. `updater` settles key and endpoint first; `check_latest` fetches
 * the manifest, has `parse_manifest` validate it and keeps the release only when its version is
 * higher than the running one. `download` then streams that release's url to a file. Failures
 * travel as error texts.
 */
#include "client_core/update/feed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client_core/update/http.hpp"
#include "client_core/update/semver.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace ombrel_client_core::update {

namespace fs = std::filesystem;
namespace log = ombrel_config_common::logging;

namespace {

std::string fill_placeholders(std::string url) {
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"{{target}}", "linux"},
                                 std::pair<std::string_view, std::string_view>{"{{arch}}", "x86_64"}}) {
    // The search resumes behind the inserted text, so a replacement is never scanned again.
    for (auto at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size()))
      url.replace(at, from.size(), to);
  }
  return url;
}

// Drops one leading "v" before parsing, so "v1.2.0" compares as 1.2.0. `Release::version` keeps
// the text as the feed wrote it.
std::optional<semver::Version> release_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  return semver::parse(text);
}

}  // namespace

std::optional<std::string> channel_endpoint(std::string_view configured, Channel channel) {
  if (channel == Channel::prod) return std::nullopt;
  const auto at = configured.find("/prod/");
  if (at == std::string_view::npos) {
    OMBREL_LOG(log::Level::warn, kLogTarget,
               "configured updater endpoint has no /prod/ segment — cannot derive a channel URL, staying on the default",
               {"endpoint", std::string(configured)});
    return std::nullopt;
  }
  std::string out(configured);
  // 6 is the length of "/prod/", and only the first match is replaced: for a channel named "beta",
  // "/ardu/prod/x/prod/" would become "/ardu/beta/x/prod/".
  out.replace(at, 6, fmt::format("/{}/", channel_name(channel)));
  return out;
}

std::expected<Updater, std::string> updater(const Config& config, Channel channel) {
  // No key means no feed: nothing unverifiable is ever fetched.
  if (config.pubkey.empty()) return std::unexpected(std::string(kNoFeed));
  auto key = minisign::parse_embedded_key(config.pubkey);
  if (!key) return std::unexpected(key.error());
  std::optional<std::string> endpoint;
  // The variable wins over the configured endpoints and is used without deriving a channel URL. An
  // empty value or one that is not UTF-8 counts as unset.
  if (const char* env = std::getenv("OMBREL_UPDATE_ENDPOINT");
      env != nullptr && *env != '\0' && ombrel_config_common::is_utf8(env)) {
    endpoint = env;
  } else if (!config.endpoints.empty()) {
    endpoint = channel_endpoint(config.endpoints.front(), channel);
    // For prod, or without a "/prod/" segment, the first configured endpoint is used unchanged.
    if (!endpoint) endpoint = config.endpoints.front();
  }
  if (!endpoint) return std::unexpected(std::string(kNoFeed));
  // The check runs before the placeholders are filled. They pass in the path or query, but
  // `parse_url` refuses braces in the host.
  const auto url = http::parse_url(*endpoint);
  if (!url) return std::unexpected(url.error());
  if (auto ok = http::allowed(*url); !ok) return std::unexpected(ok.error());
  return Updater{fill_placeholders(*endpoint), *key, config.current, kRequestTimeout};
}

std::optional<std::string> download_page(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return std::nullopt;
  const auto url = http::parse_url(endpoints.front());
  if (!url) return std::nullopt;
  // `parse_url` strips the brackets of an IPv6 host, so they are put back here. The port of the
  // endpoint is not carried over.
  const std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  return fmt::format("https://{}/get/linux-x86_64-tar/", host);
}

std::expected<Release, std::string> parse_manifest(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("the update feed is not JSON: {}", e.what()));
  }
  // A parent that is no object, a missing key and a value that is no string all give none. Notes
  // of the wrong type therefore count as absent, while the required members turn none into an
  // error.
  const auto text_member = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    if (!o.is_object()) return std::nullopt;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release r;
  const auto version = text_member(j, "version");
  if (!version) return std::unexpected(std::string("the update feed has no version"));
  // `check_latest` dereferences the parsed version without a test and relies on this check.
  if (!release_version(*version))
    return std::unexpected(fmt::format("the update feed's version is not a semantic version: {}", *version));
  r.version = *version;
  r.notes = text_member(j, "notes");
  const auto platforms = j.is_object() ? j.find("platforms") : j.end();
  if (platforms == j.end() || !platforms->is_object() || !platforms->contains(kPlatform))
    return std::unexpected(fmt::format("the update feed has no package for {}", kPlatform));
  const auto& platform = (*platforms)[std::string(kPlatform)];
  const auto url = text_member(platform, "url");
  if (!url) return std::unexpected(fmt::format("the update feed's package for {} has no url", kPlatform));
  const auto signature = text_member(platform, "signature");
  if (!signature) return std::unexpected(fmt::format("the update feed's package for {} has no signature", kPlatform));
  r.url = *url;
  r.signature = *signature;
  return r;
}

std::expected<std::optional<Release>, std::string> check_latest(const Updater& u) {
  http::Request req;
  req.url = u.endpoint;
  req.timeout = u.timeout;
  req.headers = {{"Accept", "application/json"}};
  auto got = http::get_text(req);
  if (!got) return std::unexpected(got.error());
  const auto& [head, body] = *got;
  // `get_text` hands over answers of every status, so an error page must be turned away before it
  // is parsed as a manifest.
  if (head.status < 200 || head.status > 299)
    return std::unexpected(fmt::format("the update feed answered with status: {} {}", head.status, head.reason));
  auto release = parse_manifest(body);
  if (!release) return std::unexpected(release.error());
  const auto offered = release_version(release->version);
  const auto running = semver::parse(u.current);
  // Equal or older versions give no release: 1.5.0 offered to a running 1.5.0 compares as 0. A
  // running version that cannot be parsed gives none as well.
  if (!running || semver::compare(*offered, *running) <= 0) return std::optional<Release>{};
  return std::optional<Release>(std::move(*release));
}

std::expected<void, std::string> download(const Updater& u, const Release& r, const fs::path& path,
                                          const ChunkFn& on_chunk, http::Stopper* stopper) {
  // O_EXCL makes an existing file an error. This return comes before the unlink below, so a file
  // that was already there is left in place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot create the download file: {}", std::strerror(errno)));
  http::Request req;
  req.url = r.url;
  req.timeout = u.timeout;
  req.whole = false;  // a large package may take long; a stall may not
  req.max_body = kMaxPackage;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.stopper = stopper;
  std::optional<std::uint64_t> total;
  auto head = http::get(
      req,
      [&](const http::Head& h) -> std::expected<void, std::string> {
        // Runs before any body byte arrives, so the text of an error page never lands in the file.
        if (h.status < 200 || h.status > 299)
          return std::unexpected(fmt::format("`Download request failed with status: {} {}`", h.status, h.reason));
        total = h.content_length;
        return {};
      },
      [&](std::string_view piece) -> std::expected<void, std::string> {
        std::size_t done = 0;
        // write may take only part of a piece or be interrupted by a signal. If it takes 400 of
        // 1000 bytes, the next round starts at offset 400.
        while (done < piece.size()) {
          const auto n = ::write(fd, piece.data() + done, piece.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return std::unexpected(fmt::format("cannot write the download: {}", std::strerror(errno)));
          done += static_cast<std::size_t>(n);
        }
        // Reported once the whole piece is written. `total` stays empty when the server announced
        // no length.
        on_chunk(piece.size(), total);
        return {};
      });
  // The file is closed on success and failure alike, and a failing close fails the download, since
  // a write error may surface only there.
  const bool closed = ::close(fd) == 0;
  if (!head || !closed) {
    ::unlink(path.c_str());
    return std::unexpected(head ? std::string("cannot write the download") : head.error());
  }
  return {};
}

}  // namespace ombrel_client_core::update
