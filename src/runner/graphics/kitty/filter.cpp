/*
 * Splits a program's output into bytes that pass at once and graphics commands (ESC _ G up to ESC
 * \), which are held until complete. feed is a state machine; its state, the half-read command_
 * and the open transfer in pending_ outlive the call, so a sequence may be cut between chunks at
 * any byte. A complete command goes to handle, which parses it and picks continuation, direct or
 * file_media. They all add to one GraphicsOutcome, in order of arrival. Whatever breaks off an
 * open transfer goes through remove_pending or abort, so that the receiving side is told to end it
 * too.
 */
#include "runner/graphics/kitty/filter.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/base64.hpp"
#include "common/text.hpp"

namespace ombrel_runner::kitty {
namespace {

constexpr char ESC = 0x1b;
constexpr char CAN = 0x18;
constexpr char SUB = 0x1a;
constexpr std::string_view kSt = "\x1b\\";
constexpr std::size_t kControlMax = 512;

// A number: at most one leading "+", then one or more digits, within 64 bits.
std::optional<std::uint64_t> number(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  // A value of 2^64 or more is reported as out of range here and gives none.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The file path a file command carries: base64 without padding (one trailing
// "==" or "=" is tolerated) and without stray bits in its last character,
// decoding to an absolute UTF-8 path.
std::optional<std::string> payload_path(std::string_view payload) {
  if (payload.ends_with("=="))
    payload.remove_suffix(2);
  else if (payload.ends_with("="))
    payload.remove_suffix(1);
  if (payload.find('=') != std::string_view::npos) return std::nullopt;
  // Two last characters hold 12 bits for one byte, so the low 4 bits of the second must be 0;
  // three hold 18 bits for two bytes, leaving 2. "Lw" is "/", since w is 48 with its low 4 bits
  // clear; "Lx" (49) is refused.
  if (const auto tail = payload.size() % 4; tail == 2 || tail == 3) {
    const int last = sextet(payload.back());
    if (last < 0 || (last & (tail == 2 ? 0x0f : 0x03)) != 0) return std::nullopt;
  }
  auto bytes = ombrel_config_common::base64_decode(payload);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string path(bytes->begin(), bytes->end());
  if (path.front() != '/' || !ombrel_config_common::is_utf8(path)) return std::nullopt;
  return path;
}

// The first ESC "_" in [p, end), or end.
const char* find_apc(const char* p, const char* end) {
  // The search leaves out the last byte, so p[1] stays inside the range; an ESC at the very end is
  // not reported.
  for (; end - p >= 2; ++p) {
    p = static_cast<const char*>(std::memchr(p, ESC, static_cast<std::size_t>(end - p - 1)));
    if (p == nullptr) return end;
    if (p[1] == '_') return p;
  }
  return end;
}

// Appends [p, end) to `out` up to the first ESC "_"; gives where it stopped
// (the ESC of that pair, or end). Output is mostly plain text and escape
// sequences other than APCs, and "_" is rare in it, so this is one pass
// that copies while it looks for "_", 64 bytes at a time, and looks closer
// only at a block that holds one.
const char* append_until_apc(std::string& out, const char* p, const char* end) {
  const char* stop = end;
  const std::size_t old = out.size();
  // The string grows without being zero-filled first, and the returned length drops the part that
  // was not used.
  out.resize_and_overwrite(old + static_cast<std::size_t>(end - p), [&](char* buf, std::size_t) {
    char* dst = buf + old;
    const char* src = p;
#if defined(__SSE2__)
    const __m128i underscore = _mm_set1_epi8('_');
    while (end - src >= 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, underscore), _mm_cmpeq_epi8(b, underscore)),
                                       _mm_or_si128(_mm_cmpeq_epi8(c, underscore), _mm_cmpeq_epi8(d, underscore)));
      if (_mm_movemask_epi8(any) != 0) {
        // An APC may begin here, or with the ESC that ended the block before.
        const char* found = find_apc(src > p ? src - 1 : src, src + 64);
        if (found != src + 64) {
          // When the pair lies across two blocks, found is src - 1: its ESC was copied with the
          // block before, so nothing is copied now and the returned length cuts that ESC off
          // again.
          if (found > src) std::memcpy(dst, src, static_cast<std::size_t>(found - src));
          stop = found;
          return old + static_cast<std::size_t>(stop - p);
        }
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), d);
      dst += 64;
      src += 64;
    }
#endif
    // The remainder also starts one byte back, for an ESC that ended the last full block.
    stop = find_apc(src > p ? src - 1 : src, end);
    if (stop > src) std::memcpy(dst, src, static_cast<std::size_t>(stop - src));
    return old + static_cast<std::size_t>(stop - p);
  });
  return stop;
}

}  // namespace

