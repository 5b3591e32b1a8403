/*
 * Tests the parts of typo matching one by one, then together. Deletions, character counts and the
 * one-edit check are compared with fixed answers, and the vocabulary is checked for stable
 * numbering. The last test joins them: terms are numbered and filed under their deletions, a
 * misspelled query gathers candidates, and the exact check drops those that are not one edit away.
 */
#include "embedder/text/edit_distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "embedder/text/deletion_map.h"
#include "embedder/text/vocabulary.h"

namespace zorv::embedder::text {
namespace {

TEST(EditDistance, OneCharDeletions) {
  EXPECT_EQ(one_char_deletions("hello"),
            (std::vector<std::string>{"ello", "hllo", "helo", "hell"}));
  EXPECT_EQ(one_char_deletions("aa"), std::vector<std::string>{"a"});
  // The two bytes of "é" are deleted together, so no result holds half a character.
  EXPECT_EQ(one_char_deletions("éa"), (std::vector<std::string>{"a", "é"}));
  EXPECT_TRUE(one_char_deletions("").empty());
}

TEST(EditDistance, CodePointCount) {
  EXPECT_EQ(code_point_count("franc"), 5u);
  EXPECT_EQ(code_point_count("straße"), 6u);
  // Neither byte can occur in valid UTF-8, so each counts as one.
  EXPECT_EQ(code_point_count("\xff\xfe"), 2u);
}

TEST(EditDistance, WithinOneEdit) {
  struct Case {
    const char* a;
    const char* b;
    bool near;
  };
  const Case cases[] = {
      {"franc", "frenc", true},   // substitution
      {"franc", "fracn", true},   // transposition
      {"franc", "fran", true},    // deletion
      {"franc", "frainc", true},  // insertion
      {"franc", "franc", false},  // equal
      {"franc", "fnarc", false},  // two substitutions
      {"franc", "fr", false},     // three deletions
      {"abcd", "bcda", false},    // rotation
      {"café", "cafe", true},     // one code point, two bytes
      {"café", "caf", true},     {"", "a", true},
  };
  for (const Case& c : cases) {
    // Both argument orders are tried because the check swaps its arguments by length.
    EXPECT_EQ(within_one_edit(c.a, c.b), c.near) << c.a << " / " << c.b;
    EXPECT_EQ(within_one_edit(c.b, c.a), c.near) << c.b << " / " << c.a;
  }
}

TEST(Vocabulary, InternsAndFinds) {
  Vocabulary v;
  EXPECT_FALSE(v.find("a"));
  for (int i = 0; i < 1000; ++i) {
    const auto r = v.intern("term" + std::to_string(i));
    EXPECT_TRUE(r.added);
    // Ids must run from 0 without gaps, since TextIndex uses them as positions in its vectors.
    EXPECT_EQ(r.id, static_cast<TermId>(i));
  }
  EXPECT_EQ(v.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const std::string term = "term" + std::to_string(i);
    EXPECT_EQ(v.find(term), static_cast<TermId>(i));
    EXPECT_EQ(v.term(static_cast<TermId>(i)), term);
    // Interning a known term must not add it again, or its first id would no longer be the only
    // one.
    EXPECT_FALSE(v.intern(term).added);
  }
  EXPECT_GT(v.memory_bytes(), 0u);
  v.clear();
  EXPECT_EQ(v.size(), 0u);
  EXPECT_FALSE(v.find("term1"));
}

TEST(DeletionMap, FindsEveryTermOneEditAway) {
  Vocabulary v;
  DeletionMap map;
  const std::vector<std::string> terms = {"franc", "frank", "fran", "france", "spain", "fracn"};
  for (const std::string& t : terms) map.add(v.intern(t).id, t);
  // What a search does for "frenc": the term itself and each deletion, then the exact check.
  const std::string query = "frenc";
  std::vector<TermId> candidates;
  // The query is itself a deletion of any term with one extra character, so this finds the longer
  // terms.
  map.find(query, candidates);
  for (const std::string& d : one_char_deletions(query)) {
    // A deletion that is a term in its own right is one character shorter than the query. The
    // lookup after it finds terms sharing the deletion: "frenc" and "franc" both give "frnc".
    if (const auto id = v.find(d)) candidates.push_back(*id);
    map.find(d, candidates);
  }
  std::vector<std::string> near;
  for (const TermId id : candidates) {
    if (within_one_edit(query, v.term(id))) near.emplace_back(v.term(id));
  }
  std::sort(near.begin(), near.end());
  // A term sharing several deletions with a query is proposed once for each, and unique only
  // removes neighbours, hence the sort first.
  near.erase(std::unique(near.begin(), near.end()), near.end());
  // "frank" and "fran" look close but are two edits from "frenc".
  EXPECT_EQ(near, (std::vector<std::string>{"franc"}));
  EXPECT_GT(map.entry_count(), 0u);
}

}  // namespace
}  // namespace zorv::embedder::text
