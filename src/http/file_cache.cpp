/*
 * Keeps file contents in a list ordered by use, with a map from path to list position. A lookup
 * compares the stored identity with the caller's fresh stat and drops the entry on a mismatch;
 * storing evicts from the list's tail until both limits hold.
 */
#include "http/file_cache.hpp"

#include <utility>

namespace tc::http {

asio::execution_context::id FileCache::id;

namespace {

std::int64_t nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// At least a second before now: any later write stamps a visibly newer time.
bool settled(const timespec& t, const timespec& now) {
  return nanos(t) <= nanos(now) - 1'000'000'000;
}

}  // namespace

FileCache::Identity FileCache::Identity::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mode, nanos(st.st_mtim), nanos(st.st_ctim)};
}

FileCache::Content FileCache::find(const std::string& path, const struct stat& st) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  Order::iterator e = it->second;
  if (e->identity != Identity::of(st)) {
    drop(e);
    return nullptr;
  }
  // Splicing relinks the node without moving it, so the map's iterator and key view stay valid.
  order_.splice(order_.begin(), order_, e);
  return e->content;
}

bool FileCache::worthKeeping(const struct stat& st, const timespec& now) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<std::size_t>(st.st_size) <= kMaxFile && settled(st.st_mtim, now) &&
         settled(st.st_ctim, now);
}

FileCache::Content FileCache::keep(const std::string& path, const struct stat& st, std::string bytes) {
  // Without this, emplace would leave the old map entry in place and the new node could not be
  // found by path.
  if (auto it = entries_.find(path); it != entries_.end()) drop(it->second);
  auto content = std::make_shared<const std::string>(std::move(bytes));
  bytes_ += content->size();
  order_.push_front(Entry{path, Identity::of(st), content});
  entries_.emplace(order_.front().path, order_.begin());
  while (bytes_ > kBudget || entries_.size() > kMaxEntries) drop(std::prev(order_.end()));
  return content;
}

void FileCache::drop(Order::iterator it) {
  bytes_ -= it->content->size();
  // Must come before the list erase: the map's key views the path inside that node.
  entries_.erase(it->path);
  order_.erase(it);
}

}  // namespace tc::http
