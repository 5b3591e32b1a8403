/*
 * Checks that wrapping puts the newest message first, that the early-return macro hands on a
 * step's error, and that system errors carry their context.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(Error, ChainListsOuterMessageFirst) {
  Error inner("disk full");
  Error outer = inner.wrap("write failed").wrap("Failed to open embedding cache");
  EXPECT_EQ(outer.chain(), "Failed to open embedding cache: write failed: disk full");
  EXPECT_EQ(outer.chain("\nCaused by: "),
            "Failed to open embedding cache\nCaused by: write failed\nCaused by: disk full");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "write failed");
  // wrap copies the error into the new one's cause, so the original stays without one.
  EXPECT_EQ(inner.cause(), nullptr);
}

Status step(bool ok) {
  if (!ok) return fail("step failed");
  return {};
}

Result<int> two_steps(bool first, bool second) {
  // The macro returns std::unexpected, so a Status failure converts to Result<int> although the
  // value types differ.
  ZORV_RETURN_IF_ERROR(step(first));
  ZORV_RETURN_IF_ERROR(step(second));
  return 7;
}

TEST(Error, ReturnIfErrorStopsAtFirstFailure) {
  EXPECT_EQ(two_steps(true, true).value(), 7);
  EXPECT_EQ(two_steps(false, true).error().message(), "step failed");
  EXPECT_EQ(two_steps(true, false).error().message(), "step failed");
}

TEST(Error, SystemErrorCarriesContext) {
  EXPECT_EQ(errno_error("open /x", ENOENT).message(), "open /x: No such file or directory");
  // An empty context drops the ": " separator as well.
  EXPECT_EQ(errno_error("", ENOENT).message(), "No such file or directory");
}

}  // namespace
}  // namespace zorv
