/*
 * Turns a command name and its JSON arguments into one call on the shell or the managed state, and
 * the outcome into one Result. Dispatcher::call looks the name up in kTable: a main command goes
 * through run_main and is answered before call returns, a task command is wrapped in a coroutine
 * on the runtime and goes through run_task. Both read arguments through Args and state through the
 * need_ helpers, which throw ArgFailure; a catch turns that into the failure text. A new command
 * needs a table row and a branch in the function that its row selects.
 */
#include "ardu_desktop/commands.hpp"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "client_core/picture.hpp"
#include "client_core/update/check.hpp"
#include "client_core/update/install.hpp"
#include "client_core/raise_window.hpp"
#include "client_core/rumble.hpp"
#include "client_core/toast.hpp"

namespace ombrel_ardu_desktop::commands {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A failed argument read: the whole call fails with this text.
struct ArgFailure {
  // The struct does not derive from std::exception, so a handler for that type does not catch it;
  // each path that reads arguments needs its own catch for ArgFailure.
  std::string text;
};

// Reads the named arguments of one call, in the order the command asks.
class Args {
 public:
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  // typed has already checked the JSON type when get runs, so a mismatch gives the command's own
  // failure text and not a JSON library exception.
  std::string string(std::string_view key) const { return typed(key, "a string", &json::is_string).get<std::string>(); }
  bool boolean(std::string_view key) const { return typed(key, "a boolean", &json::is_boolean).get<bool>(); }

  std::uint32_t u32(std::string_view key) const {
    // The range is checked on the 64-bit value before the cast: 4294967296 is refused here, where
    // a bare cast would wrap it to 0 and address connection 0.
    const auto v = whole(need(key));
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) throw wrong(key, "an integer from 0 to 4294967295");
    return static_cast<std::uint32_t>(*v);
  }

  // A non-negative JSON integer that fits in 64 bits.
  std::uint64_t count(std::string_view key) const {
    const auto v = whole(need(key));
    if (!v) throw wrong(key, kCount);
    return *v;
  }

  // A count, null, or the key left out.
  std::optional<std::uint64_t> optional_count(std::string_view key) const {
    const json* v = find(key);
    // The null pointer test has to come first, because the second test reads through v. A key that
    // is present with another wrong value, such as -1, still fails the call.
    if (v == nullptr || v->is_null()) return std::nullopt;
    const auto count = whole(*v);
    if (!count) throw wrong(key, fmt::format("{} or null", kCount));
    return *count;
  }

  // Copies a JSON array of numbers into bytes, checking each element by itself. One bad element
  // fails the whole call, so [1, 256] and [1, 2.0] give no partial result; an empty array gives an
  // empty vector.
  std::vector<std::uint8_t> bytes(std::string_view key) const {
    const json& v = typed(key, "an array of bytes", &json::is_array);
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (const json& b : v) {
      const auto byte = whole(b);
      if (!byte || *byte > 255) throw wrong(key, "an array of bytes");
      out.push_back(static_cast<std::uint8_t>(*byte));
    }
    return out;
  }

  // Fails on the first element that is not a string, with the same text as for a value that is no
  // array at all.
  std::vector<std::string> strings(std::string_view key) const {
    const json& v = typed(key, "an array of strings", &json::is_array);
    std::vector<std::string> out;
    for (const json& s : v) {
      if (!s.is_string()) throw wrong(key, "an array of strings");
      out.push_back(s.get<std::string>());
    }
    return out;
  }

  // A string, null, or the key left out.
  std::optional<std::string> optional_string(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    // Only a value that is present and not null gets here, so a number or an object is an error
    // and is not treated as left out.
    if (!v->is_string()) throw wrong(key, "a string or null");
    return v->get<std::string>();
  }

  // The page sends a channel as a reference text, which the shell resolves. A value that is not a
  // string and a string that names no channel fail with the same text.
  std::shared_ptr<hub_links::Channel> channel(std::string_view key, Shell& shell) const {
    const json& v = typed(key, "a channel", &json::is_string);
    // get_ref gives the stored string without copying it, and throws a JSON exception on any other
    // type, so the is_string check above must stay ahead of it.
    auto ch = shell.channel(v.get_ref<const std::string&>());
    if (!ch) throw wrong(key, "a channel");
    return ch;
  }

 private:
  static constexpr std::string_view kCount = "an integer from 0 to 18446744073709551615";

