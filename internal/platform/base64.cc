/*
 * Encodes through OpenSSL's block encoder, straight into a string sized beforehand.
 */
#include "internal/platform/base64.h"

#include <openssl/evp.h>

namespace orvane::platform {

std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  // The encoder also writes a closing NUL, which lands on the string's own terminator.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace orvane::platform
