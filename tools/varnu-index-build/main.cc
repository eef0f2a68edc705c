// varnu-index-build: builds a core-search index from JSON Lines documents.

#include <getopt.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "index_builder.h"

namespace {

// Printed both by --help and after every usage error.
constexpr const char* kUsage =
    "Usage: varnu-index-build [OPTIONS] <INPUT> <OUTPUT_DIR>\n";

constexpr const char* kHelp =
    "Builds a core-search index for varnu-search from documents given as JSON "
    "Lines.\n"
    "\n"
    "Arguments:\n"
    "  <INPUT>       JSON Lines file, one document a line; '-' reads standard "
    "input\n"
    "  <OUTPUT_DIR>  directory to create; it receives "
    "core-search-manifest.json, the docs\n"
    "                and text files and the core-search-lexical-buckets "
    "directory\n"
    "\n"
    "Options:\n"
    "      --with-index          also write the bucket index files (otherwise "
    "the service\n"
    "                            builds each on first use)\n"
    "      --with-terms          also write the term dictionary of forgiving "
    "searches\n"
    "                            (otherwise the service builds it on first "
    "use)\n"
    "      --with-places         also write the spatial index of the "
    "documents' positions\n"
    "                            (otherwise the service builds it on first "
    "use)\n"
    "      --created-at <TIME>   created_at of the manifest, RFC 3339 with "
    "offset\n"
    "                            [default: the current time, UTC]\n"
    "      --source-label <TEXT> source_label of the manifest [default: the "
    "input's file name]\n"
    "      --target-db <TEXT>    target_db of the manifest [default: "
    "core-search]\n"
    "      --threads <N>         parsing threads [default: one per processor]\n"
    "      --force               replace an existing output directory\n"
    "  -h, --help                print this help\n"
    "\n"
    "Each line is one JSON object:\n"
    "  {\"text\": \"Hauptstrasse 5, Berlin\", \"lat\": 52.52, \"lon\": 13.40,\n"
    "   \"key\": 1234, \"code_a\": 1, \"code_b\": 0, \"ref\": 7}\n"
    "  text    string, required: the text that is searched and returned\n"
    "  lat     number from -90 to 90, required\n"
    "  lon     number from -180 to 180, required\n"
    "  key     integer from 0 to 2^64-1 [default: the document's number]\n"
    "  code_a  integer from 0 to 255 [default: 0]\n"
    "  code_b  integer from 0 to 255 [default: 0]\n"
    "  ref     integer from 0 to 65534 [default: none]\n"
    "Blank lines are skipped; any other bad line stops the build with its line "
    "number.\n"
    "The index appears under OUTPUT_DIR only when complete. Progress is shown "
    "on\n"
    "standard error when it is a terminal.\n";

// Exit status 2 marks a command-line error; main returns 1 for a failed build.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n\n%s\nFor more information, try '--help'.\n",
               message.c_str(), kUsage);
  return 2;
}

// The ids start at 1 and stay below ':' (58), '?' (63) and 'h' (104), so getopt_long's return
// values never collide with them.
enum OptionId {
  kWithIndex = 1,
  kForce,
  kCreatedAt,
  kSourceLabel,
  kTargetDb,
  kThreads,
  kWithTerms,
  kWithPlaces
};

// The null entry ends the table for getopt_long. With a null flag pointer, getopt_long returns
// val.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"with-index", no_argument, nullptr, kWithIndex},
    {"with-terms", no_argument, nullptr, kWithTerms},
    {"with-places", no_argument, nullptr, kWithPlaces},
    {"force", no_argument, nullptr, kForce},
    {"created-at", required_argument, nullptr, kCreatedAt},
    {"source-label", required_argument, nullptr, kSourceLabel},
    {"target-db", required_argument, nullptr, kTargetDb},
    {"threads", required_argument, nullptr, kThreads},
    {nullptr, 0, nullptr, 0},
};

