/*
 * Runs pipelined Redis commands over one TCP or TLS connection, with hiredis for the format and
 * Asio for the I/O. enqueue() adds a command's bytes to out_ and its handler to pending_; flush()
 * writes the bytes, and readLoop() hands parsed replies to deliver(), which matches them to
 * handlers by order. fail() ends a connection, answers what is pending with nullopt and sets the
 * time before which no new attempt is made. generation_ changes at each start and failure, so a
 * coroutine or callback that wakes with an older number leaves the newer state alone.
 */
#include "cluster/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <tuple>

// g++ 12 warns falsely about the awaitable frames' operator delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tc::cluster {
namespace {

using Clock = std::chrono::steady_clock;
using asio::as_tuple;
using asio::use_awaitable;

Reply copyReply(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::string;
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::status;
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::error;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::array;
      break;
    default:
      out.type = Reply::Type::nil;
      break;
  }
  // Text is copied by length, since a value may contain zero bytes; str is null for replies
  // without text, such as integers.
  if (r.str) out.str.assign(r.str, r.len);
  out.integer = r.integer;
  for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(copyReply(*r.element[i]));
  return out;
}

// Appends one command in RESP form.
void appendCommand(std::string& out, const std::vector<std::string>& args) {
  // These pointers refer into args, so args must stay unchanged until the command is formatted.
  // The separate lengths let line breaks, as in PEM, and zero bytes through.
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n > 0) out.append(cmd, static_cast<std::size_t>(n));
  redisFreeCommand(cmd);
}

// Completes h from the loop's queue, never inside the caller's frame. The handler belongs to
// a coroutine of the same single-threaded loop, so running it there is running it on its own.
template <class Handler>
void complete(const asio::any_io_executor& ex, Handler h, std::optional<Reply> reply) {
  asio::post(ex, [h = std::move(h), reply = std::move(reply)]() mutable {
    std::move(h)(std::move(reply));
  });
}

std::shared_ptr<asio::ssl::context> clientTlsContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace

RedisConnection::RedisConnection(asio::any_io_executor ex, RedisEndpoint endpoint, Options opts,
                                 ConnectionEvents events)
    : ex_(std::move(ex)),
      endpoint_(std::move(endpoint)),
      opts_(opts),
      events_(std::move(events)),
      tlsContext_(clientTlsContext()),
      reader_(nullptr, redisReaderFree) {}

RedisConnection::~RedisConnection() {
  if (stream_) {
    error_code ignored;
    stream_->lowest_layer().close(ignored);
  }
}

// The caller is suspended with its handler stored until complete() posts the result. Nullopt means
// that no reply came, not that the command did not run: the connection may have broken after Redis
// executed it.
awaitable<std::optional<Reply>> RedisConnection::exec(std::vector<std::string> args) {
  return asio::async_initiate<decltype(use_awaitable), void(std::optional<Reply>)>(
      [self = shared_from_this(), args = std::move(args)](auto handler) mutable {
        self->enqueue(std::move(args), Handler(std::move(handler)));
      },
      use_awaitable);
}

void RedisConnection::close() {
  fail("closed");
}

void RedisConnection::shutdown() {
  // Cleared before fail(), which would otherwise report an outage.
  events_ = {};
  fail("shut down");
}

// Decides whether a command is sent or answered at once with nullopt. Before retryAt_ it is
// refused without touching the network; after it, the command starts a reconnection but is still
// refused, as retryDelay_ is above zero until a connection succeeds. On the very first attempt the
// delay is zero, so commands queue up behind the connection.
void RedisConnection::enqueue(std::vector<std::string> args, Handler h) {
  if (state_ == State::down) {
    if (Clock::now() < retryAt_) {
      complete(ex_, std::move(h), std::nullopt);
      return;
    }
    startConnect();
  }
  // In an outage a reconnection is a probe: nobody waits for it, they go on locally. Only the
  // first connection is waited for, so start-up finds what the cluster stored.
  if (state_ == State::connecting && retryDelay_.count() > 0) {
    complete(ex_, std::move(h), std::nullopt);
    return;
  }
  // Restarts the clock for the watchdog; otherwise a command sent after a long idle time would
  // look overdue at the next tick.
  if (pending_.empty()) lastProgress_ = Clock::now();
  appendCommand(out_, args);
  pending_.push_back(Pending{std::move(h)});
  flush();
}

