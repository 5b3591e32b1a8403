#pragma once
// The in-memory keyword index of one namespace: an inverted index over the terms of each
// document's text (see tokenizer.h), ranked with BM25, with typo tolerance for query terms.
//
// Documents are addressed by slots that the caller chooses: small dense integers (the index keeps
// a table as long as the largest slot). Inside, each upsert gives the text a new internal
// document number, in increasing order, so every posting list is sorted by it; a replaced or
// removed text leaves its postings behind as a tombstone that searches skip, and `compact()`
// (run by writes once a quarter of the numbers are tombstones) drops them and renumbers.
//
// Ranking: BM25 with k1 and b from the options; IDF = ln(1 + (N - n + 0.5) / (n + 0.5)) where N
// is the number of live documents and n those holding the term; document length is its number
// of terms, against the average over live documents. Each distinct query term counts once. The
// query's stop words (see analyze_query) add their BM25 contributions to the documents that its
// other terms found, and find none themselves.
//
// Search is term at a time into a score array, rarest terms first, and exact: once the k-th best
// score so far exceeds all that the remaining terms could add, documents not reached yet cannot
// make the best k, and the remaining (longest) posting lists are only probed at the documents
// that still could (MaxScore).
//
// Typo tolerance: a query word of at least `fuzzy_min_chars` code points whose stem is not in
// the vocabulary (or, with `fuzzy_known_terms`, any such word) also matches the stems of the
// document words one edit away from it (insertion, deletion, substitution or transposition of
// adjacent characters), each with its BM25 contribution multiplied by `fuzzy_weight`. Words are
// compared before stemming, where a typo is one edit ("frnce" / "france"; their stems "frnce" /
// "franc" are two apart). Neighbours are found through a deletion map of the document words, not
// by a scan.
//
// Thread safety: every member may be called concurrently. The index holds a reader-writer lock
// (SharedMutex): searches share it, writes hold it alone. Text is tokenized before the lock
// is taken. Each search works in a score buffer of its own, taken from a pool that keeps one per
// search that ever ran at once. A search's filter runs under the shared lock: it must not write
// to the index.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "embedder/text/deletion_map.h"
#include "embedder/text/stop_words.h"
#include "embedder/text/tokenizer.h"
#include "embedder/text/vocabulary.h"

namespace zorv::embedder::text {

struct TextIndexOptions {
  float k1 = 1.2f;
  float b = 0.75f;
  // Query words of at least this many code points also match the document words one edit away;
  // 0 turns typo tolerance off (and saves the deletion map's memory).
  std::size_t fuzzy_min_chars = 5;
  // The share of its BM25 contribution that a one-edit neighbour gets.
  float fuzzy_weight = 0.6f;
  // Expand query words whose stems are in the vocabulary too (a typo may spell another word).
  // Off: on question-answer pairs it costs more exact matches than it finds typos.
  bool fuzzy_known_terms = false;
  // Add the BM25 contributions of a query's stop words to the documents its other terms found.
  // Stop words then order the candidates without making any, and their long posting lists are
  // never read: each document records which stop words it holds and how often.
  bool rank_with_stop_words = true;
};

struct TextHit {
  std::uint32_t slot = 0;
  float score = 0.0f;

  friend bool operator==(const TextHit&, const TextHit&) = default;
};

// Decides whether a candidate slot may be returned. Called only for slots that would enter the
// best `top_k` so far, under the index's shared lock.
using SlotFilter = std::function<bool(std::uint32_t slot)>;

class TextIndex {
 public:
  // The largest slot accepted (the slot table grows to the largest slot used).
  static constexpr std::uint32_t kMaxSlot = (1u << 30) - 1;

  explicit TextIndex(TextIndexOptions options = {});
  ~TextIndex();

  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;

  const TextIndexOptions& options() const { return options_; }

  // Indexes `text` (its terms are those of document_terms) under `slot`, replacing its earlier
  // text. Fails only when the slot is past kMaxSlot.
  Status upsert(std::uint32_t slot, std::string_view text);

  // True when the slot had a text and now has none.
  bool remove(std::uint32_t slot);
  void clear();

