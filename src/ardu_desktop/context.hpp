// The shell context: the fixed record the desktop shell is built with. Its
// identity, the page's content security policy, the one capability of the
// main window, the updater's configuration, the default window icon and the
// asset table holding the whole front end, brotli-compressed and compiled
// into the program by tools/gen-assets. Nothing of it is read from disk at
// run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_client_core::update {
struct Config;
}  // namespace ombrel_client_core::update

namespace ombrel_ardu_desktop {

// One file of the front end. `offset` and `size` place its brotli stream in
// the table's blob; `plain_size` is the length of the bytes it decodes to.
struct AssetEntry {
  std::string_view path;  // the URL path, beginning with "/"
  std::string_view content_type;
  std::size_t offset;
  std::size_t size;
  std::size_t plain_size;
};

// A read-only map from URL path to compressed bytes. The entries are sorted
// by path (byte order); lookups are exact.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::span<const AssetEntry> entries, const unsigned char* blob) : entries_(entries), blob_(blob) {}

  const AssetEntry* find(std::string_view path) const;
  std::span<const std::uint8_t> compressed(const AssetEntry& entry) const {
    return {reinterpret_cast<const std::uint8_t*>(blob_) + entry.offset, entry.size};
  }
  // The plain bytes of an entry; none when its stream does not decode to
  // exactly `plain_size` bytes.
  std::optional<std::string> decompress(const AssetEntry& entry) const;
  // Lookup and decompression in one: none for a path not in the table.
  std::optional<std::string> get(std::string_view path) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
  const unsigned char* blob_ = nullptr;
};

// The table and the scripts' hash sources ("'sha256-<base64>'") generated
// from the front-end folder at build time.
AssetTable embedded_assets();
std::span<const std::string_view> embedded_script_hashes();

inline constexpr std::string_view kProductName = "Ombrel Vask";
inline constexpr std::string_view kVersion = "1.0.32";
// The version of this package itself (the start event's `bundle`), apart
// from the product's version above.
inline constexpr std::string_view kPackageVersion = "1.0.0";
inline constexpr std::string_view kPackageName = "ombrel-ardu";
inline constexpr std::string_view kEdition = "ardu";

// The policy of every page, before the script hashes are added to script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
    "script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; media-src 'self' blob:; font-src 'self' data:; base-uri 'none'; "
    "frame-ancestors 'none'; object-src 'none'; frame-src 'none'";

// Adds `hashes` to the script-src directive of `policy` (after its own
// sources, so 'self' stays) and leaves every other directive as it stands.
// A policy without script-src gets one.
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes);

struct Capability {
  std::string_view identifier;
  std::string_view description;
  std::vector<std::string_view> windows;
  std::vector<std::string_view> permissions;  // in grant order
};

struct UpdaterConfig {
  std::vector<std::string_view> endpoints;
  std::string_view pubkey;  // base64 of a minisign public-key file
  std::string_view windows_install_mode;
};

inline constexpr int kIconSide = 32;
using IconPixels = std::array<std::uint8_t, kIconSide * kIconSide * 4>;  // RGBA, rows top down

struct ShellContext {
  std::string_view product_name = kProductName;
  std::string_view version = kVersion;
  std::string_view package_name = kPackageName;
  std::string_view description;
  std::string_view identifier;
  std::string_view authors;
  // The policy sent with every page: the base policy with the global
  // script hashes and the page's own (none for the index page) added.
  std::string page_policy;
  Capability capability;
  UpdaterConfig updater;
  const IconPixels* window_icon = nullptr;
  AssetTable assets;
  std::span<const std::string_view> script_hashes;
  // When this program was built, in seconds since the epoch: the time of
  // the commit it was built from, or SOURCE_DATE_EPOCH when the build set
  // it, so that a rebuild of one commit gives the same program.
  std::uint64_t build_time = 0;
};

// Builds the record once at start-up; cannot fail.
ShellContext build_context();

// Runs `make` on a thread of its own with an 8 MiB stack and waits for it:
// the record, or the line to print before exiting with status 101 when the
// thread cannot be made or `make` throws anything at all.
std::expected<ShellContext, std::string> build_on_own_thread(const std::function<ShellContext()>& make);

// Runs the start-up that builds the application and answers its status. A
// throw that escapes it is a failed build of the application, whatever was
// thrown: "error while building Ombrel Vask: " and what it says (or "an
// unknown failure") on standard error, and status 101.
int run_start_up(const std::function<int()>& start);

// The update state's settings for this build: its version, the source
// revision `build`, the build time, the feed and key of `context` and the download page
// they name. The program adds its relaunch; the page harness, no install
// site, leaves it unset.
ombrel_client_core::update::Config update_config(const ShellContext& context, std::string build);

// The app's mark as a 32 × 32 RGBA image.
const IconPixels& window_icon();

}  // namespace ombrel_ardu_desktop
