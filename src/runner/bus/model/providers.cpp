/*
 * Checks provider names, rebuilds the provider list from specs and clears out what a forgotten
 * provider had waiting. Names are restricted to text that is its own slug, so a provider's address
 * and its comparable name cannot drift apart. set_providers carries link state over by address,
 * and forget_provider walks the queues, pending lists and questions in turn, adding up what it
 * drops.
 */
#include "runner/bus/model/providers.hpp"

#include <algorithm>

#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/names.hpp"

namespace ombrel_runner::bus::model {

bool provider_name_ok(std::string_view name) {
  // Requiring the slug to equal the name rejects "My-App", "a--b" and anything over 32 characters.
  // The empty name needs its own test, since its slug is equal to it.
  return !name.empty() && slug(name) == name && name != "host" && name != "bus";
}

std::string provider_address(std::string_view name) { return "pv-" + std::string(name); }

std::vector<std::string> set_providers(Registry& r, const std::vector<ProviderSpec>& specs) {
  auto old = std::move(r.providers);
  r.providers.clear();
  std::vector<std::string> left_out;
  for (const auto& spec : specs) {
    // Compared with the entries accepted so far, so the first spec of a name wins and later ones
    // are reported as left out.
    const bool repeated = std::any_of(r.providers.begin(), r.providers.end(),
                                      [&](const Provider& p) { return p.name == spec.name; });
    if (!provider_name_ok(spec.name) || repeated) {
      left_out.push_back(spec.name);
      continue;
    }
    Provider p;
    p.id = provider_address(spec.name);
    p.name = spec.name;
    p.description = spec.description;
    p.max_per_hour = spec.max_per_hour;
    if (spec.connected) {
      p.link = Provider::Down;
      // An entry that was a program provider before is not matched, so a provider that changes to
      // connected starts as Down.
      auto before = std::find_if(old.begin(), old.end(),
                                 [&](const Provider& o) { return o.id == p.id && o.link != Provider::Program; });
      if (before != old.end()) {
        p.link = before->link;
        p.replaced_at_ms = before->replaced_at_ms;
        p.revoked_at = before->revoked_at;
      }
    } else {
      p.link = Provider::Program;
    }
    r.providers.push_back(std::move(p));
  }
  return left_out;
}

std::optional<std::string> provider_name_taken(const Registry& r, std::string_view name) {
  if (std::any_of(r.providers.begin(), r.providers.end(), [&](const Provider& p) { return p.name == name; })) {
    return "a provider of that name exists";
  }
  // Mailbox names are free text, so they are compared by slug: a mailbox called "My App" blocks
  // the provider name "my-app".
  const auto key = slug(name);
  if (std::any_of(r.mailboxes.begin(), r.mailboxes.end(), [&](const Mailbox& m) { return slug(m.name) == key; })) {
    return "a mailbox of that name exists";
  }
  return std::nullopt;
}

std::size_t forget_provider(Registry& r, std::string_view address, std::uint64_t now) {
  if (auto* p = provider_by_id(r, address)) p->revoked_at = now;
  auto from_it = [&](const Sender& s) { return s.kind == Sender::Kind::Provider && s.id == address; };
  std::size_t dropped = 0;
  for (auto it = r.queues.begin(); it != r.queues.end();) {
    dropped += std::erase_if(it->second, [&](const Queued& q) { return from_it(q.from); });
    // Queues left empty are erased from the map, and the iterator steps on through erase's result
    // to stay valid.
    it = it->second.empty() ? r.queues.erase(it) : std::next(it);
  }
  for (auto it = r.pending.begin(); it != r.pending.end();) {
    std::vector<Pending> kept;
    for (auto& p : it->second) {
      if (from_it(p.q.from)) {
        // A message in hand also needs its unbrief call, which queued ones above do not get.
        unbrief(r, it->first, p.q.id);
        ++dropped;
      } else {
        kept.push_back(std::move(p));
      }
    }
    if (kept.empty()) {
      it = r.pending.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
  dropped += std::erase_if(r.asks, [&](const Ask& a) { return a.from == address; });
  return dropped;
}

}  // namespace ombrel_runner::bus::model
