/*
 * Encrypts and decrypts short values with AES-256-GCM under a key the constructor derives once
 * from the shared secret. seal() writes prefix, nonce, ciphertext and tag into one string, and
 * open() finds them again by the same fixed lengths. The key label, the prefix and these lengths
 * are therefore a storage format: changing one leaves values already stored unreadable.
 */
#include "cluster/sealing.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "tls/acme_keys.hpp"

namespace tc::cluster {
namespace {

constexpr std::string_view kTag = "sealed:v1:";
constexpr std::size_t kNonce = 12, kMac = 16;

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

unsigned char* bytes(std::string& s, std::size_t at = 0) {
  return reinterpret_cast<unsigned char*>(s.data() + at);
}
const unsigned char* bytes(std::string_view s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data() + at);
}

}  // namespace

Sealer::Sealer(std::string_view secret) : enabled_(!secret.empty()) {
  if (!enabled_) return;
  // Separated from any other use of the same secret. Use a random secret of 32 bytes or more.
  std::string material("tc-proxy cluster sealing v1");
  // The zero byte ends the label, so a longer label that starts with the same text cannot run into
  // the secret and yield the same key.
  material.push_back('\0');
  material.append(secret);
  const std::string digest = acme::sha256(material);
  std::memcpy(key_.data(), digest.data(), key_.size());
}

std::string Sealer::seal(std::string_view plain) const {
  if (!enabled_) return std::string(plain);
  std::string out(kTag);
  const std::size_t head = out.size();
  // Sized once so the cipher can write in place. GCM ciphertext is as long as its input: 5 bytes
  // of text take 10 + 12 + 5 + 16 = 43.
  out.resize(head + kNonce + plain.size() + kMac);
  RAND_bytes(bytes(out, head), static_cast<int>(kNonce));
  Cipher ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes(out, head)) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out, head + kNonce), &n, bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out, head + kNonce + n), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kMac),
                          bytes(out, head + kNonce + plain.size())) != 1)
    return {};  // never stores the plain text instead
  return out;
}

std::optional<std::string> Sealer::open(std::string_view stored) const {
  if (!stored.starts_with(kTag)) return std::string(stored);
  if (!enabled_) return std::nullopt;
  stored.remove_prefix(kTag.size());
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is allowed and stands for
  // an empty text.
  if (stored.size() < kNonce + kMac) return std::nullopt;
  const std::size_t length = stored.size() - kNonce - kMac;
  std::string plain(length, '\0');
  // A copy, because the OpenSSL control call takes a non-const pointer and stored is a read-only
  // view.
  std::string tag(stored.substr(kNonce + length));
  Cipher ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // The tag must be set before the final call, which is the one that verifies it. Until that
  // succeeds plain holds unverified bytes, so every failure returns nullopt instead of them.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes(stored)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &n, bytes(stored, kNonce),
                        static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kMac), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain, static_cast<std::size_t>(n)), &fin) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace tc::cluster
