// varnu-overlay-build: compiles a JSON charger overlay into the file that
// varnu-search serves with --charger-overlay-bin.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/charger_table.h"
#include "routing_store/charger_table_file.h"
#include "routing_store/error.h"

namespace {

// Printed by --help and after each usage error.
constexpr const char* kUsage = "Usage: varnu-overlay-build <INPUT> <OUTPUT>\n";

constexpr const char* kHelp =
    "Compiles a charger overlay (a JSON array of charging stations, as read "
    "by\n"
    "varnu-search --charger-overlay) into a compiled overlay that varnu-search "
    "maps\n"
    "with --charger-overlay-bin.\n"
    "\n"
    "Arguments:\n"
    "  <INPUT>   the JSON charger overlay\n"
    "  <OUTPUT>  the compiled overlay to write; it is written under a "
    "temporary\n"
    "            name and renamed into place when complete\n"
    "\n"
    "Options:\n"
    "  -h, --help  print this help\n";

// Exit status 2 for a command-line error, 1 for a failed load or write.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n\n%s\nFor more information, try '--help'.\n",
               message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool options_ended = false;
  // "--" ends option handling, so later "-h" or "-x" are paths. A lone "-" is taken as a path,
  // since only longer dash arguments are refused.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_ended && (arg == "-h" || arg == "--help")) {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      return usage_error("unexpected argument '" + std::string(arg) +
                         "' found");
    } else {
      paths.emplace_back(arg);
    }
  }
  // Exactly two paths are required. A third is named in the error.
  if (paths.size() != 2) {
    return usage_error(paths.size() < 2
                           ? "<INPUT> and <OUTPUT> are required"
                           : "unexpected argument '" + paths[2] + "' found");
  }

  // The overlay is fully loaded before anything is written, so a bad input leaves no output file.
  routing_store::Result<routing_store::ChargerTable> table =
      routing_store::load_charger_overlay_table(paths[0]);
  if (!table.ok()) {
    std::fputs(table.error().report().c_str(), stderr);
    return 1;
  }
  const routing_store::Result<void> written =
      routing_store::write_charger_table_file(table.value(), paths[1]);
  if (!written.ok()) {
    std::fputs(written.error().report().c_str(), stderr);
    return 1;
  }
  const routing_store::ChargerColumns& c = table.value().columns();
  // Each starts array holds one entry more than the lists it delimits, hence the minus one. labels
  // holds kLabelTexts entries per label.
  std::printf(
      "wrote %zu stations (%zu labels, %zu offer lists, %zu offers, %zu "
      "texts) to %s\n",
      table.value().size(), c.labels.size() / routing_store::kLabelTexts,
      c.offer_list_starts.size() - 1, c.offers.size(), c.text_starts.size() - 1,
      paths[1].c_str());
  return 0;
}
