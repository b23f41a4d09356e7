/*
 * Drives an AEAD cipher by calling the OpenSSL provider's functions directly instead of going
 * through EVP for each operation. AeadFunctions::of() looks up the function table once, and each
 * Aead keeps a pointer to such a table plus its own provider context, so the table must outlive
 * it. make() sets the key; each message then runs start(), authenticate(), update() and finish().
 * The sender reads tag() after finish(), while the receiver calls expectTag() before it.
 */
#include "tls/aead.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <string>
#include <string_view>
#include <utility>

namespace tc::tls {

namespace {

// Whether one of the algorithm's names ("AES-128-GCM:id-aes128-GCM:2.16...") is the cipher's.
bool names(const OSSL_ALGORITHM& alg, const EVP_CIPHER* cipher) {
  std::string_view all(alg.algorithm_names ? alg.algorithm_names : "");
  while (!all.empty()) {
    const std::size_t colon = all.find(':');
    // The copy supplies the terminating NUL that EVP_CIPHER_is_a needs. For "A:B" the loop tries
    // "A", then "B"; without a colon the whole rest is one name.
    const std::string name(all.substr(0, colon));
    if (EVP_CIPHER_is_a(cipher, name.c_str())) return true;
    all = colon == std::string_view::npos ? std::string_view() : all.substr(colon + 1);
  }
  return false;
}

void take(AeadFunctions& f, const OSSL_DISPATCH* d) {
  // The table ends at function_id 0. Entries not used here are skipped.
  for (; d->function_id != 0; ++d) {
    switch (d->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX: f.newctx = OSSL_FUNC_cipher_newctx(d); break;
      case OSSL_FUNC_CIPHER_FREECTX: f.freectx = OSSL_FUNC_cipher_freectx(d); break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT: f.encryptInit = OSSL_FUNC_cipher_encrypt_init(d); break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT: f.decryptInit = OSSL_FUNC_cipher_decrypt_init(d); break;
      case OSSL_FUNC_CIPHER_UPDATE: f.update = OSSL_FUNC_cipher_update(d); break;
      case OSSL_FUNC_CIPHER_FINAL: f.final = OSSL_FUNC_cipher_final(d); break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: f.getParams = OSSL_FUNC_cipher_get_ctx_params(d); break;
      case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: f.setParams = OSSL_FUNC_cipher_set_ctx_params(d); break;
      default: break;
    }
  }
}

}  // namespace

std::optional<AeadFunctions> AeadFunctions::of(const EVP_CIPHER* cipher) {
  const OSSL_PROVIDER* prov = cipher ? EVP_CIPHER_get0_provider(cipher) : nullptr;
  if (!prov) return std::nullopt;
  int noCache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
  if (!algs) return std::nullopt;
  AeadFunctions f;
  f.provider = OSSL_PROVIDER_get0_provider_ctx(prov);
  for (const OSSL_ALGORITHM* a = algs; a->algorithm_names; ++a) {
    if (names(*a, cipher)) {
      take(f, a->implementation);
      break;
    }
  }
  // Query and unquery must pair up, so this runs before the completeness check can return. The
  // copied function pointers do not depend on the array.
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  // Later calls go through these pointers without a null check, so a table lacking one of the
  // eight is refused.
  if (!f.newctx || !f.freectx || !f.encryptInit || !f.decryptInit || !f.update || !f.final ||
      !f.getParams || !f.setParams)
    return std::nullopt;
  return f;
}

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    // The old context must be freed while fns_ still names the table that created it. The exchange
    // below leaves other empty, so its reset() does nothing.
    reset();
    fns_ = other.fns_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    encrypt_ = other.encrypt_;
  }
  return *this;
}

Aead Aead::make(const AeadFunctions& fns, const unsigned char* key, std::size_t keySize,
                bool encrypt) {
  Aead a;
  a.fns_ = &fns;
  a.encrypt_ = encrypt;
  a.ctx_ = fns.newctx(fns.provider);
  // Only the key is set here; the nonce follows in start(). On failure the returned object has a
  // null ctx_.
  if (a.ctx_ && !a.init(key, keySize, nullptr, 0)) a.reset();
  return a;
}

bool Aead::init(const unsigned char* key, std::size_t keySize, const unsigned char* nonce,
                std::size_t nonceSize) {
  const auto f = encrypt_ ? fns_->encryptInit : fns_->decryptInit;
  return f(ctx_, key, keySize, nonce, nonceSize, nullptr) == 1;
}

void Aead::reset() {
  if (ctx_) fns_->freectx(std::exchange(ctx_, nullptr));
}

// A null key keeps the one set by make(), so a new message needs only a fresh nonce. nonce must
// point to kNonce bytes.
bool Aead::start(const unsigned char* nonce) { return init(nullptr, 0, nonce, kNonce); }

bool Aead::authenticate(const unsigned char* data, std::size_t size) {
  std::size_t n = 0;
  // A null output buffer marks the input as associated data: authenticated, but not encrypted.
  return fns_->update(ctx_, nullptr, &n, size, data, size) == 1;
}

bool Aead::update(const unsigned char* in, std::size_t size, unsigned char* out) {
  std::size_t n = 0;
  // Output must be as long as input, so a provider that held bytes back counts as failure.
  return fns_->update(ctx_, out, &n, size, in, size) == 1 && n == size;
}

bool Aead::expectTag(const unsigned char* tag) {
  // The provider copies the tag; the parameter's pointer is not const only by its type.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                        const_cast<unsigned char*>(tag), kTag),
      OSSL_PARAM_construct_end()};
  return fns_->setParams(ctx_, params) == 1;
}

bool Aead::finish() {
  std::size_t n = 0;
  // When decrypting, this is where the tag is compared. Plaintext from update() must not be used
  // until this returns true.
  return fns_->final(ctx_, nullptr, &n, 0) == 1 && n == 0;
}

// The provider writes kTag bytes through the parameter into out; call it after finish() on an
// encrypting object.
bool Aead::tag(unsigned char* out) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out, kTag),
      OSSL_PARAM_construct_end()};
  return fns_->getParams(ctx_, params) == 1;
}

}  // namespace tc::tls
