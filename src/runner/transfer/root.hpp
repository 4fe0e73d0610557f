// The transfer root: one folder tree under the state root where uploaded
// files land, one folder per session (session-<uuid>) or per agent
// conversation (claude-<id>, codex-<id>, with an owner marker).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/uuid.hpp"

namespace ombrel_runner::transfer {

using SessionId = ombrel_config_common::Uuid;
using ombrel_config_common::Error;

// The runner's transfer settings, made once at start and shared read-only.
struct TransferConfig {
  std::optional<std::filesystem::path> root;  // replaces the default root
  bool enabled = true;
};

inline constexpr std::string_view kMarker = "ombrel-owner";

// The conversation id rule: 1 to 64 ASCII letters, digits and "-".
bool valid_conversation_id(std::string_view id);

// The configured root, else `transfer` under the state root. Touches nothing.
std::expected<std::filesystem::path, Error> transfer_root_path(const TransferConfig& config);

// The root, made (with its parents) when missing and set to mode 0700.
std::expected<std::filesystem::path, Error> prepare_root(const TransferConfig& config);

// The root's canonical path as agent sessions are told it; none when
// uploads are off or anything fails.
std::optional<std::string> shown_root(const TransferConfig& config);

// Removes session-<id> and the bare <id> folder of a session that went away.
// Leaves its conversation folder alone; ignores every failure.
void remove_session_dir(const TransferConfig& config, const SessionId& session);

}  // namespace ombrel_runner::transfer
