/*
 * Builds the texts an agent session reads, from registry data and a sender's raw text. mail_head
 * gathers the sender and chain while the registry is readable; mail_line then works from that head
 * alone and adds a form for the running turn when the message is urgent. Text from other parties
 * is fenced with a word that does not occur in it, and their names are reduced to plain words
 * first. Receipts and bus lines are built apart from that path but share its name and header
 * helpers.
 */
#include "runner/bus/mail_text.hpp"

#include <utf8proc.h>

#include <array>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/hostname.hpp"
#include "common/text_class.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/send.hpp"

namespace ombrel_runner::bus::deliver {

namespace {

// Decodes one scalar value at `i` (the input is valid UTF-8; a bad byte is
// taken as itself so nothing loops).
utf8proc_int32_t next_cp(std::string_view s, std::size_t& i) {
  // Callers keep `i` below the size, since the fallback reads the byte at `i`.
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // On bad input utf8proc_iterate returns a negative code and leaves no usable value in cp, so
  // both the value and the step are set by hand.
  if (n <= 0) {
    cp = static_cast<unsigned char>(s[i]);
    i += 1;
  } else {
    i += static_cast<std::size_t>(n);
  }
  return cp;
}

// Four bytes hold the longest UTF-8 form. A value outside the Unicode range encodes to 0 bytes and
// so adds nothing.
void put_cp(std::string& out, utf8proc_int32_t cp) {
  std::array<utf8proc_uint8_t, 4> buf{};
  const auto n = utf8proc_encode_char(cp, buf.data());
  out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Works on bytes. The characters in `extra` are ASCII at every call, so a multibyte character is
// dropped whole: "büro-1" with "-" allowed gives "bro-1". `max` counts the bytes kept, not those
// read.
std::string keep_ascii(std::string_view text, std::string_view extra, std::size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max) break;
    if (ascii_alnum(c) || extra.find(c) != std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::string fenced(std::string_view text, std::string_view word) {
  return fmt::format("--- {} ---\n{}\n--- end {} ---", word, text, word);
}

}  // namespace

// The result points into `text` and lives no longer than it. The cut falls between characters, and
// a text shorter than `n` comes back in full.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) next_cp(text, i);
  return text.substr(0, i);
}

std::string safe_words(std::string_view text) {
  // Letters, numbers, "-" and "_" stay; anything else splits words.
  std::string out;
  std::string word;
  // A space is added only between two words, so runs of quotes, brackets or line breaks shrink to
  // one space: `a"(b)` becomes `a b`.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = next_cp(text, i);
    if (cp == '-' || cp == '_' || ombrel_config_common::is_alphanumeric(static_cast<char32_t>(cp))) {
      put_cp(word, cp);
    } else {
      flush();
    }
  }
  flush();
  // The cut can land right after a space: a 63-character word followed by another leaves 64
  // characters ending in a space, which the next step trims.
  std::string cut(first_chars(out, kNameChars));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut;
}

// The comparison ignores case, spaces, "-" and "_", so that a name cannot pass for a host label by
// its spelling: "OMBREL vask_host" folds to "ombrelvaskhost" and is replaced by the id. A name
// with nothing left after safe_words is replaced too.
std::string peer_name(std::string_view name, std::string_view id) {
  const std::string safe = safe_words(name);
  if (!safe.empty()) {
    std::string folded;
    for (std::size_t i = 0; i < safe.size();) {
      const auto cp = next_cp(safe, i);
      if (ombrel_config_common::is_alphanumeric(static_cast<char32_t>(cp))) put_cp(folded, utf8proc_tolower(cp));
    }
    if (folded.find("ombrelvaskhost") == std::string::npos) return safe;
  }
  return keep_ascii(id, "-.@_", kNameChars);
}

std::string peer_words(std::string_view name, std::string_view kind, std::string_view id) {
  std::string word = safe_words(kind);
  // The fallback also keeps front() below valid, as the word is then never empty.
  if (word.empty()) word = "agent";
  const char first = word.front();
  const bool vowel = std::string_view("aeiouAEIOU").find(first) != std::string_view::npos;
  return fmt::format("\"{}\", {} {} session", peer_name(name, id), vowel ? "an" : "a", word);
}

// Address, description and chain names go in as given, so callers must have made them safe. Only
// the id is filtered here, with no limit on its length.
std::string peer_header(std::string_view address, const std::optional<std::string>& description,
                        const std::vector<std::string>& chain_names, const std::optional<std::string>& msg_id,
                        std::string_view separator) {
  std::string out = fmt::format("Ombrel Vask {} from {}", separator, address);
  if (description) out += fmt::format(" ({})", *description);
  if (!chain_names.empty()) out += fmt::format(" {} via {}", separator, fmt::join(chain_names, " > "));
  if (msg_id) out += fmt::format(" {} id {}", separator, keep_ascii(*msg_id, "-", std::string::npos));
  return out;
}

// Because the text does not contain the word, no line of it can close the fence early. Each call
// draws a new word, so the full text and the short form of one message have different fences.
std::string boundary(std::string_view text) {
  for (;;) {
    std::string word = "b-" + ombrel_config_common::hex_encode(ombrel_config_common::random_bytes(16));
    if (text.find(word) == std::string_view::npos) return word;
  }
}

std::string peer_mail_text(std::string_view header, std::string_view preamble, std::string_view text) {
  return fmt::format("{}\n{}\n{}", header, preamble, fenced(text, boundary(text)));
}

// The text is cut before it is fenced, so the limit counts the sender's characters alone and the
// end marker is never lost. The note stands outside the fence, apart from the sender's words.
std::string peer_brief_text(std::string_view header, std::string_view preamble, std::string_view text) {
  return fmt::format("{}\n({})", peer_mail_text(header, preamble, first_chars(text, kShortFormChars)),
                     kShortFormNote);
}

// Used for the user's own messages, hence no preamble. The note's promise that the message does
// not come again holds because mail_brief finishes a message marked whole.
std::string whole_in_turn_text(std::string_view header, std::string_view text) {
  return fmt::format("{}\n{}\n({})", header, fenced(text, boundary(text)), kWholeInTurnNote);
}

std::string host_label(const std::optional<std::string>& host) {
  std::string kept = host ? keep_ascii(*host, "-_", kNameChars) : std::string();
  if (kept.empty()) kept = "unknown";
  return fmt::format("OmbrelVask-Host-[{}]", kept);
}

// The host name is read once, at the first call, and a later change of it is not seen. The
// reference stays valid, and C++ makes the first call safe across threads.
const std::string& own_host_label() {
  static const std::string label = host_label(ombrel_config_common::hostname::machine_hostname_short());
  return label;
}

std::string bus_line_text(std::string_view text) {
  return fmt::format("{}\n{}", peer_header(kBusAddress, std::nullopt, {}, std::nullopt), text);
}

// Parts of a minute are dropped: 7,200,000 gives "2 h", 5,400,000 gives "90 min" and 90,000 gives
// "1 min".
std::string window_text(std::uint64_t ms) {
  const std::uint64_t minutes = ms / 60'000;
  if (ms >= 3'600'000 && minutes % 60 == 0) return fmt::format("{} h", ms / 3'600'000);
  return fmt::format("{} min", minutes);
}

std::string receipt_text(std::string_view msg_id, std::string_view to, std::string_view to_name, std::uint8_t kind,
                         std::uint64_t number, std::uint64_t queue_window_ms, std::uint64_t turn_window_ms) {
  const std::string safe = peer_name(to_name, to);
  // When peer_name has fallen back to the id, the address is shown alone instead of twice.
  const std::string shown = safe == to ? std::string(to) : fmt::format("{} (\"{}\")", to, safe);
  const std::string qw = window_text(queue_window_ms);
  const std::string dropped = fmt::format("not delivered: your message {} to {} was dropped — ", msg_id, shown);
  switch (kind) {
    case 0: return dropped + fmt::format("the recipient did not take it within {}.", qw);
    case 1:
      return dropped + fmt::format(
                           "the recipient's session runs but did not come up within {} (it gets mail once the user "
                           "gave it a first prompt).",
                           qw);
    case 2: return dropped + "the recipient's session ended before it came up.";
    case 3: return dropped + fmt::format("the recipient's mail is off, and it waited {}.", qw);
    case 4: return dropped + "the user has not connected the recipient's agent to the bus.";
    case 5: return dropped + fmt::format("the user did not let it through within {}.", qw);
    case 6: return fmt::format("not delivered: the user did not let your message {} to {} through.", msg_id, shown);
    case 7: return dropped + "the recipient left the bus.";
    case 8:
      return fmt::format("not delivered: the user let your message {} to {} through, but it did not take it.", msg_id,
                         shown);
    case 9:
      return dropped + fmt::format(
                           "it is too long for a codex session on Windows: shorten it by at least {} characters.",
                           number);
    case 10:
      return fmt::format(
          "not confirmed: your message {} to {} was taken by its session, but its turn did not begin within {}; it "
          "may or may not have reached it.",
          msg_id, shown, window_text(turn_window_ms));
    // Every kind without a case of its own reads as delivered, so a new kind needs its case above.
    default: return fmt::format("delivered: your message {} to {} has now reached it.", msg_id, shown);
  }
}

// Names come back raw; a caller that shows one must pass it through peer_name, as chain_names
// does.
std::string party_name(const model::Registry& r, std::string_view id) {
  if (id == kBusAddress) return std::string(kBusAddress);
  if (id == kHostAddress) return own_host_label();
  if (const auto* m = model::by_id(r, id)) return m->name;
  if (const auto* p = model::provider_by_id(r, id)) return p->name;
  return "gone";
}

SenderView sender_view(const model::Registry& r, const ombrel_proto::Sender& from) {
  using Kind = ombrel_proto::Sender::Kind;
  switch (from.kind) {
    case Kind::Host: return {std::string(kHostAddress), std::string("the user")};
    case Kind::Mailbox: {
      const auto* m = model::by_id(r, from.id);
      const std::string name = m ? m->name : "gone";
      // The declared agent goes before the session's kind. A mailbox no longer in the registry
      // still shows its address, with "gone" as its name.
      const std::string kind = m ? m->agent.value_or(m->kind) : "agent";
      return {from.id, peer_words(name, kind, from.id)};
    }
    case Kind::Provider: {
      const auto* p = model::provider_by_id(r, from.id);
      return {from.id,
              fmt::format("\"{}\", a provider outside Ombrel Vask", peer_name(p ? p->name : "gone", from.id))};
    }
  }
  return {from.id, std::nullopt};
}

std::vector<std::string> chain_names(const model::Registry& r, const ombrel_proto::Chain& chain,
                                     const ombrel_proto::Sender& from) {
  std::vector<std::string> out;
  // Checked before the sender is added, or a message outside any chain would show its own sender
  // as a chain.
  if (chain.via.empty()) return out;
  const auto extended = model::chain_then(chain, from);
  // The host appears here as "host": its label is just what peer_name turns away, so the id is
  // used.
  for (const auto& id : extended.via) out.push_back(peer_name(party_name(r, id), id));
  return out;
}

// The head owns its strings, so it can be used after the bus lock is released.
MailHead mail_head(const model::Registry& r, const model::Queued& message) {
  const SenderView view = sender_view(r, message.from);
  return {peer_header(view.address, view.description, chain_names(r, message.chain, message.from), message.id),
          message.from.kind};
}

// The user's text goes in unfenced, other parties' text fenced under a preamble. An urgent message
// from the user is offered whole if the link takes that, else as a bare notice without its text.
// Other parties' urgent messages get the short form whatever the link takes, and are not marked
// whole.
ombrel_connector::wire::Mail mail_line(const MailHead& head, const model::Queued& message, bool takes_whole) {
  using Kind = ombrel_proto::Sender::Kind;
  ombrel_connector::wire::Mail mail;
  mail.id = message.id;
  const bool urgent = message.level == ombrel_proto::BusLevel::urg;
  if (message.level != ombrel_proto::BusLevel::norm) mail.level = std::string(message.level.name());
  if (head.from == Kind::Host) {
    mail.text = fmt::format("{}\n{}", head.header, message.text);
    if (urgent) {
      mail.brief = takes_whole ? whole_in_turn_text(head.header, message.text) : std::string(kPreviewNotice);
      mail.whole = takes_whole;
    }
  } else {
    const std::string_view preamble = head.from == Kind::Mailbox ? kSessionPreamble : kProviderPreamble;
    mail.text = peer_mail_text(head.header, preamble, message.text);
    if (urgent) mail.brief = peer_brief_text(head.header, preamble, message.text);
  }
  return mail;
}

}  // namespace ombrel_runner::bus::deliver