// Splits key=value pieces at commas; empty pieces are skipped, and a piece of another shape
// refuses the whole command. O, S, m and t are taken out, while other keys stay in rest as
// written: "a=T,t=f,i=7,S=100" gives size 100, id 7, letter f and rest "a=T,i=7". When a key other
// than t repeats, the last one counts.
std::optional<GraphicsCommand> parse_control(std::string_view control) {
  if (control.size() > kControlMax) return std::nullopt;
  GraphicsCommand cmd;
  bool medium_seen = false;
  std::size_t pos = 0;
  while (pos <= control.size()) {
    std::size_t comma = control.find(',', pos);
    if (comma == std::string_view::npos) comma = control.size();
    const std::string_view piece = control.substr(pos, comma - pos);
    pos = comma + 1;
    if (piece.empty()) continue;
    if (piece.size() < 2 || piece[1] != '=') return std::nullopt;
    const char key = piece[0];
    const std::string_view value = piece.substr(2);
    bool kept = true;
    switch (key) {
      case 'O': {
        auto n = number(value);
        // An unreadable offset or size refuses the command, since a guess would read the wrong
        // range; an unreadable i or q only falls back to no id or 0.
        if (!n) return std::nullopt;
        cmd.offset = *n;
        kept = false;
        break;
      }
      case 'S': {
        auto n = number(value);
        if (!n) return std::nullopt;
        cmd.size = *n;
        kept = false;
        break;
      }
      case 'm':
        // Only the value 1 means that more follows; "m=2" or an unreadable number ends the
        // transfer.
        cmd.more = number(value) == std::optional<std::uint64_t>(1);
        kept = false;
        break;
      case 't': {
        Medium medium = Medium::Unknown;
        char letter = 0;
        if (value.size() == 1) {
          letter = value[0];
          if (letter == 'd')
            medium = Medium::Direct;
          else if (letter == 'f' || letter == 't' || letter == 's')
            medium = Medium::FileLike;
        }
        if (medium != Medium::FileLike) letter = medium == Medium::Direct ? 'd' : 0;
        // Repeating the same medium is fine, but "t=d,t=f" becomes Unknown. It stays so, because a
        // later known medium differs from Unknown again.
        if (medium_seen && (medium != cmd.medium || letter != cmd.medium_letter)) medium = Medium::Unknown;
        cmd.medium = medium;
        cmd.medium_letter = medium == Medium::Unknown ? 0 : letter;
        medium_seen = true;
        kept = false;
        break;
      }
      case 'a':
        cmd.action = value.empty() ? std::nullopt : std::optional<char>(value[0]);
        break;
      case 'd':
        cmd.del = value.empty() ? std::nullopt : std::optional<char>(value[0]);
        break;
      case 'i': {
        auto n = number(value);
        // An id beyond 32 bits counts as absent rather than being cut down to another picture's
        // id.
        cmd.id = n && *n <= 0xffffffffu ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
        break;
      }
      case 'q': {
        auto n = number(value);
        cmd.quiet = n ? static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, 2)) : 0;
        break;
      }
      default:
        break;
    }
    if (kept) {
      if (!cmd.rest.empty()) cmd.rest.push_back(',');
      cmd.rest.append(piece);
    }
  }
  return cmd;
}

std::optional<std::string> answer(const GraphicsCommand& command, std::string_view message) {
  if (!command.id) return std::nullopt;
  // q=1 silences only the OK, q=2 every message.
  if (message == kOk ? command.quiet != 0 : command.quiet >= 2) return std::nullopt;
  std::string out = "\x1b_Gi=";
  out += std::to_string(*command.id);
  out += ';';
  out += message;
  out += kSt;
  return out;
}

void GraphicsFilter::abort(std::optional<std::uint32_t> id, GraphicsOutcome& out) {
  // Closes the transfer left open at the receiver, which would otherwise take later data as its
  // continuation; q=2 keeps it from answering. With an id, the picture is deleted as well and a
  // Forget is recorded.
  out.passed += "\x1b_Gq=2,m=0;\x1b\\";
  if (id) {
    out.passed += "\x1b_Ga=d,d=I,i=";
    out.passed += std::to_string(*id);
    out.passed += ",q=2\x1b\\";
    out.actions.emplace_back(Forget{*id});
  }
}

void GraphicsFilter::remove_pending(GraphicsOutcome& out) {
  if (!pending_) return;
  auto taken = std::move(*pending_);
  pending_.reset();
  // An aborted transfer has already had its closing bytes written, so they are not sent twice.
  if (!taken.aborted) abort(taken.id, out);
}