  // A non-negative JSON integer (never a fraction, whatever its value).
  static std::optional<std::uint64_t> whole(const json& v) {
    // The JSON parser stores a non-negative integer as unsigned, while a value built in code from
    // a signed int stays signed; the two tests accept both forms. So 5 passes either way, -1 fails
    // both, and 5.0 is a float and fails both.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
  }
  const json* find(std::string_view key) const {
    // Arguments that are null or an array hold no named keys: a required read then reports the key
    // as missing, and an optional one gives none.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  // Only absence fails here. A key with the value null is present, so it passes and is then
  // refused by the type check of the caller. The reference points into the call's arguments and
  // lives no longer than they do.
  const json& need(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) throw ArgFailure{fmt::format("command {} missing required key {}", command_, key)};
    return *v;
  }
  // `is` is one of json's own type tests, passed as a member pointer, and `what` only serves the
  // failure text. An absent key is reported as missing, a wrong type as invalid.
  const json& typed(std::string_view key, std::string_view what, bool (json::*is)() const noexcept) const {
    const json& v = need(key);
    if (!(v.*is)()) throw wrong(key, what);
    return v;
  }
  // Builds the failure and leaves the throw to the caller. For key conn of ombrel_close the text
  // reads: invalid args `conn` for command `ombrel_close`: expected an integer from 0 to
  // 4294967295.
  ArgFailure wrong(std::string_view key, std::string_view what) const {
    return ArgFailure{fmt::format("invalid args `{}` for command `{}`: expected {}", key, command_, what)};
  }

  // Both members are borrowed: the command name and the arguments must outlive this object. In a
  // task they live in the coroutine frame of run_task, so they last across its waits.
  std::string_view command_;
  const json& args_;
};

// Uses the same type as a bad argument, so the one catch around a command covers both kinds of
// failure.
ArgFailure missing_state(std::string_view type, std::string_view command) {
  return ArgFailure{fmt::format("state not managed for field `{}` on command `{}`", type, command)};
}

// `type` is only the name shown in the failure text; nothing ties it to T. The reference takes no
// ownership, so for a shared pointer the caller's State must stay alive while it is used.
template <class T>
T& need_state(T* state, std::string_view type, std::string_view command) {
  if (state == nullptr) throw missing_state(type, command);
  return *state;
}

const ombrel_client_core::App& need_app(const ombrel_client_core::App& app, std::string_view command) {
  if (!app) throw missing_state("AppHandle", command);
  return app;
}

// The size must match the rows. Too many rows do not compile, but too few leave entries with an
// empty name and Runs::main, and runs would then find a match for an empty command name.
constexpr std::array<std::pair<std::string_view, Runs>, 20> kTable{{
    {"ombrel_open", Runs::task},
    {"ombrel_send", Runs::task},
    {"ombrel_close", Runs::main},
    {"ombrel_add_custom_type", Runs::task},
    {"diag_switches", Runs::main},
    {"diag_set", Runs::main},
    {"open_legal", Runs::main},
    {"raise_agent_window", Runs::main},
    {"open_picture", Runs::main},
    {"notify_session", Runs::main},
    {"attention_prefs", Runs::main},
    {"attention_set_prefs", Runs::main},
    {"attention_rumble", Runs::main},
    {"webstore_save", Runs::main},
    {"update_state", Runs::main},
    {"update_check_now", Runs::task},
    {"update_set_channel", Runs::task},
    {"update_dismiss", Runs::main},
    {"update_install", Runs::task},
    {"update_age_snooze", Runs::main},
}};

namespace update = ombrel_client_core::update;

// Goes through JSON text into ordered_json, which keeps the members in the order the text has
// them; a plain json object would sort them by key.
nlohmann::ordered_json switch_list(const ombrel_ardu_core::diag::Diag& diag) {
  return nlohmann::ordered_json::parse(ombrel_ardu_core::diag::to_json_text(diag.states()));
}

// The page's word only selects one of two fixed file names and never becomes part of the path
// itself; any other word fails before the shell is asked for a folder.
Result open_legal(Shell& shell, const std::string& which) {
  std::string_view file;
  if (which == "license") {
    file = "LICENSE.txt";
  } else if (which == "notices") {
    file = "THIRD-PARTY-NOTICES.html";
  } else {
    return std::unexpected(fmt::format("unknown legal file: {}", which));
  }
  auto dir = shell.resource_dir();
  if (!dir) return std::unexpected(fmt::format("{}: {}", file, dir.error()));
  const auto path = *dir / file;
  struct stat st {};
  // stat follows links, so a link to a regular file passes. A missing file, a folder and a failed
  // stat all give the same answer.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("{} is not in this installation", path.string()));
  if (auto opened = shell.open_path(path); !opened) return std::unexpected(opened.error());
  // A null pointer converts to JSON null, the answer of a command that has nothing to return.
  return nullptr;
}

