/*
 * Assembles the shell's fixed record from constants and generated tables, reads front-end files
 * out of the embedded brotli data, and derives the update settings. build_context merges the
 * script hashes into the page policy, and update_config later copies what it needs from the
 * finished record into strings of its own. build_on_own_thread and run_start_up guard the start:
 * each turns a throw into a plain result, a message or a status, that the caller can act on.
 */
#include "ardu_desktop/context.hpp"

#include <brotli/decode.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iostream>

#include "client_core/update/feed.hpp"
#include "client_core/update/state.hpp"

// OMBREL_BUILD_TIME, written by the build before every compile of this file.
#include "build_time.hpp"

#ifndef OMBREL_UPDATE_PUBKEY
#define OMBREL_UPDATE_PUBKEY ""
#endif
#ifndef OMBREL_UPDATE_ENDPOINT_URL
#define OMBREL_UPDATE_ENDPOINT_URL ""
#endif

namespace ombrel_ardu_desktop {

namespace {
constexpr std::string_view kUpdatePubkey = OMBREL_UPDATE_PUBKEY;
constexpr std::string_view kUpdateEndpoint = OMBREL_UPDATE_ENDPOINT_URL;
}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  // The search halves the range and is right only while the entries stay sorted by byte order. It
  // stops at the first path not less than the one asked for: with /a.js and /c.js in the table,
  // /b.js lands on /c.js, which the equality test below then rejects.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::decompress(const AssetEntry& entry) const {
  std::string plain(entry.plain_size, '\0');
  // Works both ways: the decoder reads it as the room available and writes back the bytes
  // produced. A stream recorded as 100 bytes that yields only 90 decodes without error, and the
  // comparison with plain_size is what refuses it.
  size_t size = plain.size();
  auto packed = compressed(entry);
  // The decoder refuses to write past `size`, so a stream that would decode
  // to more than the recorded length fails instead of growing the buffer.
  if (BrotliDecoderDecompress(packed.size(), packed.data(), &size,
                              reinterpret_cast<std::uint8_t*>(plain.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry.plain_size) {
    return std::nullopt;
  }
  return plain;
}

// Decodes afresh on each call and keeps no copy. None can mean an unknown path or a damaged
// stream; a caller that must tell them apart uses find first.
std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return decompress(*entry);
}

// Splits the policy at semicolons, trims spaces, drops empty pieces and joins the rest again. With
// one hash H, "default-src 'self';script-src 'self'" becomes "default-src 'self'; script-src
// 'self' H".
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out;
  bool found = false;
  size_t pos = 0;
  // A trailing semicolon leaves pos equal to the size, where substr is still valid and gives an
  // empty piece. The last piece moves pos one past the size, which ends the loop.
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(pos, end - pos);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      // The name runs to the first space, or is the whole directive when it has no sources. The
      // exact comparison keeps script-src-elem from being taken for script-src.
      std::string_view name = directive.substr(0, directive.find(' '));
      if (name == "script-src") {
        found = true;
        for (auto h : hashes) {
          out += ' ';
          out += h;
        }
      }
    }
    pos = end + 1;
  }
  // An added script-src holds the hashes alone. Browsers then stop applying default-src to
  // scripts, so its sources, 'self' included, no longer allow any.
  if (!found) {
    if (!out.empty()) out += "; ";
    out += "script-src";
    for (auto h : hashes) {
      out += ' ';
      out += h;
    }
  }
  return out;
}

namespace {

// The included file supplies the bare list of bytes between these braces. The array holds 32 × 32
// × 4 = 4096: more do not compile, and fewer would leave the rest zero without a warning.
constexpr IconPixels kWindowIcon = {
#include "ardu_desktop/window_icon.inc"
};

}  // namespace

const IconPixels& window_icon() { return kWindowIcon; }

