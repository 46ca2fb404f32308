#include "internal/platform/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane::platform {

namespace {

// Random bytes for the calling thread's next identifiers, drawn from the
// generator 32 identifiers at a time: every request takes two, and each draw
// costs the generator's lock and checks. (The gateway never forks, so no two
// processes can hold the same unused bytes.)
class RandomBatch {
 public:
  void Take(unsigned char* out, std::size_t n) {
    if (pos_ + n > sizeof bytes_) {
      if (RAND_bytes(bytes_, sizeof bytes_) != 1) {
        // The operating system's random source is gone; identifiers that
        // could repeat are worse than stopping.
        std::fputs("uuid: random source failed\n", stderr);
        std::abort();
      }
      pos_ = 0;
    }
    std::memcpy(out, bytes_ + pos_, n);
    // Bytes handed out are not kept.
    std::memset(bytes_ + pos_, 0, n);
    pos_ += n;
  }

 private:
  unsigned char bytes_[16 * 32];
  std::size_t pos_ = sizeof bytes_;
};

}  // namespace

std::string NewUUID() {
  thread_local RandomBatch batch;
  unsigned char b[16];
  batch.Take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace orvane::platform
