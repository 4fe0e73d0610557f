/*
 * Loads and stores the update preferences as JSON in update.json under the state root, and
 * publishes the outcome of a check in update-latest.json beside it. Reading runs from load_prefs
 * through parse_prefs to read_prefs, which fills a default Prefs field by field, so one bad field
 * fails the whole parse and load_prefs falls back to defaults. Writing builds the full text first,
 * then replace_file puts it in place by a rename, so a reader finds the old file or the new one,
 * not a half-written one. Write failures are logged and not returned.
 */
#include "client_core/update/prefs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"
#include "proto/json_reader.hpp"

namespace ombrel_client_core::update {

namespace fs = std::filesystem;
namespace log = ombrel_config_common::logging;
namespace pj = ombrel_proto::json;

namespace {

// A name's position is the number of its Channel: channel_name and channel_from_name cast between
// the two, so the order here must follow the enum's.
constexpr std::array<std::string_view, 4> kChannelNames{"dev", "test", "beta", "prod"};
// A field's position selects its case in read_field and is also its place in the array form, so
// reordering changes both.
constexpr std::array<std::string_view, 3> kFields{"channel", "declined", "age_snoozed_at"};

pj::Status read_channel(pj::Source& src, Prefs& p) {
  auto name = src.read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  const auto channel = channel_from_name(*name);
  // An unknown name is an error and not a default, so load_prefs then drops the other fields too.
  if (!channel) return std::unexpected(src.at_value_end(pj::unknown_variant(*name, kChannelNames)));
  p.channel = *channel;
  return {};
}

pj::Status read_declined(pj::Source& src, Prefs& p) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  // Null is a valid value, meaning that no version is declined; prefs_text writes it that way, so
  // it must be accepted here.
  if (*kind == pj::Kind::Null) {
    p.declined.reset();
    return src.read_null("a string");
  }
  auto text = src.read_string("a string");
  if (!text) return std::unexpected(text.error());
  p.declined = std::string(*text);
  return {};
}

pj::Status read_snoozed(pj::Source& src, Prefs& p) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == pj::Kind::Null) {
    p.age_snoozed_at.reset();
    return src.read_null("u64");
  }
  auto n = src.read_number("u64");
  if (!n) return std::unexpected(n.error());
  // Other kinds of number are refused, because only `u` is read below.
  if (n->kind != pj::Number::Kind::Unsigned)
    return std::unexpected(src.at_value_end(pj::invalid_value(n->unexpected(), "u64")));
  p.age_snoozed_at = n->u;
  return {};
}

pj::Status read_field(pj::Source& src, Prefs& p, std::size_t index) {
  switch (index) {
    case 0: return read_channel(src, p);
    case 1: return read_declined(src, p);
    // Stands for index 2; both callers pass an index below kFields.size().
    default: return read_snoozed(src, p);
  }
}

// Takes an object with named fields or an array with the same fields by position: ["beta", null,
// 5] sets the channel to beta, declines nothing and sets age_snoozed_at to 5. Fields not given
// keep their defaults.
pj::Result<Prefs> read_prefs(pj::TextSource& src) {
  Prefs p;
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == pj::Kind::Object) {
    if (auto s = src.begin_object(); !s) return std::unexpected(s.error());
    std::array<bool, 3> seen{};
    while (true) {
      auto key = src.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // kFields.size() marks a key that matched no field.
      std::size_t index = kFields.size();
      for (std::size_t i = 0; i < kFields.size(); ++i)
        if (**key == kFields[i]) index = i;
      if (index == kFields.size()) {
        // The value has to be consumed before the next key can be read. Skipping it lets a file
        // with additional fields still load.
        if (auto s = src.skip(); !s) return std::unexpected(s.error());
        continue;
      }
      // A second "channel" is an error, so it cannot silently replace the first. Unknown keys may
      // repeat, as they were skipped above.
      if (seen[index]) return std::unexpected(src.at_value_end(pj::duplicate_field(kFields[index])));
      seen[index] = true;
      if (auto s = read_field(src, p, index); !s) return std::unexpected(s.error());
    }
    if (auto s = src.end_object(); !s) return std::unexpected(s.error());
  } else if (*kind == pj::Kind::Array) {
    if (auto s = src.begin_array(); !s) return std::unexpected(s.error());
    std::size_t read = 0;
    for (; read < kFields.size(); ++read) {
      auto more = src.has_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto s = read_field(src, p, read); !s) return std::unexpected(s.error());
    }
    if (auto s = src.end_array(read); !s) return std::unexpected(s.error());
  } else {
    return std::unexpected(pj::wrong_type(src, "struct Prefs"));
  }
  if (auto s = src.finish(); !s) return std::unexpected(s.error());
  return p;
}

