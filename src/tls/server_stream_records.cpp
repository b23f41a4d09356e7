// ServerStream once RecordLayer carries a TLS 1.3 session's records: the hand-over at the end of
// the handshake, then reading, writing and closing without OpenSSL.
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cstring>

#include "tls/server_stream.hpp"

namespace tc::tls {

namespace {

error_code sslReason(int reason) {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                    asio::error::get_ssl_category());
}

// The error a failed record leaves, worded as OpenSSL words the same failure.
error_code recordError(const RecordLayer::Opened& o) {
  if (!o.ours) return sslReason(SSL_AD_REASON_OFFSET + o.alert);  // "tlsv1 alert ..."
  switch (o.alert) {
    case RecordLayer::kBadRecordMac:
      return sslReason(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    case RecordLayer::kRecordOverflow:
      return sslReason(SSL_R_PACKET_LENGTH_TOO_LONG);
    case RecordLayer::kUnexpectedMessage:
      return sslReason(SSL_R_UNEXPECTED_MESSAGE);
    case RecordLayer::kDecodeError:
    case RecordLayer::kIllegalParameter:
      return sslReason(SSL_R_BAD_KEY_UPDATE);
    default:
      return sslReason(ERR_R_INTERNAL_ERROR);
  }
}

}  // namespace

void ServerStream::handOver() {
  SSL* ssl = ssl_.get();
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  if (proto && protoLen <= alpn_.size()) {
    std::memcpy(alpn_.data(), proto, protoLen);
    alpnSize_ = protoLen;
  }
  version_ = SSL_get_version(ssl);
  const std::unique_ptr<Capture> capture = std::move(capture_);
  // Anything short of a clean TLS 1.3 finish with both secrets stays with OpenSSL: then it
  // reads ahead again, as it does for every connection it keeps.
  const bool whole = capture && capture->aligned && capture->betweenRecords() &&
                     SSL_version(ssl) == TLS1_3_VERSION && SSL_has_pending(ssl) == 0 &&
                     SSL_get_shutdown(ssl) == 0;
  if (whole) {
    const auto suite =
        static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl)));
    records_ = RecordLayer::make(suite, capture->peer, capture->own, capture->sealed);
    // The count is checked once: the last record it took must open as its number.
    if (records_ && capture->sealed > 0 && !records_->sealedAs(capture->last, capture->sealed - 1))
      records_.reset();
  }
  if (!records_) {
    SSL_set_read_ahead(ssl, 1);
    return;
  }
  ssl_.reset();
}

ServerStream::Step ServerStream::openRecords(asio::mutable_buffer buf) {
  auto* to = static_cast<unsigned char*>(buf.data());
  std::size_t room = buf.size();
  std::size_t got = 0;
  while (room > 0 && !recordError_) {
    if (plainOff_ < plainEnd_) {
      const std::size_t n = std::min(room, plainEnd_ - plainOff_);
      std::memcpy(to, in_.get() + plainOff_, n);
      plainOff_ += n;
      to += n;
      room -= n;
      got += n;
      continue;
    }
    if (peerClosed_ || inEnd_ - inOff_ < RecordLayer::kHeader) break;
    auto* record = reinterpret_cast<unsigned char*>(in_.get() + inOff_);
    const std::size_t size = RecordLayer::recordSize(record);
    if (size > RecordLayer::kMaxRecord) {
      recordFailed(RecordLayer::ourFailure(RecordLayer::kRecordOverflow));
      break;
    }
    if (inEnd_ - inOff_ < size) break;
    // Straight into the reader's buffer when the whole plaintext fits; else in place.
    const bool direct = room >= size - RecordLayer::kOverhead + 1;
    unsigned char* plain = direct ? to : record + RecordLayer::kHeader;
    const RecordLayer::Opened opened = records_->open(record, plain);
    inOff_ += size;
    if (opened.event == RecordLayer::Event::closed) {
      peerClosed_ = true;
    } else if (opened.event == RecordLayer::Event::failed) {
      recordFailed(opened);
    } else if (opened.event == RecordLayer::Event::data && direct) {
      to += opened.plain;
      room -= opened.plain;
      got += opened.plain;
    } else if (opened.event == RecordLayer::Event::data) {
      plainOff_ = static_cast<std::size_t>(reinterpret_cast<char*>(plain) - in_.get());
      plainEnd_ = plainOff_ + opened.plain;
    }
  }
  // An alert goes now if the socket takes it, else with the next write.
  if (outSent_ < outSize_) (void)flush();
  if (got > 0) return {Want::nothing, {}, got};
  if (recordError_) return {Want::nothing, recordError_, 0};
  if (peerClosed_) return {Want::nothing, asio::error::eof, 0};
  if (inputEnded_) return {Want::nothing, asio::ssl::error::stream_truncated, 0};
  return {Want::read, {}, 0};
}

