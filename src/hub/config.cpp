/*
 * Loads or creates the hub's key pair and works out where the registry file lies. Under one lock,
 * noise_static_keypair reads the key file: an absent file leads to generate_into, a readable one
 * to parse_key_text, and any other outcome to an error instead of a new key. key_text and
 * parse_key_text are the two directions of one format and must change together, since files
 * already written have to stay readable.
 */
#include "hub/config.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <mutex>
#include <system_error>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_write.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "transport/noise/primitives.hpp"

namespace ombrel_hub_engine::config {

namespace fs = std::filesystem;
namespace logging = ombrel_config_common::logging;
namespace paths = ombrel_config_common::paths;

namespace {

constexpr std::string_view kTarget = "ombrel_hub_engine::config";

Error cannot_read(const fs::path& file, std::string_view why, std::error_code cause) {
  return Error{fmt::format("cannot read {}: {}. NOT regenerating it (the file may well be intact) — "
                           "fix access to it and restart.",
                           file.native(), why),
               cause};
}

Error malformed(const fs::path& file) {
  return Error{fmt::format("{} is not a readable Noise keypair. NOT regenerating it: this is the "
                           "trust anchor every enrolled runner and client pinned. Restore it from "
                           "backup, or delete it to re-key — which forces all of them to re-enroll.",
                           file.native()),
               std::make_error_code(std::errc::invalid_argument)};
}

// Returns -1 for a character that is no hex digit. Callers must test for a negative result,
// because 0 is the valid digit '0'.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 32>> key_half(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) return std::nullopt;
  // hex_decode accepts any even length, the empty text included, so the size is enforced here: 64
  // digits make 32 bytes.
  if (bytes->size() != 32) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  // These bytes may be the private half. OPENSSL_cleanse is used because a plain memset just
  // before the buffer is freed could be optimized away.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return out;
}

// First run: a new pair, written before it is used.
std::expected<StaticKeypair, Error> generate_into(const fs::path& file) {
  auto pair = ombrel_transport::noise::generate_static_keypair();
  if (!pair) return std::unexpected(pair.error());
  std::string text = key_text(*pair);
  auto written = paths::write_secure_atomic(file, text);
  // Comes before the check of the write, so the text is wiped on failure too. A failed write also
  // drops the pair, so no peer can pin a key that a restart would lose.
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) return std::unexpected(Error::from_os(written.error()));
  logging::event(logging::Level::info, kTarget,
                 "generated the hub Noise static keypair (first run) — clients and runners will pin this",
                 {{"path", file}});
  return *pair;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) { return ombrel_config_common::hex_encode(bytes); }

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd hex length"));
  std::vector<std::uint8_t> out;
  // With the full size reserved, push_back never moves the bytes to a larger buffer and leaves a
  // copy behind that key_half could not wipe.
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The index is that of the first bad character: "0g" reports 1 and "g0" reports 0.
      const std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected(fmt::format("invalid hex character at {}", at));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string key_text(const StaticKeypair& pair) {
  return hex_encode(pair.public_key) + ":" + hex_encode(pair.private_key);
}

std::optional<StaticKeypair> parse_key_text(std::string_view text) {
  // Only the ends are trimmed. White space beside the colon stays in a half and fails as an
  // invalid hex character, as does a second colon.
  text = ombrel_config_common::trim(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto pub = key_half(text.substr(0, colon));
  auto priv = key_half(text.substr(colon + 1));
  if (!pub || !priv) return std::nullopt;

  // The halves must belong together: a public key that is not the private
  // key's would be pinned by peers while the handshakes prove another.
  auto derived = ombrel_transport::noise::detail::X25519Key::from_private(*priv);
  // Both sides are exactly 32 bytes, as key_half ensures for the stored one. CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  if (!derived || CRYPTO_memcmp(derived->public_key().data(), pub->data(), 32) != 0) {
    OPENSSL_cleanse(priv->data(), priv->size());
    return std::nullopt;
  }
  StaticKeypair pair;
  pair.public_key = *pub;
  pair.private_key = *priv;
  OPENSSL_cleanse(priv->data(), priv->size());
  return pair;
}

std::expected<StaticKeypair, Error> HubConfig::noise_static_keypair() const {
  // Two callers in one process must never both find no file and both
  // generate: the second would replace the key the first handed out.
  static std::mutex key_lock;
  std::lock_guard lock(key_lock);

  auto root = paths::ombrel_dir();
  if (!root) return std::unexpected(root.error());
  const fs::path file = *root / kKeyFileName;

  auto text = ombrel_config_common::read_file(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return generate_into(file);
    return std::unexpected(cannot_read(file, text.error().message(), text.error()));
  }
  // Checked before parsing so that such a file is reported as unreadable, not as a malformed key
  // pair.
  if (!ombrel_config_common::is_utf8(*text)) {
    OPENSSL_cleanse(text->data(), text->size());
    return std::unexpected(cannot_read(file, "stream did not contain valid UTF-8",
                                       std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  const auto pair = parse_key_text(*text);
  // Wiped before the result is looked at, so both the error and the success path leave no key text
  // in this buffer.
  OPENSSL_cleanse(text->data(), text->size());
  if (!pair) return std::unexpected(malformed(file));
  return *pair;
}

fs::path HubConfig::registry_path_resolved() const {
  if (registry_path) return *registry_path;
  // A state root that cannot be found is no error here, unlike in noise_static_keypair; the bare
  // file name takes over.
  if (auto root = paths::ombrel_dir()) return *root / kRegistryFileName;
  return fs::path(kRegistryFileName);
}

}  // namespace ombrel_hub_engine::config