// A "main" command: reads its arguments and answers.
Result run_main(std::string_view name, const Args& a, Shell& shell, const State& state) {
  // Arguments are read before state is looked up, here and in the branches below, so a call with a
  // bad argument and missing state reports the argument.
  if (name == "ombrel_close") {
    const auto conn = a.u32("conn");
    need_state(state.links, "HubLinks", name).close(conn);
    return nullptr;
  }
  if (name == "diag_switches") return switch_list(need_state(state.diag, "Diag", name));
  if (name == "diag_set") {
    const auto key = a.string("key");
    const auto on = a.boolean("on");
    const auto& diag = need_state(state.diag, "Diag", name);
    if (auto set = diag.set(key, on); !set) return std::unexpected(set.error());
    // The list is read again after the change, so the answer shows the switches as they stand now.
    return switch_list(diag);
  }
  if (name == "open_legal") return open_legal(shell, a.string("which"));
  if (name == "raise_agent_window") {
    const auto pid = a.u32("pid");
    const auto hints = a.strings("hints");
    auto raised = ombrel_client_core::raise_window::raise_agent_window(pid, hints);
    if (!raised) return std::unexpected(raised.error());
    return *raised;
  }
  if (name == "open_picture") {
    const auto png = a.string("png");
    if (auto opened = ombrel_client_core::picture::open_picture(png); !opened)
      return std::unexpected(opened.error());
    return nullptr;
  }
  if (name == "notify_session") {
    // Each argument is read in a statement of its own because C++ does not fix the order in which
    // the arguments of one call are evaluated. With title and sid both missing, the failure names
    // title.
    const auto title = a.string("title");
    const auto body = a.string("body");
    const auto rid = a.string("rid");
    const auto sid = a.string("sid");
    const auto& app = need_app(state.app, name);
    auto& master = need_state(state.attention_master, "AttentionMaster", name);
    const auto& store = need_state(state.attention_style, "AttentionStyleStore", name);
    return ombrel_client_core::toast::notify_session(app, master, store, title, body, rid, sid);
  }
  if (name == "attention_prefs") {
    const auto& store = need_state(state.attention_style, "AttentionStyleStore", name);
    return nlohmann::ordered_json::parse(ombrel_client_core::attention_style::attention_prefs(store));
  }
  if (name == "attention_set_prefs") {
    // All three values are read before the store is touched, so a bad bounce leaves notify and
    // badge unchanged too.
    const auto notify = a.boolean("notify");
    const auto badge = a.boolean("badge");
    const auto bounce = a.string("bounce");
    const auto& store = need_state(state.attention_style, "AttentionStyleStore", name);
    if (auto set = ombrel_client_core::attention_style::attention_set_prefs(store, notify, badge, bounce); !set)
      return std::unexpected(set.error());
    return nullptr;
  }
  if (name == "attention_rumble") {
    const auto unread = a.count("unread");
    const auto fresh = a.boolean("fresh");
    const auto loud = a.optional_count("loud");
    const auto& app = need_app(state.app, name);
    const auto& store = need_state(state.attention_style, "AttentionStyleStore", name);
    // No page has that many unread sessions; a count past the badge's
    // range shows as its largest.
    auto badge_range = [](std::uint64_t n) {
      // The limit is applied while the number is still unsigned: 9223372036854775808 becomes
      // 9223372036854775807, where a direct cast would turn it negative.
      return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
    };
    ombrel_client_core::rumble::attention_rumble(app, store, badge_range(unread), fresh,
                                                 loud ? std::optional(badge_range(*loud)) : std::nullopt);
    return nullptr;
  }
  if (name == "webstore_save") {
    const auto text = a.string("json");
    const auto& store = need_state(state.webstore, "WebStore", name);
    if (auto saved = ombrel_client_core::webstore::webstore_save(store, text); !saved)
      return std::unexpected(saved.error());
    return nullptr;
  }
  if (name == "update_state") return update::update_state(need_state(state.updates.get(), "Updates", name));
  if (name == "update_dismiss") {
    const auto version = a.string("version");
    update::update_dismiss(state.app, need_state(state.updates.get(), "Updates", name), version);
    return nullptr;
  }
  if (name == "update_age_snooze") {
    update::update_age_snooze(state.app, need_state(state.updates.get(), "Updates", name));
    return nullptr;
  }
  // Reached when a name has a main row in kTable but no branch above.
  return std::unexpected(not_found(name));
}

