#pragma once
// A record cipher (AES-GCM, ChaCha20-Poly1305) called through its provider's own functions.
//
// EVP's wrappers do what these calls do, plus a lookup of the IV length through a parameter
// list on every nonce (OpenSSL 3.0) and a parameter list built for every tag: for a small
// record that is as much work as its encryption. The functions are the ones EVP itself calls,
// found in the provider that EVP_CIPHER_fetch chose.
#include <openssl/core_dispatch.h>
#include <openssl/evp.h>

#include <cstddef>
#include <optional>

namespace tc::tls {

// The provider functions of one fetched cipher; found once, they live as long as the process
// holds the fetched cipher (its provider stays loaded).
struct AeadFunctions {
  void* provider = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;

  // Empty when the cipher's provider does not offer every one of them.
  static std::optional<AeadFunctions> of(const EVP_CIPHER* cipher);
};

// One direction's cipher context with its key. Every step reports failure as false.
class Aead {
 public:
  static constexpr std::size_t kTag = 16;
  static constexpr std::size_t kNonce = 12;

  Aead() = default;
  Aead(Aead&& other) noexcept : fns_(other.fns_), ctx_(other.ctx_), encrypt_(other.encrypt_) {
    other.ctx_ = nullptr;
  }
  Aead& operator=(Aead&& other) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead() { reset(); }

  // A context keyed with `key` (the cipher's key size), sealing or opening; empty on failure.
  static Aead make(const AeadFunctions& fns, const unsigned char* key, std::size_t keySize,
                   bool encrypt);
  explicit operator bool() const { return ctx_ != nullptr; }
  void reset();

  // A record: its nonce, then the authenticated header, the bytes, and the end.
  bool start(const unsigned char* nonce);
  bool authenticate(const unsigned char* data, std::size_t size);
  bool update(const unsigned char* in, std::size_t size, unsigned char* out);
  // Opening: the tag to check, before finish. Sealing: the tag, after it.
  bool expectTag(const unsigned char* tag);
  bool finish();
  bool tag(unsigned char* out);

 private:
  // The provider's encrypt or decrypt init, whichever this context does: the key, the nonce or
  // both (null for what stays).
  bool init(const unsigned char* key, std::size_t keySize, const unsigned char* nonce,
            std::size_t nonceSize);

  const AeadFunctions* fns_ = nullptr;
  void* ctx_ = nullptr;
  bool encrypt_ = false;
};

}  // namespace tc::tls
