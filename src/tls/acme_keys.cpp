/*
 * Creates, stores and parses private keys, and supplies the encoding and hashing that the JWS and
 * certificate code build on. Keys travel as owning PKey pointers in memory and as unencrypted PEM
 * on disk. loadOrCreateKeyFile() ties the parts together: it parses an existing file, or generates
 * a key, serialises it and writes it before handing it out.
 */
#include "tls/acme_keys.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tls/cert_store.hpp"

namespace tc::acme {
namespace {
using Bio = Ossl<BIO, BIO_free>;
}  // namespace

std::string opensslError() {
  // ERR_get_error() takes the earliest queued entry; the rest is dropped so that a later failure
  // does not report leftovers of this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

PKey generateP256Key() { return PKey(EVP_EC_gen("P-256")); }

std::string privateKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

PKey loadPrivateKeyPem(std::string_view pem) {
  // The BIO reads pem in place, so the view needs no terminating NUL but must stay valid until
  // parsing ends.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

PKey loadOrCreateKeyFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    PKey key = loadPrivateKeyPem(ss.str());
    if (!key) error = path + ": not a PEM private key";
    return key;
  }
  // Only a missing file leads to a new key. An unreadable or unparsable one is an error, so an
  // existing account key is not replaced. errno still stems from the open above; keep other calls
  // out from between.
  if (errno != ENOENT) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  PKey key = generateP256Key();
  std::string pem = key ? privateKeyPem(key.get()) : std::string();
  if (pem.empty()) {
    error = "generate key: " + opensslError();
    return nullptr;
  }
  // The key is returned only once it is on disk; otherwise the next start would create a different
  // one.
  if (!writeFileAtomic(path, pem, 0600, error)) return nullptr;
  return key;
}

std::string randomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return base64url(raw);
}

std::string base64url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend and spoil the bits of its
  // neighbours.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One left-over byte gives two characters and two give three: "M" becomes "TQ", "Ma" becomes
  // "TWE". The missing low bits are zero.
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

}  // namespace tc::acme
