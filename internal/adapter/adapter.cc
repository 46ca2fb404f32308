/*
 * Implements the base stream's read-ahead and the adapter lookup. WaitUntil parks an early Read in
 * early_, and Next drains it before reading afresh. The registry is a vector in registration
 * order, searched linearly; Register and GetFor both trim endpoints, so their comparisons match.
 */
#include "internal/adapter/adapter.h"

#include <algorithm>
#include <unordered_set>

#include "internal/platform/pending.h"

namespace orvane::adapter {

namespace {

// Owns the early read until it has handed its chunk over.
platform::Awaitable<std::optional<StreamChunk>> takeEarly(
    std::unique_ptr<platform::Pending<std::optional<StreamChunk>>> early) {
  co_return co_await early->Get();
}

}  // namespace

ChunkStream::ChunkStream() = default;
// Defined here because the header only forward-declares Pending, and destroying early_ needs the
// complete type.
ChunkStream::~ChunkStream() = default;

platform::Awaitable<std::optional<StreamChunk>> ChunkStream::Next() {
  if (!early_) return Read();
  // The move leaves early_ null at once, so the call after this one starts a new Read.
  return takeEarly(std::move(early_));
}

platform::Awaitable<bool> ChunkStream::WaitUntil(std::chrono::steady_clock::time_point until) {
  // A wait that timed out leaves early_ set; waiting again resumes that same read instead of
  // starting a second.
  if (!early_) {
    auto read = Read();
    early_ = co_await platform::Pending<std::optional<StreamChunk>>::Start(std::move(read));
  }
  co_return co_await early_->WaitUntil(until);
}

void Registry::Register(const std::string& name, const std::string& endpoint,
                        std::shared_ptr<ModelAdapter> adapter) {
  const std::string trimmed = TrimEndpoint(endpoint);
  // A replaced pair counts as registered last.
  std::erase_if(entries_, [&](const Entry& e) { return e.Name == name && e.Endpoint == trimmed; });
  entries_.push_back(Entry{name, trimmed, std::move(adapter)});
}

platform::Result<std::shared_ptr<ModelAdapter>> Registry::Get(const std::string& name) const {
  // Searched backwards so that the latest registration wins, whatever its endpoint.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->Name == name) return it->Adapter;
  }
  return platform::Error::New("adapter not found: " + name);
}

platform::Result<std::shared_ptr<ModelAdapter>> Registry::GetFor(const std::string& name,
                                                                 const std::string& endpoint) const {
  const std::string trimmed = TrimEndpoint(endpoint);
  for (const Entry& e : entries_) {
    if (e.Name == name && e.Endpoint == trimmed) return e.Adapter;
  }
  return platform::Error::New("adapter not found: " + name);
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const Entry& e : entries_) {
    // insert reports false for a name already seen, as when one provider has two endpoints.
    if (seen.insert(e.Name).second) names.push_back(e.Name);
  }
  return names;
}

std::string TrimEndpoint(const std::string& endpoint) {
  // "ab//" gives index 1, so "ab" is kept; an empty or all-slash endpoint gives npos and becomes
  // empty.
  const std::size_t end = endpoint.find_last_not_of('/');
  return end == std::string::npos ? std::string() : endpoint.substr(0, end + 1);
}

platform::Error Refused(std::string message) {
  return platform::Error::WithKind(platform::ErrorKind::kRefused, std::move(message));
}

}  // namespace orvane::adapter
