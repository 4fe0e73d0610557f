/*
 * Builds the script that gives the page its shell object, and handles the messages that script
 * sends back. A message is parsed, sorted by its "k" field and passed to the command table or the
 * host; the outcome goes to the Answer callback, and answer_text puts it into the JSON form the
 * script unpacks. Window and opener calls are checked here against fixed lists before the host
 * sees them, so the page's script is not what enforces the limits. No state is kept between
 * messages; channels and listeners live on the page's side.
 */
#include "ardu_desktop/bridge.hpp"

#include <fmt/format.h>

namespace ombrel_ardu_desktop::bridge {

using nlohmann::json;

namespace {

// The page's side. `CALL` is replaced by the transport.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__OMBREL_SHELL__) return;
  const call = (CALL);
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  let nextListener = 1;
  const send = (msg) => call(JSON.stringify(msg)).then((text) => {
    const answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
    return answer.ok;
  });
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
      this.onclose = null;
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  // The engine's own decoder where it has one: on a flood of output it takes
  // a tenth of the time of the loop below, on the page's thread.
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64.bind(Uint8Array) : null;
  const decode = (text) => {
    if (fromBase64) return fromBase64(text);
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  };
  const guarded = (what, fn) => {
    try { fn(); } catch (e) { console.error('ombrel: ' + what + ' failed', e); }
  };
  // [[channel id, frame (base64 text or bytes) or null for the end], ...], in order.
  const deliver = (ops) => {
    for (const [id, data] of ops) {
      const ch = channels.get(id);
      if (!ch) continue;
      if (data === null) {
        channels.delete(id);
        if (typeof ch.onclose === 'function') guarded('channel close', () => ch.onclose());
      } else if (typeof ch.onmessage === 'function') {
        const bytes = typeof data === 'string' ? decode(data) : data;
        guarded('channel message', () => ch.onmessage(bytes));
      }
    }
  };
  const event = (name, payload) => {
    for (const l of [...listeners.values()]) {
      if (l.event === name) guarded('event handler', () => l.handler({ event: name, payload }));
    }
  };
  const win = (op) => () => send({ k: 'window', op });
  const opener = (op) => (arg) => send({ k: 'opener', op, arg: String(arg) }).then(() => undefined);
  const shell = {
    invoke: (cmd, args) => send({ k: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
    Channel,
    listen: (name, handler) => {
      const id = nextListener++;
      listeners.set(id, { event: String(name), handler });
      return Promise.resolve(() => { listeners.delete(id); });
    },
    emit: (name, payload) => {
      const p = payload === undefined ? null : payload;
      event(String(name), p);
      return send({ k: 'emit', event: String(name), payload: p }).then(() => undefined);
    },
    window: Object.freeze({
      setFocus: win('setFocus'), close: win('close'), isFullscreen: win('isFullscreen'),
      isMaximized: win('isMaximized'), minimize: win('minimize'), maximize: win('maximize'),
      unmaximize: win('unmaximize'), toggleMaximize: win('toggleMaximize'), startDragging: win('startDragging'),
    }),
    opener: Object.freeze({
      openUrl: opener('openUrl'), openPath: opener('openPath'), revealItemInDir: opener('revealItemInDir'),
    }),
    notification: Object.freeze({ isPermissionGranted: () => Promise.resolve(true) }),
  };
  Object.defineProperty(shell, '__deliver', { value: deliver });
  Object.defineProperty(shell, '__event', { value: event });
  Object.defineProperty(window, '__OMBREL_SHELL__', { value: Object.freeze(shell), enumerable: true });
})();
)JS";

// The window operations the capability "ardu-main" allows.
constexpr std::string_view kWindowOps[] = {"setFocus",   "close",      "isFullscreen",   "isMaximized",  "minimize",
                                           "maximize",   "unmaximize", "toggleMaximize", "startDragging"};

// Every call of the bridge outside the capability gets this refusal.
std::string refused(std::string_view call) { return fmt::format("{} not allowed by the capability ardu-main", call); }

}  // namespace

// Replaces the first "CALL" in the script, which is the placeholder inside the parentheses, so new
// script text above that line must not contain the word. The expression goes in unescaped and has
// to be valid script by itself; the parentheses let it be an arrow function.
std::string page_script(std::string_view transport_call) {
  std::string script(kScript);
  script.replace(script.find("CALL"), 4, transport_call);
  return script;
}

