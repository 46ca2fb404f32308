/*
 * Turns text settings into the values that shape one mock answer. BehaviourFor copies the
 * defaults, splits what follows the first '?' of the model name into pairs and hands each to
 * ApplySetting, which picks the field and how its text is read. The defaults are never changed, so
 * one request's overrides cannot reach the next.
 */
#include "tools/mock-backend/behaviour.h"

#include <cstdio>
#include <cstdlib>

namespace orvane::mock {

namespace {

// The whole text must be a number: "12" gives 12, while "12x" and "" give the fallback.
int toInt(const std::string& s, int fallback) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  return (end != s.c_str() && *end == '\0') ? static_cast<int>(v) : fallback;
}

bool toFlag(const std::string& s) { return s != "0" && s != "false"; }

std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' with fewer than two characters after it is kept as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool ApplySetting(Behaviour& b, const std::string& key, const std::string& value) {
  if (key == "reply") b.reply = value;
  else if (key == "echo") b.echo = toFlag(value);
  else if (key == "numbered_words") b.numberedWords = toInt(value, b.numberedWords);
  else if (key == "pieces") b.pieces = toInt(value, b.pieces);
  else if (key == "piece_delay_ms") b.pieceDelayMs = toInt(value, b.pieceDelayMs);
  else if (key == "first_byte_delay_ms") b.firstByteDelayMs = toInt(value, b.firstByteDelayMs);
  else if (key == "first_piece_delay_ms") b.firstPieceDelayMs = toInt(value, b.firstPieceDelayMs);
  else if (key == "status") b.status = toInt(value, b.status);
  else if (key == "fail_after") b.failAfter = toInt(value, b.failAfter);
  else if (key == "fail_mode") b.failMode = value;
  else if (key == "finish_reason") b.finishReason = value;
  else if (key == "usage") b.usage = toFlag(value);
  else if (key == "usage_in_finish") b.usageInFinish = toFlag(value);
  else if (key == "tool_calls") b.toolCalls = toInt(value, b.toolCalls);
  else if (key == "tool_args") b.toolArgs = value;
  else if (key == "reasoning") b.reasoning = value;
  else return false;
  return true;
}

std::string NumberedWords(int n) {
  std::string text;
  if (n <= 0) return text;
  text.reserve(static_cast<std::size_t>(n) * 8);
  // Seven digits, a space and the terminator need 9 bytes; the widest int still fits.
  char word[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(word, sizeof word, "%07d ", i);
    text += word;
  }
  return text;
}

Behaviour BehaviourFor(const Behaviour& defaults, const std::string& model) {
  Behaviour b = defaults;
  const auto q = model.find('?');
  if (q == std::string::npos) return b;
  const std::string rest = model.substr(q + 1);
  std::size_t pos = 0;
  // For "status=500&pieces=3" pos goes 0, 11, 20 and stops past the size, 19.
  while (pos <= rest.size()) {
    std::size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(pos, amp - pos);
    const auto eq = pair.find('=');
    // Splitting comes before decoding, so a value can hold '&' as %26.
    if (eq != std::string::npos) (void)ApplySetting(b, pair.substr(0, eq), percentDecode(pair.substr(eq + 1)));
    else if (!pair.empty()) (void)ApplySetting(b, pair, "1");
    pos = amp + 1;
  }
  return b;
}

}  // namespace orvane::mock
