// How the stand-in backend answers: the switches set on its command line, each
// of which a request can override through its model name
// ("mock?status=500&pieces=3").
//
// Plain values; pure functions.
#pragma once

#include <string>

namespace orvane::mock {

struct Behaviour {
  std::string reply = "Hello from the mock backend.";
  bool echo = false;             // reply with the last user message instead
  // When above 0 (and not echoing), the reply is this many numbered words
  // instead: "0000000 0000001 ...", eight bytes each, so a long answer whose
  // every byte tells where it belongs can be asked for with a short name.
  int numberedWords = 0;
  int pieces = 4;                // stream pieces of the reply
  int pieceDelayMs = 0;          // between stream pieces
  int firstByteDelayMs = 0;      // before the status line
  int firstPieceDelayMs = 0;     // stream: after the status line, before the first piece
  int status = 200;              // non-200 answers carry an error body
  int failAfter = -1;            // stream: break off after this many pieces
  std::string failMode = "cut";  // "cut" closes the connection, "error" sends an error event
  std::string finishReason = "stop";
  bool usage = true;             // report token counts
  bool usageInFinish = false;    // OpenAI stream: counts on the finish chunk
  int toolCalls = 0;             // answer with this many tool calls instead of text
  std::string toolArgs = R"({"city":"Paris"})";  // the calls' arguments, JSON text
  std::string reasoning;         // reasoning text sent before the reply
};

// Sets the switch `key` ("piece_delay_ms") from its text. Flags ("echo",
// "usage", "usage_in_finish") read "0" and "false" as off and anything else as
// on; numbers that do not parse leave the value unchanged. False when `key`
// names no switch.
bool ApplySetting(Behaviour& b, const std::string& key, const std::string& value);

// The reply of numbered_words=n: each number below n as seven digits and a space.
std::string NumberedWords(int n);

// `defaults` overridden by the percent-encoded "k=v&..." after the first '?'
// of `model`; a key without '=' reads as "1". Unknown keys are ignored.
Behaviour BehaviourFor(const Behaviour& defaults, const std::string& model);

}  // namespace orvane::mock
