#include "internal/adapter/stream_parser.h"

#include <algorithm>
#include <cstring>

namespace orvane::adapter {
namespace {

// Makes room in `buf` for `need` bytes by doubling from `initial`, never past
// `max`: the sizes an unfinished line or value steps through are the same
// whatever pieces it arrived in.
void reserveFor(std::string& buf, std::size_t need, std::size_t initial, std::size_t max) {
  if (need <= buf.capacity()) return;
  std::size_t size = std::max(initial, buf.capacity() * 2);
  while (size < need) size *= 2;
  buf.reserve(std::min(size, max));
}

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

platform::Error lineTooLong() {
  return platform::Error::New("line exceeds " + std::to_string(LineSplitter::kMaxLine) + " bytes");
}

platform::Error valueTooLong() {
  return platform::Error::New("value exceeds " + std::to_string(ValueSplitter::kMaxValue) + " bytes");
}

}  // namespace

platform::Result<std::optional<std::string_view>> LineSplitter::Next() {
  using Line = std::optional<std::string_view>;
  if (tooLong_) return lineTooLong();
  if (partialOut_) {
    partial_.clear();
    partialOut_ = false;
  }
  const void* nl = input_.empty() ? nullptr : std::memchr(input_.data(), '\n', input_.size());
  if (nl != nullptr) {
    const std::size_t len = static_cast<const char*>(nl) - input_.data();
    if (partial_.size() + len >= kMaxLine) {
      tooLong_ = true;
      return lineTooLong();
    }
    std::string_view line = input_.substr(0, len);
    input_.remove_prefix(len + 1);
    if (partial_.empty()) return Line(dropCR(line));
    reserveFor(partial_, partial_.size() + len, kInitialBuffer, kMaxLine);
    partial_.append(line);
    partialOut_ = true;
    return Line(dropCR(partial_));
  }
  if (!input_.empty()) {
    // The line goes on in later bytes: keep its start. (The limit holds the
    // line and its "\n", so a start of kMaxLine bytes can never end in time.)
    if (partial_.size() + input_.size() >= kMaxLine) {
      tooLong_ = true;
      return lineTooLong();
    }
    reserveFor(partial_, partial_.size() + input_.size(), kInitialBuffer, kMaxLine);
    partial_.append(input_);
    input_ = {};
  }
  if (ended_ && !partial_.empty()) {
    partialOut_ = true;
    return Line(dropCR(partial_));
  }
  return Line();
}

platform::Result<std::optional<std::string_view>> ValueSplitter::Next() {
  using Value = std::optional<std::string_view>;
  if (failed_) return *failed_;
  if (partialOut_) {
    partial_.clear();
    partialOut_ = false;
  }
  if (partial_.empty()) {
    // Between values: skip the whitespace, then frame the next one within
    // the bytes at hand when it ends there.
    std::size_t start = 0;
    while (start < input_.size() && IsJSONSpace(input_[start])) ++start;
    input_.remove_prefix(start);
    if (input_.empty()) return Value();
    framer_.Reset();
    const std::string_view window = input_.substr(0, kMaxValue);
    if (const std::optional<std::size_t> len = framer_.Scan(window)) {
      const std::string_view value = input_.substr(0, *len);
      input_.remove_prefix(*len);
      return Value(value);
    }
    if (window.size() == kMaxValue) {
      failed_ = valueTooLong();
      return *failed_;
    }
    reserveFor(partial_, input_.size(), kInitialBuffer, kMaxValue);
    partial_.assign(input_);
    input_ = {};
  }
  // A value begun earlier: bring in the new bytes only as far as the buffer
  // has room, so that bytes after the value's end never make it grow. Room is
  // counted up to kMaxValue even when the string holds more (a reservation
  // may be rounded up): each pass then takes at least one byte or fails,
  // rather than appending nothing forever at the limit.
  while (!input_.empty()) {
    const std::size_t before = partial_.size();
    if (before >= std::min(partial_.capacity(), kMaxValue)) {
      if (before >= kMaxValue) {
        failed_ = valueTooLong();
        return *failed_;
      }
      reserveFor(partial_, before + 1, kInitialBuffer, kMaxValue);
    }
    const std::size_t take = std::min(input_.size(), std::min(partial_.capacity(), kMaxValue) - before);
    partial_.append(input_.substr(0, take));
    if (const std::optional<std::size_t> len = framer_.Scan(partial_)) {
      input_.remove_prefix(*len - before);
      partialOut_ = true;
      return Value(std::string_view(partial_).substr(0, *len));
    }
    input_.remove_prefix(take);
  }
  if (partial_.size() == kMaxValue) {
    // No end among the most bytes a value may take.
    failed_ = valueTooLong();
    return *failed_;
  }
  if (ended_ && !partial_.empty()) {
    const std::optional<std::size_t> len = framer_.Finish(partial_);
    if (!len) {
      failed_ = platform::Error::New("unexpected EOF");
      return *failed_;
    }
    partialOut_ = true;
    return Value(std::string_view(partial_).substr(0, *len));
  }
  return Value();
}

StreamChunk EndChunk(std::string finishReason, std::int64_t inputTokens, std::int64_t outputTokens) {
  StreamChunk c;
  c.FinishReason = std::move(finishReason);
  c.InputTokens = inputTokens;
  c.OutputTokens = outputTokens;
  c.Done = true;
  return c;
}

StreamChunk CancelChunk() { return EndChunk("cancelled"); }

StreamChunk ErrorChunk(platform::Error err) {
  StreamChunk c;
  c.Error = std::move(err);
  return c;
}

}  // namespace orvane::adapter
