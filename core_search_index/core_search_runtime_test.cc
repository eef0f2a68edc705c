/*
 * Tests load_from_manifest by writing manifests into a temporary directory and checking the three
 * resolved paths and the error chains. The path cases compare strings, with "$" expanded to that
 * directory.
 */
#include "core_search_index/core_search_runtime.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace core_search_index {
namespace {

namespace fs = std::filesystem;

// A manifest with the required keys and `extra` keys (JSON members, each
// followed by a comma).
std::string manifest(const std::string& extra) {
  // `extra` comes first so that its trailing comma separates it from the fixed keys. docs_file is
  // always docs.bin, so every case expects "$/docs.bin".
  return "{" + extra +
         R"("schema_version": 1, "created_at": "2026-01-02T03:04:05Z", "source_label": "t", "target_db": "t",
             "docs_file": "docs.bin", "lexical_file": "lex", "doc_count": 0, "token_count": 0})";
}

class CoreSearchRuntimeTest : public testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the load reads the file.
    std::ofstream(p) << text;
    return p;
  }

  const varnu_testing::TempDir tmp_;
  // Declared after tmp_, so it is initialized from an already constructed TempDir.
  const fs::path dir_ = tmp_.path();
};

TEST_F(CoreSearchRuntimeTest, ResolvesAgainstTheManifestDirectory) {
  // "$" stands for the manifest's directory.
  struct Case {
    const char* extra;
    const char* text;
    const char* buckets;
  } cases[] = {
      {R"("text_file": "text.bin",)", "$/text.bin",
       "$/core-search-lexical-buckets"},
      {R"("text_file": "/srv/text.bin", "lexical_bucket_dir": "b/c",)",
       "/srv/text.bin", "$/b/c"},
      {R"("text_file": "../t.bin", "lexical_bucket_dir": "/abs/buckets",)",
       "$/../t.bin", "/abs/buckets"},
      {R"("text_file": "", "lexical_bucket_dir": null,)", "$/",
       "$/core-search-lexical-buckets"},
      {R"("text_file": "t", "lexical_bucket_dir": "",)", "$/t", "$/"},
  };
  const auto expand = [&](std::string s) {
    // For example, "$/b/c" becomes the directory followed by "/b/c". Strings not starting with
    // '$', such as "/abs/buckets", stay as written.
    return s[0] == '$' ? dir_.string() + s.substr(1) : s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // Every case rewrites the same manifest.json, so each load sees only its own keys.
    auto rt = CoreSearchRuntime::load_from_manifest(
        write("manifest.json", manifest(c.extra)));
    ASSERT_TRUE(rt.ok()) << rt.error().report();
    EXPECT_EQ(rt.value().docs_path().string(), expand("$/docs.bin"));
    EXPECT_EQ(rt.value().text_path().string(), expand(c.text));
    EXPECT_EQ(rt.value().bucket_dir().string(), expand(c.buckets));
  }
}

TEST_F(CoreSearchRuntimeTest, BareFileNameResolvesAgainstTheWorkingDirectory) {
  write("manifest.json", manifest(R"("text_file": "text.bin",)"));
  const fs::path cwd = fs::current_path();
  // Entering dir_ lets the bare name be found. The old directory is restored before any assertion
  // can return early.
  fs::current_path(dir_);
  auto rt = CoreSearchRuntime::load_from_manifest("manifest.json");
  fs::current_path(cwd);
  ASSERT_TRUE(rt.ok()) << rt.error().report();
  EXPECT_EQ(rt.value().docs_path(), "docs.bin");
  EXPECT_EQ(rt.value().text_path(), "text.bin");
  EXPECT_EQ(rt.value().bucket_dir(), "core-search-lexical-buckets");
}

TEST_F(CoreSearchRuntimeTest, Errors) {
  // An absent key and an explicit null both give a one-entry chain, because the error is made
  // directly rather than wrapped in context.
  for (const char* extra : {"", R"("text_file": null,)"}) {
    auto rt = CoreSearchRuntime::load_from_manifest(
        write("manifest.json", manifest(extra)));
    ASSERT_FALSE(rt.ok());
    EXPECT_EQ(rt.error().chain(),
              std::vector<std::string>{"search manifest missing text_file"});
  }

  const fs::path missing = dir_ / "missing.json";
  auto rt = CoreSearchRuntime::load_from_manifest(missing);
  ASSERT_FALSE(rt.ok());
  const auto& chain = rt.error().chain();
  // The chain holds three entries: this loader's context, the manifest reader's message, and the
  // operating-system error.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "load search manifest " + missing.string());
  EXPECT_EQ(chain[1],
            "Failed to read core search manifest: " + missing.string());
  EXPECT_EQ(chain[2], "No such file or directory (os error 2)");

  // A parse error comes before the missing text_file.
  auto bad = CoreSearchRuntime::load_from_manifest(
      write("bad.json", manifest("") + "x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "load search manifest " + (dir_ / "bad.json").string());
}

}  // namespace
}  // namespace core_search_index
