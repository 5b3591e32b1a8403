/*
 * Runs read_gzip_pairs on gzip data built in memory and on the bundled block. The first tests
 * settle how decompressed text splits into lines and pairs, the damage test expects an error and
 * no pairs for each bad input, and the last two cover trailing bytes and the built-in data.
 */
#include "embedder/storage/corpus_gzip.h"

#include <gtest/gtest.h>

#include "embedder/storage/corpus_data.h"
#include "support/gzip_fixture.h"

namespace zorv::embedder::storage {
namespace {

using zorv::testing::gzip_member;
using namespace std::string_literals;

// EXPECT, not ASSERT, because a gtest ASSERT returns void and cannot stand in a function with a
// result; after a failure the caller gets an empty vector instead of touching a missing value.
std::vector<QAPair> read_ok(const std::vector<std::uint8_t>& gz) {
  auto pairs = read_gzip_pairs(gz);
  EXPECT_TRUE(pairs.has_value()) << pairs.error().chain();
  return pairs.value_or(std::vector<QAPair>{});
}

TEST(CorpusGzip, ReadsPairsAndSkipsLinesWithoutNul) {
  // The s suffix keeps the embedded NULs. The first NUL of a line ends the question, later ones
  // stay in the answer, the CR before a newline is dropped, an empty question is kept, and the
  // last line needs no newline.
  const std::string text = "Q1?\0A1\n"s + "no separator here\n" + "Q2?\0A2\0still answer\r\n"s +
                           "\n" + "\0only answer\n"s + "last\0unterminated"s;
  auto pairs = read_ok(gzip_member(text));
  const std::vector<QAPair> expected = {
      {"Q1?", "A1"}, {"Q2?", "A2\0still answer"s}, {"", "only answer"}, {"last", "unterminated"}};
  EXPECT_EQ(pairs, expected);
}

TEST(CorpusGzip, LinesLongerThanOneChunkAndManyPairs) {
  const std::string long_question(200'000, 'q');
  std::string text = long_question + '\0' + "long\n" + zorv::testing::numbered_corpus_text(5000);
  auto pairs = read_ok(gzip_member(text));
  // The long line takes index 0, so the 5000 numbered pairs, counted from 0, fill 1 to 5000.
  ASSERT_EQ(pairs.size(), 5001u);
  EXPECT_EQ(pairs[0].question, long_question);
  EXPECT_EQ(pairs[0].answer, "long");
  EXPECT_EQ(pairs[5000], (QAPair{"Question 4999?", "Answer 4999"}));
}

TEST(CorpusGzip, DamagedDataIsAnErrorNeverPairs) {
  const auto good = gzip_member(zorv::testing::numbered_corpus_text(2000));
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto no_trailer = good;
  no_trailer.resize(good.size() - 4);  // the length field of the trailer is missing
  auto bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0xFF;  // a byte of the CRC-32 in the trailer
  auto bad_magic = good;
  bad_magic[0] = 0x00;
  auto bad_body = good;
  // Offset 40 lies past the 10-byte fixed header, and XOR with a nonzero value changes each of the
  // 40 bytes.
  for (std::size_t i = 40; i < 80; ++i) bad_body[i] ^= 0x5A;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"truncated in the middle", truncated},
      {"truncated trailer", no_trailer},
      {"wrong checksum", bad_crc},
      {"not gzip", bad_magic},
      {"corrupted deflate data", bad_body},
      {"only a header", std::vector<std::uint8_t>(good.begin(), good.begin() + 10)},
      {"invalid UTF-8", gzip_member("Q\0\xFF\xFE\n"s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pairs = read_gzip_pairs(c.bytes);
    ASSERT_FALSE(pairs.has_value());
    EXPECT_FALSE(pairs.error().message().empty());
  }
  EXPECT_EQ(read_gzip_pairs(truncated).error().message(), "unexpected end of gzip data");
  EXPECT_EQ(read_gzip_pairs(bad_crc).error().message(), "invalid gzip data: incorrect data check");
}

TEST(CorpusGzip, BytesAfterTheMemberAreIgnored) {
  auto gz = gzip_member("Q\0A\n"s);
  gz.insert(gz.end(), {'j', 'u', 'n', 'k'});
  EXPECT_EQ(read_ok(gz), (std::vector<QAPair>{{"Q", "A"}}));
}

// The block built into this program, when the build had the data file: every line is a pair.
TEST(CorpusGzip, BundledDataReadsWhenPresent) {
  if (!bundled_triviaqa_present()) GTEST_SKIP() << "built without the TriviaQA file";
  auto pairs = read_gzip_pairs(bundled_triviaqa());
  ASSERT_TRUE(pairs.has_value()) << pairs.error().chain();
  EXPECT_GT(pairs->size(), 0u);
  EXPECT_EQ(bundled_triviaqa_name(), "triviaqa.txt.gz");
}

}  // namespace
}  // namespace zorv::embedder::storage
