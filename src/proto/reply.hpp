// Replies: the runner's answer to one client request, one compact JSON object
// tagged by "op" whose first member after the tag is the request's "id".
//
//   write_reply(out, Reply::Ok{7});                 // {"op":"ok","id":7}
//   write_reply(out, Reply::Error{7, "no such session"});
//   // {"op":"error","id":7,"message":"no such session"}
//
// Each kind is a struct below, `id` first, then its fields in the order they
// are written; the records they hold (session records, listings, the bus view)
// come with their own headers. Presence rules sit beside the members.
//
// The writer appends to a buffer and gives the length it appended. It never
// fails; texts that are not valid UTF-8 are written with U+FFFD in their place.
// A reply that would not fit one Control frame (fits_one_frame) must not be
// cut or sent oversize: the sender answers with an error reply instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/bus_view.hpp"
#include "proto/dir_listing.hpp"
#include "proto/frame.hpp"
#include "proto/pieces.hpp"
#include "proto/session_record.hpp"
#include "proto/session_type_info.hpp"
#include "proto/views.hpp"

namespace ombrel_proto {

enum class ReplyKind : std::uint8_t {
  Ok, Sessions, Restorable, Spawned, SessionTypes, Recent, Dirs, DirListing, DirMade,
  DirsChecked, Attached, UploadReady, UploadDone, RunnerSettings, Bus, BusProviderCredential,
  BusSent, Error,
};
inline constexpr std::size_t kReplyKinds = 18;

// The op names in declared order.
inline constexpr std::array<std::string_view, kReplyKinds> kReplyOps = {
    "ok", "sessions", "restorable", "spawned", "session_types", "recent", "dirs",
    "dir_listing", "dir_made", "dirs_checked", "attached", "upload_ready", "upload_done",
    "runner_settings", "bus", "bus_provider_credential", "bus_sent", "error",
};

struct Reply {
  struct Ok {
    std::uint64_t id = 0;
  };
  struct Sessions {
    std::uint64_t id = 0;
    std::vector<SessionInfo> sessions;
  };
  struct Restorable {
    std::uint64_t id = 0;
    std::vector<RestorableInfo> sessions;
  };
  struct Spawned {
    std::uint64_t id = 0;
    SessionId session_id;
  };
  struct SessionTypes {
    std::uint64_t id = 0;
    std::vector<SessionTypeInfo> types;
  };
  struct Recent {
    std::uint64_t id = 0;
    std::vector<RecentSession> recent;
  };
  struct Dirs {
    std::uint64_t id = 0;
    std::vector<std::string> dirs;
    std::string default_cwd;         // left out when empty
    std::vector<std::string> roots;  // left out when empty
    bool settings_api = false;
  };
  struct DirListing {
    std::uint64_t id = 0;
    ::ombrel_proto::DirListing listing;
  };
  struct DirMade {
    std::uint64_t id = 0;
    std::string path;
  };
  struct DirsChecked {
    std::uint64_t id = 0;
    std::vector<DirCheck> exists;
  };
  struct Attached {
    std::uint64_t id = 0;
    Uuid view_id;
    std::uint64_t base_seq = 0;
    std::uint64_t next_seq = 0;
    ::ombrel_proto::Size effective_size;
    std::vector<ViewInfo> present;
    bool cursor_visible = false;
    std::string snapshot_b64;  // left out when empty; else the last member
  };
  struct UploadReady {
    std::uint64_t id = 0;
    Uuid upload_id;
  };
  struct UploadDone {
    std::uint64_t id = 0;
    std::string path;
  };
  // The runner settings are written by their own writer: `fields` is a
  // compact JSON object whose members are the reply's members after "id"
  // ({"version":…,"browse":…,…}); they are spliced in as they stand.
  struct RunnerSettings {
    std::uint64_t id = 0;
    std::string fields;
  };
  struct Bus {
    std::uint64_t id = 0;
    ::ombrel_proto::BusState state;
    std::vector<BusMessage> history;
  };
  // The only place a provider's credential leaves the runner.
  struct BusProviderCredential {
    std::uint64_t id = 0;
    std::string name;
    std::string credential;
  };
  struct BusSent {
    std::uint64_t id = 0;
    BusMessage message;
  };
  struct Error {
    std::uint64_t id = 0;
    std::string message;
  };

  // In the order of ReplyKind.
  using Value = std::variant<Ok, Sessions, Restorable, Spawned, SessionTypes, Recent, Dirs,
                             DirListing, DirMade, DirsChecked, Attached, UploadReady, UploadDone,
                             RunnerSettings, Bus, BusProviderCredential, BusSent, Error>;
  static_assert(std::variant_size_v<Value> == kReplyKinds);

  Value value;

  Reply() = default;
  template <class K>
    requires std::is_constructible_v<Value, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Reply>)
  Reply(K&& kind) : value(std::forward<K>(kind)) {}  // NOLINT: a reply is its kind

  ReplyKind kind() const { return static_cast<ReplyKind>(value.index()); }
  std::string_view op() const { return kReplyOps[value.index()]; }
  std::uint64_t id() const;
};

// Appends the reply's compact JSON text to `out`; gives the length appended.
std::size_t write_reply(std::string& out, const Reply& reply);
// The reply's text on its own.
std::string reply_text(const Reply& reply);

// Whether a reply's or an event's text of `text_len` bytes fits one frame
// behind its kind byte.
constexpr bool fits_one_frame(std::size_t text_len) { return text_len < FRAME_MAX; }

}  // namespace ombrel_proto
