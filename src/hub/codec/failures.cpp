/*
 * Builds the phrases a decode failure uses for what it expected, and looks up how many members a
 * named shape has. length_shape ties the two together: it asks member_count for the number, picks
 * struct_variant or record from the form of the name, and lets the JSON kit add the element count.
 * The table is constant and the functions keep no state, so calls may come in any order.
 */
#include "hub/codec/failures.hpp"

#include <iterator>

#include <fmt/format.h>

namespace ombrel_hub_engine::codec {

std::string struct_variant(std::string_view enum_name, std::string_view kind) {
  return fmt::format("struct variant {}::{}", enum_name, kind);
}

std::string record(std::string_view name) { return fmt::format("struct {}", name); }

std::string internally_tagged(std::string_view enum_name) {
  return fmt::format("internally tagged enum {}", enum_name);
}

std::string unit_variant(std::string_view enum_name, std::string_view kind) {
  return fmt::format("unit variant {}::{}", enum_name, kind);
}

// The argument is the number of kinds, not the last index: 16 kinds accept positions 0 to 15 and
// print "variant index 0 <= i < 16".
std::string variant_index(std::size_t kinds) {
  return fmt::format("variant index 0 <= i < {}", kinds);
}

namespace {
// Negative so that it cannot be taken for a real count, zero included.
constexpr int kNoCount = -1;
}  // namespace

// A name with "::" is worded as a struct variant, one without as a struct. Lookup compares whole
// names, so the order of rows is free, but a repeated name would hide its later row. The extern
// declaration in the header gives this constexpr array external linkage.
constexpr NamedShape kNamedShapes[] = {
    // The 52 kinds of a client request.
    {"Request::AddProgramType", 7}, {"Request::Attach", 9}, {"Request::BrowseDir", 2},
    {"Request::BrowseSystem", 3}, {"Request::BusAskDecide", 3}, {"Request::BusCancel", 2},
    {"Request::BusGatesSet", 3}, {"Request::BusList", 1}, {"Request::BusMailSet", 3},
    {"Request::BusProviderAdd", 4}, {"Request::BusProviderRemove", 2},
    {"Request::BusProviderRenew", 2}, {"Request::BusRemove", 2}, {"Request::BusRuleRemove", 3},
    {"Request::BusRuleSet", 3}, {"Request::BusSystem", 4}, {"Request::CheckDirs", 2},
    {"Request::ClaimSize", 3}, {"Request::Detach", 3}, {"Request::Fork", 5},
    {"Request::GetRunnerSettings", 1}, {"Request::Grab", 5}, {"Request::Kill", 2},
    {"Request::List", 1}, {"Request::ListDirs", 1}, {"Request::ListRecent", 2},
    {"Request::ListRestorable", 1}, {"Request::ListSessionTypes", 1}, {"Request::MakeDir", 3},
    {"Request::Mute", 3}, {"Request::OpenPictureSource", 3}, {"Request::PutOffRestart", 2},
    {"Request::Redraw", 2}, {"Request::RemoveSessionType", 3}, {"Request::RenameSession", 3},
    {"Request::Restart", 2}, {"Request::RestoreSession", 3}, {"Request::RestoreSessions", 2},
    {"Request::Resume", 5}, {"Request::ResumeSession", 2}, {"Request::Seen", 2},
    {"Request::SetAgentConnected", 8}, {"Request::SetBrowseRoots", 4},
    {"Request::SetCompactAt", 3}, {"Request::SetPluginEnabled", 5},
    {"Request::SetSessionMail", 3}, {"Request::SetSessionTypeEnabled", 4}, {"Request::Spawn", 4},
    {"Request::SpawnWithParams", 5}, {"Request::UploadBegin", 4}, {"Request::UploadEnd", 2},
    {"Request::UpsertSessionType", 3},
    // The 16 kinds of an event.
    {"Event::Status", 4}, {"Event::Exit", 2}, {"Event::Title", 2}, {"Event::Presence", 3},
    {"Event::ResizeApplied", 2}, {"Event::SeqGap", 3}, {"Event::CursorVisibility", 2},
    {"Event::Mute", 2}, {"Event::Unread", 5}, {"Event::Activity", 3}, {"Event::Context", 15},
    {"Event::Bell", 1}, {"Event::Notify", 2}, {"Event::BusState", 1}, {"Event::BusMessage", 1},
    {"Event::BusDenied", 1},
    // The control client's first messages.
    {"ControlHello::Hello", kNoCount}, {"ControlHello::PutWorkspace", 3},
    {"ControlHello::SetHubExposure", 4},
    // The states of a bus message that carry members.
    {"BusMessageStatus::Queued", kNoCount}, {"BusMessageStatus::Failed", 1},
    // Records.
    {"BusAsk", kNoCount}, {"BusDenied", 6}, {"BusGatesInput", 6}, {"BusMailbox", 11},
    {"BusMessage", 9}, {"BusProvider", 6}, {"BusRuleInput", 5}, {"BusState", 4},
    {"BusUrgent", 3}, {"ClientEntry", 2}, {"RegistryFile", kNoCount}, {"SessionTypeInput", 6},
    {"Size", 2}, {"StoredWorkspace", 2}, {"ViewInfo", 6},
};
// Other files see an array of unknown bound, so they need this number to walk it.
constexpr std::size_t kNamedShapeCount = std::size(kNamedShapes);

std::optional<std::size_t> member_count(std::string_view name) {
  for (const auto& s : kNamedShapes) {
    if (s.name != name) continue;
    // Must come before the cast, which would turn -1 into the largest size_t. The caller gets the
    // same empty result as for an unknown name.
    if (s.members < 0) return std::nullopt;
    return static_cast<std::size_t>(s.members);
  }
  return std::nullopt;
}

std::optional<std::string> length_shape(std::string_view name) {
  auto n = member_count(name);
  if (!n) return std::nullopt;
  // For "Event::Bell" the separator is at 5, which gives "Event" and, from 7 on, "Bell"; "Size"
  // has none and becomes "struct Size".
  const auto sep = name.find("::");
  const std::string shape = sep == std::string_view::npos
                                ? record(name)
                                : struct_variant(name.substr(0, sep), name.substr(sep + 2));
  return json::with_elements(shape, *n);
}

}  // namespace ombrel_hub_engine::codec
