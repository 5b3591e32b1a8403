/*
 * Checks the keyword index from several sides. Small corpora with hand-worked BM25 scores pin the
 * formula, and further tests cover replacement, removal, compaction, filters, typo tolerance, stop
 * words and broken UTF-8. A random corpus is then written both to the index and to a map of
 * document terms, which a brute-force scorer ranks for comparison. The last test searches from
 * several threads while one thread writes. Hits are expected by descending score and, at equal
 * scores, by ascending slot, so many expectations depend on exact order.
 */
#include "embedder/text/text_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "embedder/text/tokenizer.h"

namespace zorv::embedder::text {
namespace {

std::vector<std::uint32_t> slots_of(const std::vector<TextHit>& hits) {
  std::vector<std::uint32_t> out;
  for (const TextHit& h : hits) out.push_back(h.slot);
  return out;
}

// A minimum of 0 switches typo tolerance off rather than applying it to words of any length. The
// hand-worked scores and the reference scorer know only exact matches, so their tests need this.
TextIndexOptions exact_options() {
  TextIndexOptions o;
  o.fuzzy_min_chars = 0;
  return o;
}

// Four documents whose words stem to themselves and are not stop words:
//   0 "cat dog"              length 2
//   1 "cat cat fish"         length 3
//   2 "bird"                 length 1
//   3 "dog bird fish fish"   length 4
// N = 4, average length 10 / 4 = 2.5. With k1 = 1.2, b = 0.75 the length part of the
// denominator is K(len) = 1.2 * (0.25 + 0.75 * len / 2.5) = 0.3 + 0.36 * len:
//   K(1) = 0.66, K(2) = 1.02, K(3) = 1.38, K(4) = 1.74.
// Every term is in two documents: idf = ln(1 + (4 - 2 + 0.5) / (2 + 0.5)) = ln 2 = 0.693147.
// A term's contribution is idf * tf * 2.2 / (tf + K(len)).
class Bm25Example : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so no test goes on to compare
  // scores over a partly filled index.
  void SetUp() override {
    ASSERT_TRUE(index_.upsert(0, "cat dog"));
    ASSERT_TRUE(index_.upsert(1, "cat cat fish"));
    ASSERT_TRUE(index_.upsert(2, "bird"));
    ASSERT_TRUE(index_.upsert(3, "dog bird fish fish"));
  }
  // GoogleTest builds a new fixture object for each test, so the removal in one test does not
  // change the statistics that the others rely on.
  TextIndex index_{exact_options()};
};

TEST_F(Bm25Example, SingleTerm) {
  // "cat": slot 1: 0.693147 * 2 * 2.2 / (2 + 1.38) = 0.693147 * 1.301775 = 0.902322
  //        slot 0: 0.693147 * 2.2 / (1 + 1.02)     = 0.693147 * 1.089109 = 0.754913
  const auto hits = index_.search("cat", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].slot, 1u);
  EXPECT_NEAR(hits[0].score, 0.902322f, 1e-5);
  EXPECT_EQ(hits[1].slot, 0u);
  EXPECT_NEAR(hits[1].score, 0.754913f, 1e-5);
}

TEST_F(Bm25Example, TermsAddUp) {
  // "dog fish": slot 3: dog 0.693147 * 2.2 / 2.74 = 0.556542
  //                     fish 0.693147 * 4.4 / 3.74 = 0.815467, together 1.372009
  //             slot 0: dog 0.754913
  //             slot 1: fish 0.693147 * 2.2 / 2.38 = 0.640724
  const auto hits = index_.search("dog fish", 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(slots_of(hits), (std::vector<std::uint32_t>{3, 0, 1}));
  EXPECT_NEAR(hits[0].score, 1.372009f, 1e-5);
  EXPECT_NEAR(hits[1].score, 0.754913f, 1e-5);
  EXPECT_NEAR(hits[2].score, 0.640724f, 1e-5);
}

// Both documents hold the term once, so only their lengths of 1 and 4 separate the scores. The
// capital letter in the query must be folded for it to match.
TEST_F(Bm25Example, ShortDocumentWins) {
  // "bird": slot 2: 0.693147 * 2.2 / 1.66 = 0.918629; slot 3: 0.556542.
  const auto hits = index_.search("Bird", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].slot, 2u);
  EXPECT_NEAR(hits[0].score, 0.918629f, 1e-5);
  EXPECT_NEAR(hits[1].score, 0.556542f, 1e-5);
}

