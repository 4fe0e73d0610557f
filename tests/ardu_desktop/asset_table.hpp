// Small asset tables for tests, compressed here with brotli as the build's
// generator does.
#pragma once

#include <brotli/encode.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "ardu_desktop/context.hpp"

namespace ombrel_test {

struct TestFile {
  std::string path;
  std::string content_type;
  std::string body;
};

// Packs each body into one shared blob and describes it by an entry with its offset, packed size
// and unpacked size, in order of path.
class TestTable {
 public:
  explicit TestTable(std::vector<TestFile> files) : files_(files.begin(), files.end()) {
    // Sorting comes before the first entry is made, as moving the strings afterwards would break
    // the views into them.
    std::sort(files_.begin(), files_.end(), [](const TestFile& a, const TestFile& b) { return a.path < b.path; });
    for (const auto& f : files_) {
      std::string packed(BrotliEncoderMaxCompressedSize(f.body.size()) + 16, '\0');
      // Goes in as the room available and comes out as the bytes used.
      size_t size = packed.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.body.size(),
                            reinterpret_cast<const uint8_t*>(f.body.data()), &size,
                            reinterpret_cast<uint8_t*>(packed.data()));
      // The blob's size before the append is the offset: after a first piece of 40 bytes, the
      // second starts at 40.
      entries_.push_back({f.path, f.content_type, blob_.size(), size, f.body.size()});
      blob_.append(packed.data(), size);
    }
  }
  TestTable(const TestTable&) = delete;

  // The table points into this object, which must outlive it.
  ombrel_ardu_desktop::AssetTable table() const {
    return ombrel_ardu_desktop::AssetTable(entries_, reinterpret_cast<const unsigned char*>(blob_.data()));
  }

 private:
  std::deque<TestFile> files_;  // stable addresses for the entries' views
  std::vector<ombrel_ardu_desktop::AssetEntry> entries_;
  std::string blob_;
};

}  // namespace ombrel_test
