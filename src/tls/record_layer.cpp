#include "tls/record_layer.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace tc::tls {

namespace {

constexpr unsigned char kChangeCipherSpec = 20;
constexpr unsigned char kAlert = 21;
constexpr unsigned char kHandshake = 22;
constexpr unsigned char kApplicationData = 23;
constexpr unsigned char kKeyUpdate = 24;
constexpr std::size_t kTag = Aead::kTag;
constexpr int kUserCanceled = 90;

}  // namespace

struct RecordLayer::Suite {
  std::uint16_t id;
  const char* cipherName;
  const char* digestName;
  std::size_t keySize;
  const EVP_CIPHER* cipher;
  const EVP_MD* digest;
  std::optional<AeadFunctions> aead;
};

// Fetched once: an implicit fetch on every context set-up costs a provider lookup. A suite
// whose cipher's provider functions cannot be found is left to OpenSSL's own record layer.
const RecordLayer::Suite* RecordLayer::findSuite(std::uint16_t id) {
  static const std::array<Suite, 3> suites = [] {
    std::array<Suite, 3> s{{
        {0x1301, "AES-128-GCM", "SHA256", 16, nullptr, nullptr, std::nullopt},
        {0x1302, "AES-256-GCM", "SHA384", 32, nullptr, nullptr, std::nullopt},
        {0x1303, "ChaCha20-Poly1305", "SHA256", 32, nullptr, nullptr, std::nullopt},
    }};
    for (auto& suite : s) {
      suite.cipher = EVP_CIPHER_fetch(nullptr, suite.cipherName, nullptr);
      suite.digest = EVP_MD_fetch(nullptr, suite.digestName, nullptr);
      suite.aead = AeadFunctions::of(suite.cipher);
    }
    return s;
  }();
  for (const auto& s : suites)
    if (s.id == id) return s.aead && s.digest ? &s : nullptr;
  return nullptr;
}

namespace {

// HKDF-Expand-Label with an empty context. Every output here is at most one hash long, so the
// expansion is a single HMAC block.
bool expandLabel(const EVP_MD* md, const RecordLayer::Secret& secret, std::string_view label,
                 unsigned char* out, std::size_t size) {
  std::array<unsigned char, 2 + 1 + 6 + 12 + 1 + 1> info{};
  std::size_t n = 0;
  info[n++] = static_cast<unsigned char>(size >> 8);
  info[n++] = static_cast<unsigned char>(size);
  info[n++] = static_cast<unsigned char>(6 + label.size());
  std::memcpy(info.data() + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // no context
  info[n++] = 1;  // the block counter
  std::array<unsigned char, EVP_MAX_MD_SIZE> block;
  unsigned int blockSize = 0;
  if (!HMAC(md, secret.bytes.data(), static_cast<int>(secret.size), info.data(), n, block.data(),
            &blockSize) ||
      blockSize < size)
    return false;
  std::memcpy(out, block.data(), size);
  OPENSSL_cleanse(block.data(), block.size());
  return true;
}

void putHeader(unsigned char* out, std::size_t bodySize) {
  out[0] = kApplicationData;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<unsigned char>(bodySize >> 8);
  out[4] = static_cast<unsigned char>(bodySize);
}

// Decrypts the `sealed` bytes after a record's header into `plain` under `cipher` (its nonce
// set) and checks the tag that follows them, the header authenticated with them.
bool unseal(Aead& cipher, const unsigned char* record, std::size_t sealed, unsigned char* plain) {
  return cipher.authenticate(record, RecordLayer::kHeader) &&
         cipher.update(record + RecordLayer::kHeader, sealed, plain) &&
         cipher.expectTag(record + RecordLayer::kHeader + sealed) && cipher.finish();
}

// A record's nonce: the IV with the sequence number XORed into its last eight bytes.
std::array<unsigned char, Aead::kNonce> nonceFor(const std::array<unsigned char, Aead::kNonce>& iv,
                                                std::uint64_t seq) {
  std::array<unsigned char, Aead::kNonce> nonce = iv;
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
  return nonce;
}

}  // namespace

std::optional<RecordLayer> RecordLayer::make(std::uint16_t suite, const Secret& peer,
                                             const Secret& own, std::uint64_t sealed) {
  const Suite* s = findSuite(suite);
  const std::size_t hashSize = s ? static_cast<std::size_t>(EVP_MD_get_size(s->digest)) : 0;
  if (!s || peer.size != hashSize || own.size != hashSize) return std::nullopt;
  RecordLayer layer(*s);
  if (!layer.install(layer.read_, peer) || !layer.install(layer.write_, own)) return std::nullopt;
  layer.write_.seq = sealed;
  return layer;
}

RecordLayer::~RecordLayer() {
  for (Direction* d : {&read_, &write_}) {
    OPENSSL_cleanse(d->secret.bytes.data(), d->secret.bytes.size());
    OPENSSL_cleanse(d->key.data(), d->key.size());
  }
}

bool RecordLayer::install(Direction& d, const Secret& secret) {
  d.secret = secret;
  d.seq = 0;
  d.cipher.reset();
  return expandLabel(suite_->digest, d.secret, "key", d.key.data(), suite_->keySize) &&
         expandLabel(suite_->digest, d.secret, "iv", d.iv.data(), d.iv.size());
}

bool RecordLayer::rotate(Direction& d) {
  Secret next;
  next.size = d.secret.size;
  if (!expandLabel(suite_->digest, d.secret, "traffic upd", next.bytes.data(), next.size))
    return false;
  const bool ok = install(d, next);
  OPENSSL_cleanse(next.bytes.data(), next.bytes.size());
  return ok;
}

void RecordLayer::releaseCiphers() {
  read_.cipher.reset();
  write_.cipher.reset();
}

Aead* RecordLayer::next(Direction& d, bool encrypt) const {
  if (!d.cipher) {
    d.cipher = Aead::make(*suite_->aead, d.key.data(), suite_->keySize, encrypt);
    if (!d.cipher) return nullptr;
  }
  const std::array<unsigned char, Aead::kNonce> nonce = nonceFor(d.iv, d.seq);
  if (!d.cipher.start(nonce.data())) return nullptr;
  ++d.seq;
  return &d.cipher;
}

std::size_t RecordLayer::sealRecord(unsigned char type, std::span<const std::string_view> pieces,
                                    unsigned char* out) {
  std::size_t plain = 0;
  for (auto piece : pieces) plain += piece.size();
  putHeader(out, plain + 1 + kTag);
  Aead* cipher = next(write_, true);
  if (!cipher || !cipher->authenticate(out, kHeader)) return 0;
  unsigned char* p = out + kHeader;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (!cipher->update(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), p))
      return 0;
    p += piece.size();
  }
  if (!cipher->update(&type, 1, p) || !cipher->finish() || !cipher->tag(p + 1)) return 0;
  return static_cast<std::size_t>(p + 1 + kTag - out);
}

