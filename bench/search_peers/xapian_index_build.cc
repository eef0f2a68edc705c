// Builds a Xapian database from the JSON Lines documents that varnu-index-build
// takes, for search_peers_bench:
//
//   xapian_index_build [--folded] INPUT.jsonl OUTPUT_DIR
//
// Document n of the service's index (the n-th non-blank line, from 0) is
// Xapian document n + 1. Its terms are the service's tokens of the text, each
// occurrence counted (within-document frequency), without positions: every
// query is an AND of tokens, which needs none. The document's data is its
// text, as a Xapian-backed search would return it; value slot 0 holds its
// key in decimal (the doc number when the line has none), as the service
// answers it. --folded also adds the folded copy that forgiving searches
// without accents use (xapian_forgiving.h): for each token, "XF" followed by
// its fold_token form, counted the same way. The database is built in a
// temporary directory, compacted, and renamed into place.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <xapian.h>

#include "index_builder.h"
#include "routing_store/core_search/fold.h"
#include "routing_store/core_search/tokens.h"
#include "xapian_forgiving.h"

namespace {

namespace fs = std::filesystem;
namespace cs = routing_store::core_search;

constexpr const char* kFlushThreshold = "200000";  // documents per batch

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

int build(const fs::path& input, const fs::path& output, bool folded) {
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", input.c_str());
    return 1;
  }
  const fs::path work = output.string() + ".build";
  const fs::path compacted = output.string() + ".compact";
  fs::remove_all(work);
  fs::remove_all(compacted);
  const auto start = std::chrono::steady_clock::now();
  uint64_t docs = 0;
  {
    // Larger batches than Xapian's default of 10,000 documents.
    setenv("XAPIAN_FLUSH_THRESHOLD", kFlushThreshold, 0);
    Xapian::WritableDatabase db(work.string(), Xapian::DB_CREATE_OR_OVERWRITE);
    std::string line;
    for (uint64_t line_no = 1; std::getline(in, line); ++line_no) {
      if (is_blank(line)) continue;
      auto parsed =
          varnu_index_build::parse_document_line(line.data(), line.size());
      if (!parsed.ok()) {
        std::fprintf(stderr, "%s: line %llu: %s\n", input.c_str(),
                     static_cast<unsigned long long>(line_no),
                     parsed.error().message().c_str());
        return 1;
      }
      const std::string_view text = parsed.value().text;
      Xapian::Document doc;
      for (const std::string& token : cs::query_tokens_ordered(text)) {
        doc.add_term(token);
        if (folded)
          doc.add_term(varnu_bench::kFoldedPrefix + cs::fold_token(token));
      }
      doc.set_data(std::string(text));
      doc.add_value(
          varnu_bench::kKeySlot,
          std::to_string(parsed.value().has_key ? parsed.value().key : docs));
      db.replace_document(static_cast<Xapian::docid>(docs + 1), doc);
      if (++docs % 500000 == 0)
        std::fprintf(stderr, "xapian_index_build: %llu documents\n",
                     static_cast<unsigned long long>(docs));
    }
    db.commit();
  }
  Xapian::Database(work.string()).compact(compacted.string());
  fs::remove_all(work);
  fs::remove_all(output);
  fs::rename(compacted, output);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::fprintf(stderr, "xapian_index_build: %llu documents in %.1f s\n",
               static_cast<unsigned long long>(docs), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool folded = argc > 1 && std::string_view(argv[1]) == "--folded";
  if (argc != 3 + folded) {
    std::fprintf(stderr,
                 "usage: xapian_index_build [--folded] INPUT.jsonl "
                 "OUTPUT_DIR\n");
    return 2;
  }
  try {
    return build(argv[1 + folded], argv[2 + folded], folded);
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "xapian: %s\n", e.get_description().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return 1;
}
