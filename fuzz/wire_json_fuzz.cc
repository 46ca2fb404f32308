// Fuzzes the decoders of the wire documents clients send and the gateway
// stores (DecodeChatRequest, DecodeEmbeddingRequest, DecodeSessionRequest,
// DecodeMessages) with arbitrary bytes; each input goes to all four.
//
// Properties, besides running clean under the sanitizers:
//   - the messages of an accepted chat request, and an accepted stored
//     message list, are written by EncodeMessages and Marshal without
//     failing;
//   - what was written reads back with DecodeMessages, and writing that
//     again gives the same text: a conversation survives being stored and
//     loaded any number of times;
//   - wherever the quick JSON reader reads the input, the JSON library reads
//     it too, to the same value;
//   - wherever the quick chat request reader takes the input, the tree reads
//     it too, to the same request.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "internal/platform/json.h"
#include "internal/platform/json_fast_parse.h"
#include "internal/testutil/chat_request_text.h"
#include "pkg/api/codec.h"

namespace orvane::fuzz {
namespace {

std::string written(const std::vector<api::Message>& messages) {
  auto text = platform::json::Marshal(api::EncodeMessages(messages));
  Require(text.has_value(), "accepted messages could not be written", text ? "" : text.error().message());
  return *text;
}

void requireRoundTrip(const std::vector<api::Message>& messages) {
  const std::string first = written(messages);
  auto reread = api::DecodeMessages(first);
  Require(reread.has_value(), "written messages do not read back",
          (reread ? "" : reread.error().message()) + "\n" + Printable(first));
  RequireEqual(first, written(*reread), "messages changed on being written and read again");
}

void requireReadersAgree(std::string_view text) {
  nlohmann::ordered_json fast;
  if (!platform::json::detail::FastParse(text, fast)) return;
  nlohmann::ordered_json slow;
  nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json> sax(slow, false);
  const bool ok =
      nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  Require(ok && !sax.is_errored(), "the quick reader read what the library refuses", Printable(std::string(text)));
  RequireEqual(slow.dump(), fast.dump(), "the quick reader read another value than the library");
}

void requireRequestReadersAgree(std::string_view text) {
  api::ChatRequest quick;
  if (!api::detail::QuickDecodeChatRequest(text, quick)) return;
  auto tree = api::detail::DecodeChatRequestTree(text);
  Require(tree.has_value(), "the quick request reader took what the tree refuses",
          (tree ? "" : tree.error().message()) + "\n" + Printable(std::string(text)));
  RequireEqual(testutil::DescribeChatRequest(*tree), testutil::DescribeChatRequest(quick),
               "the quick request reader read another request than the tree");
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::requireReadersAgree(text);
  fuzz::requireRequestReadersAgree(text);
  if (auto req = api::DecodeChatRequest(text)) fuzz::requireRoundTrip(req->Messages);
  (void)api::DecodeEmbeddingRequest(text);
  (void)api::DecodeSessionRequest(text);
  if (auto messages = api::DecodeMessages(text)) fuzz::requireRoundTrip(*messages);
  return 0;
}
