/*
 * Carries one request's answer from the handler to a StreamCodec, which puts it on the wire. serve
 * runs the handler, whose first writes are held back until a flush, a full hold or the end makes
 * startHead send the head together with them. Later writes go straight to the codec, and finishNow
 * closes the answer. declared_ and written_ keep the body within its Content-Length, while
 * aborted_ and ended_ make later output fail. reset must run before the object serves another
 * request.
 */
#include "http/stream.hpp"

#include <charconv>
#include <exception>
#include <utility>

#include "util/free_room.hpp"
#include "util/process_log.hpp"

namespace tc::http {

namespace {

// A Content-Length value as a non-negative integer, or -1.
std::int64_t parseLength(const std::string& v) {
  // The whole text must be digits that fit: "12" gives 12, while "", "12a", "-5" and an
  // overflowing number give -1.
  std::int64_t n = -1;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  return r.ec == std::errc() && r.ptr == v.data() + v.size() && n >= 0 ? n : -1;
}

}  // namespace

// Only a reference to the codec is kept, so it must outlive the stream.
Stream::Stream(StreamCodec& codec, DeadlineWheel& wheel, Deadline::Expire onDeadline)
    : codec_(codec), deadline_(wheel, std::move(onDeadline)) {}

void Stream::reset() {
  req.clear();
  fields_.clear();
  trailers_.clear();
  held_.clear();
  status_ = 0;
  head_ = headSent_ = aborted_ = ended_ = false;
  declared_ = -1;
  written_ = 0;
}

void Stream::releaseMemory() {
  freeRoom(req);
  freeRoom(fields_);
  freeRoom(trailers_);
  freeRoom(held_);
}

// Resets first, so that the slot receives emptied containers and none of this request's data
// reaches the next user.
void Stream::giveRoom(Room& slot) {
  reset();
  useRoom(slot);
}

// Swaps both ways, so the slot ends up with what this stream held. The string slots are matched by
// position, which ties them to the order in Request::strings().
void Stream::useRoom(Room& slot) {
  using std::swap;
  const auto mine = req.strings();
  for (std::size_t i = 0; i < mine.size(); ++i) mine[i]->swap(slot.strings[i]);
  held_.swap(slot.held);
  swap(req.headers, slot.headers);
  swap(fields_, slot.fields);
  swap(trailers_, slot.trailers);
  swap(req.services, slot.services);
}

void Stream::writeHeader(int status) {
  // The first status of 200 or above stands, and later calls are ignored.
  if (headSent_ || status_ >= 200) return;
  if (status < 100 || status > 999) status = 500;
  // 101 is the final answer of an upgrade, so it is kept as the status and not sent as an interim
  // one.
  if (status < 200 && status != 101) {
    codec_.sendInformational(status, fields_);
    return;
  }
  status_ = status;
}

// Runs once per answer; final says that the handler is done and no more body follows.
error_code Stream::startHead(bool final) {
  if (headSent_) return error_code{};
  headSent_ = true;
  if (status_ == 0) status_ = 200;
  const bool bodyless = bodyForbidden(status_);
  bool lengthKnown = false;
  if (const std::string* cl = fields_.find("Content-Length")) {
    declared_ = parseLength(*cl);
    lengthKnown = declared_ >= 0;
    // A length that cannot be parsed would mislead the client about where the body ends, so the
    // field is dropped.
    if (!lengthKnown) fields_.remove("Content-Length");
  }
  fields_.remove("Transfer-Encoding");
  if (lengthKnown && !head_ && !bodyless) {
    // The declared length is what the client will read: never more leaves.
    const auto declared = static_cast<std::uint64_t>(declared_);
    // With a declared length of 5 and 8 bytes held, 3 are cut off and written_ becomes 5.
    if (held_.size() > declared) held_.resize(static_cast<std::size_t>(declared));
    written_ = std::min(written_, declared);
  }
  // A finished answer without a length gets the one it turned out to have (a HEAD answer
  // whose handler wrote nothing cannot know it, and trailers need a framed body).
  if (!lengthKnown && !bodyless && final && trailers_.empty() && !(head_ && written_ == 0)) {
    fields_.set("Content-Length", std::to_string(written_));
    declared_ = static_cast<std::int64_t>(written_);
    lengthKnown = true;
  }
  // For example, 10 bytes declared and only 4 written by the end; the codec is told, since the
  // client will expect 6 more.
  const bool shortBody = final && lengthKnown && !head_ && !bodyless &&
                         written_ < static_cast<std::uint64_t>(declared_);
  AnswerHead head{status_, fields_, lengthKnown, bodyless, head_, final, shortBody, held_};
  error_code ec = codec_.sendHead(head);
  held_.clear();
  if (ec) aborted_ = true;
  return ec;
}

// True means that r holds the outcome, good or bad; false means that nothing was done and write()
// must continue.
bool Stream::writeNow(std::string_view data, IoResult& r) {
  if (aborted_ || ended_ || cancelled()) {
    r = {0, asio::error::broken_pipe};
    return true;
  }
  if (status_ == 0) status_ = 200;
  if (bodyForbidden(status_)) {
    r = {0, asio::error::operation_not_supported};
    return true;
  }
  // HEAD bytes are counted but not kept, so that startHead can still state the length they would
  // have had.
  if (head_ || (!headSent_ && held_.size() + data.size() < kHoldBeforeHead)) {
    written_ += data.size();
    if (!head_) held_.append(data);
    r = {data.size(), {}};
    return true;
  }
  return false;
}

awaitable<IoResult> Stream::write(std::string_view data) {
  if (IoResult r; writeNow(data, r)) co_return r;
  if (!headSent_) {
    // The head leaves with what is held; this piece follows as body, within the codec's bound.
    if (auto ec = startHead(false); ec) co_return IoResult{0, ec};
  }
  error_code lengthError;
  if (declared_ >= 0) {
    const auto limit = static_cast<std::uint64_t>(declared_);
    // With 10 declared and 8 written, a piece of 5 has room for 2: those are sent and the result
    // is 2 with message_size. The min keeps the unsigned subtraction from wrapping.
    const auto room = limit - std::min(written_, limit);
    if (data.size() > room) {
      data = data.substr(0, static_cast<std::size_t>(room));
      lengthError = asio::error::message_size;
    }
  }
  written_ += data.size();
  if (data.empty()) co_return IoResult{0, lengthError};
  if (auto ec = co_await codec_.sendBody(data); ec) {
    aborted_ = true;
    co_return IoResult{0, ec};
  }
  co_return IoResult{data.size(), lengthError};
}

awaitable<error_code> Stream::flush() {
  if (aborted_ || ended_ || cancelled()) co_return asio::error::broken_pipe;
  // Sends the head even when no body exists yet, so the client sees the status at once.
  if (!headSent_) {
    if (auto ec = startHead(false); ec) co_return ec;
  }
  co_return co_await codec_.flushOut();
}

void Stream::abort() {
  if (aborted_) return;
  aborted_ = true;
  codec_.resetStream();
}

// True means that the answer is finished with ec as its outcome; on false the caller still has to
// await flushOut().
bool Stream::finishNow(error_code& ec) {
  ec = {};
  if (ended_) return true;
  ended_ = true;
  if (!headSent_) {
    if ((ec = startHead(true))) return true;
  }
  // Without a declared length, or where no body is sent, there is nothing to fall short of.
  const bool complete = declared_ < 0 || head_ || bodyForbidden(status_) ||
                        written_ >= static_cast<std::uint64_t>(declared_);
  return codec_.endNow(trailers_, complete, ec);
}

awaitable<error_code> Stream::serve(const Handler& handler) {
  head_ = req.method == "HEAD";
  // The stream is also the request's body reader.
  req.body = this;
  bool failed = false;
  try {
    co_await handler(*this, req);
  } catch (const std::exception& e) {
    failed = true;
    logf("[Proxy] handler failed for %s %s: %s", req.method.c_str(), req.target.c_str(), e.what());
  }
  if (failed && !cancelled()) {
    // Once the head has left, its status can no longer change, so breaking off is the only way to
    // show the failure.
    if (headSent_) {
      abort();
    } else {
      fields_.clear();
      co_await plainError(*this, 500, "Internal Server Error");
    }
  }
  if (aborted_ || cancelled()) co_return asio::error::operation_aborted;
  // The usual answer ends here without a coroutine of its own (or of the codec's).
  if (error_code ec; finishNow(ec)) co_return ec;
  co_return co_await codec_.flushOut();
}

}  // namespace tc::http