  bool contains(std::uint32_t slot) const;
  // Number of live documents.
  std::size_t document_count() const;
  std::size_t size() const { return document_count(); }

  // The best `top_k` live documents for `query` (tokenized with analyze_query) that pass `filter`
  // (null: all), best first, equal scores by ascending slot. Only documents holding at least one
  // query term (or a neighbour of one) score; a query with no term finds nothing.
  std::vector<TextHit> search(std::string_view query, std::size_t top_k,
                              const SlotFilter& filter = nullptr) const;
  // The same with the query already analyzed.
  std::vector<TextHit> search_terms(const QueryTerms& query, std::size_t top_k,
                                    const SlotFilter& filter = nullptr) const;

  // Drops the postings of replaced and removed texts and the terms no live text holds.
  void compact();

  struct Stats {
    std::size_t documents = 0;      // live
    std::size_t tombstones = 0;     // replaced or removed texts not yet compacted away
    std::size_t terms = 0;          // vocabulary size (stems)
    std::size_t words = 0;          // distinct document words (before stemming)
    std::size_t postings = 0;       // (term, document) pairs, tombstones included
    std::size_t fuzzy_entries = 0;  // deletion map entries
    std::size_t memory_bytes = 0;   // all of the below
    std::size_t postings_bytes = 0;
    std::size_t vocabulary_bytes = 0;  // stems and words, their hash tables, the deletion map
    std::size_t document_bytes = 0;    // per-document records, term lists, the slot table
    std::size_t scratch_bytes = 0;     // pooled search buffers
  };
  Stats stats() const;
  // Bytes held by the index (vocabulary, postings, per-document tables, deletion map and the
  // pooled score buffers), counting vector capacities.
  std::size_t memory_bytes() const;

 private:
  // One term's postings: internal document numbers in increasing order with the term's
  // frequency in each (saturated at 255, where BM25 has long stopped growing).
  struct Postings {
    std::vector<std::uint32_t> docs;
    std::vector<std::uint8_t> tfs;
    std::uint32_t live = 0;   // live documents among docs
    std::uint8_t max_tf = 0;  // at least the largest of tfs (removals do not lower it)
  };
  // What a search needs of a document besides its postings, in one record so that a candidate
  // costs one memory access. Stop stems are numbered by stop_stem_number; the frequencies of the
  // ones held more than once are kept apart, as most are held once.
  struct Document {
    std::uint64_t stop_held = 0;      // bit i: holds stop stem i
    std::uint64_t stop_repeated = 0;  // bit i: holds stop stem i more than once
    std::size_t terms_begin = 0;      // into doc_terms_, to the next document's
    std::size_t repeats_begin = 0;    // into stop_repeats_: the stop_repeated frequencies by bit
    std::uint32_t slot = 0;           // kNone for a tombstone
    std::uint32_t length = 0;         // in terms
  };
  struct Candidate {
    float score;
    std::uint32_t doc;
    std::uint32_t slot;
  };
  enum class FilterAnswer : std::uint8_t { kUnknown, kPass, kFail };
  // A search's working memory, by internal document number: scores (0 = not reached) and the
  // filter's answers; the documents reached, to read and reset only those; the live ones among
  // them.
  struct Scratch {
    std::vector<float> scores;
    std::vector<FilterAnswer> answers;
    std::vector<std::uint32_t> touched;
    std::vector<Candidate> candidates;
  };
  struct WeightedTerm {
    TermId id;
    float weight;
  };
  // A term as a search scores it: contribution factor * tf / (tf + length part), never more
  // than bound.
  struct ScoredTerm {
    const Postings* postings;
    float factor;
    float bound;
  };
  // The scoring constants of one search.
  struct Bm25 {
    double n_docs;
    float base;  // the length part is base + per_term * length
    float per_term;
    float k1_plus_1;
  };
  // A query's stop stems: a mask over stop_stem_number, each one's factor, and the most that
  // they can add to a score together.
  struct StopTerms {
    std::uint64_t mask = 0;
    float factors[kMaxStopStems] = {};
    float bound = 0.0f;
  };

