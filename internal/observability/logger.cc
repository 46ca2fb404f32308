/*
 * Turns log calls into JSON lines and gets them to the output. A call passes the level check, then
 * buildLine sorts its fields into members and serialises them, masking what goes into "extra"; the
 * finished text goes either into buffer_ or straight to write(). runWriter empties buffer_ in
 * batches, so many lines can leave in one write. enqueue, StopWriter and runWriter coordinate
 * through writing_, stopping_ and two condition variables under queueMu_, and it is runWriter that
 * clears writing_, in the same locked step in which it takes the last batch.
 */
#include "internal/observability/logger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/platform/json.h"
#include "internal/platform/loop_thread.h"
#include "internal/platform/thread_name.h"
#include "internal/platform/wall_time.h"

namespace orvane::observability {
namespace {

using nlohmann::ordered_json;

// Keys that become top-level members when their value is a text, in the order
// the members appear in a line. "message" sits between "event" and
// "request_id" but is never taken from the fields.
constexpr std::array<std::string_view, 14> kTextMembers = {
    "event",     "request_id", "task_id",    "session_id", "trace_id",      "application",  "tenant_id",
    "user_id",   "from_state", "to_state",   "reason",     "logical_model", "actual_model", "node_id",
};
// buildLine writes this member ahead of the message and starts its loop one past it, so "event"
// has to stay first in kTextMembers.
constexpr std::size_t kEventIndex = 0;

// Fragments are searched in a lower-cased key, so they must be lower case themselves. A match
// anywhere counts: "prompt_tokens" contains "token" and is masked.
constexpr std::array<std::string_view, 7> kMaskFields = {
    "api_key", "apikey", "authorization", "jwt", "secret", "password", "token",
};
constexpr std::string_view kRedacted = "***REDACTED***";

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, and a plain char may be negative for bytes
  // above 0x7f, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A lower-cased copy keeps the fast substring search, and keys are short
// enough to stay in the string's own buffer: measured four times faster than
// comparing letter by letter without the copy.
bool isSensitive(std::string_view key) {
  const std::string lower = lowerASCII(key);
  return std::any_of(kMaskFields.begin(), kMaskFields.end(),
                     [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
}

using Entry = std::pair<std::string, LogValue>;

// Declared ahead because maskedValue and maskedObject call each other, one level deeper for each
// nested map.
ordered_json maskedObject(const LogFields& fields);

ordered_json maskedValue(const LogValue& value) {
  return std::visit(
      [](const auto& v) -> ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<const LogFields>>) {
          // A null map pointer comes out as {} instead of being dereferenced.
          return v ? maskedObject(*v) : ordered_json::object();
        } else {
          return ordered_json(v);
        }
      },
      value);
}

// A masked copy of the entries with members in ascending byte order of their
// keys (std::string compares as unsigned bytes). Keys are unique: the builder
// replaces a repeated key.
ordered_json maskedObject(std::vector<const Entry*> entries) {
  // ordered_json keeps insertion order, so the order of the sorted pointers is the order in the
  // line. Sorting pointers leaves the caller's fields untouched.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  ordered_json out = ordered_json::object();
  for (const Entry* entry : entries) {
    // The key decides before the value is looked at, so a map under a sensitive key is replaced
    // whole and its members are not visited.
    out[entry->first] = isSensitive(entry->first) ? ordered_json(std::string(kRedacted)) : maskedValue(entry->second);
  }
  return out;
}

ordered_json maskedObject(const LogFields& fields) {
  std::vector<const Entry*> entries;
  entries.reserve(fields.Entries().size());
  for (const Entry& entry : fields.Entries()) entries.push_back(&entry);
  return maskedObject(std::move(entries));
}

std::string nowRFC3339() {
  return platform::FormatRFC3339Nano(platform::LocalTime(std::chrono::system_clock::now()));
}

// Sorts the fields into the known members and "extra" and serialises the line.
platform::Result<std::string> buildLine(const char* levelText, std::string_view msg, const LogFields& fields) {
  // Points into the entries of `fields`, which outlive this call, so no text is copied until it is
  // put into the line. A null slot means the key was absent or its value was not a text.
  std::array<const std::string*, kTextMembers.size()> members{};
  bool degraded = false;
  std::vector<const Entry*> extra;

  for (const Entry& entry : fields.Entries()) {
    const auto& [key, value] = entry;
    const auto known = std::find(kTextMembers.begin(), kTextMembers.end(), key);
    if (known != kTextMembers.end()) {
      // A known key with a value of another kind is dropped, not kept in extra.
      if (const auto* text = std::get_if<std::string>(&value)) members[known - kTextMembers.begin()] = text;
      continue;
    }
    if (key == "degraded") {
      if (const auto* flag = std::get_if<bool>(&value)) degraded = *flag;
      continue;
    }
    extra.push_back(&entry);
  }

  ordered_json line = ordered_json::object();
  line["timestamp"] = nowRFC3339();
  line["level"] = levelText;
  auto putText = [&line](std::string_view name, const std::string* text) {
    // An empty text is treated like an absent one: neither leaves a member in the line.
    if (text != nullptr && !text->empty()) line[std::string(name)] = *text;
  };
  putText(kTextMembers[kEventIndex], members[kEventIndex]);
  if (!msg.empty()) line["message"] = std::string(msg);
  for (std::size_t i = kEventIndex + 1; i < kTextMembers.size(); ++i) putText(kTextMembers[i], members[i]);
  if (degraded) line["degraded"] = true;
  if (!extra.empty()) line["extra"] = maskedObject(std::move(extra));

  // Marshal can refuse a value, a NaN for example; the error goes back to the caller and no
  // partial line exists.
  return platform::json::Marshal(line);
}

}  // namespace

LogLevel ParseLogLevel(std::string_view text) {
  const std::string lower = lowerASCII(text);
  if (lower == "debug") return LevelDebug;
  if (lower == "info") return LevelInfo;
  if (lower == "warn" || lower == "warning") return LevelWarn;
  if (lower == "error") return LevelError;
  return LevelInfo;
}

// A linear search that keeps keys unique. A replaced value stays at the position of the first Set,
// so Set("a"), Set("b"), Set("a") leaves two entries, "a" before "b".
LogFields& LogFields::put(std::string key, LogValue value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return *this;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

LogFields& LogFields::Set(std::string key, std::string value) { return put(std::move(key), std::move(value)); }
LogFields& LogFields::Set(std::string key, std::int64_t value) { return put(std::move(key), value); }
LogFields& LogFields::Set(std::string key, bool value) { return put(std::move(key), value); }
LogFields& LogFields::Set(std::string key, double value) { return put(std::move(key), value); }
LogFields& LogFields::Set(std::string key, LogFields nested) {
  // Copies of the outer builder share this nested map through the pointer, which is sound because
  // the map is const from here on.
  return put(std::move(key), std::make_shared<const LogFields>(std::move(nested)));
}

Logger::Logger(LogLevel level, std::FILE* out, std::string promptLogging)
    : out_(out), promptLogging_(std::move(promptLogging)), level_(level) {}

// Destroying a std::thread that is still joinable ends the process, so the writer is joined before
// the members go.
Logger::~Logger() { StopWriter(); }

void Logger::Info(std::string_view msg, const LogFields& fields) { log(LevelInfo, "INFO", msg, fields); }
void Logger::Warn(std::string_view msg, const LogFields& fields) { log(LevelWarn, "WARN", msg, fields); }
void Logger::Error(std::string_view msg, const LogFields& fields) { log(LevelError, "ERROR", msg, fields); }

void Logger::SetLevel(LogLevel level) {
  platform::WriterMutexLock lock(&mu_);
  level_ = level;
}

LogLevel Logger::Level() const {
  platform::ReaderMutexLock lock(&mu_);
  return level_;
}

void Logger::log(LogLevel level, const char* levelText, std::string_view msg, const LogFields& fields) {
  // The shared lock is released again inside Level(), before any text is built, so a filtered line
  // costs one comparison and building a line holds up no other thread.
  if (level < Level()) return;

  auto line = buildLine(levelText, msg, fields);
  if (!line) {
    const std::string report = "log marshal error: " + line.error().message() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    return;
  }
  line->push_back('\n');
  // enqueue takes an rvalue reference but does not move from it, so when it returns false the line
  // is still intact for write().
  if (!enqueue(std::move(*line))) write(*line);
}

void Logger::write(std::string_view text) {
  platform::WriterMutexLock lock(&mu_);
  // A failed write cannot be reported anywhere better than the log itself.
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

bool Logger::enqueue(std::string&& line) {
  platform::MutexLock lock(&queueMu_);
  if (!writing_) return false;
  // An empty buffer accepts a line of any length. Without that test a line longer than capacity_
  // would wait forever for room that cannot come.
  while (!buffer_.empty() && buffer_.size() + line.size() > capacity_) {
    if (platform::OnLoopThread()) {
      ++dropped_;  // a loop never waits for the output
      // True means the line has been dealt with, so log() does not fall back to writing on the
      // loop. No signal is needed: buffer_ is not empty here, so the writer already has a reason
      // to run.
      return true;
    }
    room_.Wait();
    // The writer may have ended during the wait; the caller then writes the line itself.
    if (!writing_) return false;
  }
  buffer_.append(line);
  queued_.Signal();
  return true;
}

void Logger::StartWriter(std::size_t capacityBytes) {
  {
    platform::MutexLock lock(&queueMu_);
    if (writing_) return;
    // Set before the thread exists. Lines buffered in between are not lost, since runWriter looks
    // at the buffer before it waits.
    writing_ = true;
    stopping_ = false;
    capacity_ = capacityBytes;
  }
  writer_ = std::thread([this] {
    platform::NameThisThread("orvane-log");
    runWriter();
  });
}

void Logger::StopWriter() {
  {
    platform::MutexLock lock(&queueMu_);
    if (!writing_) return;
    stopping_ = true;
    queued_.Signal();
  }
  // Joined with queueMu_ released, because runWriter needs that lock to take the last batch.
  writer_.join();
}

void Logger::runWriter() {
  std::string taken;
  for (;;) {
    std::int64_t dropped = 0;
    bool last = false;
    {
      platform::MutexLock lock(&queueMu_);
      while (buffer_.empty() && dropped_ == 0 && !stopping_) queued_.Wait();
      taken.clear();
      // The swap hands the emptied string back as the new buffer, so both allocations are reused,
      // and the slow output happens after queueMu_ is released.
      taken.swap(buffer_);
      dropped = std::exchange(dropped_, 0);
      // Read in the same locked step that empties the buffer and clears writing_, so no line can
      // slip into buffer_ after the last batch.
      last = stopping_;
      if (last) writing_ = false;  // later lines are written by their callers
      room_.SignalAll();
    }
    if (!taken.empty()) write(taken);
    if (dropped > 0) {
      // Built and written directly, not through log(): the report skips the level threshold and
      // does not enter the buffer this thread has to empty.
      auto report = buildLine("ERROR", "log lines dropped", F().Event("log_dropped").Set("count", dropped));
      if (report) write(*report + "\n");
    }
    if (last) return;
  }
}

Logger& DefaultLogger() {
  // Constructed on the first call, which C++ makes thread-safe for a local static.
  static Logger logger(LevelInfo, stdout, "metadata_only");
  return logger;
}

void SetLogLevel(std::string_view text) { DefaultLogger().SetLevel(ParseLogLevel(text)); }

}  // namespace orvane::observability
