// Helpers shared by the adapter tests: an event loop to await the adapters
// on, requests, reading a stream whole and checking that it follows the
// stream protocol, and running tables of answers and streams through an
// adapter.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/platform/event_loop.h"
#include "internal/testutil/stub_backend.h"
#include "pkg/api/types.h"

// A failed check that ends the coroutine it is in (ASSERT_* cannot co_return).
#define CO_REQUIRE(cond)                           \
  if (!(cond)) {                                   \
    ADD_FAILURE() << "requirement failed: " #cond; \
    co_return;                                     \
  }

namespace orvane::adapter::testing {

// TestLoop awaits the adapters on an event loop of the test's own, as the
// gateway's loops do: the test's threads hand it coroutines and wait for
// their ends. Connections the adapter keeps stay with the loop from one
// coroutine to the next. A stream lives and dies inside one coroutine, on the
// loop.
//
// Spawn and Run may be called from any thread but the loop's.
class TestLoop {
 public:
  TestLoop() { loops_.Start(); }

  // Calls `start` (which returns an Awaitable<T>) on the loop and awaits what
  // it returned there; the future holds its result or its exception.
  template <class Start>
  auto Spawn(Start start) -> std::future<typename std::invoke_result_t<Start&>::value_type> {
    using T = typename std::invoke_result_t<Start&>::value_type;
    // Shared with the completion handler, which may still be running when
    // the waiting thread has gone on.
    struct Outcome {
      std::promise<T> done;
      std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    auto outcome = std::make_shared<Outcome>();
    std::future<T> ended = outcome->done.get_future();
    boost::asio::co_spawn(
        loops_.Loop(0),
        [start = std::move(start), outcome]() mutable -> platform::Awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await start();
            outcome->value.emplace(true);
          } else {
            outcome->value.emplace(co_await start());
          }
        },
        [outcome](std::exception_ptr e) {
          if (e) {
            outcome->done.set_exception(e);
          } else if constexpr (std::is_void_v<T>) {
            outcome->done.set_value();
          } else {
            outcome->done.set_value(std::move(*outcome->value));
          }
        });
    return ended;
  }

  // Spawn, waited for.
  template <class Start>
  auto Run(Start start) -> typename std::invoke_result_t<Start&>::value_type {
    return Spawn(std::move(start)).get();
  }

 private:
  platform::EventLoops loops_{1};
};

inline api::Message Msg(std::string role, std::string content) {
  return api::TextMessage(std::move(role), std::move(content));
}

