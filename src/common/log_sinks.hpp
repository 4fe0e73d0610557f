// The pieces the logging is built from, on spdlog's sink and formatter
// interfaces. spdlog's own daily sink names files by local time and deletes
// old ones, and its asynchronous logger either blocks the caller or drops the
// oldest line; these do what this system needs instead:
//   LineFormatter   "<UTC time> <LEVEL> <target>: <message> <fields>", the
//                   level coloured when the sink colours;
//   DailyFileSink   appends to <dir>/<name>.log.<YYYY-MM-DD> by the UTC date
//                   of each line, begins a new file when the date changes and
//                   never deletes old files;
//   FileQueueSink   a bounded queue in front of another sink, emptied by one
//                   writer thread in batches (lines reach the file within a
//                   few milliseconds); a line that finds the queue full is
//                   dropped, so the emitting thread never waits for the disk.
// The target of an event travels as the log message's logger name.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrel_config_common::logging {

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  std::int64_t cached_second_ = -1;
  char cached_[20] = {};  // "YYYY-MM-DDTHH:MM:SS"
};

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyFileSink(std::filesystem::path dir, std::string name);
  ~DailyFileSink() override;

  // Opens today's file now; false when it cannot be opened.
  bool open_today();
  // The file name for the UTC date of `time`.
  std::string file_name(spdlog::log_clock::time_point time) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool open_for(std::chrono::sys_days day);

  std::filesystem::path dir_;
  std::string name_;
  std::FILE* file_ = nullptr;
  std::chrono::sys_days day_{};
  bool tried_ = false;
  spdlog::memory_buf_t line_;
};

class FileQueueSink final : public spdlog::sinks::sink {
 public:
  FileQueueSink(std::shared_ptr<spdlog::sinks::sink> target, std::size_t capacity);
  ~FileQueueSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Writes out what is queued, then ends the writer; later lines are dropped.
  void close();
  std::uint64_t dropped() const;

 private:
  struct Entry {
    spdlog::log_clock::time_point time;
    spdlog::level::level_enum level = spdlog::level::info;
    std::size_t target_size = 0;
    fmt::basic_memory_buffer<char, 232> text;  // target, then the message
  };
  // Lines in chunks of entries that are reused with their buffers: growing
  // allocates one chunk per kChunk lines and never moves queued entries.
  struct Batch {
    static constexpr std::size_t kChunk = 512;
    std::vector<std::unique_ptr<Entry[]>> chunks;
    std::size_t count = 0;

    Entry& operator[](std::size_t i) { return chunks[i / kChunk][i % kChunk]; }
    Entry& push() {
      if (count == chunks.size() * kChunk) chunks.push_back(std::make_unique<Entry[]>(kChunk));
      return (*this)[count++];
    }
  };

  void run();

  static constexpr std::size_t kGatherLines = 512;
  static constexpr std::chrono::milliseconds kGatherTime{2};

  std::shared_ptr<spdlog::sinks::sink> target_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Batch waiting_;
  bool writer_asleep_ = false;
  bool gathering_ = false;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::thread writer_;
};

}  // namespace ombrel_config_common::logging
