/*
 * Checks how chunk_text packs, splits and overlaps text, using limits small enough to work out by
 * hand. Overlap is set to 0 except where it is the subject, so that joining the chunks can give
 * back the input.
 */
#include "cli/text_chunker.h"

#include <gtest/gtest.h>

namespace zorv::cli {
namespace {

TEST(ChunkText, PacksParagraphsUpToTheLimit) {
  std::string text = "alpha beta.\n\ngamma delta.\n   \nepsilon zeta.\n";
  auto chunks = chunk_text(text, {.max_chars = 30, .overlap = 0});
  // The first two paragraphs take 11 + 2 + 12 = 25 bytes; adding the third would need 25 + 2 + 13
  // = 40, over 30.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "alpha beta.\n\ngamma delta.");
  EXPECT_EQ(chunks[1], "epsilon zeta.");
}

TEST(ChunkText, EmptyAndBlankTextsGiveNoChunks) {
  EXPECT_TRUE(chunk_text("", {}).empty());
  EXPECT_TRUE(chunk_text(" \n\n\t\n", {}).empty());
}

TEST(ChunkText, LongParagraphIsCutAtWordBoundaries) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "word" + std::to_string(i) + " ";
  auto chunks = chunk_text(text, {.max_chars = 64, .overlap = 0});
  // The text is 340 bytes, so chunks of at most 64 must number at least 6.
  ASSERT_GT(chunks.size(), 4u);
  std::string joined;
  for (const auto& c : chunks) {
    EXPECT_LE(c.size(), 64u);
    EXPECT_NE(c.front(), ' ');
    EXPECT_NE(c.back(), ' ');
    joined += c + " ";
  }
  EXPECT_EQ(joined, text);  // every word once, none split
}

TEST(ChunkText, OverlapRepeatsWholeWordsOfThePreviousChunk) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "w" + std::to_string(i) + " ";
  auto chunks = chunk_text(text, {.max_chars = 60, .overlap = 12});
  ASSERT_GT(chunks.size(), 2u);
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].size(), 60u);
    auto first_word = chunks[i].substr(0, chunks[i].find(' '));
    // The chunk starts with a word that ends the previous chunk's text.
    EXPECT_NE(chunks[i - 1].find(" " + first_word), std::string::npos) << chunks[i];
    // The first chunk is 45 bytes and ends in "w11 w12 w13", which opens the second. The space
    // before w11 is at 33, giving 45 - 33 = 12; the bound is the 12 bytes of overlap plus that
    // space.
    EXPECT_LE(chunks[i - 1].size() - chunks[i - 1].rfind(" " + first_word), 13u);
  }
}

TEST(ChunkText, OneHugeWordIsCutWithoutSplittingUtf8) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xC3\xA9";  // é, two bytes each
  auto chunks = chunk_text(text, {.max_chars = 25, .overlap = 0});
  std::string joined;
  for (const auto& c : chunks) {
    // Byte 25 falls inside a character, so the cut moves back to 24 and the 80 bytes split into
    // 24, 24, 24 and 8.
    EXPECT_LE(c.size(), 25u);
    EXPECT_EQ(c.size() % 2, 0u);
    joined += c;
  }
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace zorv::cli
