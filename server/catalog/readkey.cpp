/*
 * Hashes read keys and checks a presented key against the digest a store holds, so the comparison
 * is between digests and not keys.
 */
#include "server/catalog/readkey.hpp"

#include <mutex>
#include <shared_mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "server/catalog/store.hpp"

namespace orinthd {

std::string hashReadKey(std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(key.data(), key.size(), out, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    // A digest that cannot be computed must never match anything, nor read
    // as "no key".
    return std::string(32, '\xff');
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Returns whether a key is set, then whether the request passes; with no key set, anything passes.
std::pair<bool, bool> store::readKeyOK(std::string_view presented) const {
  std::string digest;
  {
    // The digest is copied out so that hashing runs without keyMu held.
    std::lock_guard lock(keyMu);
    digest = readKey;
  }
  if (digest.empty()) return {false, true};
  std::string got = hashReadKey(presented);
  bool ok = got.size() == digest.size() &&
            CRYPTO_memcmp(got.data(), digest.data(), digest.size()) == 0;
  return {true, ok};
}

void store::setReadKeyLocked(std::string digest) {
  std::lock_guard lock(keyMu);
  readKey = std::move(digest);
  version.fetch_add(1);
}

}  // namespace orinthd
