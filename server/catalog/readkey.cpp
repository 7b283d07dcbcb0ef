/*
 * Stores a catalog's read key as a digest and judges presented keys against it. judgeReadKey
 * copies the stored digest under keyMu_, then hashes and compares with no lock held. An empty
 * digest means that no key is required.
 */
#include "server/catalog/readkey.hpp"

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

std::string store::readKeyNow() const {
  lockGuard lock(keyMu_);
  return readKey_;
}

bool store::hasReadKey() const {
  lockGuard lock(keyMu_);
  return !readKey_.empty();
}

keyVerdict store::judgeReadKey(std::string_view presented) const {
  const std::string digest = readKeyNow();
  if (digest.empty()) return KeyNotRequired;
  std::string got = hashReadKey(presented);
  // CRYPTO_memcmp reads digest.size() bytes from both sides, so the sizes must agree first; its
  // running time does not depend on where the bytes differ.
  bool ok = got.size() == digest.size() &&
            CRYPTO_memcmp(got.data(), digest.data(), digest.size()) == 0;
  return ok ? KeyValid : KeyInvalid;
}

void store::setReadKey(std::string digest) {
  // The registry calls this with mu_ already held, so only keyMu_ is taken here.
  lockGuard lock(keyMu_);
  readKey_ = std::move(digest);
  version.fetch_add(1);
}

void store::adoptReadKey(std::string digest) {
  lockGuard lock(mu_);
  lockGuard key(keyMu_);
  // Unlike setReadKey, this leaves version as it was.
  readKey_ = std::move(digest);
}

}  // namespace orinthd
