// The update feed: which manifest a channel reads, the manifest itself, and
// whether its release is an update for the running version.
//
// The configured endpoint names the channel prod in its path
// ("…/ardu/prod/{{target}}-{{arch}}/latest.json"); another channel replaces
// its first "/prod/". OMBREL_UPDATE_ENDPOINT, when set and not empty,
// serves every channel. The manifest:
//   {"version", "notes", "pub_date",
//    "platforms": {"linux-x86_64": {"url", "signature"}}}
// where "signature" holds the whole text of the package's `.minisig`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/update/http.hpp"
#include "client_core/update/minisign.hpp"
#include "client_core/update/prefs.hpp"
#include "client_core/update/state.hpp"

namespace ombrel_client_core::update {

inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::uint64_t kMaxPackage = std::uint64_t{512} << 20;
inline constexpr std::string_view kNoFeed = "this build has no update feed";

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the `.minisig` text
};

// A self-updater for one channel.
struct Updater {
  std::string endpoint;  // placeholders filled
  minisign::PublicKey key;
  std::string current;
  std::chrono::milliseconds timeout = kRequestTimeout;
};

// Builds the updater of `channel`, or the error that makes the check fail.
std::expected<Updater, std::string> updater(const Config& config, Channel channel);

// The endpoint of `channel` derived from a configured one: none when prod,
// or when `configured` has no "/prod/" (then the warning is logged).
std::optional<std::string> channel_endpoint(std::string_view configured, Channel channel);

// The manual download page on the host of the configured endpoint
// ("https://<host>/get/linux-x86_64-tar/"); none without one.
std::optional<std::string> download_page(const std::vector<std::string>& endpoints);

// Reads a manifest; the error says what is wrong.
std::expected<Release, std::string> parse_manifest(std::string_view text);

// The release when it is newer than the running version; none when not.
std::expected<std::optional<Release>, std::string> check_latest(const Updater& u);

// Streams the package to a new file at `path` (mode 0600, created
// exclusively, removed on failure), calling `on_chunk` with each piece's
// length and the announced length.
using ChunkFn = std::function<void(std::uint64_t length, std::optional<std::uint64_t> content_length)>;
// `stopper`, when given, can end the download from another thread.
std::expected<void, std::string> download(const Updater& u, const Release& r, const std::filesystem::path& path,
                                          const ChunkFn& on_chunk, http::Stopper* stopper = nullptr);

}  // namespace ombrel_client_core::update
