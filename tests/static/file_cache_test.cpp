// The loop's small-file cache: a kept file costs no open or read, and no change to the file
// is ever answered from the old bytes.
#include "http/file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/temp_dir.hpp"
#include "http/file_server.hpp"

namespace {
using namespace tc;
using http::FileCache;
using http::OpenedFile;

// What an answer would carry: the kept bytes, else the file read through its descriptor.
std::string served(const OpenedFile& f) {
  if (f.content) return *f.content;
  std::string out(static_cast<std::size_t>(f.st.st_size), '\0');
  // pread starts at offset 0 whatever the descriptor's position is. A failed read yields an empty
  // string.
  const ssize_t n = ::pread(f.fd.get(), out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

void overwrite(const std::string& path, const std::string& bytes) {
  // std::ios::in keeps the stream from truncating the file, so the same inode is written over, and
  // its size stays the same when the new bytes are as many as the old.
  std::ofstream(path, std::ios::binary | std::ios::in) << bytes;
}

class FileCacheTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  // The io_context owns the service: it is created here on first use and destroyed with ioc.
  FileCache& cache = asio::use_service<FileCache>(ioc);
  tc::testing::TempDir dir;
};

TEST_F(FileCacheTest, KeptFilesAnswerWithoutOpeningAndEveryChangeIsSeen) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string after;  // the file's bytes after the change; empty: it is gone
  };
  const std::vector<Case> cases = {
      {"rewritten in place, same size, times put back",
       [](const std::string& p) {
         struct stat st {};
         ::stat(p.c_str(), &st);
         overwrite(p, "NEW BYTES");
         // Both texts are 9 bytes and the old times are restored, so inode, size and modification
         // time match the kept entry. The inode's change time still moves, as utimensat cannot set
         // it back.
         timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       "NEW BYTES"},
      {"replaced by a rename",
       [](const std::string& p) {
         std::ofstream(p + ".tmp") << "replacement";
         // The rename puts a different inode under the same path.
         std::filesystem::rename(p + ".tmp", p);
       },
       "replacement"},
      {"touched", [](const std::string& p) { ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); },
       "old bytes"},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, ""},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(dir.write(c.name, "old bytes"));
  // Only files whose times are a moment old are kept.
  EXPECT_FALSE(http::openFile(cache, paths[0]).content) << "a file written just now was kept";
  // One wait serves all the cases, because their files were written together above and each case
  // changes just its own path.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& p = paths[i];
    OpenedFile first = http::openFile(cache, p);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.content) << "a settled small file was not kept";
    EXPECT_EQ(*first.content, "old bytes");
    // Nothing has changed since the first open, so this one must carry the bytes without a
    // descriptor.
    OpenedFile again = http::openFile(cache, p);
    EXPECT_FALSE(again.fd.ok()) << "a kept file was opened again";
    EXPECT_EQ(again.content, first.content);

    // The entry is in the cache at this point, so the next open has to notice the change by
    // itself; nothing tells the cache about it.
    cases[i].change(p);
    OpenedFile now = http::openFile(cache, p);
    if (cases[i].after.empty()) {
      EXPECT_EQ(now.err, ENOENT);
    } else {
      ASSERT_TRUE(now.ok());
      EXPECT_EQ(served(now), cases[i].after);
    }
  }
}

TEST_F(FileCacheTest, DirectoriesAndLargeFilesAreNotKept) {
  // One byte over the limit is enough to be left out.
  const std::string large = dir.write("large.bin", std::string(FileCache::kMaxFile + 1, 'x'));
  const std::string sub = (dir.path() / "sub").string();
  std::filesystem::create_directory(sub);
  // Waiting rules out fresh timestamps as the reason why these two are not kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const std::string& p : {large, sub}) {
    OpenedFile f = http::openFile(cache, p);
    // Both still open normally and give a descriptor; they just come without kept content.
    EXPECT_TRUE(f.ok() && f.fd.ok() && !f.content) << p;
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(FileCacheTest, KeepsWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  // No file exists on disk here: the cache is handed a made-up stat. Both lambdas set the inode
  // from i, so a lookup presents the same stat its entry was kept with.
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = FileCache::kMaxFile;
  auto keep = [&](int i) {
    st.st_ino = static_cast<ino_t>(i);
    return cache.keep("/f" + std::to_string(i), st, std::string(FileCache::kMaxFile, 'x'));
  };
  auto find = [&](int i) {
    st.st_ino = static_cast<ino_t>(i);
    return cache.find("/f" + std::to_string(i), st);
  };
  // This many full-size contents fit in the budget, so one more has to push something out.
  const int fits = static_cast<int>(FileCache::kBudget / FileCache::kMaxFile);
  FileCache::Content held;
  for (int i = 0; i < fits; ++i) {
    auto kept = keep(i);
    if (i == 1) held = kept;  // as an answer in flight would
  }
  ASSERT_TRUE(find(0));  // now the most recently used: 1 is the least
  // Entry number fits is the one too many. The lookup of 0 just above put it ahead of 1, which
  // leaves 1 as the entry to drop.
  keep(fits);
  EXPECT_LE(cache.bytes(), FileCache::kBudget);
  EXPECT_TRUE(find(0));
  EXPECT_FALSE(find(1)) << "the least recently used file stayed";
  EXPECT_EQ(held->size(), FileCache::kMaxFile) << "bytes an answer holds outlive their entry";
}

}  // namespace
