/*
 * Pins the exact text of paths and lines with tables of inputs and expected results. The path
 * tests start from a non-empty string, which shows that success appends to it and refusal restores
 * it. The line tests check the message and tags columns alone first, then whole lines with their
 * separators.
 */
#include "corelog/log_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorv::corelog {
namespace {

using Kind = LoggerError::Kind;

TEST(SourcePath, MapsPartsToDirectories) {
  struct Case {
    std::string_view src;
    std::string_view path;
  } cases[] = {
      {"zorv_embedder", "/r/zorv_embedder/03-07.log"},
      {"a.b.c", "/r/a/b/c/03-07.log"},
      {"zorv_embedder_lib::api", "/r/zorv_embedder_lib::api/03-07.log"},
      {"zorv_embedder.proc", "/r/zorv_embedder/proc/03-07.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::string out = "keep:";
    ASSERT_TRUE(append_source_path(out, "/r", c.src, MonthDay{3, 7}));
    EXPECT_EQ(out, "keep:" + std::string(c.path));
  }
  std::string out;
  // Two-digit months and days must come out without padding or loss.
  ASSERT_TRUE(append_source_path(out, "/r", "x", MonthDay{12, 31}));
  EXPECT_EQ(out, "/r/x/12-31.log");
}

TEST(SourcePath, RefusesBadSources) {
  struct Case {
    std::string_view src;
    Kind kind;
  } cases[] = {
      {"a.b.c.d", Kind::SrcTooDeep},
      {"a..b", Kind::InvalidSrc},
      {".a", Kind::InvalidSrc},
      {"a.", Kind::InvalidSrc},
      {"", Kind::InvalidSrc},
      {"..", Kind::InvalidSrc},
      {"a/b", Kind::InvalidSrc},
      {"a.b\\c", Kind::InvalidSrc},
      {std::string_view("a\0b", 3), Kind::InvalidSrc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    // Several sources fail only after text was appended: "a..b" after the root and "a", "a.b.c.d"
    // after all four parts. The prefix must still come back unchanged.
    std::string out = "keep";
    auto st = append_source_path(out, "/r", c.src, MonthDay{1, 1});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), c.kind);
    EXPECT_EQ(out, "keep");
  }
  std::string out;
  auto deep = append_source_path(out, "/r", "a.b.c.d", MonthDay{1, 1});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().parts(), 4u);
  EXPECT_EQ(deep.error().src(), "a.b.c.d");
}

// Only CR directly followed by LF counts as one break, so "\n\r" gives two marks. "end\r" has its
// CR as the last byte, where there is no next byte to look at.
TEST(LogLine, CleansMessage) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"one\r\ntwo\nthree\rfour", "one[BR]two[BR]three[BR]four"},
      {"a\tb", "a b"},
      {"\r\n\r\n", "[BR][BR]"},
      {"\n\r", "[BR][BR]"},
      {"end\r", "end[BR]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_message_column(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(LogLine, TagsColumn) {
  struct Case {
    std::vector<std::string> tags;
    std::string_view out;
  } cases[] = {
      {{}, "-"},         {{"a b", "\tc\r\n"}, "ab,c"}, {{"x\u00a0y\u3000z\u2028"}, "xyz"},
      {{"", "q"}, ",q"}, {{"caf\u00e9"}, "caf\u00e9"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_tags_column(out, c.tags);
    EXPECT_EQ(out, c.out);
  }
}

TEST(LogLine, ColumnsInOrder) {
  std::string out;
  append_line(out, 1'700'000'000, 0, 10, {}, "hello\tworld");
  EXPECT_EQ(out, "1700000000\t0\t10\t-\thello world\n");
  out.clear();
  const std::vector<std::string> tags{"t1", "t 2"};
  // The largest 32-bit number must not turn negative, and the level must print as digits, not as a
  // character.
  append_line(out, 5, 4'294'967'295u, 254, tags, "x");
  EXPECT_EQ(out, "5\t4294967295\t254\tt1,t2\tx\n");
}

}  // namespace
}  // namespace zorv::corelog