void RedisConnection::startConnect() {
  state_ = State::connecting;
  ++generation_;
  // A fresh parser, so that half a reply from the last connection is not joined to the first bytes
  // of this one.
  reader_.reset(redisReaderCreate());
  // The connection's own commands go first; their replies are checked in deliver().
  if (!endpoint_.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!endpoint_.user.empty()) auth.push_back(endpoint_.user);
    auth.push_back(endpoint_.password);
    appendCommand(out_, auth);
    // An entry without a handler keeps replies and pending_ in step; deliver() recognises the
    // connection's own commands by it.
    pending_.push_back(Pending{});
  }
  if (endpoint_.db != 0) {
    appendCommand(out_, {"SELECT", std::to_string(endpoint_.db)});
    pending_.push_back(Pending{});
  }
  asio::co_spawn(
      ex_, [self = shared_from_this()] { return self->connect(); }, asio::detached);
}

// Resolves, connects and, if asked, does the TLS handshake, all under one deadline. After each
// wait it compares generations: if the deadline or close() has failed this attempt meanwhile, a
// newer one may own the members, and this one just leaves.
awaitable<void> RedisConnection::connect() {
  const unsigned gen = generation_;
  // Plain connections get an ssl::stream too but skip the handshake and use its next_layer(), so
  // one stream type serves both.
  auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(ex_, *tlsContext_);
  stream_ = stream;
  // A connect that hangs is given up on like a refused one.
  asio::steady_timer deadline(ex_, opts_.connectTimeout);
  // The state check covers an expiry already queued when cancel() is called: it still arrives
  // without an error, but finds the state up.
  deadline.async_wait([weak = weak_from_this(), gen](error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->generation_ == gen && self->state_ == State::connecting)
      self->fail("no connection within " + std::to_string(self->opts_.connectTimeout.count()) +
                 " ms");
  });

  asio::ip::tcp::resolver resolver(ex_);
  auto [rec, results] = co_await resolver.async_resolve(
      endpoint_.host, std::to_string(endpoint_.port), as_tuple(use_awaitable));
  if (gen != generation_) co_return;
  if (rec) {
    fail(rec.message());
    co_return;
  }
  auto [cec, ep] =
      co_await asio::async_connect(stream->lowest_layer(), results, as_tuple(use_awaitable));
  if (gen != generation_) co_return;
  if (cec) {
    fail(cec.message());
    co_return;
  }
  // Turns off Nagle's algorithm, which could hold a small command back until earlier data is
  // acknowledged.
  stream->lowest_layer().set_option(asio::ip::tcp::no_delay(true));
  if (endpoint_.tls) {
    SSL* ssl = stream->native_handle();
    error_code ipError;
    (void)asio::ip::make_address(endpoint_.host, ipError);
    // A host name is sent as SNI and checked against the certificate's names. SNI doesn't allow IP
    // literals, so an address is matched against the certificate's IP entries instead.
    if (ipError) {
      SSL_set_tlsext_host_name(ssl, endpoint_.host.c_str());
      SSL_set1_host(ssl, endpoint_.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint_.host.c_str());
    }
    auto [hec] =
        co_await stream->async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
    if (gen != generation_) co_return;
    if (hec) {
      fail("TLS: " + hec.message());
      co_return;
    }
  }
  deadline.cancel();
  state_ = State::up;
  // Back to zero, so the next outage starts again from firstRetry and not from the delay this one
  // had reached.
  retryDelay_ = std::chrono::milliseconds(0);
  lastProgress_ = Clock::now();
  if (events_.up) events_.up();
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self] { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      ex_, [self] { return self->watchdog(); }, asio::detached);
  // Sends what gathered while connecting, with AUTH and SELECT in front because startConnect()
  // queued them first.
  flush();
}

