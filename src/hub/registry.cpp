/*
 * Turns a map of ids and secrets into TOML text and back, and issues, checks and withdraws secrets
 * under one mutex. Loading parses the file into the map the new object owns. Each change then
 * passes a whole map to save, which renders it and hands it to the atomic write. save takes no
 * lock itself, so its callers hold mutex_ across both the change and the write, which keeps the
 * file in step with the order of changes. The result of issue is what restore later needs to undo
 * it.
 */
#include "hub/registry.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/logging.hpp"
#include "common/private_write.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "hub/codec/stored.hpp"

namespace ombrel_hub_engine::registry {

namespace fs = std::filesystem;
namespace logging = ombrel_config_common::logging;
namespace paths = ombrel_config_common::paths;

namespace {

constexpr std::string_view kTarget = "ombrel_hub_engine::registry";

// A TOML basic string. Ids come from peers, so every control character is
// escaped and bytes that are not UTF-8 become U+FFFD (TOML is UTF-8 only).
void append_basic_string(std::string& out, std::string_view raw) {
  const std::string text =
      ombrel_config_common::is_utf8(raw) ? std::string(raw) : ombrel_config_common::lossy_utf8(raw);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string new_secret() {
  using ombrel_config_common::Uuid;
  // A version-4 UUID fixes 6 of its 128 bits, leaving 122 random ones, so two are joined.
  return Uuid::v4().simple() + Uuid::v4().simple();
}

std::string registry_text(const std::vector<std::pair<std::string, std::string>>& clients) {
  // Without this case the loop would give an empty text with no clients key.
  if (clients.empty()) return "clients = []\n";
  std::string out;
  for (const auto& [id, secret] : clients) {
    // Each block already ends its last line, so one more newline before every block but the first
    // makes the blank line.
    if (!out.empty()) out += '\n';
    out += "[[clients]]\nid = ";
    append_basic_string(out, id);
    out += "\nsecret = ";
    append_basic_string(out, secret);
    out += '\n';
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_registry(std::string_view text) {
  auto rows = codec::read_registry_file(text);
  if (!rows) return std::unexpected(std::move(rows.error().message));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.emplace_back(std::move(row.id), std::move(row.secret));
  return out;
}

std::unique_ptr<Registry> Registry::load(fs::path path) {
  ClientMap clients;
  // A missing, unreadable or non-UTF-8 file is an empty registry without a word.
  auto text = ombrel_config_common::read_file(path);
  if (text && ombrel_config_common::is_utf8(*text)) {
    auto parsed = parse_registry(*text);
    if (!parsed) {
      logging::event(logging::Level::warn, kTarget, "registry corrupt — starting empty",
                     {{"path", path}, {"error", parsed.error()}});
    } else {
      // Rows arrive in file order, so for r1 = "a" followed by r1 = "b" the map ends with "b" and
      // counts one client.
      for (auto& [id, secret] : *parsed) clients.insert_or_assign(std::move(id), std::move(secret));
    }
    OPENSSL_cleanse(text->data(), text->size());
  }
  logging::event(logging::Level::info, kTarget, "hub registry loaded",
                 {{"path", path}, {"clients", clients.size()}});
  return std::make_unique<Registry>(std::move(path), std::move(clients));
}

std::size_t Registry::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::optional<std::string> Registry::secret_for(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  // Returns a copy, which stays valid once the lock is released and the entry is replaced or
  // erased.
  return it->second;
}

bool Registry::verify(std::string_view id, std::string_view presented) const {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(id);
  if (it == clients_.end()) return false;
  const std::string& stored = it->second;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first.
  if (stored.size() != presented.size()) return false;
  return CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) == 0;
}

std::expected<Issued, Error> Registry::issue(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::string secret = new_secret();
  std::optional<std::string> previous;
  // Copied before the overwrite, because both the rollback below and the caller's later restore
  // need it.
  if (const auto it = clients_.find(id); it != clients_.end()) previous = it->second;
  clients_.insert_or_assign(id, secret);
  if (auto saved = save(clients_); !saved) {
    if (previous) {
      clients_.insert_or_assign(id, *previous);
    } else {
      clients_.erase(id);
    }
    return std::unexpected(saved.error());
  }
  logging::event(logging::Level::info, kTarget, "issued a dial-in secret (approval)",
                 {{"client", id}, {"replaced", previous.has_value()}});
  return Issued{std::move(secret), std::move(previous)};
}

std::expected<std::optional<std::string>, Error> Registry::enroll(const std::string& id) {
  std::lock_guard lock(mutex_);
  // An empty optional is a success, distinct from a failed save; the existing secret is neither
  // changed nor handed out.
  if (clients_.contains(id)) return std::optional<std::string>();
  std::string secret = new_secret();
  clients_.emplace(id, secret);
  if (auto saved = save(clients_); !saved) return std::unexpected(saved.error());
  logging::event(logging::Level::info, kTarget, "enrolled a new dial-in runner", {{"client", id}});
  return std::optional<std::string>(std::move(secret));
}

std::expected<bool, Error> Registry::restore(const std::string& id, std::string_view issued,
                                             const std::optional<std::string>& previous) {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(id);
  // If issue gave A and a second issue gave B, undoing A stops here and B stays valid.
  if (it == clients_.end() || it->second != issued) return false;
  // Edits a copy and adopts it only once saved, so a failure needs no rollback.
  ClientMap copy = clients_;
  if (previous) {
    copy.insert_or_assign(id, *previous);
  } else {
    copy.erase(id);
  }
  if (auto saved = save(copy); !saved) return std::unexpected(saved.error());
  clients_ = std::move(copy);
  return true;
}

std::expected<void, Error> Registry::save(const ClientMap& map) const {
  std::vector<std::pair<std::string, std::string>> pairs(map.begin(), map.end());
  std::string text = registry_text(pairs);
  auto done = paths::write_secure_atomic_reported(path_, text);
  // Wipes the rendered secrets before either return, which is why the write's result is held in
  // done first.
  OPENSSL_cleanse(text.data(), text.size());
  if (done) return {};
  const auto& failure = done.error();
  // A failed rename names the final path, an earlier failure the temporary file.
  if (failure.at_rename) {
    return std::unexpected(
        Error{fmt::format("rename into {}: {}", path_.native(), failure.error.message()), failure.error});
  }
  return std::unexpected(
      Error{fmt::format("write {}: {}", failure.temporary.native(), failure.error.message()), failure.error});
}

}  // namespace ombrel_hub_engine::registry
