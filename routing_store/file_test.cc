#include "routing_store/file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace routing_store {
namespace {

namespace fs = std::filesystem;
using varnu_testing::TempDir;

// System calls that fail once a countdown reaches zero, for the I/O error
// paths that a test running as root cannot reach through permissions.
struct Faults {
  static inline int pread_ok = 1 << 30;     // successful preads before EIO
  static inline int write_chunk = 1 << 30;  // largest single write
  static inline int writes_ok = 1 << 30;    // successful writes before ENOSPC
  static inline bool fail_sync = false;
  static inline bool fail_rename = false;
  static inline int interrupts = 0;  // EINTRs before each success

  static ssize_t pread(int fd, void* buf, std::size_t n, off_t offset) {
    if (pread_ok-- <= 0) return errno = EIO, -1;
    return ::pread(fd, buf, n, offset);
  }
  static ssize_t write(int fd, const void* buf, std::size_t n) {
    static int interrupted = 0;
    if (interrupted < interrupts) return ++interrupted, errno = EINTR, -1;
    interrupted = 0;
    if (writes_ok-- <= 0) return errno = ENOSPC, -1;
    return ::write(fd, buf, std::min<std::size_t>(n, write_chunk));
  }
  static int fdatasync(int fd) {
    if (fail_sync) return errno = EIO, -1;
    return ::fdatasync(fd);
  }
  static int rename(const char* from, const char* to) {
    if (fail_rename) return errno = EXDEV, -1;
    return ::rename(from, to);
  }

  Faults()
      : calls_(SysCalls{sys_calls().open, sys_calls().read, pread, write,
                        fdatasync, rename}) {
    pread_ok = write_chunk = writes_ok = 1 << 30;
    fail_sync = fail_rename = false;
    interrupts = 0;
  }

 private:
  ScopedSysCalls calls_;
};

std::string os_text(int errnum) { return Error::os(errnum).message(); }

TEST(FileTest, ReadsAndReportsInjectedErrors) {
  TempDir dir;
  const fs::path p = dir.write("f", "0123456789");
  auto file = File::open_read(p);
  ASSERT_TRUE(file.ok());
  char buf[16];
  auto got = file.value().read_at(buf, sizeof buf, 4);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, got.value()), "456789");
  auto exact = file.value().read_exact_at(buf, 7, 4);
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().message(), "failed to fill whole buffer");

  Faults faults;
  Faults::pread_ok = 0;
  auto failed = file.value().read_at(buf, 4, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), os_text(EIO));
  EXPECT_EQ(os_text(EIO), "Input/output error (os error 5)");

  EXPECT_EQ(File::open_read(dir / "missing").error().message(),
            "No such file or directory (os error 2)");
}

std::string mapped(const std::shared_ptr<const FileMapping>& m) {
  return std::string(reinterpret_cast<const char*>(m->data()), m->size());
}

// One mapping per path while the file is unchanged; a file replaced by rename
// or changed in size gets a new one while the old one stays readable; what
// cannot be mapped, or may not be because reads are replaced, is not.
TEST(FileTest, SharedMappingFollowsTheFileAtItsPath) {
  TempDir dir;
  const fs::path p = dir.write("f", "first");
  const auto open = [&] { return std::move(File::open_read(p)).value(); };
  const auto a = map_shared(open(), p);
  ASSERT_TRUE(a);
  EXPECT_EQ(mapped(a), "first");
  EXPECT_EQ(map_shared(open(), p), a);

  fs::rename(dir.write("g", "second"), p);
  const auto b = map_shared(open(), p);
  ASSERT_TRUE(b);
  EXPECT_NE(b, a);
  EXPECT_EQ(mapped(b), "second");
  EXPECT_EQ(mapped(a), "first");

  dir.write("f", "second, longer");  // rewritten in place, new size
  const auto c = map_shared(open(), p);
  ASSERT_TRUE(c);
  EXPECT_EQ(mapped(c), "second, longer");

  const fs::path empty = dir.write("e", "");
  EXPECT_FALSE(map_shared(std::move(File::open_read(empty)).value(), empty));
  const File d = std::move(File::open_read(dir.path())).value();
  EXPECT_FALSE(map_shared(d, dir.path()));
  Faults faults;
  EXPECT_FALSE(map_shared(open(), p));
}

