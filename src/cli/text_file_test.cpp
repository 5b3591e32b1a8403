/*
 * Writes small files into a temporary directory and checks the kind or error that read_text_file
 * gives for each.
 */
#include "cli/text_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zorv::cli {
namespace {

TEST(ReadTextFile, ClassifiesTextBinaryAndOtherEncodings) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // they are read.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  auto text = read_text_file(write("a.md", "\xEF\xBB\xBF# Title\n"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, TextKind::text);
  EXPECT_EQ(text->content, "# Title\n");
  // The explicit length keeps the NUL; without it the string would end after "PK".
  auto binary = read_text_file(write("b.bin", std::string("PK\0\x03", 4)));
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->kind, TextKind::binary);
  // In UTF-8 the byte E9 opens a three-byte sequence, which the end of the file leaves incomplete.
  auto latin = read_text_file(write("c.txt", "caf\xE9"));
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->kind, TextKind::not_utf8);
  auto missing = read_text_file(dir.path() / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot read "));
}

}  // namespace
}  // namespace zorv::cli
