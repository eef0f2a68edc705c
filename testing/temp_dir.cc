/*
 * Makes a scratch directory with a unique name through mkdtemp under the system temporary
 * directory, or under /tmp when that cannot be found, and removes the whole tree when the object
 * is destroyed. write joins a name onto the directory and hands it to write_file, which aborts the
 * program on any stream failure. read_file returns whatever bytes it manages to read.
 */
#include "testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace varnu_testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / prefix).string() + ".XXXXXX";
  // mkdtemp rewrites the trailing six X characters in place, so pattern then holds the path of the
  // directory it made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing, so the destructor never throws
  // and a directory that is already gone is fine.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& name, std::string_view bytes) const {
  fs::path p = path_ / name;
  write_file(p, bytes);
  return p;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close(), so a failed flush of the last buffered bytes is caught as well.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace varnu_testing
