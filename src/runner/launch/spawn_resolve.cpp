/*
 * Builds the launch of a child process from a session type, the client's request and the file
 * system. Each resolver runs the same chain: find an enabled type, check the request's values and
 * the folder, then fill a launch from the type and substitute the ids and the folder into its
 * arguments. The first check that fails ends the call with its own refusal, so the order of the
 * checks decides which one the client sees. Nothing is started and no state is kept.
 */
#include "runner/launch/spawn_resolve.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"

namespace ombrel_runner::spawn_resolve {

namespace {

using config::ParamKind;

// Written out because std::isalnum follows the locale and is undefined for negative char values,
// which bytes of non-ASCII text can be.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first type with the id wins. The pointer leads into the caller's list, which must outlive
// every use of it.
const SessionTypeDef* find_type(const std::vector<SessionTypeDef>& types, std::string_view id) {
  for (const auto& t : types)
    if (t.id == id) return &t;
  return nullptr;
}

SpawnDenied denied(SpawnDenied::Kind kind, std::string_view subject) { return SpawnDenied{kind, std::string(subject), {}}; }

// The type, found and enabled.
std::expected<const SessionTypeDef*, SpawnDenied> usable_type(const std::vector<SessionTypeDef>& types,
                                                              std::string_view id) {
  const auto* t = find_type(types, id);
  if (!t) return std::unexpected(denied(SpawnDenied::Kind::UnknownType, id));
  if (!t->enabled) return std::unexpected(denied(SpawnDenied::Kind::Disabled, id));
  return t;
}

// An optional "+" then decimal digits only, as an unsigned 32-bit number.
std::optional<std::uint32_t> read_u32(std::string_view v) {
  // One plus sign at most is dropped, so "+22" reads as 22 while "+" alone and "++22" give none.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n is at most 32 bits wide before the next multiplication and
    // the 64-bit sum cannot wrap, however long the text is.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The result is the reason for a refusal; none means the value is accepted. The value must not be
// empty, since front() is read without a test; check_params handles empty values before it calls
// this.
std::optional<std::string_view> check_value(ParamKind kind, std::string_view v) {
  switch (kind) {
    case ParamKind::Port: {
      auto n = read_u32(v);
      if (!n || *n < 1 || *n > 65535) return kPortReason;
      return std::nullopt;
    }
    case ParamKind::Screen: {
      auto n = read_u32(v);
      // The leading zero is tested on the text because the number no longer shows it: "07" would
      // read as 7 and pass the range.
      if (v.front() == '0' || !n || *n < 1 || *n > 99) return kScreenReason;
      return std::nullopt;
    }
    case ParamKind::Host:
    case ParamKind::User:
      // These values become arguments of the program, where a leading dash could be taken for an
      // option.
      if (v.front() == '-') return kDashReason;
      // The character loop would refuse "@" as well; testing it first gives the more exact reason.
      if (v.find('@') != std::string_view::npos) return kAtReason;
      for (char c : v) {
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-' && c != ':') return kCharsReason;
      }
      // Only ASCII is left here, so bytes equal characters: 255 pass, 256 are refused.
      if (v.size() >= 256) return kTooLongReason;
      return std::nullopt;
  }
  return std::nullopt;
}

// The folder as argument text: lossy UTF-8, empty when none.
std::string folder_text(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return {};
  // Only the argument text is lossy; the launch's own folder keeps the exact bytes of the path.
  return ombrel_config_common::lossy_utf8(folder->native());
}

bool has_exact(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// The session id serves as the key when the type receives it as a whole argument, or when the type
// keeps no history of its own. Otherwise the program's own id is not known here, so there is no
// key.
std::optional<std::string> resume_key_of(const SessionTypeDef& t, std::string_view session_id) {
  if (has_exact(t.args, "{session_id}") || !config::has_own_session_history(t)) return std::string(session_id);
  return std::nullopt;
}

// Fills what all four resolvers share. Arguments and the conversation id are left empty for the
// caller, because they differ between spawn, resume and fork.
Launch base_launch(const SessionTypeDef& t, std::optional<std::filesystem::path> cwd) {
  Launch l;
  l.program = t.program;
  l.env = t.env;
  l.cwd = std::move(cwd);
  l.agent = t.agent;
  l.session_switch = t.session_switch.value_or(true);
  l.keeps_history = config::has_own_session_history(t);
  return l;
}

// The first declared parameter of a kind, with its checked value.
const std::optional<std::string>* first_of(const SessionTypeDef& t, const CheckedParams& checked, ParamKind kind) {
  // Relies on check_params giving one entry for each declared parameter in the same order, so
  // index i means the same parameter in both lists.
  for (std::size_t i = 0; i < t.params.size(); ++i)
    if (t.params[i].kind == kind) return &checked[i].second;
  return nullptr;
}

// A null pointer means the type declares no such parameter; an empty optional means it is declared
// but was not given.
bool has_value(const std::optional<std::string>* v) { return v && v->has_value(); }

// "ombrel-<user@host sanitized, 40 characters at most>-<screen or 1>".
std::string screen_session_name(const SessionTypeDef& t, const CheckedParams& checked) {
  std::string raw;
  const auto* user = first_of(t, checked, ParamKind::User);
  const auto* host = first_of(t, checked, ParamKind::Host);
  const auto* screen = first_of(t, checked, ParamKind::Screen);
  if (has_value(user)) {
    raw += **user;
    raw += '@';
  }
  if (has_value(host)) raw += **host;

  std::string clean;
  clean.reserve(raw.size());
  for (std::size_t pos = 0; pos < raw.size();) {
    const auto ch = ombrel_config_common::decode_utf8(raw, pos);
    const char c = raw[pos];
    if (ch.length == 1 && (ascii_alnum(c) || c == '-' || c == '_')) {
      clean += c;
    } else if (clean.empty() || clean.back() != '-') {
      clean += '-';
    }
    pos += ch.length;
  }
  std::string_view trimmed = clean;
  while (!trimmed.empty() && trimmed.front() == '-') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '-') trimmed.remove_suffix(1);
  if (trimmed.size() > 40) trimmed = trimmed.substr(0, 40);  // ASCII only by now
  return fmt::format("ombrel-{}-{}", trimmed, has_value(screen) ? std::string_view(**screen) : "1");
}

}  // namespace

bool valid_session_id(std::string_view id) {
  // The empty test must come first, as front() and begin() + 1 below need at least one character.
  if (id.empty() || !ascii_alnum(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::expected<std::optional<std::filesystem::path>, SpawnDenied> validate_cwd(const std::optional<std::string>& cwd) {
  if (!cwd) return std::optional<std::filesystem::path>{};
  const std::string& text = *cwd;
  // An empty text is refused here too; only an absent folder counts as none.
  if (text.empty() || text.front() != '/') return std::unexpected(denied(SpawnDenied::Kind::CwdNotAbsolute, text));
  // realpath stops at the first null byte and would check a shorter path than the one that was
  // sent.
  if (text.find('\0') != std::string::npos) return std::unexpected(denied(SpawnDenied::Kind::CwdNotFound, text));
  // With a null buffer realpath allocates the result itself, hence the free. Any failure, a denied
  // permission included, is reported as not found.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(denied(SpawnDenied::Kind::CwdNotFound, text));
  struct stat st {};
  if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(denied(SpawnDenied::Kind::CwdNotDirectory, text));
  return std::optional<std::filesystem::path>(std::filesystem::path(real.get()));
}

std::expected<CheckedParams, ParamDenied> check_params(const SessionTypeDef& type, const Params& given) {
  // Refused even when nothing was given, so a type without parameters has to go through
  // resolve_spawn.
  if (type.params.empty()) return std::unexpected(ParamDenied{ParamDenied::Kind::TakesNone, type.id, {}, {}});
  // Unknown names are refused before any value is looked at, so they win over a missing or invalid
  // parameter.
  for (const auto& [name, value] : given) {
    const bool declared =
        std::any_of(type.params.begin(), type.params.end(), [&](const config::ParamSpec& p) { return p.name == name; });
    if (!declared) return std::unexpected(ParamDenied{ParamDenied::Kind::UnknownParam, name, {}, {}});
  }
  CheckedParams out;
  out.reserve(type.params.size());
  for (const auto& spec : type.params) {
    const std::string* value = nullptr;
    for (const auto& [name, v] : given) {
      if (name == spec.name) {
        value = &v;
        // When a name is given twice, the first value counts.
        break;
      }
    }
    // An empty value counts as not given: a required parameter is then missing, an optional one is
    // kept as none so that the positions still match the declaration.
    if (!value || value->empty()) {
      if (spec.required) return std::unexpected(ParamDenied{ParamDenied::Kind::MissingParam, spec.name, {}, {}});
      out.emplace_back(spec.name, std::nullopt);
      continue;
    }
    if (auto reason = check_value(spec.kind, *value)) {
      return std::unexpected(ParamDenied{ParamDenied::Kind::Invalid, std::string(config::param_kind_name(spec.kind)),
                                         *value, std::string(*reason)});
    }
    out.emplace_back(spec.name, *value);
  }
  return out;
}

std::expected<Spawned, SpawnDenied> resolve_spawn(const std::vector<SessionTypeDef>& types, std::string_view type_id,
                                                  const std::optional<std::string>& cwd,
                                                  const std::optional<std::string>& default_cwd,
                                                  std::string_view session_id) {
  auto type = usable_type(types, type_id);
  if (!type) return std::unexpected(std::move(type.error()));
  const SessionTypeDef& t = **type;
  // The counterpart of the check in check_params: a type with parameters is turned away here, so
  // each type can be started through just one of the two spawn calls.
  if (!t.params.empty()) return std::unexpected(denied(SpawnDenied::Kind::NeedsParams, type_id));
  // The default stands in only for an absent folder. An empty text that was sent is still checked,
  // and refused.
  auto folder = validate_cwd(cwd ? cwd : default_cwd);
  if (!folder) return std::unexpected(std::move(folder.error()));

  Spawned out;
  out.launch = base_launch(t, std::move(*folder));
  // The folder text is read from the launch because the checked folder has just been moved there.
  out.launch.args = config::substitute(t.args, session_id, "", folder_text(out.launch.cwd));
  // The conversation id is known in advance only if the program is told the session id as a whole
  // argument, and it is recorded only for types that can resume.
  if (has_exact(t.args, "{session_id}") && t.resume_args && !session_id.empty())
    out.launch.conversation_id = std::string(session_id);
  out.resume_key = resume_key_of(t, session_id);
  return out;
}

std::expected<SpawnedWithParams, SpawnDenied> resolve_spawn_with_params(
    const std::vector<SessionTypeDef>& types, std::string_view type_id, const std::optional<std::string>& cwd,
    const std::optional<std::string>& default_cwd, std::string_view session_id, const Params& given) {
  auto type = usable_type(types, type_id);
  if (!type) return std::unexpected(std::move(type.error()));
  const SessionTypeDef& t = **type;
  auto checked = check_params(t, given);
  if (!checked) return std::unexpected(SpawnDenied{SpawnDenied::Kind::Params, {}, std::move(checked.error())});
  auto folder = validate_cwd(cwd ? cwd : default_cwd);
  if (!folder) return std::unexpected(std::move(folder.error()));

  SpawnedWithParams out;
  out.launch = base_launch(t, std::move(*folder));
  auto& args = out.launch.args;
  args = config::substitute(t.args, session_id, "", folder_text(out.launch.cwd));
  // Values follow the substituted arguments in declaration order. Host, port and user declared in
  // that order, with box, 2222 and bob, add: box -p 2222 -l bob.
  for (std::size_t i = 0; i < t.params.size(); ++i) {
    const auto& value = (*checked)[i].second;
    if (!value) continue;
    switch (t.params[i].kind) {
      case ParamKind::Host:
        args.push_back(*value);
        break;
      case ParamKind::Port:
        args.emplace_back("-p");
        args.push_back(*value);
        break;
      case ParamKind::User:
        args.emplace_back("-l");
        args.push_back(*value);
        break;
      // The screen number is no argument of its own; it only goes into the session name used
      // below.
      case ParamKind::Screen:
        break;
    }
  }
  if (!t.trailing_args.empty()) {
    const std::string screen = screen_session_name(t, *checked);
    // Only an argument that is exactly the placeholder is replaced; one that merely contains it is
    // passed as written.
    for (const auto& a : t.trailing_args) args.push_back(a == "{screen_session}" ? screen : a);
  }

  const auto* host = first_of(t, *checked, ParamKind::Host);
  if (has_value(host)) {
    const auto* user = first_of(t, *checked, ParamKind::User);
    const auto* port = first_of(t, *checked, ParamKind::Port);
    if (has_value(user)) {
      out.label += **user;
      out.label += '@';
    }
    out.label += **host;
    if (has_value(port)) {
      out.label += ':';
      out.label += **port;
    }
  }
  // Moves the names and values out of the checked list, so it must stay after the session name and
  // the label, which read that list through pointers.
  for (auto& [name, value] : *checked) {
    if (value) out.params.emplace_back(std::move(name), std::move(*value));
  }
  out.resume_key = resume_key_of(t, session_id);
  return out;
}

std::expected<Launch, SpawnDenied> resolve_resume(const std::vector<SessionTypeDef>& types, std::string_view type_id,
                                                  std::string_view prior, const std::string& cwd) {
  auto type = usable_type(types, type_id);
  if (!type) return std::unexpected(std::move(type.error()));
  const SessionTypeDef& t = **type;
  // The folder is always present here and there is no default: an empty text is refused as not
  // absolute.
  auto folder = validate_cwd(cwd);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (t.resume_args && !valid_session_id(prior)) return std::unexpected(denied(SpawnDenied::Kind::InvalidPrior, prior));

  Launch l = base_launch(t, std::move(*folder));
  // A type without resume arguments is started again with its normal ones, the prior id taking the
  // place of the session id.
  l.args = config::substitute(t.resume_args ? *t.resume_args : t.args, prior, prior, folder_text(l.cwd));
  if (t.resume_args && !prior.empty()) l.conversation_id = std::string(prior);
  return l;
}

// Starts a new session from an earlier one, so two ids are in play: the prior id names the source,
// the session id the copy. The type must have fork arguments; there is no fallback to the normal
// ones.
std::expected<Launch, SpawnDenied> resolve_fork(const std::vector<SessionTypeDef>& types, std::string_view type_id,
                                                std::string_view prior, std::string_view session_id,
                                                const std::string& cwd) {
  auto type = usable_type(types, type_id);
  if (!type) return std::unexpected(std::move(type.error()));
  const SessionTypeDef& t = **type;
  if (!t.fork_args) return std::unexpected(denied(SpawnDenied::Kind::CannotFork, type_id));
  if (!valid_session_id(prior)) return std::unexpected(denied(SpawnDenied::Kind::InvalidPrior, prior));
  auto folder = validate_cwd(cwd);
  if (!folder) return std::unexpected(std::move(folder.error()));

  Launch l = base_launch(t, std::move(*folder));
  l.args = config::substitute(*t.fork_args, session_id, prior, folder_text(l.cwd));
  // The launch is recorded under the new id, not the prior one, so a later resume continues the
  // copy.
  if (t.resume_args && !session_id.empty()) l.conversation_id = std::string(session_id);
  return l;
}

}  // namespace ombrel_runner::spawn_resolve