TEST_F(Bm25Example, TopKCutsAndQueryTermsCountOnce) {
  // With k = 1 only the best of the three hits remains; k = 0 is valid and gives an empty list.
  EXPECT_EQ(slots_of(index_.search("dog fish", 1)), std::vector<std::uint32_t>{3});
  EXPECT_TRUE(index_.search("dog fish", 0).empty());
  // Compares whole hits, scores included. Were "dog" counted twice, slot 3 would score 1.372009 +
  // 0.556542 = 1.928551 and the lists would differ.
  EXPECT_EQ(index_.search("dog dog fish", 10), index_.search("dog fish", 10));
}

TEST_F(Bm25Example, RemovalUpdatesStatistics) {
  // Without slot 3: N = 3, average length 2, "cat" in two documents:
  // idf = ln(1 + 1.5 / 2.5) = 0.470004; K(len) = 1.2 * (0.25 + 0.375 * len) = 0.3 + 0.45 * len.
  //   slot 1: 0.470004 * 4.4 / (2 + 1.65) = 0.566580
  //   slot 0: 0.470004 * 2.2 / (1 + 1.2)  = 0.470004
  EXPECT_TRUE(index_.remove(3));
  // The slot is empty by now, so a second removal reports false and must not lower the document
  // count again.
  EXPECT_FALSE(index_.remove(3));
  EXPECT_EQ(index_.document_count(), 3u);
  const auto hits = index_.search("cat", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_NEAR(hits[0].score, 0.566580f, 1e-5);
  EXPECT_NEAR(hits[1].score, 0.470004f, 1e-5);
}

// Covers the empty index, which has no average length to divide by, then queries that fold to no
// words at all and a word that no document holds.
TEST(TextIndex, NoTermNoHits) {
  TextIndex index;
  EXPECT_TRUE(index.search("anything", 10).empty());
  ASSERT_TRUE(index.upsert(0, "some words here"));
  EXPECT_TRUE(index.search("", 10).empty());
  EXPECT_TRUE(index.search("?! ...", 10).empty());
  EXPECT_TRUE(index.search("absent", 10).empty());
}

TEST(TextIndex, EqualScoresByAscendingSlot) {
  TextIndex index;
  // Slots are written out of order, so the ascending result cannot come from insertion order.
  // Identical texts have the same length and term counts, hence exactly equal scores.
  for (const std::uint32_t slot : {9u, 2u, 5u}) ASSERT_TRUE(index.upsert(slot, "same text"));
  const auto hits = index.search("text", 10);
  EXPECT_EQ(slots_of(hits), (std::vector<std::uint32_t>{2, 5, 9}));
  EXPECT_EQ(hits[0].score, hits[2].score);
}

TEST(TextIndex, ReplacementNeverReturnsOldText) {
  TextIndex index;
  ASSERT_TRUE(index.upsert(0, "apple orchard"));
  ASSERT_TRUE(index.upsert(1, "banana plantation"));
  ASSERT_TRUE(index.upsert(0, "cherry tree"));
  EXPECT_TRUE(index.search("apple", 10).empty());
  EXPECT_TRUE(index.search("orchard", 10).empty());
  EXPECT_EQ(slots_of(index.search("cherry", 10)), std::vector<std::uint32_t>{0});
  EXPECT_EQ(index.document_count(), 2u);
  // The replaced version of slot 0 stays behind as one tombstone until a compaction, while the
  // document count above already leaves it out.
  EXPECT_EQ(index.stats().tombstones, 1u);
  // The old text no longer counts in the statistics: "cherry" scores as in a fresh index.
  TextIndex fresh;
  ASSERT_TRUE(fresh.upsert(0, "cherry tree"));
  ASSERT_TRUE(fresh.upsert(1, "banana plantation"));
  // Exact equality, not a tolerance: with two documents and four terms in total on both sides,
  // every input of the formula must be the same despite the tombstone.
  EXPECT_EQ(index.search("cherry", 10), fresh.search("cherry", 10));
}

TEST(TextIndex, RemovedSlotsNeverReturn) {
  TextIndex index;
  for (std::uint32_t s = 0; s < 10; ++s) ASSERT_TRUE(index.upsert(s, "common word"));
  for (std::uint32_t s = 0; s < 10; s += 2) EXPECT_TRUE(index.remove(s));
  EXPECT_EQ(slots_of(index.search("common", 100)), (std::vector<std::uint32_t>{1, 3, 5, 7, 9}));
  EXPECT_FALSE(index.contains(0));
  EXPECT_TRUE(index.contains(1));
  // A slot that was never written gives false as well, like one that was already removed.
  EXPECT_FALSE(index.remove(42));
}

TEST(TextIndex, CompactionKeepsAnswers) {
  TextIndex index;
  // The fixed seed repeats the same sequence of writes in each run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  auto text = [&] {
    std::string t;
    for (int i = 0; i < 4; ++i) t += words[rng() % words.size()] + " ";
    return t;
  };
  // Enough replacements and removals that writes compact on their own, several times.
  for (int round = 0; round < 2000; ++round) {
    const auto slot = static_cast<std::uint32_t>(rng() % 200);
    if (rng() % 4 == 0) {
      // The result is ignored because the random slot may well be empty.
      index.remove(slot);
    } else {
      ASSERT_TRUE(index.upsert(slot, text()));
    }
  }
  const TextIndex::Stats before = index.stats();
  // Rearranged, this says 3 * tombstones < documents + 64. With 150 documents at most 71
  // tombstones pass (213 < 214). Roughly 1500 upserts into 200 slots would leave far more than
  // that if writes did not compact.
  EXPECT_LT(before.tombstones * 4, before.documents + before.tombstones + 64);
  // Answers are taken while tombstones may still be present, then compared exactly after the
  // explicit compaction, so neither scores nor tie order may change.
  std::vector<std::vector<TextHit>> answers;
  for (const std::string& w : words) answers.push_back(index.search(w + " echo", 50));
  index.compact();
  EXPECT_EQ(index.stats().tombstones, 0u);
  EXPECT_EQ(index.document_count(), before.documents);
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(index.search(words[i] + " echo", 50), answers[i]);
  }
}

