// Views of a session and its one effective size: attach, detach, resize,
// size claims, redraw nudges and the presence event.
#include <algorithm>
#include <cstring>

#include "proto/json_writer.hpp"
#include "runner/log.hpp"
#include "runner/session/event_text.hpp"
#include "runner/session/session.hpp"

namespace ombrel_runner::session {

namespace asio = boost::asio;

namespace {
std::string size_text(Size s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }
}  // namespace

// Bounds each side on its own to 1 through 1000: 0x0 becomes 1x1 and 1200x50 becomes 1000x50.
Size clamp_size(Size s) {
  auto clamp = [](std::uint16_t v) -> std::uint16_t { return v == 0 ? 1 : (v > 1000 ? 1000 : v); };
  return {clamp(s.cols), clamp(s.rows)};
}

// Measures each view as JSON and returns the list untouched when it fits. Otherwise it fills
// `room` greedily, taking the view named by `first`, then the size owner, then the rest. With
// lengths 100, 200 and 90, no preferred view and room 200, the first takes 100, the second would
// need 301 and is passed over, and the third brings the total to 191.
std::vector<ViewInfo> views_that_fit(std::vector<ViewInfo> views, std::size_t room,
                                     const std::optional<ViewId>& first) {
  std::vector<std::size_t> lengths(views.size());
  std::size_t whole = 0;
  std::string text;
  for (std::size_t i = 0; i < views.size(); ++i) {
    text.clear();
    ombrel_proto::json::Writer w(text);
    ombrel_proto::write_value(w, views[i]);
    lengths[i] = text.size();
    // The extra byte is the comma before each element but the first.
    whole += text.size() + (i == 0 ? 0 : 1);
  }
  if (whole <= room) return views;
  const auto is_first = [&](const ViewInfo& v) { return first && v.view_id == *first; };
  std::vector<std::size_t> order;
  order.reserve(views.size());
  // The three passes exclude one another, so a view that is both `first` and the size owner is
  // still listed once.
  for (std::size_t i = 0; i < views.size(); ++i)
    if (is_first(views[i])) order.push_back(i);
  for (std::size_t i = 0; i < views.size(); ++i)
    if (views[i].is_size_owner && !is_first(views[i])) order.push_back(i);
  for (std::size_t i = 0; i < views.size(); ++i)
    if (!views[i].is_size_owner && !is_first(views[i])) order.push_back(i);
  std::vector<bool> keep(views.size(), false);
  std::size_t used = 0, kept = 0;
  for (const std::size_t i : order) {
    const std::size_t grown = used + lengths[i] + (kept == 0 ? 0 : 1);
    // Goes on instead of stopping, since a shorter view further down may still fit.
    if (grown > room) continue;
    used = grown;
    keep[i] = true;
    ++kept;
  }
  std::vector<ViewInfo> fit;
  fit.reserve(kept);
  // Walks the indices rather than `order`, so the result keeps the caller's order and priority
  // only decides who stays.
  for (std::size_t i = 0; i < views.size(); ++i)
    if (keep[i]) fit.push_back(std::move(views[i]));
  return fit;
}

std::vector<ViewInfo> Session::view_list() const {
  std::vector<ViewInfo> list;
  list.reserve(views.size());
  for (const auto& [vid, v] : views)
    list.push_back({v.id, v.label, v.kind, v.access, wire_size(v.size), size_owner && *size_owner == v.id});
  // Sorting by id bytes makes the list independent of the map's order. The ids are version 7
  // UUIDs, which begin with a timestamp, so older views tend to come first.
  std::stable_sort(list.begin(), list.end(), [](const ViewInfo& a, const ViewInfo& b) {
    return std::memcmp(a.view_id.bytes.data(), b.view_id.bytes.data(), 16) < 0;
  });
  return list;
}

// Serialises the event once and offers it to each view except `skip`. If serialising throws, no
// view gets this event and the session carries on.
void Session::send_presence(const ViewId* skip) {
  std::string text;
  try {
    std::vector<ViewInfo> views = view_list();
    text = event_text::presence(id, views, effective);
    // Within one frame with its kind byte: an event over it cannot be
    // sealed on an encrypted link, which would close the link.
    if (text.size() + 1 > ombrel_proto::FRAME_MAX) {
      // The event without views, plus its kind byte, gives the fixed cost. If the limit were 1000
      // and that cost 120, the views would have 880 bytes; a fixed cost at or over the limit
      // leaves 0, which also avoids an unsigned wrap.
      const std::size_t bare = event_text::presence(id, {}, effective).size() + 1;
      const std::size_t room = bare < ombrel_proto::FRAME_MAX ? ombrel_proto::FRAME_MAX - bare : 0;
      // Counted before the list is moved away, for the number left out in the log.
      const std::size_t all = views.size();
      views = views_that_fit(std::move(views), room);
      text = event_text::presence(id, views, effective);
      log::debug(log::kSession, "presence leaves out views that do not fit one frame",
                 {{"session", id_hex}, {"left_out", all - views.size()}, {"sent", views.size()}});
    }
  } catch (const std::exception& e) {
    log::warn(log::kSession, "presence serialize failed — event dropped", {{"session", id_hex}, {"error", e.what()}});
    return;
  }
  const Chunk shared(text);
  for (auto& [vid, view] : views) {
    if (skip && vid == *skip) continue;
    ws::conn::ViewMessage m{ws::conn::ViewMessage::Kind::Event, shared};
    view.queue.try_send(std::move(m));
  }
}

// Takes the size owner's size, or keeps the current one when there is no owner. Views that don't
// own the size never change it, whatever they store.
asio::awaitable<void> Session::apply_effective_size() {
  Size next = effective;
  if (size_owner) {
    auto it = views.find(*size_owner);
    if (it != views.end()) next = it->second.size;
  }
  // Clamped before the comparison, so an owner asking for 2000 columns when 1000 are already in
  // effect causes no resize.
  next = clamp_size(next);
  if (next == effective) co_return;
  log::debug(log::kSession, "pty resize", {{"session", id_hex}, {"from", size_text(effective)}, {"to", size_text(next)}});
  if (dump) dump->resize_marker(next.cols, next.rows);
  if (diag::ATTACH_LOG.active())
    log::info(log::kSession, "resize: applying",
              {{"session", id_hex}, {"from", size_text(effective)}, {"to", size_text(next)},
               {"scrollback_before", vt.scrollback_lines()}, {"alt", vt.alternate()}});
  // Must be worked out before `effective` is overwritten on the next line.
  const bool new_width = next.cols != effective.cols;
  effective = next;
  pty::PtyControl message = pty::Resize{next.cols, next.rows};
  co_await control.send(std::move(message));
  // Has to come before the repaint below, which is meant to show the rows at the new size.
  vt.set_size(next.cols, next.rows);
  // The views are given the rows as they now stand: the alternate screen
  // after any change, as the program drew it for the old size; the main
  // screen after a change of width, whose rows the screen cuts or pads
  // where the views' terminals would wrap their text anew.
  if ((vt.alternate() || new_width) && ring.next_seq() >= 2) publish_output(Chunk(vt.repaint()));
  publish_event(event_text::resize_applied(id, effective));
}

asio::awaitable<void> Session::attach(cmd::Attach& c) {
  // A reload of the same client tab replaces its earlier views.
  if (c.client_tab && c.client_load) {
    // Ownership is checked before the erase, because `v` refers into the entry being removed. Only
    // strictly older loads go: load 4 removes load 3 of the same tab but leaves another load 4.
    for (auto it = views.begin(); it != views.end();) {
      const auto& v = it->second;
      if (v.client_tab == c.client_tab && v.client_load && *v.client_load < *c.client_load) {
        if (size_owner && *size_owner == v.id) size_owner.reset();
        it = views.erase(it);
      } else {
        ++it;
      }
    }
  }
  // What the view has seen decides how it catches up: all of it, past a
  // gap, or only the tail it missed.
  const ViewId vid = ombrel_config_common::Uuid::v7();
  // Read before the resize below, which may publish a repaint. The reply reports these two values,
  // while the replay and the snapshot are taken after the resize.
  const std::uint64_t base = ring.base_seq(), next = ring.next_seq();
  enum class Mode { Full, Gap, Tail };
  // With a base of 50, no `since` means Full, 40 means Gap and 60 means Tail.
  Mode mode = !c.since ? Mode::Full : (*c.since < base ? Mode::Gap : Mode::Tail);
  View view{vid, c.client_load, c.label, c.client_tab, std::move(c.queue), c.size, c.kind, c.access};
  auto& stored = views.emplace(vid, std::move(view)).first->second;
  // Its size counts from now on.
  co_await apply_effective_size();
  // Catch-up.
  std::vector<std::pair<std::uint64_t, Chunk>> replay;
  AttachAnswer answer;
  if (mode == Mode::Tail) {
    replay = ring.replay_since(std::max(*c.since, base));
    // The queue's free slots less 8 must hold the replay; else a snapshot.
    const std::size_t slots = stored.queue ? stored.queue.free_slots() : 0;
    // The first test keeps the unsigned subtraction from wrapping. With 20 free slots a replay of
    // 12 chunks passes and one of 13 does not.
    if (slots < 8 || slots - 8 < replay.size()) {
      replay.clear();
      // Gap rather than Full, so that the reply tells the client its output is not continuous.
      mode = Mode::Gap;
    }
  }
  if (mode != Mode::Tail && ring.next_seq() >= 2) answer.snapshot = vt.snapshot();
  if (diag::ATTACH_LOG.active()) {
    const char* mode_name = mode == Mode::Full ? "full" : mode == Mode::Gap ? "gap" : "tail";
    log::info(log::kSession, "attach: snapshot built",
              {{"session", id_hex}, {"view", vid.to_string()}, {"mode", mode_name},
               {"since", c.since ? std::to_string(*c.since) : std::string("none")},
               {"snapshot_bytes", answer.snapshot.size()},
               {"snapshot_lines", std::count(answer.snapshot.begin(), answer.snapshot.end(), '\n')},
               {"alt", vt.alternate()}, {"eff_cols", effective.cols}, {"eff_rows", effective.rows},
               {"base_seq", base}, {"next_seq", next}});
  }
  answer.gap = mode == Mode::Gap;
  // Tail replay.
  for (auto& [seq, chunk] : replay) {
    std::string frame(ombrel_proto::HEADER_LEN + chunk.size(), '\0');
    ombrel_proto::write_stream_header(frame.data(), ombrel_proto::FrameKind::Stdout, id, seq);
    std::memcpy(frame.data() + ombrel_proto::HEADER_LEN, chunk.data(), chunk.size());
    ws::conn::ViewMessage m{ws::conn::ViewMessage::Kind::Frame, Chunk(std::move(frame))};
    // A refused frame also counts as a gap. The reply goes out after this loop, so it can still
    // say so.
    if (stored.queue.try_send(std::move(m)) != ombrel_config_common::async::TrySend::sent) answer.gap = true;
  }
  // The reply.
  answer.views = view_list();
  answer.view_id = vid;
  answer.base_seq = base;
  answer.next_seq = next;
  answer.effective_size = effective;
  answer.cursor_visible = cursor_visible;
  c.reply.send(std::move(answer));
  // The other views learn of the new one, and the new one learns what
  // they already know.
  send_presence(&vid);
  auto it = views.find(vid);
  if (it == views.end()) co_return;
  if (judge.muted()) send_to(it->second, event_text::mute(id, true));
  if (judge.unread()) send_to(it->second, unread_event(id, judge.unread_since(), judge.quiet()));
  // A view that attaches after the exit gets the exit code and the dead status here.
  if (exited) {
    send_to(it->second, event_text::exit(id, exit_code));
    send_to(it->second, event_text::status(id, Activity::Dead, false));
  }
}

// When the owner leaves, the session has no owner and keeps its last size until another view
// claims it.
asio::awaitable<void> Session::detach(const ViewId& vid) {
  views.erase(vid);
  if (size_owner && *size_owner == vid) size_owner.reset();
  co_await apply_effective_size();
  send_presence(nullptr);
}

// Stores the size even for a view that is not the owner, since a later claim will use it. Presence
// goes out either way, because the list carries each view's size.
asio::awaitable<void> Session::resize(const cmd::Resize& c) {
  auto it = views.find(c.view_id);
  if (it != views.end()) it->second.size = {c.cols, c.rows};
  co_await apply_effective_size();
  send_presence(nullptr);
}

// An unknown or read-only view is ignored without an event. Any other view takes ownership at
// once, even from a current owner, and its last stored size applies.
asio::awaitable<void> Session::claim_size(const ViewId& vid) {
  auto it = views.find(vid);
  if (it == views.end() || it->second.access == ViewAccess::Ro) co_return;
  size_owner = vid;
  co_await apply_effective_size();
  send_presence(nullptr);
}

// Changes the width briefly so that the program draws itself anew; `settle` puts it back.
// `effective` and the screen model stay as they are. While `settle_at` is set, further calls do
// nothing.
asio::awaitable<void> Session::redraw() {
  if (!output_open || exited || settle_at) co_return;
  // 80 columns become 79 and 4 become 3; anything narrower gets 2, so the width never reaches 0.
  const std::uint16_t cols = effective.cols >= 4 ? static_cast<std::uint16_t>(effective.cols - 1) : 2;
  if (dump) dump->resize_marker(cols, effective.rows);
  log::debug(log::kSession, "redraw: nudge", {{"session", id_hex}, {"cols", cols}});
  pty::PtyControl message = pty::Resize{cols, effective.rows};
  co_await control.send(std::move(message));
  settle_at = Clock::now() + kRedrawSettle;
}

// Reads `effective` now rather than the size at the nudge, so a resize made in between is kept.
// Clearing `settle_at` first ends the pending state even when the output has closed.
asio::awaitable<void> Session::settle() {
  settle_at.reset();
  if (!output_open) co_return;
  if (dump) dump->resize_marker(effective.cols, effective.rows);
  pty::PtyControl message = pty::Resize{effective.cols, effective.rows};
  co_await control.send(std::move(message));
}

}  // namespace ombrel_runner::session
