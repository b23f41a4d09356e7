/*
 * Keeps certificate and key pairs as files and the TLS contexts built from them in memory. A
 * lookup tries the map first and falls back to the files; a save builds the context, writes both
 * files, then replaces the map entry. The lock guards only the map and is not held during file
 * access or context building, so slow disk work for one name does not hold up lookups of others.
 */
#include "tls/cert_store.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/settings.hpp"
#include "tls/tls_context.hpp"
#include "util/process_log.hpp"

namespace tc {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing or unreadable time becomes the epoch, so such a notAfter reads as long expired.
std::chrono::system_clock::time_point toTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A name becomes a file name only when it cannot escape the directory.
bool safeName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

bool writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                     std::string& error) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "open " + tmp + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, mode);
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = "write " + tmp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = "sync " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "rename " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<CertStore::Stored> CertStore::load(const std::string& name) const {
  if (!safeName(name)) return std::nullopt;
  auto chain = readFile(joinPath(dir_, name + ".crt"));
  auto key = readFile(joinPath(dir_, name + ".key"));
  if (!chain || !key) return std::nullopt;
  Stored s{std::move(*chain), std::move(*key), {}, {}};
  // The BIO reads straight from s.chainPem without a copy, so that string must stay unchanged
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(s.chainPem.data(), static_cast<int>(s.chainPem.size()));
  // Reads only the first certificate in the text, so the validity below is the leaf's and not that
  // of an intermediate.
  X509* leaf = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (leaf) {
    s.notBefore = toTimePoint(X509_get0_notBefore(leaf));
    s.notAfter = toTimePoint(X509_get0_notAfter(leaf));
    X509_free(leaf);
  }
  BIO_free(bio);
  if (!leaf) return std::nullopt;
  return s;
}

std::shared_ptr<asio::ssl::context> CertStore::find(const std::string& name) {
  {
    std::shared_lock lock(mu_);
    if (auto it = contexts_.find(name); it != contexts_.end()) return it->second;
  }
  // Failures are not remembered: each later call reads the files again, so a pair that appears on
  // disk afterwards is picked up.
  auto stored = load(name);
  if (!stored) return nullptr;
  std::string error;
  auto ctx = makeServerContext(stored->chainPem, stored->keyPem, error);
  if (!ctx) {
    logf("[Proxy] Certificate for %s unusable: %s", name.c_str(), error.c_str());
    return nullptr;
  }
  std::unique_lock lock(mu_);
  // Two callers may have built a context for the same name at once. The first one stored is kept
  // and returned to both, and one that save stored in the meantime is not overwritten by an older
  // pair read before it.
  return contexts_.try_emplace(name, std::move(ctx)).first->second;
}

bool CertStore::save(const std::string& name, const std::string& chainPem,
                     const std::string& keyPem, std::string& error) {
  if (!safeName(name)) {
    error = "invalid certificate name: " + name;
    return false;
  }
  // Built before anything is written, so a pair that gives no context leaves the files and the
  // cached entry as they were.
  auto ctx = makeServerContext(chainPem, keyPem, error);
  if (!ctx) return false;
  ::mkdir(dir_.c_str(), 0700);
  // Key first: a crash between the two renames leaves the old certificate with a key that
  // does not match, which load-time checking refuses, rather than a half-written key.
  if (!writeFileAtomic(joinPath(dir_, name + ".key"), keyPem, 0600, error)) return false;
  if (!writeFileAtomic(joinPath(dir_, name + ".crt"), chainPem, 0644, error)) return false;
  std::unique_lock lock(mu_);
  // Handshakes that already hold the old context keep it alive through their shared_ptr; later
  // lookups get the new one.
  contexts_[name] = std::move(ctx);
  return true;
}

}  // namespace tc