// A term whose last document is gone must leave the dictionary too, so that only "keep" is
// counted, and the surviving term must still lead to its document.
TEST(TextIndex, CompactionDropsUnusedTerms) {
  TextIndex index;
  ASSERT_TRUE(index.upsert(0, "keep"));
  ASSERT_TRUE(index.upsert(1, "gone"));
  index.remove(1);
  index.compact();
  EXPECT_EQ(index.stats().terms, 1u);
  EXPECT_TRUE(index.search("gone", 10).empty());
  EXPECT_EQ(slots_of(index.search("keep", 10)), std::vector<std::uint32_t>{0});
}

TEST(TextIndex, FilterSeesOnlyCandidates) {
  TextIndex index;
  for (std::uint32_t s = 0; s < 20; ++s) {
    ASSERT_TRUE(index.upsert(s, s % 3 == 0 ? "river boat" : "mountain goat"));
  }
  // Records each slot the filter is called with. Only multiples of 3 contain "river", so any other
  // slot here would mean the filter ran on documents that do not match.
  std::set<std::uint32_t> asked;
  const auto hits = index.search("river", 10, [&](std::uint32_t slot) {
    asked.insert(slot);
    return slot % 2 == 0;
  });
  EXPECT_EQ(slots_of(hits), (std::vector<std::uint32_t>{0, 6, 12, 18}));
  for (const std::uint32_t s : asked) EXPECT_EQ(s % 3, 0u) << s;
}