ShellContext build_context() {
  ShellContext ctx;
  ctx.description =
      "The zero-port single-process desktop edition: runner, hub and web front end in one executable, "
      "with no exposed ports and no login.";
  ctx.identifier = "org.ombrel.vask";
  ctx.authors = "The Ombrel developers";
  ctx.build_time = OMBREL_BUILD_TIME;
  ctx.assets = embedded_assets();
  // Must be set before the policy below, which reads the hashes from the context.
  ctx.script_hashes = embedded_script_hashes();
  // The index page has no inline content of its own, so its own hash list
  // is empty and the page policy carries the script files' hashes only.
  ctx.page_policy = policy_with_script_hashes(kContentSecurityPolicy, ctx.script_hashes);
  ctx.capability = Capability{
      .identifier = "ardu-main",
      .description =
          "The main window's base core interfaces, the window controls of the custom title bar, and its drag region",
      .windows = {"main"},
      .permissions =
          {
              "core:default",
              "window:start-dragging",
              "window:minimize",
              "window:maximize",
              "window:unmaximize",
              "window:toggle-maximize",
              "window:close",
              "window:is-maximized",
              "window:is-fullscreen",
              "window:set-focus",
              "decorations:show-snap-overlay",
              "notification:is-permission-granted",
              "opener:default",
          },
  };
  // The updater's key and feed come from the build (OMBREL_UPDATE_PUBKEY and
  // OMBREL_UPDATE_ENDPOINT_URL at configure time): the dev build carries the
  // tests' key, a release the deployment's. A build without them has
  // neither, and its update checks fail at once.
  ctx.updater = UpdaterConfig{
      .endpoints = {},
      .pubkey = kUpdatePubkey,
      .windows_install_mode = "passive",
  };
  // An empty address is left out, so the list has no entries at all and not one blank entry.
  if (!kUpdateEndpoint.empty()) ctx.updater.endpoints.push_back(kUpdateEndpoint);
  // Points at a constant with static lifetime, so the pointer stays valid when the context is
  // moved or copied.
  ctx.window_icon = &kWindowIcon;
  return ctx;
}

ombrel_client_core::update::Config update_config(const ShellContext& context, std::string build) {
  namespace update = ombrel_client_core::update;
  update::Config config;
  config.current = std::string(context.version);
  config.build = std::move(build);
  config.build_time = context.build_time;
  for (const auto endpoint : context.updater.endpoints) config.endpoints.emplace_back(endpoint);
  config.pubkey = std::string(context.updater.pubkey);
  // Derived from the endpoints, so it has to come after the loop that fills them.
  config.download_url = update::download_page(config.endpoints);
  return config;
}

namespace {

// 8 × 1024 × 1024 bytes; the failure text in build_on_own_thread states the same size and must
// change with it.
constexpr std::size_t kContextStack = 8'388'608;

// Shared by the two threads without a lock: the new thread writes `context`, and the creator reads
// it only after the join.
struct Building {
  const std::function<ShellContext()>* make;
  std::optional<ShellContext> context;
};

void* build_on(void* arg) {
  auto* building = static_cast<Building*>(arg);
  // Whatever it throws (not only a std::exception) ends in the status 101,
  // never in an abort.
  try {
    building->context = (*building->make)();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

std::expected<ShellContext, std::string> build_on_own_thread(const std::function<ShellContext()>& make) {
  // Lives on this function's stack, which is sound only because the join below comes before every
  // return once the thread exists.
  Building building{&make, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int made = pthread_create(&thread, &attr, build_on, &building);
  // Released before the result is checked, so both outcomes free it; a thread already created does
  // not depend on it.
  pthread_attr_destroy(&attr);
  if (made != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  // After the join, an empty context means that `make` threw, since a normal return always fills
  // it.
  if (!building.context) return std::unexpected(std::string("the generated shell context panicked during creation"));
  return std::move(*building.context);
}

int run_start_up(const std::function<int()>& start) {
  try {
    return start();
  } catch (const std::exception& e) {
    std::cerr << "error while building Ombrel Vask: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "error while building Ombrel Vask: an unknown failure" << std::endl;
  }
  // Reached only through one of the handlers; a normal finish returns the status of `start` from
  // inside the try.
  return 101;
}

}  // namespace ombrel_ardu_desktop
