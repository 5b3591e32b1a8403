/*
 * Tests the model through embed alone, using small helpers for the dot product and the bit pattern
 * of a float. Some cases check general properties: length, zero vectors, the reading limit, and
 * independence from case, accents and thread. Others pin exact bits for two texts or compare
 * similarity scores, so a change of weights or hashing can fail the pins while the properties
 * still hold.
 */
#include "embedderd/hashed_lexical_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zorv::embedderd {
namespace {

std::vector<float> embed(const HashedLexicalModel& model, std::string_view text,
                         protocol::QualityLevel quality = 2) {
  std::vector<float> v(model.dimensions(quality));
  model.embed(text, quality, v);
  return v;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// Comparing bit patterns also catches a change in the last place or in the sign of a zero.
std::uint32_t bits(float x) {
  std::uint32_t u = 0;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

TEST(HashedLexicalModel, DimensionsFollowQualityLevel) {
  HashedLexicalModel model;
  EXPECT_EQ(model.dimensions(1), 384U);
  EXPECT_EQ(model.dimensions(2), 384U);
  for (protocol::QualityLevel q : {0, 3, 4, 9, 255}) EXPECT_EQ(model.dimensions(q), 768U) << int{q};
}

TEST(HashedLexicalModel, VectorsHaveUnitLength) {
  HashedLexicalModel model;
  for (std::string_view text : {"a", "The quick brown fox", "日本語", "x y z x y z x y z"}) {
    // Levels 1 and 4 cover both vector lengths, 384 and 768.
    for (protocol::QualityLevel q : {1, 4}) {
      EXPECT_NEAR(dot(embed(model, text, q), embed(model, text, q)), 1.0, 1e-5) << text;
    }
  }
}

TEST(HashedLexicalModel, TextWithoutFeaturesGivesZeroVector) {
  HashedLexicalModel model;
  // Blanks, punctuation, malformed UTF-8 and emoji must all yield no words.
  for (std::string_view text : {"", "   ", "?!.,;:-", "\xff\xfe\x80", "😀😀"}) {
    auto v = embed(model, text, 3);
    ASSERT_EQ(v.size(), 768U);
    for (float x : v) {
      ASSERT_FALSE(std::isnan(x));
      ASSERT_EQ(x, 0.0F) << text;
    }
  }
}

// Pinned values: the hash, the features and the weights must never change silently, since the
// service caches vectors per text and mixing two versions would corrupt every search.
TEST(HashedLexicalModel, PinnedValues) {
  HashedLexicalModel model;
  struct Pin {
    std::size_t index;
    std::uint32_t bits;
  };
  auto v = embed(model, "The quick brown fox jumps over the lazy dog", 1);
  // The pins at 47 and 57 differ only in the top bit: equal magnitudes with opposite signs.
  const Pin short_pins[] = {{0, 0x00000000},  {47, 0x3e16bd73}, {57, 0xbe16bd73},
                            {60, 0xbd96bd73}, {66, 0x3c87aa82}, {68, 0x3de21c2d}};
  for (const auto& pin : short_pins) EXPECT_EQ(bits(v[pin.index]), pin.bits) << pin.index;

  auto w = embed(model, "Émile Zola — ein Schriftsteller aus Paris, 1840", 4);
  const Pin long_pins[] = {{0, 0x3df5389a}, {10, 0x3db7ea74}, {17, 0x3db7ea74}, {767, 0}};
  for (const auto& pin : long_pins) EXPECT_EQ(bits(w[pin.index]), pin.bits) << pin.index;
}

TEST(HashedLexicalModel, VeryLongTextIsReadUpToTheLimit) {
  HashedLexicalModel model;
  std::string text;
  // The text grows to one and a half times the limit, so about a third of it must be ignored.
  for (int i = 0; text.size() < HashedLexicalModel::kMaxTextBytes * 3 / 2; ++i) {
    text += "w" + std::to_string(i * 7919) + " ";  // hundreds of thousands of distinct features
  }
  auto v = embed(model, text, 1);
  EXPECT_NEAR(dot(v, v), 1.0, 1e-4);
  // The text cut at the limit must give exactly the same floats, which shows that nothing beyond
  // it counts.
  EXPECT_EQ(v,
            embed(model, std::string_view(text).substr(0, HashedLexicalModel::kMaxTextBytes), 1));
}

TEST(HashedLexicalModel, CaseAndAccentsDoNotMatter) {
  HashedLexicalModel model;
  // Equality is exact because both texts must reduce to the same words in the same order,
  // punctuation included.
  EXPECT_EQ(embed(model, "Café de FLORE, Paris"), embed(model, "cafe de flore paris"));
}

TEST(HashedLexicalModel, SameResultOnEveryThread) {
  HashedLexicalModel model;
  const std::string text = "Which planet is known as the Red Planet? Mars";
  const auto expected = embed(model, text, 4);
  // Sized before the threads start, so that each thread's reference to its own element stays
  // valid.
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      // Later rounds run on scratch memory the thread has already used, which must not affect the
      // result.
      for (int i = 0; i < 50; ++i) result = embed(model, text, 4);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(HashedLexicalModel, RelatedTextsScoreAboveUnrelatedOnes) {
  HashedLexicalModel model;
  struct Case {
    std::string_view query, related, unrelated;
  };
  // The misspelt "shakespere" can match its related text only through n-grams such as "<sha" and
  // "shak".
  const Case cases[] = {
      {"What is the capital of France?", "Q: Which city is the capital of France? A: Paris",
       "Q: Who wrote Hamlet? A: William Shakespeare"},
      {"shakespere plays", "William Shakespeare wrote many plays",
       "The Amazon is a river in South America"},
      {"photosynthesis", "Plants use photosynthesis to turn light into sugar",
       "The stock market fell sharply on Monday"},
      {"who painted the mona lisa", "Leonardo da Vinci painted the Mona Lisa",
       "who is the president of the united states"},
  };
  for (protocol::QualityLevel q : {1, 3}) {
    for (const auto& c : cases) {
      auto query = embed(model, c.query, q);
      // Both vectors have unit length, so the dot product is their cosine similarity.
      EXPECT_GT(dot(query, embed(model, c.related, q)), dot(query, embed(model, c.unrelated, q)))
          << c.query;
    }
  }
}

}  // namespace
}  // namespace zorv::embedderd