TEST(TextIndex, FilterFillsTopKFromLowerScores) {
  TextIndex index;
  ASSERT_TRUE(index.upsert(0, "gold gold gold"));
  ASSERT_TRUE(index.upsert(1, "gold gold"));
  ASSERT_TRUE(index.upsert(2, "gold and silver and bronze"));
  // The filter has to act before the cut to k. By tf / (tf + K) the slots rate about 0.730, 0.704
  // and 0.377, so cutting to one hit first would keep slot 0, and filtering afterwards would leave
  // nothing.
  const auto hits = index.search("gold", 1, [](std::uint32_t slot) { return slot == 2; });
  EXPECT_EQ(slots_of(hits), std::vector<std::uint32_t>{2});
}

TEST(TextIndex, OneTypoMatchesWithDiscount) {
  TextIndex index;  // default options: terms of 5 or more characters, weight 0.6
  ASSERT_TRUE(index.upsert(0, "Paris is the capital of France"));
  ASSERT_TRUE(index.upsert(1, "Madrid is the capital of Spain"));
  const auto exact = index.search("france", 10);
  ASSERT_EQ(exact.size(), 1u);
  // One typo of each kind: a replaced letter, two neighbours swapped, a missing letter and an
  // extra one. A swap thus counts as one edit, not two.
  for (const char* typo : {"frence", "farnce", "frnce", "fraance"}) {
    const auto hits = index.search(typo, 10);
    ASSERT_EQ(hits.size(), 1u) << typo;
    EXPECT_EQ(hits[0].slot, 0u) << typo;
    // The score is the exact one times the weight, so a corrected term is rated with the
    // statistics of the indexed term it matched.
    EXPECT_NEAR(hits[0].score, 0.6f * exact[0].score, 1e-5) << typo;
  }
  // Two edits away: no match.
  EXPECT_TRUE(index.search("frnaec", 10).empty());
  // Too short to be corrected ("spin" is 4 characters).
  EXPECT_TRUE(index.search("spin", 10).empty());
  // Typo tolerance off.
  TextIndexOptions off;
  off.fuzzy_min_chars = 0;
  TextIndex strict(off);
  ASSERT_TRUE(strict.upsert(0, "Paris is the capital of France"));
  EXPECT_TRUE(strict.search("frence", 10).empty());
}

// "horse" and "house" are one edit apart and long enough to be corrected. By default a query word
// the index knows matches only itself; with the option on, the neighbour is found too. It ranks
// second although its slot is lower, which shows that the discount applies.
TEST(TextIndex, KnownTermsAreNotExpandedByDefault) {
  TextIndex index;
  ASSERT_TRUE(index.upsert(0, "horse"));
  ASSERT_TRUE(index.upsert(1, "house"));
  EXPECT_EQ(slots_of(index.search("house", 10)), std::vector<std::uint32_t>{1});
  TextIndexOptions expand;
  expand.fuzzy_known_terms = true;
  TextIndex wide(expand);
  ASSERT_TRUE(wide.upsert(0, "horse"));
  ASSERT_TRUE(wide.upsert(1, "house"));
  EXPECT_EQ(slots_of(wide.search("house", 10)), (std::vector<std::uint32_t>{1, 0}));
}

TEST(TextIndex, StopWordsOrderButNeverFind) {
  TextIndex index;
  ASSERT_TRUE(index.upsert(0, "a cat sat"));
  ASSERT_TRUE(index.upsert(1, "the cat sat"));
  ASSERT_TRUE(index.upsert(2, "the end"));
  // "the" lifts slot 1 over slot 0 and does not bring slot 2 in.
  EXPECT_EQ(slots_of(index.search("the cat", 10)), (std::vector<std::uint32_t>{1, 0}));
  TextIndexOptions off;
  off.rank_with_stop_words = false;
  TextIndex plain(off);
  ASSERT_TRUE(plain.upsert(0, "a cat sat"));
  ASSERT_TRUE(plain.upsert(1, "the cat sat"));
  // Without the stop word's share both documents score the same for "cat", so the lower slot comes
  // first.
  EXPECT_EQ(slots_of(plain.search("the cat", 10)), (std::vector<std::uint32_t>{0, 1}));
  // A query of stop words only searches with them.
  EXPECT_EQ(slots_of(index.search("the", 10)), (std::vector<std::uint32_t>{2, 1}));
}

