// Folder browsing requests: check_dirs, browse_dir, make_dir and
// browse_system. They only name paths; checking a path against the allowed
// roots is the runner's, when it carries the request out. A missing `path`
// may be left off the end of the array form, as may `include_files`
// (default false; null does not decode).
#include "proto/request_decoders.hpp"

namespace ombrel_proto::detail {

namespace {

using json::field;
using json::Presence;
using R = Request;

constexpr json::FieldDesc kCheckDirs[] = {
    field<&R::CheckDirs::id>("id"),
    field<&R::CheckDirs::dirs>("dirs"),
};
constexpr json::FieldDesc kBrowseDir[] = {
    field<&R::BrowseDir::id>("id"),
    field<&R::BrowseDir::path>("path", Presence::OptionalTail),
};
constexpr json::FieldDesc kMakeDir[] = {
    field<&R::MakeDir::id>("id"),
    field<&R::MakeDir::parent>("parent"),
    field<&R::MakeDir::name>("name"),
};
constexpr json::FieldDesc kBrowseSystem[] = {
    field<&R::BrowseSystem::id>("id"),
    field<&R::BrowseSystem::path>("path", Presence::OptionalTail),
    field<&R::BrowseSystem::include_files>("include_files", Presence::Defaulted),
};

}  // namespace

json::Result<Request> decode_browse_request(RequestKind kind, json::Source& rest) {
  switch (kind) {
    case RequestKind::CheckDirs:
      return read_variant<R::CheckDirs>(rest, variant_shape("Request::CheckDirs", kCheckDirs));
    case RequestKind::BrowseDir:
      return read_variant<R::BrowseDir>(rest, variant_shape("Request::BrowseDir", kBrowseDir));
    case RequestKind::MakeDir: return read_variant<R::MakeDir>(rest, variant_shape("Request::MakeDir", kMakeDir));
    case RequestKind::BrowseSystem:
      return read_variant<R::BrowseSystem>(rest, variant_shape("Request::BrowseSystem", kBrowseSystem));
    default: return std::unexpected(json::custom("not a folder browsing request"));
  }
}

}  // namespace ombrel_proto::detail