GraphicsOutcome GraphicsFilter::feed(std::string_view chunk, Instant now) {
  GraphicsOutcome out;
  out.passed.reserve(chunk.size());

  // Age is looked at only when output arrives; no timer runs here. This comes before the chunk is
  // read, so a late part does not join a transfer already given up.
  if (pending_ && since(pending_->last, now) > limits_.stale_after) remove_pending(out);
  // A command never finished must not swallow output for good: after the limit its text is dropped
  // and this chunk is read as ordinary output.
  if ((state_ == State::Command || state_ == State::CommandEscape) && since(started_, now) > limits_.stale_after) {
    command_.clear();
    remove_pending(out);
    state_ = State::Ground;
  }

  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end) {
    switch (state_) {
      case State::Ground: {
        // Everything up to the next ESC "_" passes at once: an ESC followed
        // by any other byte passes with it. An ESC at the chunk's end waits.
        const char* apc = append_until_apc(out.passed, p, end);
        if (apc != end) {
          // Both bytes are held back until the next one shows whether this is a graphics command.
          p = apc + 2;
          state_ = State::StringStart;
        } else {
          p = end;
          if (end[-1] == ESC) {
            // The ESC was copied with the rest; it is taken back because the next chunk may begin
            // with "_".
            out.passed.pop_back();
            state_ = State::Escape;
          }
        }
        break;
      }
      case State::Escape: {
        const char c = *p++;
        // The first ESC passes and the new one is held in its place, so the state stays.
        if (c == ESC) {
          out.passed.push_back(ESC);
        } else if (c == '_') {
          state_ = State::StringStart;
        } else {
          out.passed.push_back(ESC);
          out.passed.push_back(c);
          state_ = State::Ground;
        }
        break;
      }
      case State::StringStart: {
        const char c = *p++;
        if (c == ESC) {
          // This string is no graphics command, so its held start passes, and the new ESC may
          // begin another sequence.
          out.passed += "\x1b_";
          state_ = State::Escape;
        } else if (c == 'G') {
          // The start is stored too, so that the command can be passed on unchanged and handle can
          // cut fixed lengths off both ends.
          command_.assign("\x1b_G");
          started_ = now;
          skipping_ = false;
          state_ = State::Command;
        } else {
          out.passed += "\x1b_";
          out.passed.push_back(c);
          state_ = State::Ground;
        }
        break;
      }
      case State::Command: {
        // The run of ordinary bytes up to the next ESC, CAN or SUB.
        const char* stop = std::find_if(p, end, [](char c) { return c == ESC || c == CAN || c == SUB; });
        if (stop > p) {
          if (!skipping_) {
            const std::size_t run = static_cast<std::size_t>(stop - p);
            const std::size_t room = command_.size() >= kCommandCeiling ? 0 : kCommandCeiling - command_.size();
            if (run <= room) {
              command_.append(p, run);
            } else {
              // The byte after the ceiling gives the command up.
              command_.clear();
              // From here the bytes are only searched for the end of the command, so an endless
              // one takes no more memory.
              skipping_ = true;
            }
          }
          p = stop;
          break;
        }
        const char c = *p++;
        if (c == ESC) {
          state_ = State::CommandEscape;
        } else {  // CAN or SUB
          // CAN and SUB cancel the command; the cancelling byte is dropped with it.
          command_.clear();
          remove_pending(out);
          state_ = State::Ground;
        }
        break;
      }
      case State::CommandEscape: {
        const char c = *p;
        if (c == '\\') {
          ++p;
          // The text of a skipped command is gone, so it cannot be handled; it may have been part
          // of the open transfer, which is therefore ended.
          if (skipping_) {
            command_.clear();
            remove_pending(out);
          } else {
            command_ += kSt;
            handle(out, now);
            command_.clear();
          }
          state_ = State::Ground;
        } else {
          // Not an ST: the command breaks off and this byte is looked at
          // again after an ESC.
          command_.clear();
          remove_pending(out);
          state_ = State::Escape;
        }
        break;
      }
    }
  }
  return out;
}