  // With the lock held.
  void remove_locked(std::uint32_t slot) REQUIRES(mutex_);
  void maybe_compact_locked() REQUIRES(mutex_);
  void compact_locked() REQUIRES(mutex_);
  // Fills the byte counts of `stats`.
  void count_bytes_locked(Stats& stats) const REQUIRES_SHARED(mutex_);
  // Adds `word`, whose stem is `term`, to a word vocabulary and its deletion map if it is new.
  void add_word_locked(std::string_view word, TermId term, Vocabulary& words,
                       std::vector<TermId>& word_term, DeletionMap& deletions) const
      REQUIRES_SHARED(mutex_);
  std::size_t terms_end(std::uint32_t doc) const REQUIRES_SHARED(mutex_);
  std::size_t repeats_end(std::uint32_t doc) const REQUIRES_SHARED(mutex_);
  // Appends the terms of the document words one edit away from `word`.
  void expand_fuzzy_locked(std::string_view word, std::vector<WeightedTerm>& out) const
      REQUIRES_SHARED(mutex_);
  ScoredTerm scored_term(const Postings& p, float weight, const Bm25& bm25) const
      REQUIRES_SHARED(mutex_);
  // The query's stop stems that documents hold.
  StopTerms stop_terms_locked(const QueryTerms& query, const Bm25& bm25) const
      REQUIRES_SHARED(mutex_);
  // What the stop stems add to the score of one document.
  float stop_bonus(std::uint32_t doc, const StopTerms& stop, const Bm25& bm25) const
      REQUIRES_SHARED(mutex_);
  // The best top_k candidates that pass the filter, best first (asks the filter only about
  // documents that would be kept, at most once per search).
  std::vector<TextHit> best_of(std::span<const Candidate> candidates, std::size_t top_k,
                               const SlotFilter& filter, Scratch& scratch) const
      REQUIRES_SHARED(mutex_);
  // The k-th best score so far (with the stop stems' bonus) among the documents reached that
  // pass the filter, or nullopt when fewer than k do.
  std::optional<float> kth_best_score(std::size_t top_k, const SlotFilter& filter,
                                      const StopTerms& stop, const Bm25& bm25,
                                      Scratch& scratch) const REQUIRES_SHARED(mutex_);

  std::unique_ptr<Scratch> acquire_scratch() const EXCLUDES(scratch_mutex_);
  void release_scratch(std::unique_ptr<Scratch> scratch) const EXCLUDES(scratch_mutex_);

  TextIndexOptions options_;

  mutable SharedMutex mutex_;
  Vocabulary vocabulary_ GUARDED_BY(mutex_);  // stems: the terms
  Vocabulary words_ GUARDED_BY(mutex_);       // the document words they come from, for typos
  std::vector<TermId> word_term_ GUARDED_BY(mutex_);    // by word id: its stem's term id
  DeletionMap deletions_ GUARDED_BY(mutex_);            // of words_
  std::vector<Postings> postings_ GUARDED_BY(mutex_);   // by term id
  std::vector<Document> documents_ GUARDED_BY(mutex_);  // by internal document number
  std::vector<std::uint32_t> doc_length_
      GUARDED_BY(mutex_);  // by internal document number: the scoring loop's copy
  std::vector<TermId> doc_terms_ GUARDED_BY(mutex_);  // each document's distinct terms, for removal
  std::vector<std::uint8_t> stop_repeats_ GUARDED_BY(mutex_);
  std::vector<std::uint32_t> slot_doc_
      GUARDED_BY(mutex_);  // by slot; kNone when the slot has no text
  std::size_t live_documents_ GUARDED_BY(mutex_) = 0;
  std::size_t tombstones_ GUARDED_BY(mutex_) = 0;
  std::uint64_t total_length_ GUARDED_BY(mutex_) = 0;  // of live documents

  mutable Mutex scratch_mutex_;
  mutable std::vector<std::unique_ptr<Scratch>> free_scratch_ GUARDED_BY(scratch_mutex_);
};

}  // namespace zorv::embedder::text
