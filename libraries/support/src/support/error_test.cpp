/*
 * Tests the three text forms of Error, a typed source that survives added context, the
 * operating-system error text, and the value, error and context paths of Result.
 */
#include "support/error.h"

#include <gtest/gtest.h>

#include "support/result.h"

namespace support {
namespace {

TEST(ErrorTest, ChainAndOutermostMessage) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.chain(), "outer: middle: inner");
}

TEST(ErrorTest, ReportForms) {
  struct Case {
    Error error;
    std::string report;
  };
  Case cases[] = {
      {Error("alone"), "alone"},
      {Error("cause").context("outer"), "outer\n\nCaused by:\n    cause"},
      {Error("two\nlines").context("outer"), "outer\n\nCaused by:\n    two\n    lines"},
      {Error("c").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: c"},
      {Error("x\ny").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: x\n       y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

struct Typed {
  int code;
  // Two messages, so the chain shows both after any added context.
  std::vector<std::string> error_chain() const { return {"typed " + std::to_string(code), "its cause"}; }
};

TEST(ErrorTest, TypedSourceSurvivesContext) {
  Error e = Error::from_source(Typed{7}).context("outer");
  ASSERT_NE(e.source<Typed>(), nullptr);
  EXPECT_EQ(e.source<Typed>()->code, 7);
  // A request for another type returns null because source compares typeid exactly.
  EXPECT_EQ(e.source<int>(), nullptr);
  EXPECT_EQ(e.chain(), "outer: typed 7: its cause");
}

TEST(ErrorTest, OsErrorText) {
  // The expected text holds where errno 111 means connection refused, as on Linux.
  EXPECT_EQ(Error::from_errno(111).message(), "Connection refused (os error 111)");
  EXPECT_EQ(Error::from_error_code(std::error_code(111, std::system_category())).message(),
            "Connection refused (os error 111)");
}

TEST(ResultTest, ValueErrorAndContext) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error("inner");
  // The move selects the rvalue overload of context.
  Result<int> wrapped = std::move(bad).context("outer");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().chain(), "outer: inner");
  Result<void> v = Ok();
  EXPECT_TRUE(v.ok());
  // Reading the value of a failed Result throws InternalFault rather than returning anything.
  EXPECT_THROW((void)Result<int>(Error("x")).value(), InternalFault);
}

}  // namespace
}  // namespace support