void GraphicsFilter::handle(GraphicsOutcome& out, Instant now) {
  // Cuts 3 bytes of ESC _ G and 2 of ESC \. A complete command has at least these 5, so the
  // subtraction cannot wrap.
  const std::string_view body = std::string_view(command_).substr(3, command_.size() - 5);
  const std::size_t semi = body.find(';');
  const std::string_view control = semi == std::string_view::npos ? body : body.substr(0, semi);
  auto parsed = parse_control(control);
  // A command whose control part does not parse is dropped: neither passed nor answered.
  if (!parsed) return;
  const GraphicsCommand& cmd = *parsed;

  if (cmd.medium == Medium::Direct) {
    const bool transmit = !cmd.action || *cmd.action == 't' || *cmd.action == 'T';
    // With pictures_ off, direct picture data passes without being tracked. With it on, a command
    // with neither id nor action is taken as the next part of the open transfer.
    if (!pictures_ && transmit) {
      out.passed += command_;
    } else if (pictures_ && !cmd.id && !cmd.action) {
      continuation(cmd, out, now);
    } else {
      direct(cmd, out, now);
    }
    return;
  }
  file_media(cmd, out);
}

void GraphicsFilter::continuation(const GraphicsCommand& cmd, GraphicsOutcome& out, Instant now) {
  if (!pending_) {
    out.passed += command_;
    // A first part with neither id nor action is tracked without an id, so it is never kept at its
    // end, but it can still be closed when broken off.
    if (cmd.more) pending_ = PendingTransfer{command_, std::nullopt, now, false};
    return;
  }
  auto& pending = *pending_;
  if (pending.aborted) {
    pending.last = now;
  } else if (pending.bytes.size() + command_.size() > limits_.largest_sequence) {
    // The transfer stays pending as aborted, so its remaining parts are swallowed up to the one
    // without m=1 instead of passing as a new transfer. A total equal to the limit still fits.
    abort(pending.id, out);
    pending.aborted = true;
    pending.last = now;
  } else {
    out.passed += command_;
    pending.bytes += command_;
    pending.last = now;
  }
  if (!cmd.more) {
    // pending refers into pending_, so its content is moved out before the reset.
    auto ended = std::move(pending);
    pending_.reset();
    if (!ended.aborted && ended.id) out.actions.emplace_back(Keep{std::move(ended.bytes), *ended.id});
  }
}

void GraphicsFilter::direct(const GraphicsCommand& cmd, GraphicsOutcome& out, Instant now) {
  const char action = cmd.action.value_or('t');
  switch (action) {
    case 't':
    case 'T':
      // A new transfer breaks off an open one, whose closing bytes must go out before the new
      // data.
      remove_pending(out);
      out.passed += command_;
      if (cmd.more)
        pending_ = PendingTransfer{command_, cmd.id, now, false};
      else if (cmd.id)
        out.actions.emplace_back(Keep{command_, *cmd.id});
      return;
    case 'q':
      if (pictures_) {
        // The query is answered here and not passed on, so the receiver does not answer it a
        // second time.
        if (auto a = answer(cmd, kOk)) out.answers.push_back(std::move(*a));
      } else {
        out.passed += command_;
      }
      return;
    case 'd':
      out.passed += command_;
      // A delete without d counts as d=a. Other kinds of delete pass too, but leave no action
      // behind.
      if (!cmd.del || *cmd.del == 'a' || *cmd.del == 'A')
        out.actions.emplace_back(ForgetAll{});
      else if ((*cmd.del == 'i' || *cmd.del == 'I') && cmd.id)
        out.actions.emplace_back(Forget{*cmd.id});
      return;
    default:
      out.passed += command_;
      return;
  }
}

void GraphicsFilter::file_media(const GraphicsCommand& cmd, GraphicsOutcome& out) {
  remove_pending(out);
  const char action = cmd.action.value_or('t');
  const std::string_view body = std::string_view(command_).substr(3, command_.size() - 5);
  const std::size_t semi = body.find(';');
  std::optional<std::string> path;
  // Shared memory (t=s), an unknown medium, m=1, other actions and a missing payload leave path
  // empty and are answered with kNotRead. The file command itself is never passed on.
  if (cmd.medium == Medium::FileLike && (cmd.medium_letter == 'f' || cmd.medium_letter == 't') && !cmd.more &&
      (action == 'T' || action == 't' || action == 'q') && semi != std::string_view::npos)
    path = payload_path(body.substr(semi + 1));
  if (!path) {
    if (auto a = answer(cmd, kNotRead)) out.answers.push_back(std::move(*a));
    return;
  }
  // Taken before the push, the size is the index of the read added next. The read also notes how
  // many bytes had passed by then, which is why remove_pending had to write its bytes first.
  out.actions.emplace_back(FromRead{out.reads.size()});
  out.reads.push_back(FileRead{cmd, out.passed.size(), action == 'q', cmd.medium_letter, std::move(*path)});
}

}  // namespace ombrel_runner::kitty
