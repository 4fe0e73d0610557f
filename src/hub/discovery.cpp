#include "hub/discovery.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/logging.hpp"

namespace ombrel_discovery {

namespace logging = ombrel_config_common::logging;

namespace {

void avahi_to_log(AvahiLogLevel level, const char* text) {
  const auto ours = level <= AVAHI_LOG_ERROR  ? logging::Level::error
                    : level == AVAHI_LOG_WARN ? logging::Level::warn
                    : level == AVAHI_LOG_DEBUG ? logging::Level::debug
                                               : logging::Level::info;
  logging::event(ours, kTarget, text ? text : "");
}

std::string with_reason(std::string_view context, int error) {
  return std::string(context) + ": " + avahi_strerror(error);
}

}  // namespace

// How long `advertise` waits for the responder to settle the service name on
// the network (probing takes about two seconds, a renamed host name again).
constexpr auto kSettleWait = std::chrono::seconds(20);

struct Advertisement::Impl {
  // Whether the registration settled: none while the name is still being
  // probed; an empty text once it is established; else the failure.
  std::mutex settle_mutex;
  std::condition_variable settled_cv;
  std::optional<std::string> settled;

  void settle(std::string outcome) {
    {
      std::lock_guard lock(settle_mutex);
      if (settled) return;
      settled = std::move(outcome);
    }
    settled_cv.notify_all();
  }

  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiSEntryGroup* group = nullptr;
  std::string instance;
  std::uint16_t port = 0;
  AvahiStringList* txt = nullptr;
  bool described = false;

  ~Impl() {
    if (poll) avahi_threaded_poll_stop(poll);
    // Freeing the server sends the goodbyes of its records.
    if (server) avahi_server_free(server);
    if (poll) avahi_threaded_poll_free(poll);
    if (txt) avahi_string_list_free(txt);
  }

  // On the responder's thread, once the server runs (again).
  void add_service(AvahiServer* s) {
    if (!described) return;
    if (!group) group = avahi_s_entry_group_new(s, &Impl::on_group, this);
    if (!group) {
      const int error = avahi_server_errno(s);
      logging::event(logging::Level::warn, kTarget, kRegisterFailed, {{"error", avahi_strerror(error)}});
      settle(with_reason(kRegisterFailed, error));
      return;
    }
    if (!avahi_s_entry_group_is_empty(group)) return;
    int rc = avahi_server_add_service_strlst(s, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                             instance.c_str(), "_ombrel._tcp", nullptr, nullptr, port, txt);
    if (rc >= 0) rc = avahi_s_entry_group_commit(group);
    if (rc < 0) {
      logging::event(logging::Level::warn, kTarget, kRegisterFailed, {{"error", avahi_strerror(rc)}});
      settle(with_reason(kRegisterFailed, rc));
    }
  }

  static void on_server(AvahiServer* s, AvahiServerState state, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (state == AVAHI_SERVER_RUNNING) {
      impl->add_service(s);
    } else if (state == AVAHI_SERVER_COLLISION) {
      // Another responder holds the host name: take Avahi's next one.
      char* next = avahi_alternative_host_name(avahi_server_get_host_name(s));
      logging::event(logging::Level::warn, kTarget, "mDNS host name in use on the network — renamed",
                     {{"host_name", next}});
      if (impl->group) avahi_s_entry_group_reset(impl->group);
      avahi_server_set_host_name(s, next);
      avahi_free(next);
    } else if (state == AVAHI_SERVER_REGISTERING && impl->group) {
      avahi_s_entry_group_reset(impl->group);
    }
  }

  static void on_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      impl->settle({});
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      logging::event(logging::Level::warn, kTarget, "mDNS service name in use on the network",
                     {{"name", impl->instance}});
      impl->settle(with_reason(kRegisterFailed, AVAHI_ERR_COLLISION));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      logging::event(logging::Level::warn, kTarget, kRegisterFailed, {{"name", impl->instance}});
      impl->settle(with_reason(kRegisterFailed, AVAHI_ERR_FAILURE));
    }
  }
};