TEST(TextIndex, InvalidUtf8IsIndexedAndSearched) {
  TextIndex index;
  ASSERT_TRUE(index.upsert(0, "caf\xc3\xa9 \xff\xfe bar\xc3"));
  EXPECT_EQ(slots_of(index.search("cafe", 10)), std::vector<std::uint32_t>{0});
  // The literal is split because a hex escape takes every hex digit after it, and the "ba" of
  // "bar" would be read as part of it. The invalid bytes on both sides act as separators, leaving
  // "bar".
  EXPECT_EQ(slots_of(index.search("\xff"
                                  "bar\xed\xa0\x80",
                                  10)),
            std::vector<std::uint32_t>{0});
}

TEST(TextIndex, RejectsSlotsPastTheLargest) {
  TextIndex index;
  // The rejected write must leave no trace: the count below is 1 after the next one. That write
  // also shows that slots need not be contiguous.
  EXPECT_FALSE(index.upsert(TextIndex::kMaxSlot + 1, "x"));
  EXPECT_TRUE(index.upsert(1000, "x"));
  EXPECT_EQ(index.document_count(), 1u);
}

TEST(TextIndex, ClearEmptiesAndMemoryIsCounted) {
  TextIndex index;
  ASSERT_TRUE(index.upsert(0, "one two three"));
  EXPECT_GT(index.memory_bytes(), 0u);
  index.clear();
  EXPECT_EQ(index.document_count(), 0u);
  EXPECT_TRUE(index.search("one", 10).empty());
  ASSERT_TRUE(index.upsert(0, "four"));
  EXPECT_EQ(slots_of(index.search("four", 10)), std::vector<std::uint32_t>{0});
}