inline api::Message WithContent(std::string role, api::JsonValue content) {
  api::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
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

// One chunk as a line: "+text", "~reasoning", "tools <JSON>" (the parts a
// content chunk has, in that order, joined by " "), "end <reason> <in>
// <out>" or "error: <text>". Tool calls' generated ids read "call_*".
inline std::string Describe(const StreamChunk& c) {
  if (c.IsError()) return "error: " + c.Error.message();
  if (c.Done) {
    return "end " + c.FinishReason + " " + std::to_string(c.InputTokens) + " " + std::to_string(c.OutputTokens);
  }
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
  if (!c.Delta.empty()) add("+" + c.Delta);
  if (!c.ReasoningDelta.empty()) add("~" + c.ReasoningDelta);
  if (!c.ToolCalls.IsNull()) {
    nlohmann::ordered_json calls = c.ToolCalls.Get();
    for (auto& call : calls) {
      if (call.contains("id") && call["id"].is_string() && call["id"].get<std::string>().starts_with("call_") &&
          call["id"].get<std::string>().size() == 29) {
        call["id"] = "call_*";
      }
    }
    add("tools " + calls.dump());
  }
  return out.empty() ? "+" : out;
}

// Reads the stream until it is closed, then asks once more: a chunk after
// the close is kept too, for Described to refuse.
inline platform::Awaitable<std::vector<StreamChunk>> ReadAll(ChunkStream& stream) {
  std::vector<StreamChunk> chunks;
  while (auto c = co_await stream.Next()) chunks.push_back(std::move(*c));
  if (auto late = co_await stream.Next()) chunks.push_back(std::move(*late));
  co_return chunks;
}

// Opens a stream and reads it whole in one coroutine; or the error that kept
// the stream from opening.
inline platform::Awaitable<platform::Result<std::vector<StreamChunk>>> StreamAll(ModelAdapter& adapter,
                                                                                 platform::Context ctx,
                                                                                 ChatRequest req) {
  auto stream = co_await adapter.ChatCompletionStream(std::move(ctx), std::move(req));
  if (!stream) co_return stream.error();
  co_return co_await ReadAll(**stream);
}

// Checks that a stream read whole followed the protocol (content chunks
// with text only, then exactly one terminal chunk, then nothing) and
// describes its chunks. On the test's thread, where SCOPED_TRACE applies.
inline std::vector<std::string> Described(const std::vector<StreamChunk>& chunks) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const StreamChunk& c = chunks[i];
    out.push_back(Describe(c));
    if (i + 1 < chunks.size()) {
      EXPECT_FALSE(c.IsTerminal()) << "terminal chunk before the last: " << Describe(c);
      EXPECT_FALSE(c.Delta.empty() && c.ReasoningDelta.empty() && c.ToolCalls.IsNull()) << "empty content chunk";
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

// A stream of `adapter` opened and read whole on `loop`, described.
inline platform::Result<std::vector<std::string>> StreamDescribed(TestLoop& loop, ModelAdapter& adapter,
                                                                  const platform::Context& ctx,
                                                                  const ChatRequest& req) {
  auto chunks = loop.Run([&] { return StreamAll(adapter, ctx, req); });
  if (!chunks) return chunks.error();
  return Described(*chunks);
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

// A whole answer the stand-in server sends, and what the adapter must make of
// it: the response, or an error whose text begins with `err`.
struct AnswerCase {
  std::string name, body;
  std::string content, finish, model;
  std::int64_t in, out;
  std::string err;
};

// Answers each case's body to a ChatCompletion and checks the outcome.
inline void ExpectAnswers(TestLoop& loop, ModelAdapter& adapter, testutil::StubBackend& stub,
                          std::span<const AnswerCase> cases) {
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    stub.SetReply(testutil::StubBackend::Text(c.body));
    auto resp = loop.Run([&] { return adapter.ChatCompletion(platform::Context(), Chat()); });
    if (!c.err.empty()) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(0u, resp.error().message().rfind(c.err, 0)) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(c.content, resp->Content);
    EXPECT_EQ(c.finish, resp->FinishReason);
    EXPECT_EQ(c.model, resp->ActualModel);
    EXPECT_EQ(c.in, resp->InputTokens);
    EXPECT_EQ(c.out, resp->OutputTokens);
  }
}

// A stream body the stand-in server sends, and the chunks the consumer must
// read from it, as Describe writes them.
struct StreamCase {
  std::string name, body;
  std::vector<std::string> want;
};

// Streams each case's body as `contentType`, whole and cut into pieces of
// `step` bytes so that lines and values straddle reads (bodies over 100000
// bytes only whole), and checks the chunks.
inline void ExpectStreams(TestLoop& loop, ModelAdapter& adapter, testutil::StubBackend& stub,
                          const std::string& contentType, std::span<const StreamCase> cases, std::size_t step,
                          const ChatRequest& req = Chat()) {
  for (const StreamCase& c : cases) {
    for (std::size_t pieces : {std::size_t{0}, step}) {
      if (pieces != 0 && c.body.size() > 100000) continue;
      SCOPED_TRACE(c.name + (pieces ? " (in pieces)" : ""));
      stub.SetReply(ChunkedReply(contentType, c.body, pieces));
      auto chunks = StreamDescribed(loop, adapter, platform::Context(), req);
      ASSERT_TRUE(chunks.has_value()) << chunks.error().message();
      ExpectChunks(c.want, *chunks);
    }
  }
}

// Threads of this process, for checking that streams start none.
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