std::size_t RecordLayer::seal(std::span<const std::string_view> pieces, unsigned char* out) {
  return sealRecord(kApplicationData, pieces, out);
}

std::size_t RecordLayer::sealAlert(int description, unsigned char* out) {
  const unsigned char level = description == kCloseNotify ? 1 : 2;  // warning : fatal
  const unsigned char body[2] = {level, static_cast<unsigned char>(description)};
  const std::string_view piece(reinterpret_cast<const char*>(body), 2);
  return sealRecord(kAlert, {&piece, 1}, out);
}

std::size_t RecordLayer::sealKeyUpdate(unsigned char* out) {
  // KeyUpdate, update_not_requested: the peer asked; it does not ask back.
  const unsigned char body[5] = {kKeyUpdate, 0, 0, 1, 0};
  const std::string_view piece(reinterpret_cast<const char*>(body), 5);
  const std::size_t n = sealRecord(kHandshake, {&piece, 1}, out);
  if (n == 0 || !rotate(write_)) return 0;
  owesKeyUpdate_ = false;
  return n;
}

bool RecordLayer::sealedAs(std::string_view record, std::uint64_t seq) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  if (record.size() < kHeader + kTag || record.size() > kMaxRecord ||
      recordSize(bytes) != record.size())
    return false;
  // Our key, opening: a context of its own, so that the write side's stays as it is.
  Direction probe;
  probe.key = write_.key;
  probe.iv = write_.iv;
  probe.seq = seq;
  Aead* cipher = next(probe, false);
  std::array<unsigned char, kMaxRecord> plain;
  return cipher && unseal(*cipher, bytes, record.size() - kHeader - kTag, plain.data());
}

RecordLayer::Opened RecordLayer::open(unsigned char* record, unsigned char* plain) {
  const std::size_t body = recordSize(record) - kHeader;
  // Past the handshake every record is protected; a change_cipher_spec no longer may come.
  if (record[0] != kApplicationData) return ourFailure(kUnexpectedMessage);
  if (body > kMaxRecord - kHeader) return ourFailure(kRecordOverflow);
  if (body < 1 + kTag) return ourFailure(kBadRecordMac);
  const std::size_t sealed = body - kTag;
  Aead* cipher = next(read_, false);
  if (!cipher) return ourFailure(kInternalError);
  if (!unseal(*cipher, record, sealed, plain)) return ourFailure(kBadRecordMac);
  // The content type is the last byte that is not padding.
  std::size_t size = sealed;
  while (size > 0 && plain[size - 1] == 0) --size;
  if (size == 0) return ourFailure(kUnexpectedMessage);
  const unsigned char type = plain[--size];
  if (size > kMaxPlain) return ourFailure(kRecordOverflow);
  // A handshake message in pieces may not have other records between them.
  if (heldSize_ > 0 && type != kHandshake) return ourFailure(kUnexpectedMessage);
  switch (type) {
    case kApplicationData:
      return {size ? Event::data : Event::none, size, 0, false};
    case kAlert:
      if (size != 2) return ourFailure(kDecodeError);
      if (plain[1] == kCloseNotify) return {Event::closed, 0, 0, false};
      if (plain[1] == kUserCanceled) return {};
      return {Event::failed, 0, plain[1], false};
    case kHandshake:
      return handshake(plain, size);
    case kChangeCipherSpec:
    default:
      return ourFailure(kUnexpectedMessage);
  }
}

RecordLayer::Opened RecordLayer::handshake(const unsigned char* p, std::size_t n) {
  if (n == 0) return ourFailure(kUnexpectedMessage);  // no empty handshake fragments
  for (std::size_t i = 0; i < n; ++i) {
    held_[heldSize_++] = p[i];
    if (heldSize_ == 1 && held_[0] != kKeyUpdate) return ourFailure(kUnexpectedMessage);
    if (heldSize_ == 4 && (held_[1] != 0 || held_[2] != 0 || held_[3] != 1))
      return ourFailure(kDecodeError);
    if (heldSize_ < held_.size()) continue;
    // A key change ends its record: bytes after it would be under the old key.
    if (i + 1 != n) return ourFailure(kUnexpectedMessage);
    const unsigned char requested = held_[4];
    heldSize_ = 0;
    if (requested > 1) return ourFailure(kIllegalParameter);
    if (!rotate(read_)) return ourFailure(kInternalError);
    if (requested == 1) owesKeyUpdate_ = true;
  }
  return {};
}

}  // namespace tc::tls