// Whether `arg` names the long option `id` in full: getopt_long also takes
// unambiguous abbreviations, which the tool refuses.
bool spelled_out(std::string_view arg, int id) {
  // Only the part before '=' is compared. "--threads=4" matches "--threads", but the abbreviation
  // "--thr=4" does not.
  const std::string_view name = arg.substr(0, arg.find('='));
  // On ':', optopt holds the val of the long option that lacks its value, so this finds that
  // option.
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == id)
      return name == "--" + std::string(o.name);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  varnu_index_build::BuildOptions options;
  std::vector<std::string> positional;
  // Operands may come before, between and after the options, and "-" is
  // one. getopt_long sees only the options, one argument at a time, in
  // order ("+"), and leaves the messages to the tool (":", opterr).
  opterr = 0;
  // Each pass handles argv[optind]. Operands are collected here, so getopt_long is called only
  // when an option is next.
  while (optind < argc) {
    const std::string_view arg = argv[optind];
    // A lone "-", a one-character argument and anything not starting with '-' are operands.
    if (arg == "-" || arg.size() < 2 || arg[0] != '-') {
      positional.emplace_back(arg);
      ++optind;
      continue;
    }
    // Everything after "--" is an operand, even if it starts with '-'.
    if (arg == "--") {
      positional.insert(positional.end(), argv + optind + 1, argv + argc);
      break;
    }
    // getopt_long advances optind itself, past the option and any value it consumes.
    const int id = getopt_long(argc, argv, "+:h", kLongOptions, nullptr);
    // Help counts only when spelled exactly. "-hx" and "--he" fall through and are refused.
    if (id == 'h' && (arg == "-h" || arg == "--help")) {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    // ':' is a value option as the last argument; '?' anything unknown,
    // and a short option within a longer argument ("-hx") is refused too.
    if (id == ':' && spelled_out(arg, optopt)) {
      return usage_error("a value is required for '" + std::string(arg) + "'");
    }
    if (id == 'h' || id == ':' || id == '?' || id < 0 ||
        !spelled_out(arg, id)) {
      return usage_error("unexpected argument '" + std::string(arg) + "'");
    }
    // optarg is null for options without a value, so value is then empty.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (id) {
      case kWithIndex:
        options.with_index = true;
        break;
      case kWithTerms:
        options.with_terms = true;
        break;
      case kWithPlaces:
        options.with_places = true;
        break;
      case kForce:
        options.force = true;
        break;
      case kCreatedAt:
        options.created_at = value;
        break;
      case kSourceLabel:
        options.source_label = value;
        break;
      case kTargetDb:
        options.target_db = value;
        break;
      case kThreads: {
        char* end = nullptr;
        // strtoul wraps a negative input such as "-1" to a huge number, which the upper bound then
        // refuses.
        const unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n == 0 || n > 256) {
          return usage_error("invalid value '" + value +
                             "' for '--threads': a number from 1 to 256");
        }
        options.threads = static_cast<unsigned>(n);
        break;
      }
    }
  }
  // Exactly two operands are required. A third is named in the error.
  if (positional.size() != 2) {
    return usage_error(
        positional.size() < 2
            ? "the input file and the output directory are required"
            : "unexpected argument '" + positional[2] + "'");
  }
  options.input = positional[0];
  options.output_dir = positional[1];

  // Progress is drawn only when standard error is a terminal.
  const bool tty = ::isatty(STDERR_FILENO);
  // Starting a second in the past lets the first report print at once.
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  if (tty) {
    // The lambda updates last by reference. It prints at most one report per 200 ms, but always
    // prints the final "done" one. "\r\033[K" rewrites the same line, and only the final report
    // ends it with a newline.
    options.progress = [&](const varnu_index_build::Progress& p) {
      const auto now = std::chrono::steady_clock::now();
      const bool final = std::string_view(p.phase) == "done";
      if (!final && now - last < std::chrono::milliseconds(200)) return;
      last = now;
      // Guards against division by zero when no time has passed.
      const double rate = p.seconds > 0 ? p.documents / p.seconds : 0;
      const std::string phase =
          std::string_view(p.phase) == "writing buckets"
              ? "writing buckets " + std::to_string(p.buckets_written) + "/256"
              : p.phase;
      std::fprintf(stderr,
                   "\r\033[K%s: %llu documents, %.1f s, %.0f documents/s%s",
                   phase.c_str(), static_cast<unsigned long long>(p.documents),
                   p.seconds, rate, final ? "\n" : "");
      std::fflush(stderr);
    };
  }
  auto built = varnu_index_build::build_index(options);
  if (!built.ok()) {
    // Erases the unfinished progress line so the error report starts on a clean line.
    if (tty) std::fputs("\r\033[K", stderr);
    std::fputs(built.error().report().c_str(), stderr);
    return 1;
  }
  std::printf("wrote %llu documents and %llu tokens to %s\n",
              static_cast<unsigned long long>(built.value().doc_count),
              static_cast<unsigned long long>(built.value().token_count),
              options.output_dir.c_str());
  return 0;
}
