/*
 * Carries log lines from emitting threads to a dated file and lays out their text. An emitting
 * thread copies its line into the waiting batch under a mutex; the writer thread swaps that batch
 * for an empty one and passes the lines on to the target sink with the mutex released, so slow
 * writes do not hold up callers. The file sink picks its file from each line's own time and
 * formats the line just before writing it. Closing the queue lets the writer drain what is waiting
 * before it is joined.
 */
#include "common/log_sinks.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <ctime>

namespace ombrel_config_common::logging {

namespace {

// Level words padded to five, as the line format has them.
constexpr std::string_view kLevelWords[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR",
                                            "  OFF"};

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

}  // namespace

// Works in UTC and keeps state between calls, so one formatter must not be used by two threads at
// once without a lock.
void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  const auto since = msg.time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  const auto micros = duration_cast<microseconds>(since - secs).count();
  // The date and time text is rebuilt only when the second changes; lines within the same second
  // differ only in the microseconds added below.
  if (secs.count() != cached_second_) {
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // A year past 9999 would not fit; the text is cut rather than overrun.
    fmt::format_to_n(cached_, sizeof cached_, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second_ = secs.count();
  }
  append(dest, std::string_view(cached_, 19));
  // A dot, six digits, "Z" and a space make the 9 characters appended: 1500 microseconds gives
  // ".001500Z ".
  char frac[10];
  fmt::format_to_n(frac, sizeof frac, ".{:06}Z ", static_cast<int>(micros));
  append(dest, std::string_view(frac, 9));

  // The index is spdlog's level number, so the table must keep that order. Its critical level (5)
  // also prints as ERROR.
  const auto word = kLevelWords[static_cast<int>(msg.level)];
  // The padding is written before the colour range starts, so a colouring sink paints only the
  // word: for " INFO" pad is 1 and the range covers four characters.
  const auto pad = word.find_first_not_of(' ');
  append(dest, word.substr(0, pad));
  msg.color_range_start = dest.size();
  append(dest, word.substr(pad));
  msg.color_range_end = dest.size();
  dest.push_back(' ');
  append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  append(dest, ": ");
  append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  dest.push_back('\n');
}

// The copy starts with an empty cache and shares nothing with this formatter.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>();
}

DailyFileSink::DailyFileSink(std::filesystem::path dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {
  formatter_ = std::make_unique<LineFormatter>();
}

DailyFileSink::~DailyFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string DailyFileSink::file_name(spdlog::log_clock::time_point time) const {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(time)};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return name_ + ".log." + date;
}

// open_for takes no lock itself. Here the base sink's mutex is taken by hand; sink_it_ already
// runs under it.
bool DailyFileSink::open_today() {
  std::lock_guard lock(mutex_);
  return open_for(std::chrono::floor<std::chrono::days>(spdlog::log_clock::now()));
}

bool DailyFileSink::open_for(std::chrono::sys_days day) {
  // A failed open is remembered too: lines for that day are discarded without another attempt, and
  // the next try comes when the day changes.
  if (tried_ && day == day_) return file_ != nullptr;
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  tried_ = true;
  day_ = day;
  // "e": close on exec, so children never hold the log file.
  file_ = std::fopen((dir_ / file_name(day)).c_str(), "ae");
  return file_ != nullptr;
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The day comes from the line, not the clock, so a line queued just before midnight and written
  // after it still lands in the old day's file.
  if (!open_for(std::chrono::floor<std::chrono::days>(msg.time))) return;
  line_.clear();
  formatter_->format(msg, line_);
  std::fwrite(line_.data(), 1, line_.size(), file_);
}

void DailyFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

FileQueueSink::FileQueueSink(std::shared_ptr<spdlog::sinks::sink> target, std::size_t capacity)
    : target_(std::move(target)), capacity_(capacity) {
  writer_ = std::thread([this] { run(); });
}

FileQueueSink::~FileQueueSink() { close(); }

void FileQueueSink::log(const spdlog::details::log_msg& msg) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    // Only waiting lines count against the capacity; a batch the writer has already taken does
    // not.
    if (closed_ || waiting_.count == capacity_) {
      ++dropped_;
      return;
    }
    Entry& e = waiting_.push();
    e.time = msg.time;
    e.level = msg.level;
    // Target and message share one buffer, and this size marks where the message begins. Both are
    // copied because the message object only views the caller's memory.
    e.target_size = msg.logger_name.size();
    e.text.clear();
    e.text.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    e.text.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    // While the writer gathers, only the line that brings the count to exactly 512 wakes it early;
    // otherwise its timeout does. While it is writing no wake-up is needed, since it checks the
    // count before it sleeps again.
    wake = writer_asleep_ || (gathering_ && waiting_.count == kGatherLines);
  }
  if (wake) wake_.notify_one();
}

void FileQueueSink::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_one();
  // May be called again, as the destructor does: a joined thread is no longer joinable. The id
  // check keeps the writer from joining itself.
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

std::uint64_t FileQueueSink::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FileQueueSink::run() {
  ::pthread_setname_np(::pthread_self(), "log writer");
  Batch writing;
  std::unique_lock lock(mutex_);
  while (true) {
    writer_asleep_ = true;
    wake_.wait(lock, [&] { return waiting_.count > 0 || closed_; });
    writer_asleep_ = false;
    // Let a burst gather for a moment: while the writer lingers, emitting
    // threads queue their lines without waking it, one wake-up per batch
    // instead of one per line.
    gathering_ = true;
    wake_.wait_for(lock, kGatherTime, [&] { return waiting_.count >= kGatherLines || closed_; });
    gathering_ = false;
    if (waiting_.count == 0) break;  // closed and drained
    // The batch coming back has a count of 0 but keeps its chunks, so two sets of buffers take
    // turns.
    std::swap(writing, waiting_);
    lock.unlock();
    for (std::size_t i = 0; i < writing.count; ++i) {
      const Entry& e = writing[i];
      const std::string_view text(e.text.data(), e.text.size());
      // Built with the stored time, so the file shows when the event was emitted, not when it was
      // written.
      spdlog::details::log_msg msg(
          e.time, spdlog::source_loc{},
          spdlog::string_view_t(text.data(), e.target_size), e.level,
          spdlog::string_view_t(text.data() + e.target_size, text.size() - e.target_size));
      try {
        target_->log(msg);
      } catch (...) {
        // A line that cannot be written is lost; the writer goes on.
      }
    }
    try {
      target_->flush();
    } catch (...) {
    }
    writing.count = 0;
    lock.lock();
  }
}

}  // namespace ombrel_config_common::logging
