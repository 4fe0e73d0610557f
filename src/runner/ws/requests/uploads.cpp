/*
 * Opens and finishes a connection's file uploads, handing the blocking part of each to the worker
 * pool and turning its outcome into one reply. Opening checks the connection's count, builds the
 * keeper under the sessions lock, runs transfer::begin on the pool and files the result in
 * cx.uploads as a TransferSink. Finishing goes the other way: the sink leaves the map first, then
 * transfer::finish runs on the upload it held. Both jobs can fail at two levels, the pool giving
 * no answer or the transfer call giving an error text, and each level has its own log line and
 * reply.
 */
#include "runner/ws/requests/uploads.hpp"

#include <exception>

#include <fmt/format.h>

#include "common/debug_form.hpp"
#include "runner/log.hpp"
#include "runner/ws/dispatch.hpp"

namespace debug = ombrel_config_common::debug;

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;
using ombrel_proto::Request;

namespace {

std::string session_field(const session::SessionId& id) { return debug::to_debug(debug::SessionIdOf{id}); }
std::string upload_field(const transfer::UploadId& id) { return debug::to_debug(debug::UploadIdOf{id}); }

}  // namespace

// Reads the handle in place, and upload_begin passes a pointer into the sessions map, so the map's
// lock must be held during the call. A null handle becomes the "unknown session" reply there.
std::optional<transfer::Keeper> transfer_keeper_of(const session::SessionHandle* handle,
                                                   const std::filesystem::path& claude_home,
                                                   const session::SessionId& session,
                                                   const std::filesystem::path& codex_home) {
  if (!handle) return std::nullopt;
  const bool codex = handle->agent && *handle->agent == "codex";
  // The marker must name the home whose `projects` folder holds the
  // conversation's transcript, or the sweep at the next start finds none
  // there and removes the uploads: the configuration folder the session
  // was started with, else the runner's own.
  const auto& own = handle->context.claude_config_dir;
  // An empty configuration folder counts as unset: "" falls back to claude_home just as a missing
  // value does.
  const std::string home = own && !own->empty() ? *own : claude_home.string();
  // Only an agent's own conversation outlives the session; the key a shell
  // or an ssh session is saved under is no agent's, so its uploads stay in
  // the session's folder.
  const auto conversation = handle->agent ? handle->conversation : std::nullopt;
  return transfer::Keeper::of(codex, conversation, session, home, codex_home.string());
}

// The sink keeps no count of its own: seq goes on as received, and an error text comes back
// unchanged.
std::expected<void, std::string> TransferSink::write_chunk(std::uint64_t seq, ombrel_proto::Bytes data) {
  return transfer::write_chunk(upload_, seq, data);
}

// Leaves upload_ moved from, so the sink must not be written to or taken from afterwards.
void TransferSink::abort() { transfer::abort(std::move(upload_)); }

asio::awaitable<void> upload_begin(Context& cx, Request::UploadBegin req) {
  // An upload stops counting once upload_end takes it out of the map, whether or not finishing
  // then succeeds.
  if (cx.uploads.size() >= kMaxUploads) {
    std::string message = fmt::format("too many uploads open on this connection ({} at most)", kMaxUploads);
    co_await queue_error(cx.out, req.id, std::move(message));
    co_return;
  }
  std::optional<transfer::Keeper> keeper;
  {
    // The iterator and the handle pointer are used only inside this block; the guard goes at its
    // end, before a reply or the pool job is awaited.
    auto guard = co_await cx.state.sessions->mutex.lock();
    auto it = cx.state.sessions->map.find(req.session_id);
    keeper = transfer_keeper_of(it == cx.state.sessions->map.end() ? nullptr : &it->second, cx.state.claude_home,
                                req.session_id, cx.state.codex_home);
  }
  if (!keeper) {
    std::string message = "unknown session";
    co_await queue_error(cx.out, req.id, std::move(message));
    co_return;
  }
  const std::string session = session_field(req.session_id);
  log::info(kConnTarget, "upload begin", {{"session", session}, {"file", req.filename}, {"total_len", req.total_len}});

  // Captures by value, so the job on its worker thread does not reach into cx or req.
  auto job = [config = cx.state.transfer, id = req.session_id, keeper = std::move(*keeper),
              filename = req.filename, total = req.total_len] {
    return transfer::begin(config, id, keeper, filename, total);
  };
  auto opened = co_await cx.state.pool->try_run(std::move(job));
  if (!opened) {  // the job never gave an answer (it threw, or the pool had stopped)
    log::warn(kConnTarget, "upload begin task failed", {{"session", session}});
    std::string message = "upload begin task failed";
    co_await queue_error(cx.out, req.id, std::move(message));
    co_return;
  }
  // The outer result says the job ran, the inner one what transfer::begin answered; its error text
  // goes to the client as it is.
  if (!*opened) {
    log::warn(kConnTarget, "upload begin refused", {{"session", session}, {"error", opened->error()}});
    co_await queue_error(cx.out, req.id, std::move(opened->error()));
    co_return;
  }
  // Copied out before the next line moves the upload away, since the reply still needs the id.
  const transfer::UploadId upload_id = (*opened)->id;
  // Filed before the reply is queued, so the entry is there when the client's first chunk for this
  // id arrives.
  cx.uploads[upload_id] = std::make_unique<TransferSink>(std::move(**opened));
  const Reply reply = Reply::UploadReady{req.id, upload_id};
  co_await queue_reply(cx.out, reply);
}

// The entry is gone from the map before anything is awaited, so a second request for the same id
// is told "no such upload". A failed finish does not put it back either: the client has to begin
// again.
asio::awaitable<void> upload_end(Context& cx, Request::UploadEnd req) {
  auto it = cx.uploads.find(req.upload_id);
  std::unique_ptr<UploadSink> sink;
  if (it != cx.uploads.end()) {
    sink = std::move(it->second);
    cx.uploads.erase(it);
  }
  // The cast of a null pointer is null, so this one test covers both a missing id and a sink of
  // another kind; the latter is already out of the map and is aborted here.
  auto* held = dynamic_cast<TransferSink*>(sink.get());
  if (!held) {
    if (sink) sink->abort();
    log::warn(kConnTarget, "upload end for an unknown upload", {{"upload", upload_field(req.upload_id)}});
    std::string message = "no such upload";
    co_await queue_error(cx.out, req.id, std::move(message));
    co_return;
  }

  // The lambda is not mutable, so its captures are const; behind a shared_ptr the upload can still
  // be moved out. The job can run only once for that reason.
  auto job = [config = cx.state.transfer, upload = std::make_shared<transfer::Upload>(held->take())] {
    return transfer::finish(config, std::move(*upload));
  };
  // held points into the sink and must not be used past this line.
  sink.reset();
  auto finished = co_await cx.state.pool->try_run(std::move(job));
  if (!finished) {
    log::warn(kConnTarget, "upload finalize task failed");
    std::string message = "upload finalize task failed";
    co_await queue_error(cx.out, req.id, std::move(message));
    co_return;
  }
  if (!*finished) {
    log::warn(kConnTarget, "upload finalize failed", {{"error", finished->error()}});
    co_await queue_error(cx.out, req.id, std::move(finished->error()));
    co_return;
  }
  // Logged first, because the reply below moves the path out.
  log::info(kConnTarget, "upload done", {{"file", **finished}});
  const Reply reply = Reply::UploadDone{req.id, std::move(**finished)};
  co_await queue_reply(cx.out, reply);
}

}  // namespace ombrel_runner::ws::conn
