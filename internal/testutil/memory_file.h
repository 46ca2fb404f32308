// MemoryFile: an in-memory std::FILE* for code that writes to a stream, such
// as a logger, so a test can read back exactly what was written. Text() and
// Lines() flush first, so they see every completed write. SplitLines cuts any
// line-oriented text the same way.
//
// Owned by the test; must outlive whatever writes to file(). Not thread-safe:
// read it only while nothing writes.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::testutil {

// The lines of `text` without their line feeds; the text must end with one.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

class MemoryFile {
 public:
  MemoryFile() : file_(open_memstream(&buf_, &len_)) {}
  ~MemoryFile() {
    std::fclose(file_);
    std::free(buf_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::FILE* file() { return file_; }

  std::string Text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

  // The lines written; see SplitLines.
  std::vector<std::string> Lines() { return SplitLines(Text()); }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* file_;
};

}  // namespace orvane::testutil