// Reads the text that a Channel's toJSON writes: "__CHANNEL__:7" gives 7, while "__CHANNEL__:",
// "__CHANNEL__:-7" and "__CHANNEL__:7x" give none.
std::optional<std::uint32_t> channel_id(std::string_view ref) {
  if (!ref.starts_with(kChannelPrefix)) return std::nullopt;
  const auto digits = ref.substr(kChannelPrefix.size());
  // The largest 32-bit number, 4294967295, has ten digits. Ten digits reach at most 9999999999,
  // which fits in 64 bits, so the loop below cannot overflow.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The page counts its channels from 1, so 0 names none. The upper test catches ten-digit numbers
  // that are too large, such as 4294967296, before the cast would wrap them to 0.
  if (id == 0 || id > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

bool openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme == "mailto" || scheme == "tel" || scheme == "http" || scheme == "https";
}

// The script tells failure by the presence of "err", not by its value, so exactly one of the two
// keys is written. A command without a value gives {"ok":null}.
std::string answer_text(const commands::Result& result) {
  nlohmann::ordered_json answer;
  if (result) {
    answer["ok"] = *result;
  } else {
    answer["err"] = result.error();
  }
  // With its default error handler, dump throws on text that is not UTF-8; the replace handler
  // keeps such an answer deliverable. The other arguments are the defaults, giving compact text on
  // one line.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes one message to one answer. Apart from "invoke", whose command may reply later, the answer
// is given before this returns.
void handle(std::string_view text, const Dispatch& dispatch, Host& host, Answer answer) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // falls into the refusal below.
  const json message = json::parse(text, nullptr, false);
  // The order matters: on a const object, operator[] with a missing key is undefined behaviour, so
  // contains must come first.
  if (!message.is_object() || !message.contains("k") || !message["k"].is_string()) {
    answer(std::unexpected(std::string("malformed bridge message")));
    return;
  }
  const std::string kind = message["k"].get<std::string>();
  // A missing field or one of another type reads as empty text. For "op" that matches no allowed
  // operation and ends in a refusal.
  auto text_of = [&](const char* key) -> std::string {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (kind == "invoke") {
    const std::string cmd = text_of("cmd");
    // Only missing arguments become an empty object; a value that is present goes on in whatever
    // JSON type the page sent, and the command has to check it.
    json args = message.contains("args") ? message["args"] : json::object();
    // The reply holds its own copy of the answer callback, because a command may use it after this
    // call has returned.
    auto reply = [answer](commands::Result result) { answer(result); };
    // The answer is sent here only when the table does not know the name. A dispatch that returns
    // false must therefore not have called the reply, or the message would be answered twice.
    if (!dispatch(cmd, std::move(args), reply)) answer(std::unexpected(commands::not_found(cmd)));
    return;
  }
  if (kind == "emit") {
    host.page_event(text_of("event"), message.contains("payload") ? message["payload"] : json());
    // Sent after the host has taken the event; a null result becomes {"ok":null} and resolves the
    // page's promise.
    answer(nullptr);
    return;
  }
  if (kind == "window") {
    const std::string op = text_of("op");
    // The host receives an operation only on an exact match with the list, so a new window call
    // needs an entry there as well as in the script.
    for (std::string_view allowed : kWindowOps) {
      if (op == allowed) {
        answer(host.window_call(op));
        return;
      }
    }
    answer(std::unexpected(refused("window." + op)));
    return;
  }
  if (kind == "opener") {
    // The capability grants opening an address and revealing an item, not
    // opening a local path: a page must not make the desktop run a file.
    const std::string op = text_of("op");
    const std::string arg = text_of("arg");
    // Starts as the refusal, and only the two branches below replace it. "openPath" matches
    // neither, so the page gets "opener.openPath not allowed by the capability ardu-main".
    std::expected<void, std::string> done = std::unexpected(refused("opener." + op));
    if (op == "openUrl") {
      done = openable_url(arg) ? host.open_url(arg) : std::unexpected(fmt::format("not allowed to open url {}", arg));
    } else if (op == "revealItemInDir") {
      done = host.reveal_item(arg);
    }
    // A success without a value has to become an explicit null, since Result carries JSON; an
    // error text passes through unchanged.
    answer(done ? commands::Result(nullptr) : commands::Result(std::unexpected(done.error())));
    return;
  }
  // Unknown kinds are answered too, because the page's promise would otherwise stay pending.
  answer(std::unexpected(fmt::format("unknown bridge message {}", kind)));
}

}  // namespace ombrel_ardu_desktop::bridge
