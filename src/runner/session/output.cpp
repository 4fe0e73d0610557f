// What the session task does with its program's output and its end: the
// fixed order of work on each chunk, bells, notifications and titles in the
// output, publishing to the ring and every view, and the exit.
#include <cstring>

#include "common/text.hpp"
#include "runner/log.hpp"
#include "runner/session/event_text.hpp"
#include "runner/session/session.hpp"

namespace ombrel_runner::session {

namespace asio = boost::asio;

// --- OSC scanner ------------------------------------------------------------

void OscScanner::end_sequence(std::vector<Signal>& out) {
  if (interesting_) {
    std::string text = ombrel_config_common::lossy_utf8(payload_);
    if (number_ == 0 || number_ == 2)
      out.push_back({Signal::Kind::Title, std::move(text), number_});
    else
      out.push_back({Signal::Kind::Notify, std::move(text), number_});
  }
  phase_ = Phase::Ground;
}

void OscScanner::scan(std::string_view chunk, std::vector<Signal>& out) {
  std::size_t i = 0;
  const std::size_t n = chunk.size();
  // Where the next BEL is (n: none, past n: not looked for yet); looked for
  // again only once passed, as bells are rare.
  std::size_t bel = n + 1;
  auto find = [&](char byte, std::size_t from, std::size_t to) {
    const void* at = std::memchr(chunk.data() + from, byte, to - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - chunk.data()) : to;
  };
  while (i < n) {
    if (phase_ == Phase::Ground) {
      // Plain text, most of any output, is skipped at memchr's speed: up to
      // the next ESC before the next BEL.
      if (bel > n || bel < i) bel = find(0x07, i, n);
      i = find(0x1b, i, bel);
      if (i == n) break;
    }
    const auto b = static_cast<unsigned char>(chunk[i++]);
    switch (phase_) {
      case Phase::Ground:
        if (b == 0x07)
          out.push_back({Signal::Kind::Bell, {}, 0});
        else if (b == 0x1b)
          phase_ = Phase::Escape;
        break;
      case Phase::Escape:
        if (b == 0x1b) break;
        if (b == ']') {
          number_ = 0;
          payload_.clear();
          interesting_ = false;
          phase_ = Phase::Number;
        } else {
          phase_ = Phase::Ground;
        }
        break;
      case Phase::Number:
        if (b >= '0' && b <= '9') {
          const std::uint64_t v = static_cast<std::uint64_t>(number_) * 10 + (b - '0');
          number_ = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
        } else if (b == ';') {
          interesting_ = number_ == 0 || number_ == 2 || number_ == 9 || number_ == 99 || number_ == 777;
          phase_ = Phase::Payload;
        } else if (b == 0x1b) {
          phase_ = Phase::Escape;
        } else {
          phase_ = Phase::Ground;
        }
        break;
      case Phase::Payload:
        if (b == 0x07) {
          end_sequence(out);
        } else if (b == 0x1b) {
          phase_ = Phase::PayloadEscape;
        } else if (b < 0x20 || b == 0x7f) {
          // skipped
        } else if (interesting_ && payload_.size() < kOscPayloadMax) {
          payload_.push_back(static_cast<char>(b));
        }
        break;
      case Phase::PayloadEscape:
        if (b == '\\')
          end_sequence(out);
        else if (b != 0x1b)
          phase_ = Phase::Ground;
        break;
    }
  }
}

std::vector<ProbedOsc> probe_osc(std::string_view chunk) {
  std::vector<ProbedOsc> out;
  std::size_t from = 0;
  while (true) {
    const auto start = chunk.find("\x1b]", from);
    if (start == std::string_view::npos) break;
    const std::size_t body = start + 2;
    std::size_t end = std::string_view::npos, after = 0;
    std::string term;
    for (std::size_t j = body; j < chunk.size(); ++j) {
      if (chunk[j] == 0x07) {
        end = j, after = j + 1, term = "BEL";
        break;
      }
      if (chunk[j] == 0x1b && j + 1 < chunk.size() && chunk[j + 1] == '\\') {
        end = j, after = j + 2, term = "ST";
        break;
      }
    }
    if (end == std::string_view::npos) break;
    const std::string_view payload = chunk.substr(body, end - body);
    const auto semi = payload.find(';');
    ProbedOsc p;
    p.osc = std::string(semi == std::string_view::npos ? payload : payload.substr(0, semi));
    p.term = std::move(term);
    p.payload = ombrel_config_common::lossy_utf8(payload);
    out.push_back(std::move(p));
    from = after;
  }
  return out;
}

std::vector<std::string> gather_replies(const std::vector<std::string_view>& replies) {
  std::vector<std::string> writes;
  for (auto piece : replies) {
    if (piece.empty()) continue;
    if (writes.empty() || writes.back().size() + piece.size() > kReplyWriteMax) writes.emplace_back();
    writes.back().append(piece);
  }
  return writes;
}

// --- events -----------------------------------------------------------------

// The events of a new view are few and come right after its attach; they
// are kept aside rather than lost when its replay filled its queue.
void Session::send_to(View& view, const std::string& text) {
  ws::conn::ViewMessage m{ws::conn::ViewMessage::Kind::Event, Chunk(text)};
  view.queue.send_kept(std::move(m));
}

void Session::publish_event(const std::string& text) {
  if (views.empty()) return;
  const Chunk shared(text);
  for (auto& [id, view] : views) {
    ws::conn::ViewMessage m{ws::conn::ViewMessage::Kind::Event, shared};
    // The end of the session reaches a full queue too, once it has room;
    // any other event is lost to a full queue.
    if (keeping_end)
      view.queue.send_kept(std::move(m));
    else
      view.queue.try_send(std::move(m));
  }
}

void Session::signal() {
  if (changes) changes.send(Change{});
}

void Session::runner_event(std::string text) {
  if (events) events.send(std::move(text));
}

// --- publishing -------------------------------------------------------------

static_assert(pty::kChunkMax == ombrel_proto::UPLOAD_CHUNK_MAX && pty::kChunkRoom == ombrel_proto::HEADER_LEN,
              "a read chunk fits one frame, its header in the room in front");

// Each frame is built once: in the room the reader left in front of the
// bytes when the piece is a read chunk as it came (nothing changed it), or
// else by one copy behind a fresh header.
void Session::publish_output(Chunk bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), ombrel_proto::UPLOAD_CHUNK_MAX);
    Chunk part = bytes.head(n);
    const std::uint64_t seq = ring.next_seq();
    Chunk frame_chunk;
    if (char* front = part.claim_front(ombrel_proto::HEADER_LEN)) {
      ombrel_proto::write_stream_header(front, ombrel_proto::FrameKind::Stdout, id, seq);
      frame_chunk = part.with_front(ombrel_proto::HEADER_LEN);
    } else {
      std::string frame;
      // The length asked for is returned, not the one handed in (see the
      // pty reader).
      frame.resize_and_overwrite(ombrel_proto::HEADER_LEN + n, [&](char* p, std::size_t) {
        ombrel_proto::write_stream_header(p, ombrel_proto::FrameKind::Stdout, id, seq);
        std::memcpy(p + ombrel_proto::HEADER_LEN, part.data(), n);
        return ombrel_proto::HEADER_LEN + n;
      });
      frame_chunk = Chunk(std::move(frame));
    }
    ring.push(frame_chunk.tail(ombrel_proto::HEADER_LEN));
    for (auto& [vid, view] : views) {
      ws::conn::ViewMessage m{ws::conn::ViewMessage::Kind::Frame, frame_chunk};
      // A full queue keeps the newest piece aside and misses the older
      // ones: the view sees the gap in the sequence numbers even when no
      // further output comes.
      view.queue.offer_frame(std::move(m));
    }
    bytes = bytes.tail(n);
  }
}

