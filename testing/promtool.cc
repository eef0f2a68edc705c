/*
 * Writes a text into a temporary file and runs promtool on it through a shell, returning "" on
 * success or the tool's output with its status.
 */
#include "testing/promtool.h"

#include <stdio.h>
#include <sys/wait.h>

#include "testing/temp_dir.h"

namespace varnu_testing {

std::string promtool_check(const std::string& text) {
  TempDir dir;
  const auto file = dir.path() / "metrics.txt";
  write_file(file, text);
  // stderr is merged into the pipe so the tool's complaints are captured. The path is
  // single-quoted for the shell.
  const std::string command =
      "promtool check metrics < '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run promtool";
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  // Only a normal exit with status 0 counts as accepted. The status reported otherwise is the raw
  // wait status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "promtool failed (status " + std::to_string(status) + "): " + out;
}

}  // namespace varnu_testing