// A "task" command, on the runtime. `silent` is set when the call must not
// be answered.
asio::awaitable<Result> run_task(std::string name, json args, Shell& shell, State state, bool& silent) {
  try {
    // `name`, `args` and `state` are parameters by value, so the coroutine frame owns them and
    // they survive each co_await. The frame's copy of the shared pointer keeps the update state
    // alive for as long as the command runs.
    const Args a(name, args);
    if (name == "update_check_now") {
      // The returned reference is dropped on purpose: the call only makes a missing update state
      // fail before any work starts.
      need_state(state.updates.get(), "Updates", name);
      auto checking = update::update_check_now(state.app, state.updates);
      co_await std::move(checking);
      co_return nullptr;
    }
    if (name == "update_set_channel") {
      auto channel = a.string("channel");
      need_state(state.updates.get(), "Updates", name);
      auto changing = update::update_set_channel(state.app, state.updates, std::move(channel));
      auto changed = co_await std::move(changing);
      if (!changed) co_return std::unexpected(changed.error());
      co_return nullptr;
    }
    if (name == "update_install") {
      auto version = a.string("version");
      need_state(state.updates.get(), "Updates", name);
      auto installing = update::update_install(state.app, state.updates, std::move(version));
      auto installed = co_await std::move(installing);
      if (!installed) co_return std::unexpected(installed.error());
      // Set only after the install has succeeded. A refused install returns above and a throw
      // skips this line, so both are still answered.
      silent = true;
      co_return nullptr;
    }
    if (name == "ombrel_open") {
      const auto kind = a.string("kind");
      auto runner = a.string("runner");
      const auto role = a.string("role");
      auto channel = a.channel("onFrame", shell);
      auto& links = need_state(state.links, "HubLinks", name);
      co_return nlohmann::ordered_json(links.open(kind, std::move(runner), role, std::move(channel)));
    }
    if (name == "ombrel_send") {
      const auto conn = a.u32("conn");
      auto data = a.bytes("data");
      auto& links = need_state(state.links, "HubLinks", name);
      // The null answer goes out only after this wait ends, so the page can take it as the end of
      // this send.
      co_await links.send(conn, std::move(data));
      co_return nullptr;
    }
    if (name == "ombrel_add_custom_type") {
      auto id = a.string("id");
      auto label = a.optional_string("label");
      auto list = a.strings("args");
      // The links are not used by this command; the check only makes it fail early when they are
      // absent.
      need_state(state.links, "HubLinks", name);
      auto place = shell.settings_place();
      // The shell has no settings place until hub and runner are joined; until then the command
      // fails with the same text as for missing links.
      if (!place) throw missing_state("HubLinks", name);
      auto added = co_await ombrel_add_custom_type(shell.file_dialog(), *place, std::move(id), std::move(label),
                                                   std::move(list));
      if (!added) co_return std::unexpected(added.error());
      co_return *added;
    }
  } catch (const ArgFailure& failure) {
    co_return std::unexpected(failure.text);
  }
  co_return std::unexpected(not_found(name));
}

}  // namespace

// Compares whole names, case included, by walking the table; the first match wins.
std::optional<Runs> runs(std::string_view name) {
  for (const auto& [command, where] : kTable)
    if (command == name) return where;
  return std::nullopt;
}

std::string not_found(std::string_view name) { return fmt::format("command {} not found", name); }

Dispatcher::Dispatcher(Shell& shell, State state, asio::any_io_executor runtime)
    : shell_(shell), state_(state), runtime_(std::move(runtime)) {}

// The name is looked up before anything is moved, so an unknown one leaves `reply` uncalled and
// the shell can answer it.
bool Dispatcher::call(std::string_view name, json args, Reply reply) {
  const auto where = runs(name);
  if (!where) return false;
  if (*where == Runs::main) {
    Result result;
    try {
      const Args a(name, args);
      result = run_main(name, a, shell_, state_);
    } catch (const ArgFailure& failure) {
      result = std::unexpected(failure.text);
    }
    // Stands outside the try, so something thrown by the reply itself is not taken for a failed
    // command and answered a second time.
    reply(std::move(result));
    return true;
  }
  // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
  // coroutine frame, while captures would live in the lambda object, which is gone once `call`
  // returns and the task may still be running.
  auto task = [](std::string name, json args, Shell& shell, State state, Reply reply) -> asio::awaitable<void> {
    Result result;
    bool silent = false;
    try {
      result = co_await run_task(std::move(name), std::move(args), shell, state, silent);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    if (!silent) reply(std::move(result));
  };
  // The name is copied into a string because the caller's view may not outlive `call`.
  auto started = task(std::string(name), std::move(args), shell_, state_, std::move(reply));
  asio::co_spawn(runtime_, std::move(started), asio::detached);
  return true;
}

}  // namespace ombrel_ardu_desktop::commands