void Session::show(const Chunk& piece) {
  if (piece.empty()) return;
  vt.feed(piece.view(), effective.cols, effective.rows);
  publish_output(piece);
}

asio::awaitable<void> Session::write_replies(const std::vector<std::string_view>& replies) {
  for (auto& write : gather_replies(replies)) {
    pty::PtyControl message = pty::Write{std::move(write)};
    co_await control.send(std::move(message));  // a closed queue drops it
  }
}

// --- one chunk --------------------------------------------------------------

asio::awaitable<void> Session::on_chunk(Chunk chunk) {
  // Output activity; output right after the user typed is its echo.
  const bool near_input = Clock::now() - last_input < kEchoWindow;
  if (!near_input) judge.output();

  // Bells, notifications and the last title.
  std::vector<OscScanner::Signal> found;
  osc.scan(chunk.view(), found);
  const std::string* last_title = nullptr;
  for (const auto& s : found) {
    switch (s.kind) {
      case OscScanner::Signal::Kind::Bell: {
        log::info(log::kSession, "agent rang the terminal bell (BEL)", {{"session", id_hex}});
        // A turn the bridge began is answered elsewhere; its bell is not
        // passed on to the clients.
        if (!(judge.bridge_turn_now() && !near_input)) runner_event(event_text::bell(id));
        if (!near_input) judge.bell();
        break;
      }
      case OscScanner::Signal::Kind::Notify: {
        log::info(log::kSession, "agent sent an OSC notification",
                  {{"session", id_hex}, {"osc", s.osc}, {"notify", s.text}});
        if (!judge.bridge_turn_now()) runner_event(event_text::notify(id, s.text));
        break;
      }
      case OscScanner::Signal::Kind::Title:
        last_title = &s.text;
        break;
    }
  }
  if (last_title) {
    judge.title(*last_title);
    if (*last_title != ends.title.get()) {
      ends.title.send(*last_title);
      publish_event(event_text::title(id, *last_title));
    }
  }

  // The raw dump gets the chunk as read.
  if (dump) dump->write(chunk.view());

  // The OSC probe.
  if (diag::OSC_LOG.active()) {
    for (auto& p : probe_osc(chunk.view())) {
      // Clipboard contents and long payloads are not written out.
      const bool secret = p.osc == "52" || p.payload.size() > 256;
      if (secret)
        log::info(log::kSession, "OSC probe: received sequence",
                  {{"session", id_hex}, {"osc", p.osc}, {"term", p.term}, {"payload_len", p.payload.size()}});
      else
        log::info(log::kSession, "OSC probe: received sequence",
                  {{"session", id_hex}, {"osc", p.osc}, {"term", p.term}, {"payload", p.payload}});
    }
  }

  // Keyboard-protocol queries are answered here. Most chunks have none and
  // go on as they are; each filter below copies only when it changes them.
  Chunk passed = chunk;
  if (!query.passes_whole(chunk.view())) {
    auto filtered = query.feed(chunk.view());
    if (!filtered.answers.empty()) co_await write_replies(filtered.answers);
    passed = Chunk(std::move(filtered.passed));
  }

  // Terminal graphics.
  std::string shown = co_await graphics::step_graphics(graphics, passed.view(), control);
  const Chunk shown_chunk = shown == passed.view() ? passed : Chunk(std::move(shown));

  // Synchronized frames are held together; what the chunk releases
  // reaches the screen copy before the views, as one piece.
  if (auto piece = coalescer.feed(shown_chunk)) show(*piece);

  // The cursor's visibility.
  check_cursor();
}

void Session::check_cursor() {
  const bool visible = !vt.cursor_hidden();
  if (visible == cursor_visible) {
    cursor_timer.reset();
    return;
  }
  if (!cursor_timer || cursor_timer->value != visible) cursor_timer = CursorTimer{visible, Clock::now()};
}

void Session::on_output_end() {
  if (auto rest = coalescer.flush()) show(*rest);
  output_open = false;
  if (exited) graphics::forget_pictures(id);
}

void Session::on_exit(std::optional<pty::ExitStatus> status) {
  exited = true;
  if (!output_open) graphics::forget_pictures(id);
  // The ended cell, the starting phase, the timers and the alert.
  judge.exit_begins();
  // The exit code, -1 when the child's status is unknown.
  exit_code = status ? static_cast<std::int32_t>(status->code) : -1;
  keeping_end = true;
  publish_event(event_text::exit(id, exit_code));
  // "dead", and the signal.
  judge.exit_ends();
  keeping_end = false;
}

}  // namespace ombrel_runner::session
