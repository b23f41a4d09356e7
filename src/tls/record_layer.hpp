#pragma once
// TLS 1.3 records after the handshake, sealed and opened here rather than inside OpenSSL.
//
// Once its handshake is done, a TLS 1.3 connection needs two traffic secrets, their keys and
// two sequence numbers: a few hundred bytes. OpenSSL's SSL object holds some 14 KiB for the
// connection's whole life, idle or not. ServerStream hands a finished TLS 1.3 handshake over to
// this layer and frees the SSL object. Key updates, alerts and close_notify are handled here;
// any other post-handshake message is refused, as this server asks for none.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tls/aead.hpp"

namespace tc::tls {

class RecordLayer {
 public:
  static constexpr std::size_t kHeader = 5;
  static constexpr std::size_t kMaxPlain = 16384;
  // The largest record a peer may send: its plaintext, the content type, padding and the tag.
  static constexpr std::size_t kMaxRecord = kHeader + kMaxPlain + 256;
  // What sealing adds to a record's plaintext: the header, the content type and the tag.
  static constexpr std::size_t kOverhead = kHeader + 1 + 16;

  struct Secret {
    std::array<unsigned char, 48> bytes{};
    std::size_t size = 0;
  };

  // What opening one record came to.
  enum class Event {
    data,    // `plain` bytes of application data
    none,    // nothing for the reader: a key update, an empty record, a user_canceled alert
    closed,  // close_notify
    failed,  // `alert`: ours to send (`ours`) or the one the peer sent
  };
  struct Opened {
    Event event = Event::none;
    std::size_t plain = 0;
    int alert = 0;
    bool ours = false;
  };
  // A failure found here, with the alert we send for it.
  static Opened ourFailure(int alert) { return {Event::failed, 0, alert, true}; }

  // Alert descriptions this layer sends.
  static constexpr int kCloseNotify = 0;
  static constexpr int kUnexpectedMessage = 10;
  static constexpr int kBadRecordMac = 20;
  static constexpr int kRecordOverflow = 22;
  static constexpr int kDecodeError = 50;
  static constexpr int kIllegalParameter = 47;
  static constexpr int kInternalError = 80;
  // Below the 2^24.5 full records per AES-GCM key that TLS 1.3 allows.
  static constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 24;

  // From a finished handshake: `suite` as SSL_CIPHER_get_protocol_id gives it, the peer's and
  // our application traffic secrets, and how many records were sealed under ours already (the
  // session tickets). Empty for a suite this layer does not carry, or secrets it cannot use.
  static std::optional<RecordLayer> make(std::uint16_t suite, const Secret& peer, const Secret& own,
                                         std::uint64_t sealed);

  RecordLayer(RecordLayer&&) noexcept = default;
  RecordLayer& operator=(RecordLayer&&) noexcept = default;
  ~RecordLayer();

  // A record's whole size from its header (kHeader bytes).
  static std::size_t recordSize(const unsigned char* header) {
    return kHeader + (std::size_t{header[3]} << 8 | header[4]);
  }

  // Seals `pieces` (at most kMaxPlain bytes in all) as one application-data record at `out`,
  // which has room for their size and kOverhead. Returns the record's size; 0 if the cipher
  // failed.
  std::size_t seal(std::span<const std::string_view> pieces, unsigned char* out);
  // A record of any inner content type (23 application data, 22 handshake, 21 alert, or what a
  // broken peer might send); seal, sealAlert and sealKeyUpdate are this with their type.
  std::size_t sealRecord(unsigned char type, std::span<const std::string_view> pieces,
                         unsigned char* out);
  // An alert record (kOverhead + 2 bytes at most).
  std::size_t sealAlert(int description, unsigned char* out);
  // A KeyUpdate is owed when the peer asked for one, or when our key has sealed as many records
  // as AES-GCM may safely take under one key. sealKeyUpdate seals it (kOverhead + 5 bytes) and
  // updates our key after it; 0 if the cipher failed.
  bool owesKeyUpdate() const { return owesKeyUpdate_ || write_.seq >= kRecordsPerKey; }
  std::size_t sealKeyUpdate(unsigned char* out);

  // Whether the whole `record` was sealed under our key as record number `seq`: how the
  // hand-over checks the count it was given.
  bool sealedAs(std::string_view record, std::uint64_t seq) const;

  // Opens the whole record at `record` (recordSize bytes). Plaintext goes to `plain`, which
  // has room for the record's size less kOverhead - 1 and may be the record's own body.
  Opened open(unsigned char* record, unsigned char* plain);

  // Frees the cipher contexts (about 1 KiB each); the next record makes them again.
  void releaseCiphers();

 private:
  struct Suite;
  struct Direction {
    Secret secret;
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, Aead::kNonce> iv{};
    std::uint64_t seq = 0;
    Aead cipher;
  };

  explicit RecordLayer(const Suite& suite) : suite_(&suite) {}
  static const Suite* findSuite(std::uint16_t id);
  bool install(Direction& d, const Secret& secret);
  bool rotate(Direction& d);
  // The cipher for the next record under `d`, its nonce set; null if the cipher failed.
  Aead* next(Direction& d, bool encrypt) const;
  Opened handshake(const unsigned char* p, std::size_t n);

  const Suite* suite_;
  Direction read_;
  Direction write_;
  // A post-handshake message that arrived in pieces (only KeyUpdate is taken: 5 bytes).
  std::array<unsigned char, 5> held_{};
  std::size_t heldSize_ = 0;
  bool owesKeyUpdate_ = false;
};

}  // namespace tc::tls
