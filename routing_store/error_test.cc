/*
 * Checks how Error chains context, its errno text, and the layout of report() for one, two and
 * more messages, including five-column cause numbering. Also checks Result's value and error
 * states and display_path's replacement of invalid bytes.
 */
#include "routing_store/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace routing_store {
namespace {

TEST(ErrorTest, ContextPutsMessageInFront) {
  // Each context() call makes the previous outermost message the first cause, so the last call
  // made comes first in the chain.
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
}

TEST(ErrorTest, OsErrorHasSystemTextAndNumber) {
  // The expected texts rely on the platform's strerror wording and errno numbers, where ENOENT is
  // 2 and EACCES is 13.
  EXPECT_EQ(Error::os(ENOENT).message(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(Error::os(EACCES).message(), "Permission denied (os error 13)");
  EXPECT_EQ(Error::short_read().message(), "failed to fill whole buffer");
}

TEST(ErrorTest, Report) {
  struct Case {
    std::vector<std::string> chain;  // innermost first, as built
    std::string report;
  };
  const Case cases[] = {
      {{"invalid socket address syntax"},
       "Error: invalid socket address syntax\n"},
      {{"search manifest missing text_file"},
       "Error: search manifest missing text_file\n"},
      {{"No such file or directory (os error 2)", "Failed to read x"},
       "Error: Failed to read x\n\nCaused by:\n    No such file or directory "
       "(os error 2)\n"},
      {{"Address already in use (os error 98)",
        "error creating server listener", "transport error"},
       "Error: transport error\n\nCaused by:\n"
       "    0: error creating server listener\n"
       "    1: Address already in use (os error 98)\n"},
      {{"line one\nline two", "outer"},
       "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {{"d\ne", "c", "b", "a"},
       "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n       e\n"},
  };
  for (const Case& c : cases) {
    // The chain is listed innermost first: the first entry becomes the error and each later one is
    // added with context(), so the last entry ends up outermost.
    Error e(c.chain.front());
    for (std::size_t i = 1; i < c.chain.size(); ++i)
      e = std::move(e).context(c.chain[i]);
    EXPECT_EQ(e.report(), c.report);
  }
}

TEST(ErrorTest, ReportNumbersRightAlignedInFiveColumns) {
  Error e("c0");
  // Eleven context calls on top of c0 give twelve messages. Causes c10 down to c0 get the numbers
  // 0 to 10, so the widest number has two digits and three leading blanks.
  for (int i = 1; i <= 11; ++i)
    e = std::move(e).context("c" + std::to_string(i));
  const std::string report = e.report();
  EXPECT_NE(report.find("\n    0: c10\n"), std::string::npos);
  EXPECT_NE(report.find("\n   10: c0\n"), std::string::npos);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  Result<int> bad = Error("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = Error("x");
  EXPECT_FALSE(failed.ok());
}

TEST(DisplayPathTest, InvalidBytesBecomeReplacementCharacter) {
  // The literal is split so the escape \xff ends before 'b', which would otherwise be read as one
  // more hex digit.
  EXPECT_EQ(display_path("/tmp/a\xff"
                         "b.json"),
            "/tmp/a\xEF\xBF\xBD"
            "b.json");
  EXPECT_EQ(display_path("/tmp/Zürich"), "/tmp/Zürich");
}

}  // namespace
}  // namespace routing_store
