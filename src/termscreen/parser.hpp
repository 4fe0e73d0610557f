// The DEC/ANSI escape-sequence tokenizer, and the parser that feeds a
// screen with it.
//
// The tokenizer is the state machine described by Paul Williams ("A parser
// for DEC's ANSI-compatible video terminals"), driven by one transition
// table (parser.cpp), with these deliberate differences:
//  - Text is UTF-8: bytes outside sequences are decoded, an incomplete
//    character at the end of one feed is completed by the next, and invalid
//    input becomes U+FFFD. Decoded C1 code points (U+0080..U+009F) go to
//    execute. There are no 8-bit C1 transitions at all: inside sequences
//    bytes 0x80..0xFF are ignored, and inside OSC strings they are data (a
//    0x9C inside a UTF-8 URI is not a string terminator).
//  - Parameters may be joined by ":" into groups; numbers saturate at 65535;
//    at most 32 numbers and 2 intermediate bytes (private markers "<=>?"
//    count as intermediates) are kept. Extra ones are dropped and the
//    sequence is still dispatched, with an overflow flag.
//  - An OSC string is cut at ";" into at most 16 fields; after the 16th,
//    ";" bytes are dropped and the rest joins the 16th field. BEL, ESC,
//    CAN and SUB end it and dispatch it. At most 64 KiB of it is kept; past
//    that the rest is scanned for the terminator but not stored, and the
//    dispatch says the string was truncated. C0 bytes inside it are kept
//    as data, so that whoever reads a field can refuse control characters.
//  - SOS, PM and APC strings are swallowed. DCS strings reach hook, put and
//    unhook.
//  - A run of printable ASCII in the ground state is handed over in one
//    print_ascii call.
//
// Nothing allocates per sequence: parameters, intermediates and the OSC
// buffer are fixed arrays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "termscreen/screen.hpp"

namespace termscreen::parser {

inline constexpr std::size_t kMaxParams = 32;
inline constexpr std::size_t kMaxIntermediates = 2;
inline constexpr std::size_t kMaxOscFields = 16;
inline constexpr std::size_t kMaxOscBytes = 64 * 1024;

// The parameters of a control sequence: up to 32 numbers; numbers joined by
// ":" form one group, ";" starts the next group. An empty number is 0.
class Params {
 public:
  using Group = std::span<const std::uint16_t>;

  std::size_t size() const noexcept { return len_; }  // numbers
  bool empty() const noexcept { return len_ == 0; }
  std::uint16_t number(std::size_t i) const noexcept { return nums_[i]; }
  const std::uint16_t& number_ref(std::size_t i) const noexcept { return nums_[i]; }
  // Whether number i is joined to the one before it by ":".
  bool joined(std::size_t i) const noexcept { return (joined_ >> i) & 1u; }

  // Iterates over the groups.
  class iterator {
   public:
    using value_type = Group;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Params* p, std::size_t i) : p_(p), i_(i) {}
    Group operator*() const noexcept {
      std::size_t j = i_ + 1;
      while (j < p_->len_ && p_->joined(j)) ++j;
      return Group(p_->nums_.data() + i_, j - i_);
    }
    iterator& operator++() noexcept {
      i_ += (**this).size();
      return *this;
    }
    iterator operator++(int) noexcept {
      auto t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.i_ == b.i_; }

   private:
    const Params* p_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const noexcept { return {this, 0}; }
  iterator end() const noexcept { return {this, len_}; }

  // Building, used by the tokenizer (and by tests).
  void clear() noexcept {
    len_ = 0;
    joined_ = 0;
    overflow_ = false;
  }
  // Appends a number; `join` joins it to the group of the previous one.
  void push(std::uint16_t n, bool join) noexcept {
    if (len_ == kMaxParams) {
      overflow_ = true;
      return;
    }
    nums_[len_] = n;
    if (join && len_ > 0) joined_ |= 1u << len_;
    ++len_;
  }
  bool overflow() const noexcept { return overflow_; }

