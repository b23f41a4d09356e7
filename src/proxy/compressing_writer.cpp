/*
 * Passes a response through to the inner writer or encodes its body on the way, depending on a
 * single decision taken from the final status and headers. That decision moves the state from
 * undecided to identity, compressing or held; a held body collects in memory until its size or a
 * flush settles it. Body bytes, file chunks included, then follow the settled state, and finish()
 * releases what is still held or ends the coded stream. Once aborted, write, flush and finish do
 * nothing more.
 */
#include "proxy/compressing_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <boost/asio/error.hpp>

#include "util/os_file.hpp"

namespace tc {
namespace {

constexpr std::size_t kFileChunk = 64 * 1024;

// Folds repeated Vary fields into one, since set() leaves a single value: "Origin" and "Accept"
// become "Origin, Accept, Accept-Encoding".
void addVary(http::Headers& h) {
  if (h.hasToken("Vary", "Accept-Encoding") || h.hasToken("Vary", "*")) return;
  std::string joined;
  for (std::string_view v : h.values("Vary")) joined.append(joined.empty() ? "" : ", ").append(v);
  joined.append(joined.empty() ? "" : ", ").append("Accept-Encoding");
  h.set("Vary", joined);
}

}  // namespace

CompressingWriter::Verdict CompressingWriter::judge(int status) {
  if (status == 204 || status == 205 || status == 206 || status == 304) return Verdict::No;
  const http::Headers& h = inner_.header();
  if (h.has("Content-Range") || h.has("Content-Encoding")) return Verdict::No;
  if (h.hasToken("Cache-Control", "no-transform")) return Verdict::No;
  if (!http::compressibleType(h.get("Content-Type"))) return Verdict::No;
  const std::string* cl = h.find("Content-Length");
  if (!cl) return Verdict::ByLength;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
  // "12abc" stops early and an overflowing number sets ec; both count as an unknown length, so the
  // body's real size decides.
  if (ec != std::errc() || end != cl->data() + cl->size()) return Verdict::ByLength;
  // A declared 1024 stays plain and 1025 is compressed, the same boundary write() applies to held
  // bytes.
  return length > minLength ? Verdict::Yes : Verdict::No;
}

void CompressingWriter::writeHeader(int status) {
  if (status < 200) {
    inner_.writeHeader(status);  // informational: nothing to decide yet
    return;
  }
  // A second final status reaches the inner writer only in identity state; while held or
  // compressing it is dropped and the first one stands.
  if (state_ != State::Undecided) {
    if (state_ == State::Identity) inner_.writeHeader(status);
    return;
  }
  // Kept because a held answer sends its header only later, from start() or release().
  status_ = status;
  switch (judge(status)) {
    case Verdict::No: release(); break;
    case Verdict::Yes: start(); break;
    case Verdict::ByLength: state_ = State::Held; break;
  }
}

void CompressingWriter::start() {
  // The encoder comes before any header edit, so a failed setup can still release the answer with
  // its headers untouched.
  encoder_ = http::makeEncoder(coding_);
  if (!encoder_) {
    release();  // the codec could not set up: the answer goes out as it is
    return;
  }
  http::Headers& h = inner_.header();
  h.remove("Content-Length");
  h.remove("Accept-Ranges");  // ranges would refer to the uncompressed bytes
  h.set("Content-Encoding", http::codingName(coding_));
  addVary(h);
  // The compressed bytes differ from what a strong tag names.
  if (const std::string* tag = h.find("Etag"); tag && tag->starts_with('"')) h.set("Etag", "W/" + *tag);
  state_ = State::Compressing;
  inner_.writeHeader(status_);
}

void CompressingWriter::release() {
  state_ = State::Identity;
  inner_.writeHeader(status_);
}

// Reports the plain bytes taken, not the coded bytes sent, so callers can compare the result with
// what they passed. Empty data still matters with Flush or Finish, which draw out what the codec
// holds.
awaitable<http::IoResult> CompressingWriter::encode(std::string_view data, http::Encoder::End end) {
  if (data.empty() && end == http::Encoder::End::More) co_return http::IoResult{0, {}};
  encoder_->feed(data, end);
  while (encoder_->pending()) {
    http::Encoder::Step step = encoder_->next();
    if (!step.ok) {
      // The header already announces the coding, so falling back to plain bytes is impossible and
      // the response is cut off.
      abort();
      co_return http::IoResult{0, asio::error::fault};
    }
    if (step.data.empty()) continue;
    if (auto r = co_await inner_.write(step.data); r.ec) {
      aborted_ = true;  // the codec holds a half-taken input: nothing more may follow
      co_return http::IoResult{0, r.ec};
    }
  }
  co_return http::IoResult{data.size(), {}};
}

awaitable<http::IoResult> CompressingWriter::write(std::string_view data) {
  if (aborted_) co_return http::IoResult{0, asio::error::broken_pipe};
  if (state_ == State::Undecided) writeHeader(200);
  if (state_ == State::Held) {
    // With 1000 bytes held, 24 more are still kept; 25 more make 1025 and settle the answer, held
    // bytes first and then this piece.
    if (held_.size() + data.size() <= minLength) {
      held_.append(data);
      co_return http::IoResult{data.size(), {}};
    }
    if (auto ec = co_await settle(); ec) co_return http::IoResult{0, ec};
  }
  if (state_ == State::Compressing) co_return co_await encode(data, http::Encoder::End::More);
  co_return co_await inner_.write(data);
}

// Held answer that must go on now: it grew or is asked to stream, so it is compressed.
awaitable<error_code> CompressingWriter::settle() {
  // May end in identity when no encoder can be made, hence the state check below.
  start();
  const std::string held = std::move(held_);
  held_.clear();
  if (held.empty()) co_return error_code{};
  auto r = state_ == State::Compressing ? co_await encode(held, http::Encoder::End::More)
                                        : co_await inner_.write(held);
  co_return r.ec;
}

awaitable<error_code> CompressingWriter::flush() {
  if (aborted_) co_return asio::error::broken_pipe;
  if (state_ == State::Undecided) writeHeader(200);
  if (state_ == State::Held) {
    if (auto ec = co_await settle(); ec) co_return ec;
  }
  // The codec is emptied before the inner flush; otherwise bytes it still buffers would stay
  // behind.
  if (state_ == State::Compressing) {
    if (auto r = co_await encode({}, http::Encoder::End::Flush); r.ec) co_return r.ec;
  }
  co_return co_await inner_.flusher()->flush();
}

awaitable<http::IoResult> CompressingWriter::sendFile(int fd, std::uint64_t offset,
                                                      std::uint64_t count) {
  if (state_ == State::Undecided) writeHeader(200);
  // An undecided or held answer does not come this way: its file is read in chunks through
  // write(), so a short one may still go out plain at finish().
  if (state_ == State::Identity) co_return co_await inner_.fileSender()->sendFile(fd, offset, count);
  auto chunk = std::make_unique_for_overwrite<char[]>(kFileChunk);
  std::uint64_t done = 0;
  while (done < count) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kFileChunk));
    ssize_t n = readAt(fd, chunk.get(), want, offset + done);
    if (n <= 0) {
      // The file shrank or cannot be read: the caller sees the short count.
      const error_code ec = n == 0 ? error_code(asio::error::eof)
                                   : error_code(errno, boost::system::system_category());
      co_return http::IoResult{static_cast<std::size_t>(done), ec};
    }
    auto r = co_await write(std::string_view(chunk.get(), static_cast<std::size_t>(n)));
    if (r.ec) co_return http::IoResult{static_cast<std::size_t>(done), r.ec};
    // Advances by plain file bytes, and only after the write succeeded, so it is also the right
    // offset for the next read.
    done += static_cast<std::uint64_t>(n);
  }
  co_return http::IoResult{static_cast<std::size_t>(done), {}};
}

awaitable<void> CompressingWriter::finish() {
  if (aborted_) co_return;
  if (state_ == State::Held) {
    // Ended at or below minLength: not worth a coding.
    release();
    // Follows release() because the header has to precede the body.
    if (!held_.empty()) co_await inner_.write(held_);
    held_.clear();
  } else if (state_ == State::Compressing) {
    co_await encode({}, http::Encoder::End::Finish);
  }
}

void CompressingWriter::abort() {
  aborted_ = true;
  inner_.abort();
}

}  // namespace tc
