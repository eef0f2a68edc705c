/*
 * Tests the file layer's reads, mappings, directory handles, buffered reading and writing, and
 * temporary-file commits against a real temporary directory. A FaultyFileSystem injects errors,
 * interrupted calls and short writes into chosen system calls. Each test builds its files through
 * TempDir and opens them with or without a FaultyFileSystem. It then checks the data and the exact
 * error messages: OS failures carry Error::os text, and short reads carry a fixed message.
 */
#include "routing_store/file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/faulty_file_system.h"
#include "testing/temp_dir.h"

namespace routing_store {
namespace {

namespace fs = std::filesystem;
using varnu_testing::TempDir;

using varnu_testing::FaultyFileSystem;
using Call = FaultyFileSystem::Call;

// Builds the expected message for an errno through the same Error::os path the code under test
// uses, so assertions do not hard-code platform wording; one check below pins that wording on
// purpose.
std::string os_text(int errnum) { return Error::os(errnum).message(); }

TEST(FileTest, ReadsAndReportsInjectedErrors) {
  TempDir dir;
  const fs::path p = dir.write("f", "0123456789");
  FaultyFileSystem faults;
  auto file = File::open_read(p, faults);
  ASSERT_TRUE(file.ok());
  char buf[16];
  // Asking for 16 bytes at offset 4 of a 10-byte file returns the 6 that exist, so read_at reports
  // a short count as success.
  auto got = file.value().read_at(buf, sizeof buf, 4);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, got.value()), "456789");
  // read_exact_at needs 7 bytes from offset 4 but only 6 remain, so it fails with the short-read
  // message instead of returning a partial count.
  auto exact = file.value().read_exact_at(buf, 7, 4);
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().message(), "failed to fill whole buffer");

  // From here pread on this file fails with EIO, and read_at passes the OS error through
  // unchanged.
  faults.fail(Call::kPread, EIO);
  auto failed = file.value().read_at(buf, 4, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), os_text(EIO));
  // Pins the format of OS error messages: the system's error text followed by the errno in
  // parentheses.
  EXPECT_EQ(os_text(EIO), "Input/output error (os error 5)");

  // Without a fault layer, open_read uses the real file system, and a missing path yields ENOENT's
  // message.
  EXPECT_EQ(File::open_read(dir / "missing").error().message(),
            "No such file or directory (os error 2)");
}

// Copies a mapping's bytes into a string so they can be compared; m must be non-null.
std::string mapped(const std::shared_ptr<const FileMapping>& m) {
  return std::string(reinterpret_cast<const char*>(m->data()), m->size());
}

// A mapping holds the file as it was opened, also once another file is
// renamed over its path; what cannot be mapped is not.
TEST(FileTest, MapsTheOpenFile) {
  TempDir dir;
  const fs::path p = dir.write("f", "first");
  const File first = std::move(File::open_read(p)).value();
  const auto a = first.map();
  ASSERT_TRUE(a);
  EXPECT_EQ(mapped(a), "first");
  // Puts a different file at p; the File opened earlier still maps its own file, while a fresh
  // open of p sees the new content.
  fs::rename(dir.write("g", "second"), p);
  EXPECT_EQ(mapped(first.map()), "first");
  EXPECT_EQ(mapped(File::open_read(p).value().map()), "second");

  // An empty file and a directory both open for reading, but map() returns null for them rather
  // than failing the open.
  EXPECT_FALSE(File::open_read(dir.write("e", "")).value().map());
  EXPECT_FALSE(File::open_read(dir.path()).value().map());
  FaultyFileSystem faults;
  // Arms one ENOMEM failure for mapping: the first File's map() returns null and the next File's
  // succeeds, so a failed mapping does not stick across opens.
  faults.fail(Call::kMap, ENOMEM, "", 0, 1);
  EXPECT_FALSE(File::open_read(p, faults).value().map());
  EXPECT_TRUE(File::open_read(p, faults).value().map()) << "failed once";
}

// An open directory keeps reading the directory it found, also after its
// path is switched to another by a link; one that could not be opened
// answers by path, with the errors of the path.
TEST(DirectoryTest, OpensNamesInTheDirectoryItFound) {
  TempDir tmp;
  fs::create_directory(tmp / "a");
  fs::create_directory(tmp / "b");
  tmp.write("a/x", "in a");
  tmp.write("b/x", "in b");
  fs::create_directory_symlink("a", tmp / "current");
  // The symlink is followed when opening, so dir holds a descriptor for a, not for the name
  // current.
  const Directory dir = Directory::open(tmp / "current");
  ASSERT_GE(dir.fd(), 0);
  fs::create_directory_symlink("b", tmp / "next");
  // Swings current over to b; reads through dir below must still see a.
  fs::rename(tmp / "next", tmp / "current");
  char buf[8] = {};
  auto x = dir.open_read("x");
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x.value().read_exact_at(buf, 4, 0).ok());
  EXPECT_EQ(std::string(buf, 4), "in a");
  EXPECT_EQ(dir.status("x").value().st_size, 4);
  // Names are resolved against the held descriptor, so a name absent from a reports ENOENT.
  EXPECT_EQ(dir.open_read("y").error().message(), os_text(ENOENT));

  // Opening a missing directory does not fail outright: the handle has fd -1 and resolves names by
  // its path instead.
  const Directory missing = Directory::open(tmp / "missing");
  EXPECT_EQ(missing.fd(), -1);
  EXPECT_EQ(missing.open_read("x").error().message(), os_text(ENOENT));
  // Creating the directory afterwards lets the same handle succeed, so a failed open is not
  // cached.
  fs::create_directory(tmp / "missing");
  tmp.write("missing/x", "late");
  EXPECT_TRUE(missing.open_read("x").ok()) << "by path once it exists";

  // A TempFile created against dir lands in a, even though current now names b.
  auto made = TempFile::create(dir, "made");
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made.value().file().write_all("new").ok());
  ASSERT_TRUE(made.value().commit().ok());
  EXPECT_EQ(varnu_testing::read_file(tmp / "a" / "made"), "new");
  EXPECT_FALSE(fs::exists(tmp / "b" / "made"));
}