ServerStream::Step ServerStream::sealRecords(const Pieces& pieces) {
  if (recordError_) return {Want::nothing, recordError_, 0};
  if (sentClose_) return {Want::nothing, sslReason(SSL_R_PROTOCOL_IS_SHUTDOWN), 0};
  // Owed since the peer asked, but only before our next data: however often a peer asks while
  // not reading, it gets one answer per write of ours, not one per request.
  if (records_->owesKeyUpdate()) {
    sealOwedKeyUpdate();
    if (recordError_) return {Want::nothing, recordError_, 0};
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < pieces.count; ++i) total += pieces.bufs[i].size();
  total = std::min(total, kMaxWrite);
  if (total == 0) return {};
  const std::size_t records = (total + RecordLayer::kMaxPlain - 1) / RecordLayer::kMaxPlain;
  unsigned char* out = outputRoom(total + records * RecordLayer::kOverhead);
  // Records are filled across the pieces: a head and its body share one.
  std::array<std::string_view, Pieces::kMax> slices;  // a record takes at most all of them
  std::size_t piece = 0, offset = 0, left = total, written = 0;
  while (left > 0) {
    std::size_t count = 0, fill = 0;
    const std::size_t want = std::min(left, RecordLayer::kMaxPlain);
    while (fill < want) {
      const asio::const_buffer b = pieces.bufs[piece];
      const std::size_t n = std::min(b.size() - offset, want - fill);
      if (n > 0) slices[count++] = {static_cast<const char*>(b.data()) + offset, n};
      fill += n;
      offset += n;
      if (offset == b.size()) {
        ++piece;
        offset = 0;
      }
    }
    const std::size_t n = records_->seal({slices.data(), count}, out + written);
    if (n == 0) {
      recordFailed(RecordLayer::ourFailure(RecordLayer::kInternalError));
      return {Want::nothing, recordError_, 0};
    }
    written += n;
    left -= want;
  }
  commit(written);
  return {Want::nothing, {}, total};
}

ServerStream::Step ServerStream::closeRecords() {
  if (!sentClose_) {
    sentClose_ = true;
    commit(records_->sealAlert(RecordLayer::kCloseNotify, outputRoom(RecordLayer::kOverhead + 2)));
  }
  return flush();
}

void ServerStream::recordFailed(const RecordLayer::Opened& opened) {
  recordError_ = recordError(opened);
  if (opened.ours && !sentClose_)
    commit(records_->sealAlert(opened.alert, outputRoom(RecordLayer::kOverhead + 2)));
  sentClose_ = true;
}

void ServerStream::sealOwedKeyUpdate() {
  if (sentClose_) return;
  const std::size_t n = records_->sealKeyUpdate(outputRoom(RecordLayer::kOverhead + 5));
  if (n == 0) return recordFailed(RecordLayer::ourFailure(RecordLayer::kInternalError));
  commit(n);
}

}  // namespace tc::tls
