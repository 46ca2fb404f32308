#include "internal/context/summarizer.h"

#include <unicode/uchar.h>

#include "internal/context/utf8.h"

namespace orvane::context {
namespace {

// White space is the Unicode White_Space property: ASCII tab, line feed,
// vertical tab, form feed, carriage return and space, plus U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Invalid
// UTF-8 is never white space and stops the trimming.
bool isSpaceAt(std::string_view text, std::size_t pos, std::size_t expectedSize) {
  const utf8::Decoded d = utf8::DecodeAt(text, pos);
  return d.valid && d.size == expectedSize && u_isUWhiteSpace(static_cast<UChar32>(d.codePoint));
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const utf8::Decoded d = utf8::DecodeAt(text, 0);
    if (!d.valid || !u_isUWhiteSpace(static_cast<UChar32>(d.codePoint))) break;
    text.remove_prefix(d.size);
  }
  // From the end: the last code point starts at the last byte that is not a
  // continuation byte, and must reach exactly to the end to count.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t size = text.size() - start;
    if (!isSpaceAt(text, start, size)) break;
    text.remove_suffix(size);
  }
  return text;
}

}  // namespace

std::unique_ptr<Summarizer> NewSummarizer(std::unique_ptr<SummaryGenerator> generator,
                                          std::chrono::nanoseconds timeout) {
  return std::make_unique<Summarizer>(std::move(generator), timeout);
}

std::string Summarizer::Summarize(const std::vector<api::Message>& messages) const {
  if (!generator_ || messages.empty()) return std::string(OmittedHistoryNote);
  // Released on every way out, which ends the deadline's timer entry too.
  platform::CancelableContext deadline = platform::WithTimeout(platform::Context(), timeout_);
  platform::Result<std::string> summary = generator_->GenerateSummary(deadline.ctx(), messages);
  if (!summary) return std::string(OmittedHistoryNote);
  const std::string_view trimmed = trimSpace(*summary);
  if (trimmed.empty()) return std::string(OmittedHistoryNote);
  std::string note = "[Earlier conversation summary: ";
  note.append(trimmed).append("]");
  return note;
}

}  // namespace orvane::context
