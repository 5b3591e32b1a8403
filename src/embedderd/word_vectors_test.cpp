/*
 * Builds a three-word vector file in memory, alters it where a test needs that, writes it to a
 * temporary directory and opens it by path. The tests check that an intact file gives back its
 * contents, that a damaged or empty one is refused with a telling message, and that the model
 * choice then falls back to the lexical model. The damage cases patch fixed byte offsets, so they
 * depend on the word lengths and the three dimensions: a change to kWords means working out the
 * offsets again.
 */
#include "embedderd/word_vectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "embedderd/model_choice.h"
#include "embedderd/word_vectors_test_file.h"
#include "support/temp_dir.h"

namespace zorv::embedderd {
namespace {

using ::testing::HasSubstr;
using testing::TestWord;

// Sorted by bytes, as the format demands, so a word's position here is also its index in the file.
// The tests compare the two directly.
const std::vector<TestWord> kWords = {
    {"apple", 7, {1.0F, 0.0F, -0.5F}},
    {"car", 2, {0.0F, 2.0F, 0.0F}},
    {"zebra", 300, {-0.25F, 0.5F, 1.0F}},
};

// The default common component is all zeros, which the format reads as none.
std::string good_bytes(std::vector<float> common = {0.0F, 0.0F, 0.0F}) {
  return testing::model_file_bytes(3, kWords, common);
}

TEST(WordVectors, OpensTheFileAndFindsEveryWord) {
  zorv::testing::TempDir dir;
  testing::write_file(dir / "m.zwv", good_bytes());
  auto vectors = WordVectors::open((dir / "m.zwv").string());
  ASSERT_TRUE(vectors) << vectors.error().chain();
  const WordVectors& v = **vectors;
  EXPECT_EQ(v.dims(), 3U);
  ASSERT_EQ(v.size(), 3U);
  for (std::uint32_t i = 0; i < kWords.size(); ++i) {
    auto found = v.find(kWords[i].word);
    ASSERT_TRUE(found) << kWords[i].word;
    EXPECT_EQ(*found, i);
    EXPECT_EQ(v.word(i), kWords[i].word);
    EXPECT_EQ(v.rank(i), kWords[i].rank);
    for (std::size_t d = 0; d < 3; ++d) {
      // Codes are rounded to the nearest step, so a component may be off by half a step. The -0.5
      // of "apple" is such a case: its scale is 1/127, which puts it at -63.5 steps, halfway
      // between two codes. The extra 1e-7 absorbs float rounding.
      EXPECT_NEAR(v.codes(i)[d] * v.scale(i), kWords[i].vector[d], v.scale(i) / 2 + 1e-7);
    }
  }
  // Near misses: the empty string, a prefix, a longer word, another letter case, a trailing space,
  // and a word that would sort between two stored ones.
  for (const char* missing : {"", "ap", "apples", "Car", "zebra ", "banana"}) {
    EXPECT_FALSE(v.find(missing)) << missing;
  }
  EXPECT_FALSE(v.common());
}

TEST(WordVectors, ReadsTheCommonComponent) {
  zorv::testing::TempDir dir;
  testing::write_file(dir / "m.zwv", good_bytes({0.0F, 0.6F, 0.8F}));
  auto vectors = WordVectors::open((dir / "m.zwv").string());
  ASSERT_TRUE(vectors) << vectors.error().chain();
  auto common = (*vectors)->common();
  ASSERT_TRUE(common);
  // Compared exactly, because the common component is stored as floats and not rounded to int8
  // codes.
  EXPECT_THAT(*common, ::testing::ElementsAre(0.0F, 0.6F, 0.8F));
}

// Byte offsets of the small file above: header 64, ends 64..76, ranks 80..92, scales 96..108,
// common 112..124, strings 128..141, codes 144..153.
struct DamageCase {
  const char* name;
  std::function<void(std::string&)> damage;
  // A part of the expected message, so that a case passes only when the intended check refuses the
  // file.
  const char* error;
};

// Overwrites four bytes in place and never grows the string, so `at` + 4 must not exceed its size.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

TEST(WordVectors, RefusesTruncatedOrDamagedFiles) {
  // The patched offsets are 8 for the version, 12 for the dimensions, 16 for the word count, 68
  // for the end of "car" (2 lies before the 5 where "apple" ends) and 128 for the first letter of
  // "apple", which becomes "zpple" and sorts after "car".
  const DamageCase cases[] = {
      {"truncated", [](std::string& b) { b.pop_back(); }, "truncated or damaged"},
      {"cut to half", [](std::string& b) { b.resize(b.size() / 2); }, "truncated or damaged"},
      {"trailing bytes", [](std::string& b) { b += "xx"; }, "truncated or damaged"},
      {"shorter than the header", [](std::string& b) { b.resize(20); }, "shorter than its header"},
      {"empty file", [](std::string& b) { b.clear(); }, "shorter than its header"},
      {"wrong magic", [](std::string& b) { b[0] = 'X'; }, "does not start with"},
      {"newer version", [](std::string& b) { put_u32(b, 8, 2); }, "format version 2"},
      {"no dimensions", [](std::string& b) { put_u32(b, 12, 0); }, "bad dimension count 0"},
      {"huge word count", [](std::string& b) { put_u32(b, 16, 0xffffffffU); },
       "truncated or damaged"},
      {"word ends fall back", [](std::string& b) { put_u32(b, 68, 2); }, "bad end offset"},
      {"words out of order", [](std::string& b) { b[128] = 'z'; }, "not sorted"},
      {"scale not a number",
       [](std::string& b) {
         float nan = std::numeric_limits<float>::quiet_NaN();
         // Offset 100 is the second scale, that of "car", so a check of the first scale alone
         // would miss it.
         std::memcpy(b.data() + 100, &nan, 4);
       },
       "bad scale"},
      {"common component infinite",
       [](std::string& b) {
         float inf = std::numeric_limits<float>::infinity();
         std::memcpy(b.data() + 112, &inf, 4);
       },
       "not finite"},
  };
  zorv::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from intact bytes in each round, so that damages do not add up.
    std::string bytes = good_bytes();
    c.damage(bytes);
    auto path = (dir / "damaged.zwv").string();
    testing::write_file(path, bytes);
    auto vectors = WordVectors::open(path);
    // Fatal on purpose: the lines below read the error, which exists only when opening failed.
    ASSERT_FALSE(vectors);
    EXPECT_THAT(vectors.error().chain(), HasSubstr(path));
    EXPECT_THAT(vectors.error().chain(), HasSubstr(c.error));

    // The daemon then runs the lexical model and says why.
    auto choice = choose_model(path);
    EXPECT_EQ(choice.model->name(), "zorv-hashed-lexical-v1");
    EXPECT_EQ(choice.fallback_reason, vectors.error().chain());
  }
}

TEST(WordVectors, RefusesAnEmptyVocabulary) {
  zorv::testing::TempDir dir;
  // With no words the file is just the header and the common component, 64 + 12 bytes padded to
  // 80. Its length is consistent, so the refusal must come from the word count itself.
  testing::write_file(dir / "empty.zwv", testing::model_file_bytes(3, {}, {0.0F, 0.0F, 0.0F}));
  auto vectors = WordVectors::open((dir / "empty.zwv").string());
  ASSERT_FALSE(vectors);
  EXPECT_THAT(vectors.error().chain(), HasSubstr("the vocabulary is empty"));
  EXPECT_EQ(choose_model((dir / "empty.zwv").string()).model->name(), "zorv-hashed-lexical-v1");
}

TEST(ModelChoice, PicksTheModelForThePath) {
  zorv::testing::TempDir dir;
  testing::write_file(dir / "m.zwv", good_bytes());

  auto semantic = choose_model((dir / "m.zwv").string());
  EXPECT_EQ(semantic.model->name(), "zorv-semantic-blend-v1");
  EXPECT_EQ(semantic.fallback_reason, "");

  // An empty path means that no vectors were asked for, so the lexical model is no fallback and no
  // reason is given. A path to a missing file does give one.
  auto none = choose_model("");
  EXPECT_EQ(none.model->name(), "zorv-hashed-lexical-v1");
  EXPECT_EQ(none.fallback_reason, "");

  auto missing = choose_model((dir / "missing.zwv").string());
  EXPECT_EQ(missing.model->name(), "zorv-hashed-lexical-v1");
  EXPECT_THAT(missing.fallback_reason, HasSubstr("cannot open"));
  EXPECT_THAT(missing.fallback_reason, HasSubstr("No such file"));
}

}  // namespace
TEST(ModelChoice, IdentityFollowsTheWordVectorFileNotItsName) {
  zorv::testing::TempDir dir;
  std::string bytes = good_bytes();
  testing::write_file(dir / "a.zwv", bytes);
  testing::write_file(dir / "copy.zwv", bytes);
  // The last byte is the last code of "zebra", 127 for its component 1.0, and becomes 1. The other
  // branch guarantees a change even if the code were 1 already.
  bytes.back() = static_cast<char>(bytes.back() == 1 ? 2 : 1);  // one vector component differs
  testing::write_file(dir / "b.zwv", bytes);

  auto a = choose_model((dir / "a.zwv").string());
  auto copy = choose_model((dir / "copy.zwv").string());
  auto b = choose_model((dir / "b.zwv").string());
  // Without this, a refused b.zwv would get the lexical identity and the inequality below would
  // hold for the wrong reason.
  ASSERT_EQ(b.fallback_reason, "");
  EXPECT_THAT(a.model->identity(), ::testing::StartsWith("zorv-semantic-blend-v1+wv:"));
  EXPECT_EQ(a.model->identity(), copy.model->identity());
  EXPECT_NE(a.model->identity(), b.model->identity());
  EXPECT_EQ(choose_model("").model->identity(), "zorv-hashed-lexical-v1");
}

}  // namespace zorv::embedderd
