/*
 * Splits a byte stream into text, controls and escape sequences, and reports each to a handler. A
 * table built at compile time gives an action and a next state for each state and byte;
 * advance_with walks it, with shortcuts for plain text, short UTF-8 characters and CSI parameters.
 * The state, the parameters, the OSC buffer and a half-read character live in the Tokenizer, so
 * input may be cut at any byte between calls. On a state change the order is leave, action, enter.
 * Parser joins the tokenizer to a screen through a Perform.
 */
#include "termscreen/parser.hpp"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "termscreen/perform.hpp"

namespace termscreen::parser {

namespace {

// Transition actions. Entry and exit actions belong to states (enter/leave).
enum Action : std::uint8_t {
  // An action shares a byte with the next state, so its value must fit in four bits. kNone and
  // kIgnore both do nothing: kNone stands in rules that only change state, kIgnore fills the
  // entries no rule covers.
  kNone,
  kIgnore,
  kPrint,
  kExecute,
  kCollect,
  kParam,
  kEscDispatch,
  kCsiDispatch,
  kHook,
  kPut,
  kOscPut,
  kUtf8,
};

// The largest value a nibble holds, so no State may have the number 15. Staying is not the same as
// naming the current state as next: only the latter runs leave and enter.
constexpr std::uint8_t kStay = 15;

struct Rule {
  State state;
  std::uint8_t lo, hi;
  Action action;
  std::uint8_t next;  // a State, or kStay
};

constexpr std::uint8_t to(State s) { return static_cast<std::uint8_t>(s); }

using S = State;

// The transitions of every state, read top to bottom. Bytes a state does not
// list are ignored. The "anywhere" rules below override these.
constexpr Rule kRules[] = {
    // Ground: text and C0 controls.
    {S::Ground, 0x00, 0x17, kExecute, kStay},
    {S::Ground, 0x19, 0x19, kExecute, kStay},
    {S::Ground, 0x1c, 0x1f, kExecute, kStay},
    {S::Ground, 0x20, 0x7f, kPrint, kStay},
    {S::Ground, 0x80, 0xff, kUtf8, kStay},

    // ESC seen.
    {S::Escape, 0x00, 0x17, kExecute, kStay},
    {S::Escape, 0x19, 0x19, kExecute, kStay},
    {S::Escape, 0x1c, 0x1f, kExecute, kStay},
    {S::Escape, 0x20, 0x2f, kCollect, to(S::EscapeIntermediate)},
    {S::Escape, 0x30, 0x4f, kEscDispatch, to(S::Ground)},
    {S::Escape, 0x50, 0x50, kNone, to(S::DcsEntry)},        // P
    {S::Escape, 0x51, 0x57, kEscDispatch, to(S::Ground)},
    {S::Escape, 0x58, 0x58, kNone, to(S::SosPmApcString)},  // X
    {S::Escape, 0x59, 0x5a, kEscDispatch, to(S::Ground)},
    {S::Escape, 0x5b, 0x5b, kNone, to(S::CsiEntry)},        // [
    {S::Escape, 0x5c, 0x5c, kEscDispatch, to(S::Ground)},
    {S::Escape, 0x5d, 0x5d, kNone, to(S::OscString)},       // ]
    {S::Escape, 0x5e, 0x5f, kNone, to(S::SosPmApcString)},  // ^ _
    {S::Escape, 0x60, 0x7e, kEscDispatch, to(S::Ground)},

    {S::EscapeIntermediate, 0x00, 0x17, kExecute, kStay},
    {S::EscapeIntermediate, 0x19, 0x19, kExecute, kStay},
    {S::EscapeIntermediate, 0x1c, 0x1f, kExecute, kStay},
    {S::EscapeIntermediate, 0x20, 0x2f, kCollect, kStay},
    {S::EscapeIntermediate, 0x30, 0x7e, kEscDispatch, to(S::Ground)},

    // Control sequences.
    {S::CsiEntry, 0x00, 0x17, kExecute, kStay},
    {S::CsiEntry, 0x19, 0x19, kExecute, kStay},
    {S::CsiEntry, 0x1c, 0x1f, kExecute, kStay},
    {S::CsiEntry, 0x20, 0x2f, kCollect, to(S::CsiIntermediate)},
    {S::CsiEntry, 0x30, 0x3b, kParam, to(S::CsiParam)},
    {S::CsiEntry, 0x3c, 0x3f, kCollect, to(S::CsiParam)},  // private marker
    {S::CsiEntry, 0x40, 0x7e, kCsiDispatch, to(S::Ground)},

    {S::CsiParam, 0x00, 0x17, kExecute, kStay},
    {S::CsiParam, 0x19, 0x19, kExecute, kStay},
    {S::CsiParam, 0x1c, 0x1f, kExecute, kStay},
    {S::CsiParam, 0x20, 0x2f, kCollect, to(S::CsiIntermediate)},
    {S::CsiParam, 0x30, 0x3b, kParam, kStay},
    {S::CsiParam, 0x3c, 0x3f, kNone, to(S::CsiIgnore)},
    {S::CsiParam, 0x40, 0x7e, kCsiDispatch, to(S::Ground)},

    {S::CsiIntermediate, 0x00, 0x17, kExecute, kStay},
    {S::CsiIntermediate, 0x19, 0x19, kExecute, kStay},
    {S::CsiIntermediate, 0x1c, 0x1f, kExecute, kStay},
    {S::CsiIntermediate, 0x20, 0x2f, kCollect, kStay},
    {S::CsiIntermediate, 0x30, 0x3f, kNone, to(S::CsiIgnore)},
    {S::CsiIntermediate, 0x40, 0x7e, kCsiDispatch, to(S::Ground)},

    {S::CsiIgnore, 0x00, 0x17, kExecute, kStay},
    {S::CsiIgnore, 0x19, 0x19, kExecute, kStay},
    {S::CsiIgnore, 0x1c, 0x1f, kExecute, kStay},
    {S::CsiIgnore, 0x40, 0x7e, kNone, to(S::Ground)},

    // Device control strings: collected like a control sequence, then data.
    {S::DcsEntry, 0x20, 0x2f, kCollect, to(S::DcsIntermediate)},
    {S::DcsEntry, 0x30, 0x3b, kParam, to(S::DcsParam)},
    {S::DcsEntry, 0x3c, 0x3f, kCollect, to(S::DcsParam)},
    {S::DcsEntry, 0x40, 0x7e, kHook, to(S::DcsPassthrough)},

    {S::DcsParam, 0x20, 0x2f, kCollect, to(S::DcsIntermediate)},
    {S::DcsParam, 0x30, 0x3b, kParam, kStay},
    {S::DcsParam, 0x3c, 0x3f, kNone, to(S::DcsIgnore)},
    {S::DcsParam, 0x40, 0x7e, kHook, to(S::DcsPassthrough)},

    {S::DcsIntermediate, 0x20, 0x2f, kCollect, kStay},
    {S::DcsIntermediate, 0x30, 0x3f, kNone, to(S::DcsIgnore)},
    {S::DcsIntermediate, 0x40, 0x7e, kHook, to(S::DcsPassthrough)},

    {S::DcsPassthrough, 0x00, 0x17, kPut, kStay},
    {S::DcsPassthrough, 0x19, 0x19, kPut, kStay},
    {S::DcsPassthrough, 0x1c, 0x7e, kPut, kStay},
    {S::DcsPassthrough, 0x80, 0xff, kPut, kStay},

    // Operating system commands: everything but the terminators is data.
    {S::OscString, 0x00, 0x06, kOscPut, kStay},
    {S::OscString, 0x07, 0x07, kNone, to(S::Ground)},  // BEL ends it
    {S::OscString, 0x08, 0x17, kOscPut, kStay},
    {S::OscString, 0x19, 0x19, kOscPut, kStay},
    {S::OscString, 0x1c, 0xff, kOscPut, kStay},

    // SOS, PM, APC strings (and the ignored DCS) are swallowed: no rules.
};

// Anywhere: CAN and SUB cancel (or end a string) and are executed; ESC
// starts a new sequence.
constexpr Rule kAnywhere[] = {
    {S::Ground, 0x18, 0x18, kExecute, to(S::Ground)},
    {S::Ground, 0x1a, 0x1a, kExecute, to(S::Ground)},
    {S::Ground, 0x1b, 0x1b, kNone, to(S::Escape)},
};

// One lookup by state and byte yields both halves of a transition. An entry no rule covers is
// 0xf1: kIgnore (1) below, kStay (15) above.
struct Table {
  // action in the low nibble, next state (or kStay) in the high nibble
  std::uint8_t t[kStateCount][256];
};

// Fills the table in layers, each overwriting the one before: the ignore default, then kRules,
// then kAnywhere. The last layer must stay last so that CAN, SUB and ESC act in every state.
constexpr Table build_table() {
  Table table{};
  for (auto& row : table.t) {
    for (auto& e : row) e = static_cast<std::uint8_t>(kIgnore | (kStay << 4));
  }
  for (const Rule& r : kRules) {
    // The counter is wider than a byte because some ranges end at 0xff; a uint8_t would wrap to 0
    // and the loop would not end.
    for (unsigned b = r.lo; b <= r.hi; ++b) {
      table.t[static_cast<std::size_t>(r.state)][b] =
          static_cast<std::uint8_t>(r.action | (r.next << 4));
    }
  }
  for (std::size_t s = 0; s < kStateCount; ++s) {
    // Applied to every state, so the state named in a kAnywhere rule is not read; nor is its upper
    // bound, as each rule covers a single byte.
    for (const Rule& r : kAnywhere) {
      table.t[s][r.lo] = static_cast<std::uint8_t>(r.action | (r.next << 4));
    }
  }
  return table;
}

constexpr Table kTable = build_table();

}  // namespace

// The OSC buffer is allocated once and left unset; osc_dispatch reads only the first osc_len_
// bytes, which osc_put has written.
Tokenizer::Tokenizer() : osc_buf_(new char[kMaxOscBytes]) {}

// Resets what the new state will collect. It runs after the transition's action, so states such as
// CsiParam and EscapeIntermediate must clear nothing: the byte that led to them is already stored.
void Tokenizer::enter(State s) noexcept {
  switch (s) {
    case State::Escape:
    case State::CsiEntry:
    case State::DcsEntry:
      params_.clear();
      cur_param_ = 0;
      have_param_ = false;
      next_joined_ = false;
      inter_len_ = 0;
      inter_overflow_ = false;
      break;
    case State::OscString:
      osc_len_ = 0;
      osc_starts_[0] = 0;
      // There is one field from the start, so an OSC without any data is still dispatched, with a
      // single empty field.
      osc_fields_ = 1;
      osc_truncated_ = false;
      break;
    default:
      break;
  }
}

template <class H>
void Tokenizer::leave(H& h) noexcept {
  // Runs however the state is left: an OSC string is dispatched on BEL, but also on CAN, SUB or
  // the ESC of a terminator, and a hooked device string gets its unhook in the same way.
  switch (state_) {
    case State::OscString: osc_dispatch(h); break;
    case State::DcsPassthrough: h.unhook(); break;
    default: break;
  }
}

void Tokenizer::param_byte(std::uint8_t b) noexcept {
  have_param_ = true;
  if (b >= '0' && b <= '9') {
    // Clamping at each digit keeps the value within the 16 bits pushed later, and keeps the
    // product from overflowing however many digits come.
    cur_param_ = std::min<std::uint32_t>(cur_param_ * 10 + (b - '0'), 65535);
    return;
  }
  // A separator closes the parameter before it, and its kind describes the one after. In `4:3;1`
  // the 4 is pushed unjoined, the 3 joined to it and the 1 unjoined.
  params_.push(static_cast<std::uint16_t>(cur_param_), next_joined_);
  cur_param_ = 0;
  next_joined_ = b == ':';
}

void Tokenizer::finish_params() noexcept {
  // The last parameter has no separator after it and is pushed here. `1;` gives 1 and 0, while a
  // sequence with no parameter bytes gives an empty list.
  if (have_param_) params_.push(static_cast<std::uint16_t>(cur_param_), next_joined_);
  have_param_ = false;
}

void Tokenizer::osc_put(std::uint8_t b) noexcept {
  if (b == ';') {
    // Separators are not stored, only where the next field starts. `8;;ab` is kept as `8ab` with
    // starts 0, 1 and 1, which reads back as `8`, an empty field and `ab`.
    if (osc_fields_ < kMaxOscFields) osc_starts_[osc_fields_++] = osc_len_;
    return;
  }
  if (osc_len_ < kMaxOscBytes) {
    osc_buf_[osc_len_++] = static_cast<char>(b);
  } else {
    osc_truncated_ = true;
  }
}

template <class H>
void Tokenizer::osc_dispatch(H& h) noexcept {
  std::array<std::string_view, kMaxOscFields> fields;
  for (std::size_t i = 0; i < osc_fields_; ++i) {
    const std::size_t start = osc_starts_[i];
    const std::size_t end = i + 1 < osc_fields_ ? osc_starts_[i + 1] : osc_len_;
    // The views point into osc_buf_, which the next OSC string overwrites, so a handler must copy
    // what it wants to keep.
    fields[i] = std::string_view(osc_buf_.get() + start, end - start);
  }
  h.osc_dispatch(std::span(fields.data(), osc_fields_), osc_truncated_);
}

template <class H>
void Tokenizer::do_action(H& h, std::uint8_t action, std::uint8_t b) noexcept {
  const auto inter = std::span<const std::uint8_t>(inter_.data(), inter_len_);
  switch (action) {
    case kPrint: h.print(b); break;
    case kExecute: h.execute(b); break;
    case kCollect:
      if (inter_len_ < kMaxIntermediates) {
        inter_[inter_len_++] = b;
      } else {
        // Bytes beyond the limit are dropped but remembered, so that csi_dispatch and hook are
        // told the sequence is incomplete.
        inter_overflow_ = true;
      }
      break;
    case kParam: param_byte(b); break;
    case kEscDispatch: h.esc_dispatch(inter, b); break;
    case kCsiDispatch:
      finish_params();
      h.csi_dispatch(params_, inter, params_.overflow() || inter_overflow_, b);
      break;
    case kHook:
      finish_params();
      h.hook(params_, inter, params_.overflow() || inter_overflow_, b);
      break;
    case kPut: h.put(b); break;
    case kOscPut: osc_put(b); break;
    case kUtf8: utf8_byte(h, b); break;
    default: break;
  }
}

namespace {

template <class H>
void emit(H& h, char32_t cp) noexcept {
  // C1 controls that arrive as two-byte UTF-8 (C2 80 to C2 9F) are executed, not printed.
  if (cp >= 0x80 && cp <= 0x9f) {
    h.execute(static_cast<std::uint8_t>(cp));
  } else {
    h.print(cp);
  }
}

}  // namespace

// A lead byte in the ground state (continuations are taken in advance()).
template <class H>
void Tokenizer::utf8_byte(H& h, std::uint8_t b) noexcept {
  // The range applies to the next continuation byte only. Some lead bytes narrow it below, and
  // advance_with widens it again once that byte is taken.
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    utf8_need_ = 1;
    utf8_cp_ = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    utf8_need_ = 2;
    utf8_cp_ = b & 0x0f;
    if (b == 0xe0) utf8_lo_ = 0xa0;  // no overlong forms
    if (b == 0xed) utf8_hi_ = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    utf8_need_ = 3;
    utf8_cp_ = b & 0x07;
    if (b == 0xf0) utf8_lo_ = 0x90;
    if (b == 0xf4) utf8_hi_ = 0x8f;  // nothing past U+10FFFF
  } else {
    // Stray continuations and bytes that cannot start a character are replaced at once; utf8_need_
    // stays 0, so the next byte starts afresh.
    h.print(0xfffd);
  }
}