// Keeps one write in flight, as overlapping async_write calls on a stream could mix their bytes.
// Commands that arrive meanwhile collect in out_ and leave together when the write completes and
// calls flush() again.
void RedisConnection::flush() {
  if (writeBusy_ || out_.empty() || state_ != State::up) return;
  writeBusy_ = true;
  auto batch = std::make_shared<std::string>(std::move(out_));
  out_.clear();
  auto done = [self = shared_from_this(), batch, gen = generation_](error_code ec, std::size_t) {
    // A write of a failed connection ends late; clearing writeBusy_ for it could let a second
    // write start on the new connection.
    if (gen != self->generation_) return;
    self->writeBusy_ = false;
    if (ec) {
      self->fail(ec.message());
      return;
    }
    self->flush();
  };
  if (endpoint_.tls) {
    asio::async_write(*stream_, asio::buffer(*batch), std::move(done));
  } else {
    asio::async_write(stream_->next_layer(), asio::buffer(*batch), std::move(done));
  }
}

awaitable<void> RedisConnection::readLoop() {
  const unsigned gen = generation_;
  // Its own reference keeps the stream alive during a read, even after fail() has reset stream_.
  auto stream = stream_;
  std::array<char, 16384> buf;
  for (;;) {
    error_code ec;
    std::size_t n = 0;
    if (endpoint_.tls) {
      std::tie(ec, n) =
          co_await stream->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    } else {
      std::tie(ec, n) =
          co_await stream->next_layer().async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    }
    if (gen != generation_) co_return;
    if (ec) {
      fail(ec == asio::error::eof ? "the server closed the connection" : ec.message());
      co_return;
    }
    redisReaderFeed(reader_.get(), buf.data(), n);
    // One read may bring several replies or part of one. The parser keeps an unfinished reply and
    // yields null until more bytes arrive.
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        fail("malformed reply");
        co_return;
      }
      if (!raw) break;
      Reply reply = copyReply(*static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      deliver(std::move(reply));
      // deliver() may have failed the connection; further replies in the buffer must then not be
      // handed out.
      if (gen != generation_) co_return;
    }
  }
}

void RedisConnection::deliver(std::optional<Reply> reply) {
  if (pending_.empty()) {
    fail("a reply nobody asked for");
    return;
  }
  // Redis answers in the order of the commands, so the oldest entry owns this reply.
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  lastProgress_ = Clock::now();
  if (!p.handler) {
    if (reply && reply->isError()) fail("the server refused the connection: " + reply->str);
    return;
  }
  complete(ex_, std::move(p.handler), std::move(reply));
}

awaitable<void> RedisConnection::watchdog() {
  const unsigned gen = generation_;
  asio::steady_timer tick(ex_);
  auto self = shared_from_this();
  while (gen == generation_) {
    // Checks run four times per timeout. With a commandTimeout of 2000 ms the tick is 500 ms, so
    // silence is noticed roughly 2000 to 2500 ms after the last progress. Each reply counts as
    // progress, so a long queue that keeps moving is not cut off.
    tick.expires_after(opts_.commandTimeout / 4);
    co_await tick.async_wait(as_tuple(use_awaitable));
    if (gen != generation_) co_return;
    if (!pending_.empty() && Clock::now() - lastProgress_ > opts_.commandTimeout) {
      fail("no reply within " + std::to_string(opts_.commandTimeout.count()) + " ms");
      co_return;
    }
  }
}

// A second call while down does nothing, so one break doubles the delay once and is reported once.
void RedisConnection::fail(const std::string& why) {
  if (state_ == State::down) return;
  state_ = State::down;
  // Changed before the socket closes, so the reads and writes that the close aborts find
  // themselves outdated and do not report a second failure.
  ++generation_;
  if (stream_) {
    error_code ignored;
    stream_->lowest_layer().close(ignored);
    stream_.reset();
  }
  // With firstRetry 100 ms and maxRetry 1000 ms, failures in a row wait 100, 200, 400, 800 and
  // then 1000 ms.
  retryDelay_ =
      retryDelay_.count() == 0 ? opts_.firstRetry : std::min(retryDelay_ * 2, opts_.maxRetry);
  retryAt_ = Clock::now() + retryDelay_;
  // Unsent commands are dropped, not kept for the next connection: their callers get nullopt
  // below, and a later reply to them would have no handler.
  out_.clear();
  writeBusy_ = false;
  auto failed = std::move(pending_);
  pending_.clear();
  for (auto& p : failed)
    if (p.handler) complete(ex_, std::move(p.handler), std::nullopt);
  if (events_.down) events_.down(why);
}

}  // namespace tc::cluster
