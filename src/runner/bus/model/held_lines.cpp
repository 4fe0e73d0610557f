/*
 * Keeps a short list of lines per mailbox in r.lines, where lines that were taken but not used can
 * be put back.
 */
#include "runner/bus/model/held_lines.hpp"

#include "runner/bus/model/names.hpp"

namespace ombrel_runner::bus::model {

namespace {

void trim_front(std::vector<Line>& lines) {
  if (lines.size() > kHeldLinesMax) lines.erase(lines.begin(), lines.end() - kHeldLinesMax);
}

}  // namespace

void hold_line(Registry& r, std::string_view mailbox, Line line) {
  auto& lines = r.lines[std::string(mailbox)];
  lines.push_back(std::move(line));
  trim_front(lines);
}

std::vector<Line> take_lines(Registry& r, std::string_view mailbox) {
  // The lines stay held, so they can still be taken once mail is on again.
  if (const auto* m = by_id(r, mailbox); m != nullptr && m->mail_off) return {};
  auto it = r.lines.find(std::string(mailbox));
  if (it == r.lines.end()) return {};
  auto out = std::move(it->second);
  r.lines.erase(it);
  return out;
}

void return_lines(Registry& r, std::string_view mailbox, std::vector<Line> lines) {
  if (lines.empty()) return;
  auto& held = r.lines[std::string(mailbox)];
  lines.insert(lines.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
  held = std::move(lines);
  // The returned lines are the older ones, so they are dropped first: 4 returned before 3 held
  // make 7, and the first 2 go.
  trim_front(held);
}

}  // namespace ombrel_runner::bus::model
