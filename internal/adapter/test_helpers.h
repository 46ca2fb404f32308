// Helpers shared by the adapter tests: requests, reading a stream whole, and
// checking that what a reader queued follows the stream protocol.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>

#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/testutil/stub_backend.h"
#include "pkg/api/types.h"

namespace orvane::adapter::testing {

inline api::Message Msg(std::string role, std::string content) {
  return api::Message{std::move(role), api::JsonValue::String(std::move(content))};
}

inline ChatRequest Chat(std::string model = "m") {
  ChatRequest req;
  req.RequestID = "req-1";
  req.Model = std::move(model);
  req.Messages = {Msg("user", "hi")};
  return req;
}

// A chunked reply of `contentType` with `body` cut into pieces of `step` bytes
// (0: one piece), so readers meet values and lines split anywhere.
inline testutil::StubBackend::Reply ChunkedReply(const std::string& contentType, const std::string& body,
                                                 std::size_t step = 0) {
  testutil::StubBackend::Reply r;
  r.Headers = {{"Content-Type", contentType}};
  r.Chunked = true;
  if (step == 0) step = body.size() + 1;
  for (std::size_t i = 0; i < body.size(); i += step) r.Body.push_back({body.substr(i, step), std::chrono::milliseconds(0)});
  return r;
}

// One chunk as a line: "+text", "end <reason> <in> <out>" or "error: <text>".
inline std::string Describe(const StreamChunk& c) {
  if (c.IsError()) return "error: " + c.Error.message();
  if (c.Done) {
    return "end " + c.FinishReason + " " + std::to_string(c.InputTokens) + " " + std::to_string(c.OutputTokens);
  }
  return "+" + c.Delta;
}

// Reads the stream until it is closed and checks the protocol: content
// chunks with text only, then exactly one terminal chunk, then nothing.
inline std::vector<std::string> Drain(ChunkStream& stream) {
  std::vector<StreamChunk> chunks;
  while (auto c = stream.Next()) chunks.push_back(std::move(*c));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const StreamChunk& c = chunks[i];
    out.push_back(Describe(c));
    if (i + 1 < chunks.size()) {
      EXPECT_FALSE(c.IsTerminal()) << "terminal chunk before the last: " << Describe(c);
      EXPECT_FALSE(c.Delta.empty()) << "empty content chunk";
      EXPECT_TRUE(c.FinishReason.empty() && c.InputTokens == 0 && c.OutputTokens == 0);
    } else {
      EXPECT_TRUE(c.IsTerminal()) << "stream closed without a terminal chunk";
      EXPECT_TRUE(c.Delta.empty());
      EXPECT_FALSE(c.IsError() && c.Done);
    }
  }
  EXPECT_FALSE(chunks.empty()) << "stream closed without any chunk";
  return out;
}

// Expected descriptions; one ending in "*" matches any text with that prefix.
inline void ExpectChunks(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  ASSERT_EQ(want.size(), got.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i].back() == '*') {
      EXPECT_EQ(0u, got[i].rfind(want[i].substr(0, want[i].size() - 1), 0)) << got[i];
    } else {
      EXPECT_EQ(want[i], got[i]);
    }
  }
}

// Threads of this process, for checking that no reader outlives its stream.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace orvane::adapter::testing
