// Summarizer turns the messages the context assembler drops into the text of
// the one system note that stands in for them: a model-written summary when
// one can be had in time, otherwise the fixed note. It never fails outward.
// The summary itself comes from a SummaryGenerator (normally
// AdapterSummaryGenerator, which asks a backend model).
//
// Built per request by the chat intake and owned by that request's assembler;
// used from the request's thread only, not synchronised.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "pkg/api/types.h"

namespace orvane::context {

// The note that replaces dropped history when no summary is available.
inline constexpr std::string_view OmittedHistoryNote =
    "[Earlier conversation history has been summarized and omitted.]";

// Writes a summary of `messages`. `ctx` carries the deadline the answer must
// meet; an implementation gives up with an error once it ends.
class SummaryGenerator {
 public:
  virtual ~SummaryGenerator() = default;
  virtual platform::Result<std::string> GenerateSummary(
      const platform::Context& ctx, const std::vector<api::Message>& messages) = 0;
};

class Summarizer {
 public:
  // `generator` may be null: every call then answers the fixed note.
  Summarizer(std::unique_ptr<SummaryGenerator> generator, std::chrono::nanoseconds timeout)
      : generator_(std::move(generator)), timeout_(timeout) {}

  // "[Earlier conversation summary: <summary>]" with the generator's answer
  // trimmed of leading and trailing white space (the Unicode White_Space
  // characters: ASCII tab, LF, VT, FF, CR and space, U+0085, U+00A0, U+1680,
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000; an invalid UTF-8
  // byte is not white space), or OmittedHistoryNote when there is no
  // generator, `messages` is empty, the generator fails or misses the
  // time-out, or its answer is blank. The time-out runs on a context
  // of its own, so a client that goes away does not cut the summary short.
  // Blocks for at most about the time-out when the generator honours its
  // context. Logs nothing.
  std::string Summarize(const std::vector<api::Message>& messages) const;

 private:
  const std::unique_ptr<SummaryGenerator> generator_;
  const std::chrono::nanoseconds timeout_;
};

std::unique_ptr<Summarizer> NewSummarizer(std::unique_ptr<SummaryGenerator> generator,
                                          std::chrono::nanoseconds timeout);

}  // namespace orvane::context
