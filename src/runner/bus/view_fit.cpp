#include "runner/bus/view_fit.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "proto/event.hpp"
#include "proto/frame.hpp"
#include "proto/reply.hpp"

namespace ombrel_runner::bus {

namespace {

using ombrel_proto::BusState;

template <class T>
std::size_t text_size(const T& value) {
  std::string text;
  ombrel_proto::json::Writer w(text);
  write_value(w, value);
  return text.size();
}

std::size_t state_size(const BusState& state) {
  std::string text;
  return ombrel_proto::write_bus_state(text, state);
}

// One list of the view as the fitting sees it: each entry's size and
// whether it is still in.
struct Sizes {
  std::vector<std::size_t> each;
  std::vector<bool> in;
  std::size_t kept = 0;
  std::size_t bytes = 0;  // the kept entries and the commas between them

  template <class T>
  explicit Sizes(const std::vector<T>& list) : in(list.size(), true), kept(list.size()) {
    each.reserve(list.size());
    for (const auto& v : list) each.push_back(text_size(v));
    bytes = std::accumulate(each.begin(), each.end(), std::size_t{0}) + (kept > 0 ? kept - 1 : 0);
  }

  void leave_out(std::size_t i) {
    in[i] = false;
    bytes -= each[i] + (kept > 1 ? 1 : 0);
    --kept;
  }

  template <class T>
  void apply(std::vector<T>& list) const {
    std::vector<T> staying;
    staying.reserve(kept);
    for (std::size_t i = 0; i < list.size(); ++i)
      if (in[i]) staying.push_back(std::move(list[i]));
    list = std::move(staying);
  }
};

// Where the entries may be left out, in the order they go.
struct Candidate {
  enum List : std::uint8_t { Mailboxes, Asks, Providers } list;
  std::size_t index;
};

std::vector<Candidate> leaving_order(const BusState& s) {
  std::vector<Candidate> order;
  std::vector<std::size_t> offline;
  for (std::size_t i = 0; i < s.mailboxes.size(); ++i)
    if (!s.mailboxes[i].online()) offline.push_back(i);
  std::stable_sort(offline.begin(), offline.end(), [&](std::size_t a, std::size_t b) {
    return *s.mailboxes[a].offline_since_ms < *s.mailboxes[b].offline_since_ms;
  });
  for (std::size_t i : offline) order.push_back({Candidate::Mailboxes, i});
  for (std::size_t i = s.asks.size(); i-- > 0;) order.push_back({Candidate::Asks, i});
  for (std::size_t i = s.providers.size(); i-- > 0;) order.push_back({Candidate::Providers, i});
  for (std::size_t i = s.mailboxes.size(); i-- > 0;)
    if (s.mailboxes[i].online()) order.push_back({Candidate::Mailboxes, i});
  return order;
}

}  // namespace

std::size_t view_room() {
  static const std::size_t room = [] {
    const std::size_t view = state_size(BusState{});
    const std::size_t event = ombrel_proto::event_text(ombrel_proto::Event::BusState{}).size();
    const ombrel_proto::Reply reply = ombrel_proto::Reply::Bus{std::numeric_limits<std::uint64_t>::max(), {}, {}};
    const std::size_t answer = ombrel_proto::reply_text(reply).size();
    // The kind byte, then the envelope around the view.
    return ombrel_proto::FRAME_MAX - 1 - (std::max(event, answer) - view);
  }();
  return room;
}

LeftOut fit_view(BusState& state, std::size_t room) {
  if (state_size(state) <= room) return {};

  // The view's size from its parts: the frame of empty lists, each list's
  // entries with their commas, and the providers' member, written only
  // when the list is not empty.
  BusState bare;
  bare.queue_max = state.queue_max;
  const std::size_t frame = state_size(bare);
  std::size_t providers_member = 0;
  if (!state.providers.empty()) {
    bare.providers.push_back(state.providers.front());
    providers_member = state_size(bare) - frame - text_size(state.providers.front());
  }
  Sizes mailboxes(state.mailboxes), asks(state.asks), providers(state.providers);
  auto size_now = [&] {
    return frame + mailboxes.bytes + asks.bytes + (providers.kept > 0 ? providers_member + providers.bytes : 0);
  };

  for (const Candidate& c : leaving_order(state)) {
    if (size_now() <= room) break;
    Sizes& list = c.list == Candidate::Mailboxes ? mailboxes : c.list == Candidate::Asks ? asks : providers;
    list.leave_out(c.index);
  }
  const LeftOut left{state.mailboxes.size() - mailboxes.kept, state.asks.size() - asks.kept,
                     state.providers.size() - providers.kept};
  mailboxes.apply(state.mailboxes);
  asks.apply(state.asks);
  providers.apply(state.providers);
  return left;
}

}  // namespace ombrel_runner::bus