void Tokenizer::advance(Handler& h, std::span<const std::uint8_t> bytes) noexcept {
  advance_with(h, bytes);
}

namespace {

// The end of the run of printable ASCII (0x20 to 0x7e) that starts at `p`:
// sixteen bytes at a time where the processor has SSE2, as plain output is
// mostly such runs.
const std::uint8_t* skip_printable(const std::uint8_t* p, const std::uint8_t* const end) noexcept {
#if defined(__SSE2__)
  // Adding 0x60 takes 0x20..0x7e to 0x80..0xde, the only bytes that then
  // compare, as signed, below 0xdf (where 0x7f goes).
  const __m128i shift = _mm_set1_epi8(0x60);
  const __m128i limit = _mm_set1_epi8(static_cast<char>(0xdf));
  while (end - p >= 16) {
    const __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), shift);
    const auto printable = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, limit)));
    // The lowest mask bit is the first byte, so the count of trailing ones is the length of the
    // run: a mask ending in 0111 means three printable bytes.
    if (printable != 0xffff) return p + std::countr_one(printable);
    p += 16;
  }
#endif
  while (p < end && static_cast<std::uint8_t>(*p - 0x20) < 0x5f) ++p;
  return p;
}

}  // namespace

template <class H>
void Tokenizer::advance_with(H& h, std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    // A pending character comes before everything else, since its first bytes may have come in an
    // earlier call. Only the Ground state starts one, so no sequence is open here.
    if (utf8_need_ != 0) {
      const std::uint8_t b = *p;
      if (b >= utf8_lo_ && b <= utf8_hi_) {
        ++p;
        utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3f);
        utf8_lo_ = 0x80;
        utf8_hi_ = 0xbf;
        if (--utf8_need_ == 0) emit(h, utf8_cp_);
        continue;
      }
      // A cut character: it stands as U+FFFD and the byte is read afresh.
      utf8_need_ = 0;
      h.print(0xfffd);
    }
    if (state_ == State::Ground) {
      const std::uint8_t* run = p;
      p = skip_printable(p, end);
      if (p != run) {
        h.print_ascii(std::string_view(reinterpret_cast<const char*>(run),
                                       static_cast<std::size_t>(p - run)));
        continue;
      }
      // Whole two- and three-byte characters (most non-ASCII text) are
      // decoded here; anything else goes byte by byte below.
      if (const std::uint8_t b = *p; b >= 0xc2 && b <= 0xef) {
        if (b < 0xe0) {
          // Both bytes must be in this input; otherwise the lead byte goes through the table and
          // utf8_byte waits for the rest. C3 A9 gives 0x03 << 6 | 0x29, which is U+00E9.
          if (end - p >= 2 && (p[1] & 0xc0) == 0x80) {
            emit(h, static_cast<char32_t>((b & 0x1f) << 6 | (p[1] & 0x3f)));
            p += 2;
            continue;
          }
        } else if (end - p >= 3 && (p[1] & 0xc0) == 0x80 && (p[2] & 0xc0) == 0x80 &&
                   (b != 0xe0 || p[1] >= 0xa0) && (b != 0xed || p[1] <= 0x9f)) {
          // E2 82 AC gives 0x2000 | 0x80 | 0x2c, which is U+20AC. The tests above repeat the E0
          // and ED limits of utf8_byte, so both paths accept the same characters.
          emit(h, static_cast<char32_t>((b & 0x0f) << 12 | (p[1] & 0x3f) << 6 | (p[2] & 0x3f)));
          p += 3;
          continue;
        }
      }
    }
    if (state_ == State::CsiParam) {
      // The digits and separators of a control sequence, without a table
      // lookup each.
      while (p < end && static_cast<std::uint8_t>(*p - 0x30) <= 0x0b) param_byte(*p++);
      // The loop may have used up the input, and the read below needs a byte. The state stays
      // CsiParam, so the next call goes on with the same parameter.
      if (p == end) break;
    }
    const std::uint8_t b = *p++;
    const std::uint8_t entry = kTable.t[static_cast<std::size_t>(state_)][b];
    const std::uint8_t action = entry & 0x0f;
    const std::uint8_t next = entry >> 4;
    if (next == kStay) {
      do_action(h, action, b);
    } else {
      // The old state is closed before the action and the new one opened after it. An ESC inside
      // an OSC string thus dispatches the string first, and a final CSI byte is dispatched while
      // its parameters are still there.
      leave(h);
      do_action(h, action, b);
      state_ = static_cast<State>(next);
      enter(state_);
    }
  }
}

// --- Parser -------------------------------------------------------------------

Parser::Parser(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_len)
    : screen_(screen::Size{rows, cols}, scrollback_len) {}

// The Perform lasts for one call, while tokenizer_ keeps its state between calls, so a sequence
// cut between two feeds is completed by the second.
void Parser::feed(std::span<const std::uint8_t> bytes) {
  perform::Perform perform(screen_);
  tokenizer_.advance_with(perform, bytes);
}

void Parser::set_size(std::uint16_t rows, std::uint16_t cols) {
  screen_.set_size(screen::Size{rows, cols});
}

// Acts on the current grid only; the offset of the screen's other grid is left as it was.
void Parser::set_scrollback_offset(std::size_t rows) noexcept {
  screen_.current_grid().set_scrollback_offset(rows);
}

}  // namespace termscreen::parser