// Indents by two spaces and leaves non-ASCII text unescaped. Bytes that are not UTF-8 become the
// replacement character, where the default handler would throw.
std::string pretty(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes `bytes` to `target` through `temporary` (default file mode) and a rename.
std::expected<void, std::error_code> replace_file(const fs::path& temporary, const fs::path& target,
                                                  std::string_view bytes) {
  // O_TRUNC lets a leftover with the same name be reused, and O_NOFOLLOW makes the open fail if
  // that name is a symbolic link. The umask still reduces the 0666.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One write may take fewer bytes than asked: if 100 of 300 go out, the next call starts at
    // byte 100 with 200 left.
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close and unlink, either of which may change errno.
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result is checked before the
  // rename lets this file replace the good one.
  if (::close(fd) != 0) {
    const std::error_code ec(errno, std::system_category());
    ::unlink(temporary.c_str());
    return std::unexpected(ec);
  }
  // The rename replaces the target in one step only within one file system; both callers keep to
  // that by naming the temporary file beside its target.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::error_code ec(errno, std::system_category());
    ::unlink(temporary.c_str());
    return std::unexpected(ec);
  }
  return {};
}

}  // namespace

// The index is not checked, so `channel` must be one of the four named values.
std::string_view channel_name(Channel channel) { return kChannelNames[static_cast<std::size_t>(channel)]; }

std::optional<Channel> channel_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kChannelNames.size(); ++i)
    if (name == kChannelNames[i]) return static_cast<Channel>(i);
  return std::nullopt;
}

std::expected<Prefs, std::string> parse_prefs(std::string_view text) {
  pj::TextSource src(text);
  auto p = read_prefs(src);
  if (!p) return std::unexpected(p.error().to_string());
  return *p;
}

Prefs load_prefs() {
  const auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return {};
  const fs::path path = *root / "update.json";
  const auto text = ombrel_config_common::read_file(path);
  // A file that is missing or not UTF-8 gives defaults without a log line; only a failed parse is
  // logged below.
  if (!text || !ombrel_config_common::is_utf8(*text)) return {};
  auto p = parse_prefs(*text);
  if (!p) {
    OMBREL_LOG(log::Level::warn, kLogTarget, "update prefs unreadable — using defaults", {"path", path.string()},
               {"error", p.error()});
    return {};
  }
  return *p;
}

// Writes all three keys, with null for an empty one, in a form parse_prefs reads back.
std::string prefs_text(const Prefs& p) {
  nlohmann::ordered_json j;
  j["channel"] = channel_name(p.channel);
  j["declined"] = p.declined ? nlohmann::ordered_json(*p.declined) : nlohmann::ordered_json(nullptr);
  j["age_snoozed_at"] = p.age_snoozed_at ? nlohmann::ordered_json(*p.age_snoozed_at) : nlohmann::ordered_json(nullptr);
  return pretty(j);
}

std::string latest_text(Channel channel, std::string_view latest, std::uint64_t checked_at) {
  nlohmann::ordered_json j;
  j["channel"] = channel_name(channel);
  j["latest"] = latest;
  j["checked_at"] = checked_at;
  return pretty(j);
}

void write_prefs(const fs::path& path, const Prefs& prefs) {
  // A bare file name has an empty parent, which create_directories is not to be called with.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      OMBREL_LOG(log::Level::warn, kLogTarget, "cannot create update prefs dir", {"path", parent.string()},
                 {"error", ec.message()});
      return;
    }
  }
  fs::path temporary = path;
  // The name differs between processes but not between threads, so saves of the same file within
  // one process must not overlap; update_set_channel makes its save under the Updates lock.
  temporary += fmt::format(".tmp{}", ::getpid());
  if (auto w = replace_file(temporary, path, prefs_text(prefs)); !w) {
    OMBREL_LOG(log::Level::warn, kLogTarget, "cannot write update prefs", {"path", path.string()},
               {"error", w.error().message()});
  }
}

void save_prefs(const Prefs& prefs) {
  const auto root = ombrel_config_common::paths::ombrel_dir();
  // Without a state root nothing is stored, and the caller is not told.
  if (!root) return;
  write_prefs(*root / "update.json", prefs);
}

void write_latest_seen(Channel channel, std::string_view latest, std::uint64_t checked_at) {
  const auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return;
  // Shared by all calls in the process, so overlapping calls get their own temporary files:
  // process 77 uses .tmp77.0, then .tmp77.1. The last rename decides what stays. Unlike
  // write_prefs, this function does not create the directory.
  static std::atomic<std::uint64_t> counter{0};
  const fs::path target = *root / "update-latest.json";
  fs::path temporary = target;
  temporary += fmt::format(".tmp{}.{}", ::getpid(), counter.fetch_add(1));
  if (auto w = replace_file(temporary, target, latest_text(channel, latest, checked_at)); !w) {
    OMBREL_LOG(log::Level::debug, kLogTarget, "cannot publish update-latest.json for the tray",
               {"error", w.error().message()});
  }
}

std::uint64_t epoch_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, and casting it would wrap: -5 would become
  // 18446744073709551611. It is reported as 0 instead.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace ombrel_client_core::update
