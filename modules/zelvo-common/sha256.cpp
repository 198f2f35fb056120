/*
 * Hashes the whole input with one OpenSSL EVP call and builds the string from pointer and length,
 * so zero bytes in the digest are kept.
 */
#include "zelvo-common/sha256.hpp"

#include <array>

#include <openssl/evp.h>

namespace zelvo_common {

std::string sha256_digest(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace zelvo_common
