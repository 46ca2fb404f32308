#include "internal/adapter/backend.h"

#include <nlohmann/json.hpp>

#include "internal/adapter/json_fields.h"
#include "internal/platform/json.h"

namespace orvane::adapter {
namespace {

using platform::Error;

std::string prefixed(std::string_view step, const std::string& rest) {
  std::string out(step);
  out += ' ';
  out += rest;
  return out;
}

// Reads up to `limit` bytes into `out`, which keeps what was read when a read
// fails; `more` tells whether the body held more.
Error readUpTo(platform::BodyReader& body, std::size_t limit, std::string& out, bool& more) {
  more = false;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n) return n.error();
    if (*n == 0) return Error();
    const std::size_t keep = std::min(*n, limit - out.size());
    out.append(buf, keep);
    if (keep < *n) {
      more = true;
      return Error();
    }
  }
}

// The text of a non-200 answer's body for its error: at most kMaxErrorBody
// bytes, with "..." appended when there was more; a read failure keeps what
// was read.
std::string errorBodyText(platform::BodyReader& body) {
  std::string out;
  bool more = false;
  (void)readUpTo(body, kMaxErrorBody, out, more);
  if (more) out += "...";
  return out;
}

// Everything up to the status check, shared by answers and streams.
platform::Result<std::unique_ptr<platform::HTTPResponse>> send(platform::HTTPClient& client,
                                                               const platform::Context& ctx,
                                                               const BackendCall& call, const ExchangeTexts& texts) {
  std::string body;
  if (call.Body != nullptr) {
    auto encoded = platform::json::Marshal(*call.Body);
    if (!encoded) return encoded.error().Wrap(texts.marshal);
    body = std::move(*encoded);
  }
  auto req = platform::NewRequest(call.Method, call.URL, std::move(body));
  if (!req) return req.error().Wrap(texts.create);
  req->Headers = call.Headers;
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) return resp.error().Wrap(texts.send);
  if ((*resp)->Status != 200) {
    const int status = (*resp)->Status;
    std::string text = errorBodyText(**resp);
    (*resp)->Close();
    std::string message = prefixed(texts.status, std::to_string(status) + ": " + text);
    // The server judged the request itself (a bad tool schema, an unknown
    // option or model): sending it again, or elsewhere, cannot help.
    if (status == 400 || status == 404 || status == 422) return Refused(std::move(message));
    return Error::New(std::move(message));
  }
  return resp;
}

// A model list answer, as FetchModelList describes it.
platform::Result<std::vector<ModelInfo>> decodeModelList(std::string_view text, const char* listKey,
                                                         const char* nameKey, const char* windowKey) {
  auto doc = platform::json::Parse(text);
  if (!doc) return doc.error();
  Error err = ExpectObject(*doc, "");
  if (!err.ok()) return err;
  auto list = ReadArray(*doc, listKey, "");
  if (!list) return list.error();
  std::vector<ModelInfo> out;
  if (*list == nullptr) return out;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const nlohmann::json& m = (**list)[i];
    const std::string path = std::string(listKey) + "[" + std::to_string(i) + "]";
    ModelInfo info;
    err = ExpectObject(m, path);
    if (err.ok()) err = ReadString(m, nameKey, info.Name, path);
    if (err.ok() && windowKey != nullptr) err = ReadInt(m, windowKey, info.ContextWindow, path);
    if (!err.ok()) return err;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ChatRequestBody(const ChatRequest& req, bool stream, nlohmann::ordered_json messages) {
  nlohmann::ordered_json body;
  body["model"] = req.Model;
  body["messages"] = std::move(messages);
  body["stream"] = stream;
  return body;
}

platform::Result<std::string> FetchBody(platform::HTTPClient& client, const platform::Context& ctx,
                                        const BackendCall& call, const ExchangeTexts& texts) {
  auto resp = send(client, ctx, call, texts);
  if (!resp) return resp.error();
  std::string body;
  bool more = false;
  Error err = readUpTo(**resp, kMaxAnswer, body, more);
  (*resp)->Close();
  if (!err.ok()) return err.Wrap(texts.decode);
  if (more) return Error::New("answer exceeds " + std::to_string(kMaxAnswer) + " bytes").Wrap(texts.decode);
  return body;
}

platform::Result<std::unique_ptr<ChunkStream>> OpenStream(platform::HTTPClient& client,
                                                          const platform::Context& ctx, const BackendCall& call,
                                                          const ExchangeTexts& texts, std::stop_token cancel,
                                                          StreamDecoder decode) {
  // The exchange runs under a context of its own, which the stream handle ends
  // to abort the exchange when the consumer lets go.
  platform::CancelableContext exchange = platform::WithCancel(ctx);
  auto resp = send(client, exchange, call, texts);
  if (!resp) return resp.error();
  return StartReader(std::move(exchange), std::move(*resp), std::move(cancel), std::move(decode));
}

Error CheckHealth(platform::HTTPClient& client, const platform::Context& ctx, const std::string& url) {
  auto req = platform::NewRequest("GET", url);
  if (!req) return req.error().Wrap("create health check request");
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) return resp.error().Wrap("health check failed");
  const int status = (*resp)->Status;
  (*resp)->Close();
  if (status != 200) return Error::New("health check returned status " + std::to_string(status));
  return Error();
}

platform::Result<std::vector<ModelInfo>> FetchModelList(platform::HTTPClient& client, const platform::Context& ctx,
                                                        const std::string& url, const char* listKey,
                                                        const char* nameKey, const char* windowKey) {
  static constexpr ExchangeTexts kTexts{"", "create list models request", "list models failed",
                                        "list models returned status", "decode models response"};
  return FetchAnswer(client, ctx, BackendCall{"GET", url, {}, nullptr}, kTexts, [&](std::string_view text) {
    return decodeModelList(text, listKey, nameKey, windowKey);
  });
}

}  // namespace orvane::adapter