 private:
  std::array<std::uint16_t, kMaxParams> nums_{};
  std::uint32_t joined_ = 0;
  std::uint8_t len_ = 0;
  bool overflow_ = false;
};

// What the tokenizer calls. Every action does nothing unless overridden.
class Handler {
 public:
  virtual ~Handler() = default;
  // A printable character (decoded from UTF-8; U+FFFD stands for invalid input).
  virtual void print(char32_t) noexcept {}
  // A run of printable ASCII (0x20 to 0x7E), in order.
  virtual void print_ascii(std::string_view run) noexcept {
    for (char c : run) print(static_cast<unsigned char>(c));
  }
  // A C0 control byte, or a C1 control decoded from text (0x80 to 0x9F).
  virtual void execute(std::uint8_t) noexcept {}
  // ESC, intermediates, final byte.
  virtual void esc_dispatch(std::span<const std::uint8_t> /*intermediates*/,
                            std::uint8_t /*final*/) noexcept {}
  // CSI: parameters, intermediates (private markers first), final byte.
  // `overflow` is set when numbers or intermediates were dropped.
  virtual void csi_dispatch(const Params&, std::span<const std::uint8_t> /*intermediates*/,
                            bool /*overflow*/, std::uint8_t /*final*/) noexcept {}
  // OSC: its fields. `truncated` is set when the string was longer than
  // 64 KiB and its end was not kept.
  virtual void osc_dispatch(std::span<const std::string_view> /*fields*/,
                            bool /*truncated*/) noexcept {}
  // DCS: the sequence that opens the string, each byte of its data, its end.
  virtual void hook(const Params&, std::span<const std::uint8_t> /*intermediates*/,
                    bool /*overflow*/, std::uint8_t /*final*/) noexcept {}
  virtual void put(std::uint8_t) noexcept {}
  virtual void unhook() noexcept {}
};

// A handler that ignores everything, for tests and benchmarks of the
// tokenizer alone.
class NullHandler final : public Handler {
 public:
  void print_ascii(std::string_view) noexcept override {}
};

enum class State : std::uint8_t {
  Ground,
  Escape,
  EscapeIntermediate,
  CsiEntry,
  CsiParam,
  CsiIntermediate,
  CsiIgnore,
  DcsEntry,
  DcsParam,
  DcsIntermediate,
  DcsPassthrough,
  DcsIgnore,
  OscString,
  SosPmApcString,
};
inline constexpr std::size_t kStateCount = 14;

class Tokenizer {
 public:
  Tokenizer();

  // Runs bytes through the state machine, calling `h`. A sequence or UTF-8
  // character cut at the end continues with the next call.
  void advance(Handler& h, std::span<const std::uint8_t> bytes) noexcept;
  // The same with calls bound at compile time, for a final handler class
  // (defined in parser.cpp, for the screen's own handlers).
  template <class H>
  void advance_with(H& h, std::span<const std::uint8_t> bytes) noexcept;

  State state() const noexcept { return state_; }

 private:
  template <class H>
  void do_action(H& h, std::uint8_t action, std::uint8_t byte) noexcept;
  void enter(State s) noexcept;
  template <class H>
  void leave(H& h) noexcept;
  template <class H>
  void utf8_byte(H& h, std::uint8_t byte) noexcept;
  void param_byte(std::uint8_t byte) noexcept;
  void finish_params() noexcept;
  void osc_put(std::uint8_t byte) noexcept;
  template <class H>
  void osc_dispatch(H& h) noexcept;

  State state_ = State::Ground;

  // UTF-8 decoding in the ground state.
  char32_t utf8_cp_ = 0;
  std::uint8_t utf8_need_ = 0;  // continuation bytes still expected
  std::uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xbf;

  // Control sequence being collected.
  Params params_;
  std::uint32_t cur_param_ = 0;
  bool have_param_ = false;   // a parameter byte was seen
  bool next_joined_ = false;  // the current number follows a ":"
  std::array<std::uint8_t, kMaxIntermediates> inter_{};
  std::uint8_t inter_len_ = 0;
  bool inter_overflow_ = false;

  // OSC string being collected.
  std::unique_ptr<char[]> osc_buf_;
  std::size_t osc_len_ = 0;
  std::array<std::size_t, kMaxOscFields> osc_starts_{};
  std::size_t osc_fields_ = 0;
  bool osc_truncated_ = false;
};

// The screen of one session and the tokenizer that feeds it.
//
// Typical use by the owner of a session (one thread at a time):
//
//   termscreen::parser::Parser p(rows, cols, 1000);   // 1000 rows of scrollback
//   p.feed(output);                                   // every run of output
//   p.set_size(new_rows, new_cols);                   // on resize
//   std::string out;                                  // an attaching view:
//   p.screen().write_contents_formatted(out);         //   the screen output,
//   p.screen().write_input_mode_formatted(out);       //   then the input modes
//
// Written into a blank terminal of the same size, `out` rebuilds the screen.
// Nothing here fails or throws except for lack of memory.
class Parser {
 public:
  // A size below 1 x 1 is raised to it.
  Parser(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback_len);

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  const screen::Screen& screen() const noexcept { return screen_; }
  // Resizes both grids, without reflow.
  void set_size(std::uint16_t rows, std::uint16_t cols);
  // Shows that many history rows above the screen (0: the live view).
  void set_scrollback_offset(std::size_t rows) noexcept;

 private:
  Tokenizer tokenizer_;
  screen::Screen screen_;
};

}  // namespace termscreen::parser
