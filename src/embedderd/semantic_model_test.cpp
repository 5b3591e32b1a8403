/*
 * Checks the blended embedding against a tiny four-dimensional vocabulary written to a temporary
 * file, and against a large converted file when one exists. The fixture opens the small file
 * through WordVectors::open, so the file checks and the index are exercised too. Most expectations
 * compare dot products, which are cosines because the vectors have unit length. Others pin exact
 * zeros, the lexical fallback and bit-identical results across threads.
 */
#include "embedderd/semantic_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "embedderd/word_vectors_test_file.h"
#include "support/temp_dir.h"

#ifndef ZORV_TEST_WORD_VECTORS
// A default that lets the file compile when the build does not define the macro.
#define ZORV_TEST_WORD_VECTORS ""
#endif

namespace zorv::embedderd {
namespace {

using testing::TestWord;

// "car" and "automobile" share a direction; "banana" and "fruit" another; "the" is frequent.
const std::vector<TestWord> kWords = {
    {"automobile", 900, {1.0F, 0.1F, 0.0F, 0.0F}}, {"banana", 800, {0.0F, 0.0F, 1.0F, 0.1F}},
    {"car", 400, {0.9F, 0.1F, 0.0F, 0.0F}},        {"fruit", 500, {0.1F, 0.0F, 0.9F, 0.0F}},
    {"the", 0, {0.0F, 1.0F, 0.0F, 0.0F}},
};

class SemanticModelTest : public ::testing::Test {
 protected:
  // The last argument is the common component. All zeros make common() return nothing, so no test
  // on this file sees a component removed. kWords is in ascending order, which WordVectors::check
  // demands.
  void SetUp() override {
    testing::write_file(dir_ / "m.zwv", testing::model_file_bytes(4, kWords, {0, 0, 0, 0}));
    auto vectors = WordVectors::open((dir_ / "m.zwv").string());
    ASSERT_TRUE(vectors) << vectors.error().chain();
    vectors_ = *vectors;
  }

  std::vector<float> embed(const SemanticModel& model, std::string_view text) const {
    std::vector<float> v(model.dimensions(1));
    model.embed(text, 1, v);
    return v;
  }

