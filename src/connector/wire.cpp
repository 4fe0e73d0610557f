/*
 * Finds who began a turn by comparing the text exactly with a small table, so "Person" gives none.
 * State keeps the text as sent and translates it on request, so an unknown name is not lost when
 * the state is written again.
 */
#include "connector/wire.hpp"

namespace ombrel_connector::wire {

std::optional<TurnBy> turn_by_from(std::string_view text) {
  struct Row {
    std::string_view name;
    TurnBy by;
  };
  static constexpr Row kRows[] = {{"person", TurnBy::Person}, {"bridge", TurnBy::Bridge},
                                  {"peer", TurnBy::Peer},     {"bus", TurnBy::Bus},
                                  {"plugin", TurnBy::Plugin}, {"task", TurnBy::Task}};
  for (const auto& row : kRows)
    if (row.name == text) return row.by;
  return std::nullopt;
}

std::optional<TurnBy> State::turn_by() const {
  if (!turn_by_text) return std::nullopt;
  return turn_by_from(*turn_by_text);
}

}  // namespace ombrel_connector::wire
