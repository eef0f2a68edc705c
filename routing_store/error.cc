/*
 * Builds Error values and their text: errno messages with the code appended, context that prepends
 * to the chain, and a report that numbers the causes only when there are two or more of them.
 */
#include "routing_store/error.h"

#include <cstring>

#include "routing_store/utf8.h"

namespace routing_store {

Error Error::os(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) +
               ")");
}

Error Error::short_read() { return Error("failed to fill whole buffer"); }

// Inserting at the front keeps chain_ outermost first, so message() and report() read the newest
// context. The method is rvalue-only, so callers move the error through it.
Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

namespace {

// Appends `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, const std::string& text,
                     std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    ";
    append_indented(out, chain_[1], 4);
    out += "\n";
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    std::string index = std::to_string(i - 1);
    // Right-aligns each cause number in five columns, so index 10 gets three blanks and prints as
    // "   10: ". Continuation lines are indented by 7 to sit under the text.
    if (index.size() < 5) out.append(5 - index.size(), ' ');
    out += index + ": ";
    append_indented(out, chain_[i], 7);
    out += "\n";
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace routing_store