std::string Advertisement::host_name() const {
  if (!impl_ || !impl_->server) return {};
  avahi_threaded_poll_lock(impl_->poll);
  std::string name = avahi_server_get_host_name_fqdn(impl_->server);
  avahi_threaded_poll_unlock(impl_->poll);
  return name;
}

std::string host_label(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: its character counted already
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? ch : '-');
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "ombrel-hub";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::vector<std::string> txt_properties(std::string_view id, std::uint16_t edge, std::optional<std::uint16_t> enroll,
                                        std::optional<std::uint16_t> web) {
  std::vector<std::string> txt{"id=" + std::string(id), "edge=" + std::to_string(edge), "v=1"};
  if (enroll) txt.push_back("enroll=" + std::to_string(*enroll));
  if (web) txt.push_back("web=" + std::to_string(*web));
  return txt;
}

std::expected<Advertisement, std::string> advertise(std::string_view id, std::uint16_t edge,
                                                    std::optional<std::uint16_t> enroll,
                                                    std::optional<std::uint16_t> web,
                                                    const AdvertiseOptions& options) {
  static std::once_flag log_once;
  std::call_once(log_once, [] { avahi_set_log_function(&avahi_to_log); });

  auto impl = std::make_shared<Advertisement::Impl>();
  impl->poll = avahi_threaded_poll_new();
  if (!impl->poll) return std::unexpected(std::string(kStartFailed));

  // The service description first, so that a server that runs at once
  // finds it: a valid instance name and TXT strings of at most 255 bytes.
  impl->instance = std::string(id);
  impl->port = edge;
  const auto txt = txt_properties(id, edge, enroll, web);
  bool described = avahi_is_valid_service_name(impl->instance.c_str());
  std::vector<const char*> items;
  for (const auto& t : txt) {
    described = described && t.size() <= 255;
    items.push_back(t.c_str());
  }
  if (described) impl->txt = avahi_string_list_new_from_array(items.data(), static_cast<int>(items.size()));

  // The host name belongs to the description too: a label the responder
  // cannot take (over 63 bytes) is refused once the responder runs.
  const std::string label = host_label(id);
  const bool named = avahi_is_valid_host_name(label.c_str());
  impl->described = described = described && named;
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  if (named) config.host_name = avahi_strdup(label.c_str());
  config.publish_workstation = 0;
  config.publish_hinfo = 0;
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  for (const auto& name : options.interfaces)
    config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
  int error = 0;
  impl->server = avahi_server_new(avahi_threaded_poll_get(impl->poll), &config, &Advertisement::Impl::on_server,
                                  impl.get(), &error);
  avahi_server_config_free(&config);
  if (!impl->server) return std::unexpected(with_reason(kStartFailed, error));
  if (!described) return std::unexpected(std::string(kBuildFailed));

  // A server already running (no probing needed) gets its service now; else
  // the state callback adds it once the host name is established.
  if (avahi_server_get_state(impl->server) == AVAHI_SERVER_RUNNING) impl->add_service(impl->server);
  if (avahi_threaded_poll_start(impl->poll) < 0) return std::unexpected(std::string(kStartFailed));

  // The service counts as registered only once the responder has probed its
  // name on the network and established it: a name that another host holds
  // is refused here, not merely logged later.
  std::unique_lock lock(impl->settle_mutex);
  if (!impl->settled_cv.wait_for(lock, kSettleWait, [&] { return impl->settled.has_value(); }))
    return std::unexpected(std::string(kRegisterFailed) + ": the responder did not establish the name in time");
  if (!impl->settled->empty()) return std::unexpected(*impl->settled);
  lock.unlock();
  return Advertisement(std::move(impl));
}

}  // namespace ombrel_discovery