  zorv::testing::TempDir dir_;
  std::shared_ptr<const WordVectors> vectors_;
};

// Sums in double to keep rounding well below the tolerances. The second vector must be at least as
// long as the first.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// The vectors of "car" and "automobile" have a cosine of about 0.9999, while "car" and "banana"
// have 0. With a share of 0.3 the gap is close to 0.3, and the margin of 0.25 leaves room for
// differences in the lexical part.
TEST_F(SemanticModelTest, SynonymsMeetThroughTheirWordVectors) {
  SemanticModel model(vectors_);
  EXPECT_EQ(model.name(), "zorv-semantic-blend-v1");
  auto car = embed(model, "car");
  auto automobile = embed(model, "automobile");
  auto banana = embed(model, "banana");
  // Almost all of the semantic share of the cosine (0.3) separates the synonyms.
  EXPECT_GT(dot(car, automobile), dot(car, banana) + 0.25);
  // Neither "a" nor "red" is in the vocabulary, so the semantic part of each phrase comes from its
  // noun alone.
  EXPECT_GT(dot(embed(model, "a red car"), embed(model, "a red automobile")),
            dot(embed(model, "a red car"), embed(model, "a red banana")));
}

TEST_F(SemanticModelTest, VectorsHaveUnitLengthAndTheLevelsLength) {
  SemanticModel model(vectors_);
  for (protocol::QualityLevel q : {1, 2, 3, 4}) {
    std::vector<float> v(model.dimensions(q));
    EXPECT_EQ(v.size(), protocol::quality_dimensions(q));
    // The texts cover a known word, a mix of known and unknown, no known word at all, and accents
    // with digits.
    for (const char* text : {"car", "the unknownword", "zzz qqq", "Émile's 42 fruits!"}) {
      model.embed(text, q, v);
      EXPECT_NEAR(dot(v, v), 1.0, 1e-5) << text;
    }
  }
  // Starting from ones shows that embed overwrites the buffer even when the text has no words.
  std::vector<float> empty(384, 1.0F);
  model.embed("  ?! ", 1, empty);
  EXPECT_EQ(dot(empty, empty), 0.0);
}

TEST_F(SemanticModelTest, CaseAndPunctuationDoNotMatter) {
  SemanticModel model(vectors_);
  // Exact equality holds because both texts become the same word list before any arithmetic.
  EXPECT_EQ(embed(model, "The CAR!"), embed(model, "the car"));
}

TEST_F(SemanticModelTest, UnknownWordsFallBackToTheLexicalPart) {
  SemanticModel model(vectors_);
  HashedLexicalModel lexical;
  // "überlingen" folds to plain ASCII and is looked up but not found; "carz" shows that a near
  // miss of "car" does not count as a match.
  for (const char* text : {"zeppelin", "überlingen 1905", "carz"}) {
    SCOPED_TRACE(text);
    auto v = embed(model, text);
    for (std::size_t d = 0; d < 4; ++d) EXPECT_EQ(v[d], 0.0F);
    std::vector<float> expected(384 - 4);
    lexical.embed_dims(text, expected);
    // The lexical part is multiplied by sqrt(0.7) and then scaled back to unit length, so it
    // matches only up to rounding.
    for (std::size_t d = 4; d < v.size(); ++d) EXPECT_NEAR(v[d], expected[d - 4], 1e-6);
  }
}

// With ranks 0 and 400, "the" weighs about 0.04 and "car" about 0.94, so adding "the" hardly turns
// the vector.
TEST_F(SemanticModelTest, FrequentWordsCountLittle) {
  std::vector<float> plain(4), with_the(4);
  SemanticModel model(vectors_);
  model.embed_semantic("car", plain);
  model.embed_semantic("the car", with_the);
  EXPECT_GT(dot(plain, with_the), 0.99);
}

TEST_F(SemanticModelTest, RemovesTheCommonComponent) {
  testing::write_file(dir_ / "c.zwv", testing::model_file_bytes(4, kWords, {1, 0, 0, 0}));
  auto vectors = WordVectors::open((dir_ / "c.zwv").string());
  ASSERT_TRUE(vectors) << vectors.error().chain();
  std::vector<float> v(4);
  SemanticModel(*vectors).embed_semantic("car fruit", v);
  // The common vector is the first axis, so the projection equals the first component and the
  // subtraction leaves exactly zero.
  EXPECT_EQ(v[0], 0.0F);
  SemanticModel(*vectors, SemanticBlend{.remove_common = false}).embed_semantic("car fruit", v);
  EXPECT_GT(v[0], 0.1F);
}

TEST_F(SemanticModelTest, DeterministicAcrossThreads) {
  SemanticModel model(vectors_);
  const std::string text = "The red car and a banana, 1905!";
  auto expected = embed(model, text);
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector was sized beforehand, so the
  // references stay valid.
  for (auto& g : got) threads.emplace_back([&] { g = embed(model, text); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    // A byte comparison is stricter than float equality: it would also tell 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(g.data(), expected.data(), expected.size() * sizeof(float)), 0);
  }
}

// The converted word vectors of scripts/setup.sh, when present.
TEST(SemanticModelRealFile, RelatedWordsScoreHigherThanUnrelatedOnes) {
  const std::string path = ZORV_TEST_WORD_VECTORS;
  if (path.empty() || !std::filesystem::exists(path)) {
    GTEST_SKIP() << "no converted word vectors at '" << path << "' (scripts/setup.sh makes them)";
  }
  auto vectors = WordVectors::open(path);
  ASSERT_TRUE(vectors) << vectors.error().chain();
  EXPECT_EQ((*vectors)->dims(), 100U);
  EXPECT_GT((*vectors)->size(), 300000U);
  for (const char* word : {"the", "car", "automobile", "paris", "zebra"}) {
    EXPECT_TRUE((*vectors)->find(word)) << word;
  }
  SemanticModel model(*vectors);
  auto embed = [&](std::string_view text) {
    std::vector<float> v(384);
    model.embed(text, 1, v);
    return v;
  };
  // These compare pairs instead of fixing scores, so they do not depend on exact values in the
  // file.
  EXPECT_GT(dot(embed("automobile"), embed("car")), dot(embed("automobile"), embed("banana")));
  EXPECT_GT(dot(embed("physician"), embed("doctor")), dot(embed("physician"), embed("river")));
  EXPECT_GT(dot(embed("which city hosted the olympics"), embed("the town where the games were")),
            dot(embed("which city hosted the olympics"), embed("a recipe for apple pie")));
}

}  // namespace
}  // namespace zorv::embedderd
