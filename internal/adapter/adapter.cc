#include "internal/adapter/adapter.h"

#include <algorithm>
#include <unordered_set>

namespace orvane::adapter {

bool ChunkQueue::Push(StreamChunk chunk) {
  platform::MutexLock lock(&mu_);
  // The wait ends: the consumer either takes a chunk or abandons the queue,
  // and the stream handle abandons it before it goes away.
  while (items_.size() >= capacity_ && !abandoned_) notFull_.Wait();
  if (abandoned_) return false;
  items_.push_back(std::move(chunk));
  notEmpty_.Signal();
  return true;
}

void ChunkQueue::Close() {
  platform::MutexLock lock(&mu_);
  closed_ = true;
  notEmpty_.SignalAll();
}

std::optional<StreamChunk> ChunkQueue::Pop() {
  platform::MutexLock lock(&mu_);
  // The wait ends: every reader closes its queue when it finishes, and
  // readers are bounded by their exchange's time limit.
  while (items_.empty() && !closed_) notEmpty_.Wait();
  if (items_.empty()) return std::nullopt;
  StreamChunk chunk = std::move(items_.front());
  items_.pop_front();
  notFull_.Signal();
  return chunk;
}

void ChunkQueue::Abandon() {
  platform::MutexLock lock(&mu_);
  abandoned_ = true;
  items_.clear();
  notFull_.SignalAll();
}

std::size_t ChunkQueue::Size() const {
  platform::MutexLock lock(&mu_);
  return items_.size();
}

void Registry::Register(const std::string& name, const std::string& endpoint,
                        std::shared_ptr<ModelAdapter> adapter) {
  const std::string trimmed = TrimEndpoint(endpoint);
  // A replaced pair counts as registered last.
  std::erase_if(entries_, [&](const Entry& e) { return e.Name == name && e.Endpoint == trimmed; });
  entries_.push_back(Entry{name, trimmed, std::move(adapter)});
}

platform::Result<std::shared_ptr<ModelAdapter>> Registry::Get(const std::string& name) const {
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
    if (seen.insert(e.Name).second) names.push_back(e.Name);
  }
  return names;
}

std::string TrimEndpoint(const std::string& endpoint) {
  const std::size_t end = endpoint.find_last_not_of('/');
  return end == std::string::npos ? std::string() : endpoint.substr(0, end + 1);
}

platform::Error Refused(std::string message) {
  return platform::Error::WithKind(platform::ErrorKind::kRefused, std::move(message));
}

}  // namespace orvane::adapter
