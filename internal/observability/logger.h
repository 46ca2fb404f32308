// Logger writes one JSON object per line: "timestamp", "level", then the known
// fields as top-level members in a fixed order, everything else in "extra"
// (keys sorted, sensitive-looking keys masked). Lines are built, masked and
// serialised outside the lock; the lock covers only the single write.
//
// A process-wide default logger exists before the configuration is read
// (DefaultLogger()); the entry sequence sets its level and hands it to every
// component.
//
// Lines are written by the calling thread, or, once StartWriter was called, by
// a writer thread of the logger's own: callers then only append the line to a
// bounded buffer, so an event loop never waits for the output. Lines leave
// whole and in the order they were logged. When the buffer is full, a line
// logged on an event loop is dropped and counted (a "log lines dropped" line
// with the count follows once there is room again); a line logged on any
// other thread waits for room.
//
// Thread-safe. mu_ is taken shared to read the level and exclusively to change
// it or to write one line. queueMu_ guards the writer's buffer. No other lock
// is taken while either is held, and neither under the other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <variant>
#include <vector>

#include "internal/platform/mutex.h"

namespace orvane::observability {

enum LogLevel : int { LevelDebug = 0, LevelInfo = 1, LevelWarn = 2, LevelError = 3 };

// "debug", "info", "warn"/"warning", "error" in any letter case; anything else
// is LevelInfo.
LogLevel ParseLogLevel(std::string_view text);

class LogFields;

// One field value: text, integer, flag, number, or a nested map.
using LogValue = std::variant<std::string, std::int64_t, bool, double, std::shared_ptr<const LogFields>>;

// The fields of one line. Each call returns the same builder so calls chain:
//   logger.Info("task queued", F().Event("task_queued").TaskID(id).Set("queue_length", n));
// Belongs to the thread that made it.
class LogFields {
 public:
  // Stores `value` under `key`, replacing an earlier value of that key.
  LogFields& Set(std::string key, std::string value);
  LogFields& Set(std::string key, const char* value) { return Set(std::move(key), std::string(value)); }
  LogFields& Set(std::string key, std::int64_t value);
  LogFields& Set(std::string key, int value) { return Set(std::move(key), static_cast<std::int64_t>(value)); }
  LogFields& Set(std::string key, bool value);
  LogFields& Set(std::string key, double value);
  LogFields& Set(std::string key, LogFields nested);

  LogFields& Event(std::string e) { return Set("event", std::move(e)); }
  LogFields& Reason(std::string r) { return Set("reason", std::move(r)); }
  LogFields& RequestID(std::string id) { return Set("request_id", std::move(id)); }
  LogFields& TaskID(std::string id) { return Set("task_id", std::move(id)); }

  const std::vector<std::pair<std::string, LogValue>>& Entries() const { return entries_; }

 private:
  LogFields& put(std::string key, LogValue value);
  std::vector<std::pair<std::string, LogValue>> entries_;
};

// A new, empty builder.
inline LogFields F() { return LogFields(); }

class Logger {
 public:
  // Lines go to `out` (not owned; must outlive the logger), each with one
  // write. `promptLogging` is kept but consulted by nothing.
  Logger(LogLevel level, std::FILE* out, std::string promptLogging);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // StopWriter().
  ~Logger();

  void Info(std::string_view msg, const LogFields& fields = LogFields());
  // Something an operator should see and fix that does not stop the gateway.
  void Warn(std::string_view msg, const LogFields& fields = LogFields());
  void Error(std::string_view msg, const LogFields& fields = LogFields());
  void SetLevel(LogLevel level);
  LogLevel Level() const;

  // Starts the writer thread with a buffer of `capacityBytes`. Once only.
  void StartWriter(std::size_t capacityBytes = kDefaultBufferBytes);
  // Writes what is buffered and ends the writer thread; later lines are
  // written by their callers again. Safe to call when no writer runs.
  void StopWriter();

  static constexpr std::size_t kDefaultBufferBytes = 4 << 20;

 private:
  void log(LogLevel level, const char* levelText, std::string_view msg, const LogFields& fields);
  // Writes `text` (whole lines) to out_ at once.
  void write(std::string_view text);
  // Hands `line` to the writer; false when no writer runs.
  bool enqueue(std::string&& line);
  void runWriter();

  // Constant after construction.
  std::FILE* const out_;
  const std::string promptLogging_;

  mutable platform::SharedMutex mu_;
  LogLevel level_ GUARDED_BY(mu_);

  platform::Mutex queueMu_;
  platform::CondVar queued_{&queueMu_};  // a line was buffered, or the writer stops
  platform::CondVar room_{&queueMu_};    // the writer took the buffer
  bool writing_ GUARDED_BY(queueMu_) = false;
  bool stopping_ GUARDED_BY(queueMu_) = false;
  std::size_t capacity_ GUARDED_BY(queueMu_) = 0;
  std::string buffer_ GUARDED_BY(queueMu_);  // whole lines, in order
  std::int64_t dropped_ GUARDED_BY(queueMu_) = 0;
  std::thread writer_;  // started and joined by the owner's thread
};

// The process-wide logger: LevelInfo, standard output, "metadata_only".
Logger& DefaultLogger();
// ParseLogLevel, then SetLevel on the default logger.
void SetLogLevel(std::string_view text);

}  // namespace orvane::observability