TEST(FileTest, WriteAllRetriesInterruptionsAndPartialWrites) {
  TempDir dir;
  const fs::path p = dir / "out";
  // 10000 bytes of a repeating alphabet, so a misplaced or repeated chunk shows up as a content
  // mismatch.
  std::string data(10000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  {
    FaultyFileSystem faults;
    auto file = File::create_new(p, faults);
    ASSERT_TRUE(file.ok());
    // Each write accepts at most 999 bytes and the first two calls report interruption, so
    // write_all must retry both cases to write all 10000 bytes.
    faults.set_write_chunk(999);
    faults.set_interrupts(2);
    ASSERT_TRUE(file.value().write_all(data).ok());
  }
  EXPECT_EQ(varnu_testing::read_file(p), data);
  // create_new refuses an existing path rather than truncating it.
  EXPECT_FALSE(File::create_new(p).ok()) << "create_new must not replace";

  FaultyFileSystem faults;
  auto other = File::create_new(dir / "full", faults);
  ASSERT_TRUE(other.ok());
  // With 10-byte chunks the write loop needs many calls; the injected ENOSPC stops it, and
  // write_all returns that error.
  faults.fail(Call::kWrite, ENOSPC, "", 1);
  faults.set_write_chunk(10);
  auto failed = other.value().write_all(data);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), os_text(ENOSPC));
}

TEST(BufferedReaderTest, ExactReadsSkipsAndEnsureAcrossRefills) {
  TempDir dir;
  std::string bytes;
  // 1000 bytes whose values repeat with a period that does not divide the 64-byte buffer, so an
  // offset mistake changes the compared bytes.
  for (int i = 0; i < 1000; ++i) bytes += char(i % 251);
  FaultyFileSystem faults;
  auto file = File::open_read(dir.write("f", bytes), faults);
  ASSERT_TRUE(file.ok());
  // A 64-byte buffer, small enough that the reads and skips below cross refills.
  BufferedReader in(file.value(), 64);
  char out[100];
  // 100 bytes exceed the 64-byte buffer, so read_exact must fill the output across more than one
  // refill.
  ASSERT_TRUE(in.read_exact(out, 100).ok());  // larger than the buffer
  EXPECT_EQ(std::string(out, 100), bytes.substr(0, 100));
  // 10 bytes still buffered, then 300 past the buffer, leaving position 100 + 10 + 300 = 410.
  in.skip(10);   // inside the buffer
  in.skip(300);  // beyond it
  EXPECT_EQ(in.position(), 410u);
  // ensure(50) returns true once 50 bytes are buffered contiguously, which is what lets peek()
  // expose them.
  auto ok = in.ensure(50);
  ASSERT_TRUE(ok.ok() && ok.value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.peek()), 50),
            bytes.substr(410, 50));
  // 410 + 560 = 970 leaves 30 bytes, so ensure(40) succeeds as a call but returns false, and
  // available() shows the 30 it could buffer.
  in.skip(560);
  auto end = in.ensure(40);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value());
  EXPECT_EQ(in.available(), 30u);
  // 31 bytes exceed the 30 left, so read_exact fails with the short-read message.
  auto short_read = in.read_exact(out, 31);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");

  faults.fail(Call::kPread, EIO);
  // A fresh reader on the same file, whose first refill hits the injected EIO.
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
    // The temporary name contains the target's extension followed by .tmp-, so it sits beside the
    // target under a different name.
    EXPECT_NE(tmp.value().path().filename().string().find(".idx.tmp-"),
              std::string::npos);
    // A 4-byte buffer pushes the 12-byte payload through several flushes.
    BufferedWriter out(tmp.value().file(), 4);
    ASSERT_TRUE(out.append("hello, ").ok());
    ASSERT_TRUE(out.append("world").ok());
    ASSERT_TRUE(out.flush().ok());
    // Until commit the data exists only under the temporary name.
    EXPECT_FALSE(fs::exists(target)) << "no partial file at the target";
    ASSERT_TRUE(tmp.value().commit().ok());
  }
  EXPECT_EQ(varnu_testing::read_file(target), "hello, world");

  // One case for each step of commit that can fail, each with its errno.
  struct Case {
    const char* name;
    bool fail_sync, fail_rename;
    int errnum;
  } cases[] = {{"sync", true, false, EIO}, {"rename", false, true, EXDEV}};
  for (const Case& c : cases) {
    const fs::path other = dir / c.name;
    {
      FaultyFileSystem faults;
      if (c.fail_sync) faults.fail(Call::kSync, c.errnum);
      if (c.fail_rename) faults.fail(Call::kRename, c.errnum);
      auto tmp = TempFile::create(other, faults);
      ASSERT_TRUE(tmp.ok());
      auto committed = tmp.value().commit();
      ASSERT_FALSE(committed.ok()) << c.name;
      EXPECT_EQ(committed.error().message(), os_text(c.errnum));
    }
    // After a failed commit and the TempFile's destruction, the target does not exist.
    EXPECT_FALSE(fs::exists(other)) << c.name;
  }
  { auto abandoned = TempFile::create(dir / "abandoned"); }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename());
  // Only the committed target remains: every failed and abandoned temporary was removed.
  EXPECT_EQ(left, std::vector<std::string>{"index.idx"});
}

}  // namespace
}  // namespace routing_store