TEST(FileTest, WriteAllRetriesInterruptionsAndPartialWrites) {
  TempDir dir;
  const fs::path p = dir / "out";
  std::string data(10000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  {
    auto file = File::create_new(p);
    ASSERT_TRUE(file.ok());
    Faults faults;
    Faults::write_chunk = 999;
    Faults::interrupts = 2;
    ASSERT_TRUE(write_all(file.value().fd(), data).ok());
  }
  EXPECT_EQ(varnu_testing::read_file(p), data);
  EXPECT_FALSE(File::create_new(p).ok()) << "create_new must not replace";

  auto other = File::create_new(dir / "full");
  ASSERT_TRUE(other.ok());
  Faults faults;
  Faults::writes_ok = 1;
  Faults::write_chunk = 10;
  auto failed = write_all(other.value().fd(), data);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), os_text(ENOSPC));
}

TEST(BufferedReaderTest, ExactReadsSkipsAndEnsureAcrossRefills) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += char(i % 251);
  auto file = File::open_read(dir.write("f", bytes));
  ASSERT_TRUE(file.ok());
  BufferedReader in(file.value(), 64);
  char out[100];
  ASSERT_TRUE(in.read_exact(out, 100).ok());  // larger than the buffer
  EXPECT_EQ(std::string(out, 100), bytes.substr(0, 100));
  in.skip(10);   // inside the buffer
  in.skip(300);  // beyond it
  EXPECT_EQ(in.position(), 410u);
  auto ok = in.ensure(50);
  ASSERT_TRUE(ok.ok() && ok.value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.peek()), 50),
            bytes.substr(410, 50));
  in.skip(560);
  auto end = in.ensure(40);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value());
  EXPECT_EQ(in.available(), 30u);
  auto short_read = in.read_exact(out, 31);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");

  Faults faults;
  Faults::pread_ok = 0;
  BufferedReader failing(file.value(), 64);
  auto failed = failing.read_exact(out, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), os_text(EIO));
}

TEST(TempFileTest, CommitRenamesIntoPlaceAndFailuresLeaveNothing) {
  TempDir dir;
  const fs::path target = dir / "index.idx";
  {
    auto tmp = TempFile::create(target);
    ASSERT_TRUE(tmp.ok());
    EXPECT_NE(tmp.value().path().filename().string().find(".idx.tmp-"),
              std::string::npos);
    BufferedWriter out(tmp.value().file(), 4);
    ASSERT_TRUE(out.append("hello, ").ok());
    ASSERT_TRUE(out.append("world").ok());
    ASSERT_TRUE(out.flush().ok());
    EXPECT_FALSE(fs::exists(target)) << "no partial file at the target";
    ASSERT_TRUE(tmp.value().commit().ok());
  }
  EXPECT_EQ(varnu_testing::read_file(target), "hello, world");

  struct Case {
    const char* name;
    bool fail_sync, fail_rename;
    int errnum;
  } cases[] = {{"sync", true, false, EIO}, {"rename", false, true, EXDEV}};
  for (const Case& c : cases) {
    const fs::path other = dir / c.name;
    {
      Faults faults;
      Faults::fail_sync = c.fail_sync;
      Faults::fail_rename = c.fail_rename;
      auto tmp = TempFile::create(other);
      ASSERT_TRUE(tmp.ok());
      auto committed = tmp.value().commit();
      ASSERT_FALSE(committed.ok()) << c.name;
      EXPECT_EQ(committed.error().message(), os_text(c.errnum));
    }
    EXPECT_FALSE(fs::exists(other)) << c.name;
  }
  { auto abandoned = TempFile::create(dir / "abandoned"); }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"index.idx"});
}

}  // namespace
}  // namespace routing_store
