#pragma once

// A fresh directory under the system's temporary folder ($TMPDIR, else /tmp),
// removed with everything in it on destruction. Names are unique across
// processes and threads, so tests may run in parallel.

#include <filesystem>
#include <string>
#include <string_view>

namespace varnu_testing {

class TempDir final {
 public:
  // Aborts the test program when the directory cannot be made: nothing a
  // test does makes sense without it.
  explicit TempDir(std::string_view prefix = "varnu-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const {
    return path_ / p;
  }

  // Writes `bytes` to `name` under the directory, replacing any file there,
  // and returns the file's path.
  std::filesystem::path write(const std::filesystem::path& name,
                              std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing any file there. Aborts on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace varnu_testing
