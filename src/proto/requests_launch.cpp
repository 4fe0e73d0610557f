// Listing and launch requests: list, list_session_types (also read as
// "list_commands"), list_recent, list_dirs, spawn, spawn_with_params, resume,
// fork and grab. In "spawn" alone the key "command_id" is a second name of
// `session_type`; both in one request are one field given twice.
#include "proto/request_decoders.hpp"

namespace ombrel_proto::detail {

namespace {

using json::field;
using json::Presence;
using R = Request;

constexpr json::FieldDesc kList[] = {field<&R::List::id>("id")};
constexpr json::FieldDesc kListSessionTypes[] = {field<&R::ListSessionTypes::id>("id")};
// The limit is optional but not marked OptionalTail, so the array form must still hold a value in
// its place: `["list_recent",1]` does not decode.
constexpr json::FieldDesc kListRecent[] = {
    field<&R::ListRecent::id>("id"),
    field<&R::ListRecent::limit>("limit"),
};
constexpr json::FieldDesc kListDirs[] = {field<&R::ListDirs::id>("id")};
// The second key name matters in the object form alone, as the array form has no keys. There all
// four values after the op must be present, cwd and actor included.
constexpr json::FieldDesc kSpawn[] = {
    field<&R::Spawn::id>("id"),
    field<&R::Spawn::session_type>("session_type", Presence::Required, "command_id"),
    field<&R::Spawn::cwd>("cwd"),
    field<&R::Spawn::actor>("actor"),
};
// Has no second name for `session_type`: "command_id" is skipped here as an unknown key, and the
// request then fails for want of its type.
constexpr json::FieldDesc kSpawnWithParams[] = {
    field<&R::SpawnWithParams::id>("id"),
    field<&R::SpawnWithParams::session_type>("session_type"),
    field<&R::SpawnWithParams::params>("params"),
    field<&R::SpawnWithParams::cwd>("cwd"),
    field<&R::SpawnWithParams::actor>("actor"),
};
// Shared by resume, fork and grab, whose structs have the same members. Unlike in spawn, `cwd` is
// a plain string here and must be given.
template <class V>
constexpr json::FieldDesc kPrior[] = {
    field<&V::id>("id"),
    field<&V::session_type>("session_type"),
    field<&V::prior_session_id>("prior_session_id"),
    field<&V::cwd>("cwd"),
    field<&V::actor>("actor"),
};

}  // namespace

// Builds the struct that matches `kind`. For the three kinds sharing kPrior, the type argument
// alone tells the results apart, so it must match the case label.
json::Result<Request> decode_launch_request(RequestKind kind, json::Source& rest) {
  switch (kind) {
    case RequestKind::List: return read_variant<R::List>(rest, variant_shape("Request::List", kList));
    case RequestKind::ListSessionTypes:
      return read_variant<R::ListSessionTypes>(
          rest, variant_shape("Request::ListSessionTypes", kListSessionTypes));
    case RequestKind::ListRecent:
      return read_variant<R::ListRecent>(rest, variant_shape("Request::ListRecent", kListRecent));
    case RequestKind::ListDirs:
      return read_variant<R::ListDirs>(rest, variant_shape("Request::ListDirs", kListDirs));
    case RequestKind::Spawn: return read_variant<R::Spawn>(rest, variant_shape("Request::Spawn", kSpawn));
    case RequestKind::SpawnWithParams:
      return read_variant<R::SpawnWithParams>(
          rest, variant_shape("Request::SpawnWithParams", kSpawnWithParams));
    case RequestKind::Resume:
      return read_variant<R::Resume>(rest, variant_shape("Request::Resume", kPrior<R::Resume>));
    case RequestKind::Fork: return read_variant<R::Fork>(rest, variant_shape("Request::Fork", kPrior<R::Fork>));
    case RequestKind::Grab: return read_variant<R::Grab>(rest, variant_shape("Request::Grab", kPrior<R::Grab>));
    // A kind of another group gives an error instead of a wrongly typed request.
    default: return std::unexpected(json::custom("not a listing or launch request"));
  }
}

}  // namespace ombrel_proto::detail