// Plain BM25 over the documents' terms, every document scored, for comparison.
std::vector<TextHit> reference_search(const std::map<std::uint32_t, std::vector<std::string>>& docs,
                                      const QueryTerms& query, std::size_t k,
                                      const SlotFilter& filter) {
  // Counts documents per term, not occurrences, which is why each document's terms pass through a
  // set first.
  std::map<std::string, int> df;
  double total = 0;
  for (const auto& [slot, terms] : docs) {
    total += static_cast<double>(terms.size());
    std::set<std::string> distinct(terms.begin(), terms.end());
    for (const auto& t : distinct) ++df[t];
  }
  const double n = static_cast<double>(docs.size());
  // With no documents this is 0 / 0, but the value is then not used, as the loop below has nothing
  // to visit.
  const double avg = total / n;
  // Sets make a repeated query term count once, as the index does.
  std::set<std::string> content(query.terms.begin(), query.terms.end());
  std::set<std::string> stop(query.stop_terms.begin(), query.stop_terms.end());
  std::vector<TextHit> hits;
  for (const auto& [slot, terms] : docs) {
    std::map<std::string, int> tf;
    for (const auto& t : terms) ++tf[t];
    double score = 0;
    bool found = false;
    auto add = [&](const std::string& t) {
      const auto it = tf.find(t);
      if (it == tf.end()) return false;
      // Reached only when the document holds the term, so df[t] is at least 1 here.
      const double idf = std::log(1 + (n - df[t] + 0.5) / (df[t] + 0.5));
      const double f = it->second;
      score += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * static_cast<double>(terms.size()) / avg));
      return true;
    };
    // The call stands left of the || so that every term is scored; the other way round, scoring
    // would stop at the first match.
    for (const auto& t : content) found = add(t) || found;
    // An empty filter converts to false and lets every slot through. Stop words are added only
    // after this check, so they raise scores but cannot bring a document in.
    if (!found || (filter && !filter(slot))) continue;
    for (const auto& t : stop) {
      // A stop word can have the same stem as a content term, which has already been added.
      if (!content.contains(t)) add(t);
    }
    hits.push_back({slot, static_cast<float>(score)});
  }
  std::sort(hits.begin(), hits.end(), [](const TextHit& a, const TextHit& b) {
    return a.score != b.score ? a.score > b.score : a.slot < b.slot;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

constexpr unsigned kSeed = 11;

TEST(TextIndex, MatchesPlainBm25OnRandomCorpus) {
  // Words of very different frequencies, stop words among them, so that searches skip and
  // probe long posting lists.
  const std::vector<std::string> words = {
      "the",   "of",     "which",  "alpha",   "bravo",  "charlie", "delta", "echo",   "golf",
      "hotel", "india",  "juliet", "kilo",    "lima",   "mike",    "oscar", "papa",   "quebec",
      "romeo", "sierra", "tango",  "uniform", "victor", "whiskey", "xray",  "yankee", "zulu"};
  std::mt19937 rng(kSeed);
  // Zipf-like: word i drawn with weight 1 / (i + 1).
  std::vector<double> weights;
  for (std::size_t i = 0; i < words.size(); ++i)
    weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  TextIndex index(exact_options());
  std::map<std::uint32_t, std::vector<std::string>> docs;
  for (int round = 0; round < 3000; ++round) {
    // 3000 writes over 1500 slots make many of them replacements, and about one round in ten also
    // removes a slot, so the index carries outdated versions while it is compared.
    const auto slot = static_cast<std::uint32_t>(rng() % 1500);
    std::string text;
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) text += words[pick(rng)] + " ";
    ASSERT_TRUE(index.upsert(slot, text));
    // The reference gets its terms from the same analysis functions, so this test checks scoring
    // and selection, not word splitting.
    docs[slot] = document_terms(text);
    if (rng() % 10 == 0) {
      const auto gone = static_cast<std::uint32_t>(rng() % 1500);
      // The slot may be empty; removing it is then a no-op on both sides.
      index.remove(gone);
      docs.erase(gone);
    }
  }
  for (int q = 0; q < 300; ++q) {
    std::string text;
    const int length = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < length; ++i) text += words[pick(rng)] + " ";
    const std::size_t k = 1 + rng() % 20;
    const QueryTerms query = analyze_query(text);
    // Every other query with a filter that drops a third of the slots.
    const SlotFilter filter =
        q % 2 == 0 ? SlotFilter{} : SlotFilter([](std::uint32_t slot) { return slot % 3 != 0; });
    const auto got = index.search(text, k, filter);
    const auto want = reference_search(docs, query, k, filter);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t r = 0; r < got.size(); ++r) {
      // Scores agree at each rank (the slots may differ only between near-equal scores).
      EXPECT_NEAR(got[r].score, want[r].score, 1e-4 * std::max(1.0f, want[r].score))
          << text << " rank " << r;
      EXPECT_TRUE(docs.contains(got[r].slot));
    }
  }
}

TEST(TextIndex, ConcurrentSearchesWithOneWriter) {
  TextIndex index;
  // Every version of every document, here and in the writer's loop, holds both "shared" and
  // "word", so a search must find 10 hits at whatever moment it runs.
  for (std::uint32_t s = 0; s < 500; ++s) {
    ASSERT_TRUE(index.upsert(s, "shared word number" + std::to_string(s % 7)));
  }
  std::atomic<bool> stop = false;
  // Readers only count what went wrong; the test thread checks the total after joining them.
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto hits = index.search("shared word", 10);
        if (hits.size() != 10) ++bad;
        for (std::size_t i = 1; i < hits.size(); ++i) {
          if (hits[i - 1].score < hits[i].score) ++bad;
        }
      }
    });
  }
  // Rounds 0 to 499 replace each slot once and the last 100 replace slots 0 to 99 again, so the
  // document count must stay at 500.
  for (int round = 0; round < 600; ++round) {
    const auto slot = static_cast<std::uint32_t>(round % 500);
    ASSERT_TRUE(index.upsert(slot, "shared word again" + std::to_string(round)));
  }
  // Must be set before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(index.document_count(), 500u);
}

}  // namespace
}  // namespace zorv::embedder::text
