#include "embedder/text/text_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "embedder/text/edit_distance.h"
#include "embedder/text/stemmer.h"
#include "embedder/text/stop_words.h"

namespace zorv::embedder::text {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Writes compact once this share of the document numbers are tombstones (and at least
// kMinTombstonesToCompact), so a compaction's cost, linear in the postings, is spread over many
// writes.
constexpr std::size_t kTombstoneShareDivisor = 4;
constexpr std::size_t kMinTombstonesToCompact = 64;

// True when a ranks before b: higher score, then lower slot.
bool ranks_before(const TextHit& a, const TextHit& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.slot < b.slot;
}

double idf(std::uint32_t df, double n_docs) {
  const double n = df;
  return std::log(1.0 + (n_docs - n + 0.5) / (n + 0.5));
}

// The first position at or after `from` whose document is at least `doc` (`docs` is sorted):
// steps of doubling length, then a binary search within the last one.
std::size_t gallop(const std::vector<std::uint32_t>& docs, std::size_t from, std::uint32_t doc) {
  std::size_t step = 1;
  std::size_t hi = from;
  while (hi < docs.size() && docs[hi] < doc) {
    from = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, docs.size());
  return static_cast<std::size_t>(std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(from),
                                                   docs.begin() + static_cast<std::ptrdiff_t>(hi),
                                                   doc) -
                                  docs.begin());
}

template <class T>
std::size_t capacity_bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

TextIndex::TextIndex(TextIndexOptions options) : options_(options) {}

TextIndex::~TextIndex() = default;

Status TextIndex::upsert(std::uint32_t slot, std::string_view text) {
  if (slot > kMaxSlot) {
    return fail("text index slot " + std::to_string(slot) + " is past the largest, " +
                std::to_string(kMaxSlot));
  }
  // Before the lock: the distinct words with their stems, and the distinct stems with their
  // frequencies (a stem's frequency adds up its words': "run", "running").
  std::vector<std::string> words = fold_words(text);
  const std::size_t length = words.size();
  std::sort(words.begin(), words.end());
  struct Word {
    std::string word;
    std::string stem;
    std::uint32_t count;
  };
  std::vector<Word> distinct;
  for (std::string& word : words) {
    if (!distinct.empty() && distinct.back().word == word) {
      ++distinct.back().count;
    } else {
      std::string stem = stem_english(word);
      distinct.push_back({std::move(word), std::move(stem), 1});
    }
  }
  std::sort(distinct.begin(), distinct.end(),
            [](const Word& a, const Word& b) { return a.stem < b.stem; });
  std::vector<std::pair<std::string_view, std::uint32_t>> counted;
  for (const Word& w : distinct) {
    if (!counted.empty() && counted.back().first == w.stem) {
      counted.back().second += w.count;
    } else {
      counted.emplace_back(w.stem, w.count);
    }
  }

  WriterLock lock(mutex_);
  remove_locked(slot);
  if (documents_.size() >= kNone - 1) compact_locked();
  if (documents_.size() >= kNone - 1) return fail("text index is full");
  const auto doc = static_cast<std::uint32_t>(documents_.size());
  Document document;
  document.terms_begin = doc_terms_.size();
  document.slot = slot;
  document.length = static_cast<std::uint32_t>(std::min<std::size_t>(length, kNone));
  std::uint8_t stop_tfs[kMaxStopStems] = {};
  for (const auto& [term, tf] : counted) {
    const Vocabulary::Interned interned = vocabulary_.intern(term);
    if (interned.added) postings_.emplace_back();
    Postings& p = postings_[interned.id];
    const auto saturated = static_cast<std::uint8_t>(std::min<std::uint32_t>(tf, 255));
    p.docs.push_back(doc);
    p.tfs.push_back(saturated);
    p.max_tf = std::max(p.max_tf, saturated);
    ++p.live;
    doc_terms_.push_back(interned.id);
    if (const int bit = stop_stem_number(term); bit >= 0) {
      document.stop_held |= std::uint64_t{1} << bit;
      if (saturated > 1) document.stop_repeated |= std::uint64_t{1} << bit;
      stop_tfs[bit] = saturated;
    }
  }
  for (const Word& w : distinct) {
    add_word_locked(w.word, *vocabulary_.find(w.stem), words_, word_term_, deletions_);
  }
  document.repeats_begin = stop_repeats_.size();
  for (std::uint64_t m = document.stop_repeated; m != 0; m &= m - 1) {
    stop_repeats_.push_back(stop_tfs[std::countr_zero(m)]);
  }
  documents_.push_back(document);
  doc_length_.push_back(document.length);
  if (slot_doc_.size() <= slot) slot_doc_.resize(std::size_t{slot} + 1, kNone);
  slot_doc_[slot] = doc;
  ++live_documents_;
  total_length_ += document.length;
  maybe_compact_locked();
  return {};
}

void TextIndex::add_word_locked(std::string_view word, TermId term, Vocabulary& words,
                                std::vector<TermId>& word_term, DeletionMap& deletions) const {
  const Vocabulary::Interned interned = words.intern(word);
  if (!interned.added) return;
  word_term.push_back(term);
  // Only words that could be one edit from a query word long enough for typo tolerance.
  if (options_.fuzzy_min_chars > 0 && code_point_count(word) + 1 >= options_.fuzzy_min_chars) {
    deletions.add(interned.id, word);
  }
}

bool TextIndex::remove(std::uint32_t slot) {
  WriterLock lock(mutex_);
  if (!(slot < slot_doc_.size() && slot_doc_[slot] != kNone)) return false;
  remove_locked(slot);
  maybe_compact_locked();
  return true;
}

std::size_t TextIndex::terms_end(std::uint32_t doc) const {
  return doc + 1 < documents_.size() ? documents_[doc + 1].terms_begin : doc_terms_.size();
}

std::size_t TextIndex::repeats_end(std::uint32_t doc) const {
  return doc + 1 < documents_.size() ? documents_[doc + 1].repeats_begin : stop_repeats_.size();
}

void TextIndex::remove_locked(std::uint32_t slot) {
  if (slot >= slot_doc_.size() || slot_doc_[slot] == kNone) return;
  const std::uint32_t doc = slot_doc_[slot];
  for (std::size_t i = documents_[doc].terms_begin; i < terms_end(doc); ++i) {
    --postings_[doc_terms_[i]].live;
  }
  documents_[doc].slot = kNone;
  slot_doc_[slot] = kNone;
  --live_documents_;
  ++tombstones_;
  total_length_ -= documents_[doc].length;
}

void TextIndex::maybe_compact_locked() {
  if (tombstones_ >= kMinTombstonesToCompact &&
      tombstones_ * kTombstoneShareDivisor >= documents_.size()) {
    compact_locked();
  }
}

void TextIndex::compact() {
  WriterLock lock(mutex_);
  compact_locked();
}

void TextIndex::compact_locked() {
  // New document numbers: the live documents in their old order, so posting lists stay sorted.
  std::vector<std::uint32_t> renumbered(documents_.size(), kNone);
  std::uint32_t next_doc = 0;
  for (std::size_t d = 0; d < documents_.size(); ++d) {
    if (documents_[d].slot != kNone) renumbered[d] = next_doc++;
  }

  // New term ids: the terms some live document holds, in their old order.
  Vocabulary vocabulary;
  std::vector<Postings> postings;
  std::vector<TermId> term_renumbered(vocabulary_.size(), kNone);
  for (TermId t = 0; t < vocabulary_.size(); ++t) {
    Postings& old = postings_[t];
    if (old.live == 0) continue;
    const std::string_view term = vocabulary_.term(t);
    term_renumbered[t] = vocabulary.intern(term).id;
    Postings p;
    p.docs.reserve(old.live);
    p.tfs.reserve(old.live);
    for (std::size_t i = 0; i < old.docs.size(); ++i) {
      const std::uint32_t d = renumbered[old.docs[i]];
      if (d == kNone) continue;
      p.docs.push_back(d);
      p.tfs.push_back(old.tfs[i]);
      p.max_tf = std::max(p.max_tf, old.tfs[i]);
    }
    p.live = old.live;
    postings.push_back(std::move(p));
    old = Postings{};
  }

  // The words whose stems stay.
  Vocabulary words;
  std::vector<TermId> word_term;
  DeletionMap deletions;
  for (TermId w = 0; w < words_.size(); ++w) {
    const TermId t = term_renumbered[word_term_[w]];
    if (t != kNone) add_word_locked(words_.term(w), t, words, word_term, deletions);
  }

  std::vector<Document> documents;
  std::vector<std::uint32_t> doc_length;
  std::vector<TermId> doc_terms;
  std::vector<std::uint8_t> stop_repeats;
  documents.reserve(next_doc);
  doc_length.reserve(next_doc);
  for (std::uint32_t d = 0; d < documents_.size(); ++d) {
    Document document = documents_[d];
    if (document.slot == kNone) continue;
    document.terms_begin = doc_terms.size();
    for (std::size_t i = documents_[d].terms_begin; i < terms_end(d); ++i) {
      doc_terms.push_back(term_renumbered[doc_terms_[i]]);
    }
    document.repeats_begin = stop_repeats.size();
    stop_repeats.insert(
        stop_repeats.end(),
        stop_repeats_.begin() + static_cast<std::ptrdiff_t>(documents_[d].repeats_begin),
        stop_repeats_.begin() + static_cast<std::ptrdiff_t>(repeats_end(d)));
    slot_doc_[document.slot] = renumbered[d];
    documents.push_back(document);
    doc_length.push_back(document.length);
  }
  doc_terms.shrink_to_fit();
  stop_repeats.shrink_to_fit();

  vocabulary_ = std::move(vocabulary);
  words_ = std::move(words);
  word_term_ = std::move(word_term);
  deletions_ = std::move(deletions);
  postings_ = std::move(postings);
  documents_ = std::move(documents);
  doc_length_ = std::move(doc_length);
  doc_terms_ = std::move(doc_terms);
  stop_repeats_ = std::move(stop_repeats);
  tombstones_ = 0;
}

void TextIndex::clear() {
  WriterLock lock(mutex_);
  vocabulary_.clear();
  words_.clear();
  word_term_ = {};
  deletions_.clear();
  postings_ = {};
  documents_ = {};
  doc_length_ = {};
  doc_terms_ = {};
  stop_repeats_ = {};
  slot_doc_ = {};
  live_documents_ = 0;
  tombstones_ = 0;
  total_length_ = 0;
}

bool TextIndex::contains(std::uint32_t slot) const {
  ReaderLock lock(mutex_);
  return slot < slot_doc_.size() && slot_doc_[slot] != kNone;
}

std::size_t TextIndex::document_count() const {
  ReaderLock lock(mutex_);
  return live_documents_;
}

std::vector<TextHit> TextIndex::search(std::string_view query, std::size_t top_k,
                                       const SlotFilter& filter) const {
  if (top_k == 0) return {};
  return search_terms(analyze_query(query), top_k, filter);
}

void TextIndex::expand_fuzzy_locked(std::string_view word, std::vector<WeightedTerm>& out) const {
  std::vector<TermId> candidates;
  deletions_.find(word, candidates);  // words one character longer
  for (const std::string& deletion : one_char_deletions(word)) {
    if (const auto id = words_.find(deletion)) candidates.push_back(*id);  // one shorter
    deletions_.find(deletion, candidates);  // one substitution or transposition away
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const TermId id : candidates) {
    const TermId term = word_term_[id];
    if (postings_[term].live == 0 || !within_one_edit(word, words_.term(id))) continue;
    out.push_back({term, options_.fuzzy_weight});
  }
}

TextIndex::ScoredTerm TextIndex::scored_term(const Postings& p, float weight,
                                             const Bm25& bm25) const {
  const auto factor = static_cast<float>(weight * idf(p.live, bm25.n_docs) * bm25.k1_plus_1);
  // tf / (tf + length part) grows with tf and shrinks with length: at most max_tf over max_tf
  // plus the length part of an empty document.
  const float max_tf = p.max_tf;
  return {&p, factor, factor * max_tf / (max_tf + bm25.base)};
}

std::vector<TextHit> TextIndex::search_terms(const QueryTerms& query, std::size_t top_k,
                                             const SlotFilter& filter) const {
  if (top_k == 0 || query.terms.empty()) return {};
  // Distinct (term, word) pairs: a term counts once, each of its spellings may have typos.
  std::vector<std::pair<std::string_view, std::string_view>> distinct;
  for (std::size_t i = 0; i < query.terms.size(); ++i) {
    distinct.emplace_back(query.terms[i], i < query.words.size() ? query.words[i] : query.terms[i]);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  ReaderLock lock(mutex_);
  if (live_documents_ == 0) return {};

  // The terms to score with their weights: each query term found, then the one-edit neighbours
  // of those that qualify. A neighbour that is itself a query term, or a neighbour of two query
  // terms, counts once, with its largest weight.
  std::vector<WeightedTerm> weighted;
  std::vector<WeightedTerm> neighbours;
  for (const auto& [term, word] : distinct) {
    const auto id = vocabulary_.find(term);
    const bool known = id && postings_[*id].live > 0;
    if (known) weighted.push_back({*id, 1.0f});
    if (options_.fuzzy_min_chars > 0 && (!known || options_.fuzzy_known_terms) &&
        code_point_count(word) >= options_.fuzzy_min_chars) {
      expand_fuzzy_locked(word, neighbours);
    }
  }
  if (!neighbours.empty()) {
    weighted.insert(weighted.end(), neighbours.begin(), neighbours.end());
    std::sort(weighted.begin(), weighted.end(), [](const WeightedTerm& a, const WeightedTerm& b) {
      return a.id != b.id ? a.id < b.id : a.weight > b.weight;
    });
    weighted.erase(
        std::unique(weighted.begin(), weighted.end(),
                    [](const WeightedTerm& a, const WeightedTerm& b) { return a.id == b.id; }),
        weighted.end());
  }
  if (weighted.empty()) return {};

  // BM25: idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * length / average length)).
  Bm25 bm25;
  bm25.n_docs = static_cast<double>(live_documents_);
  const double average_length = static_cast<double>(total_length_) / bm25.n_docs;
  const double k1 = options_.k1;
  const double b = options_.b;
  bm25.base = static_cast<float>(k1 * (1.0 - b));
  bm25.per_term = static_cast<float>(average_length > 0.0 ? k1 * b / average_length : 0.0);
  bm25.k1_plus_1 = static_cast<float>(k1 + 1.0);

  // Terms with the largest possible contributions first; rest_bound[i] is the most that the
  // terms from i on can add to a score.
  std::vector<ScoredTerm> terms;
  terms.reserve(weighted.size());
  for (const WeightedTerm& wt : weighted) {
    terms.push_back(scored_term(postings_[wt.id], wt.weight, bm25));
  }
  std::sort(terms.begin(), terms.end(), [](const ScoredTerm& x, const ScoredTerm& y) {
    return x.bound != y.bound ? x.bound > y.bound
                              : x.postings->docs.size() < y.postings->docs.size();
  });
  const StopTerms stop =
      options_.rank_with_stop_words ? stop_terms_locked(query, bm25) : StopTerms{};
  std::vector<float> rest_bound(terms.size() + 1, 0.0f);
  for (std::size_t i = terms.size(); i-- > 0;) rest_bound[i] = rest_bound[i + 1] + terms[i].bound;

  std::unique_ptr<Scratch> scratch = acquire_scratch();
  std::vector<float>& scores = scratch->scores;
  std::vector<std::uint32_t>& touched = scratch->touched;
  if (scores.size() < documents_.size()) {
    scores.resize(documents_.size(), 0.0f);
    scratch->answers.resize(documents_.size(), FilterAnswer::kUnknown);
  }
  touched.clear();

  // Term at a time into the scores, while a document not reached yet could still make the best
  // top_k. Once the k-th best score so far is above all that the remaining terms and the stop
  // stems can add, they can only change the order of the documents reached: the remaining
  // posting lists (the longest) are then probed at those documents instead of read whole.
  // Checked before a posting list longer than the documents reached, where the check costs less
  // than reading the list. The margins cover the rounding of float sums.
  std::size_t next = 0;
  std::optional<float> bar;
  for (; next < terms.size(); ++next) {
    const Postings& p = *terms[next].postings;
    if (next > 0 && p.docs.size() > touched.size()) {
      bar = kth_best_score(top_k, filter, stop, bm25, *scratch);
      if (bar && *bar > (rest_bound[next] + stop.bound) * 1.001f) break;
    }
    const float factor = terms[next].factor;
    const std::uint32_t* docs = p.docs.data();
    const std::uint8_t* tfs = p.tfs.data();
    const std::uint32_t* lengths = doc_length_.data();
    float* acc = scores.data();
    for (std::size_t i = 0, n = p.docs.size(); i < n; ++i) {
      const std::uint32_t d = docs[i];
      const float tf = tfs[i];
      const float s =
          factor * tf / (tf + (bm25.base + bm25.per_term * static_cast<float>(lengths[d])));
      if (acc[d] == 0.0f) touched.push_back(d);
      acc[d] += s;
    }
  }

  // The live documents reached with their scores and stop bonuses. When terms are left, only
  // the documents that they could lift to the k-th best score so far stay, in document order
  // for the probes.
  std::vector<Candidate>& candidates = scratch->candidates;
  candidates.clear();
  const bool probing = next < terms.size();
  const float keep_from = probing ? *bar - (rest_bound[next] * 1.001f + *bar * 1e-6f) : 0.0f;
  for (const std::uint32_t d : touched) {
    if (probing && scores[d] + stop.bound < keep_from) continue;
    const std::uint32_t slot = documents_[d].slot;
    if (slot == kNone) continue;
    const float score = scores[d] + stop_bonus(d, stop, bm25);
    if (!probing || score >= keep_from) candidates.push_back({score, d, slot});
  }
  if (probing) {
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& x, const Candidate& y) { return x.doc < y.doc; });
    for (std::size_t t = next; t < terms.size(); ++t) {
      const Postings& p = *terms[t].postings;
      std::size_t at = 0;
      for (Candidate& c : candidates) {
        at = gallop(p.docs, at, c.doc);
        if (at == p.docs.size()) break;
        if (p.docs[at] != c.doc) continue;
        const float tf = p.tfs[at];
        c.score +=
            terms[t].factor * tf /
            (tf + (bm25.base + bm25.per_term * static_cast<float>(documents_[c.doc].length)));
      }
    }
  }

  std::vector<TextHit> hits = best_of(candidates, top_k, filter, *scratch);
  for (const std::uint32_t d : touched) {
    scores[d] = 0.0f;
    scratch->answers[d] = FilterAnswer::kUnknown;
  }
  touched.clear();
  release_scratch(std::move(scratch));
  return hits;
}

std::optional<float> TextIndex::kth_best_score(std::size_t top_k, const SlotFilter& filter,
                                               const StopTerms& stop, const Bm25& bm25,
                                               Scratch& scratch) const {
  if (scratch.touched.size() < top_k) return std::nullopt;
  // A heap of the k best scores, its front the smallest.
  std::vector<float> kept;
  kept.reserve(top_k);
  for (const std::uint32_t d : scratch.touched) {
    // Most documents fall short even with every stop stem: those cost no read of their record.
    if (kept.size() == top_k && scratch.scores[d] + stop.bound <= kept.front()) continue;
    const std::uint32_t slot = documents_[d].slot;
    if (slot == kNone) continue;
    const float score = scratch.scores[d] + stop_bonus(d, stop, bm25);
    if (kept.size() == top_k && score <= kept.front()) continue;
    if (filter) {
      FilterAnswer& answer = scratch.answers[d];
      if (answer == FilterAnswer::kUnknown) {
        answer = filter(slot) ? FilterAnswer::kPass : FilterAnswer::kFail;
      }
      if (answer == FilterAnswer::kFail) continue;
    }
    if (kept.size() == top_k) {
      std::pop_heap(kept.begin(), kept.end(), std::greater<>());
      kept.back() = score;
    } else {
      kept.push_back(score);
    }
    std::push_heap(kept.begin(), kept.end(), std::greater<>());
  }
  if (kept.size() < top_k) return std::nullopt;
  return kept.front();
}

std::vector<TextHit> TextIndex::best_of(std::span<const Candidate> candidates, std::size_t top_k,
                                        const SlotFilter& filter, Scratch& scratch) const {
  // A heap whose front is the worst kept hit.
  std::vector<TextHit> kept;
  kept.reserve(std::min(top_k, candidates.size()));
  for (const Candidate& c : candidates) {
    const TextHit hit{c.slot, c.score};
    if (kept.size() == top_k && !ranks_before(hit, kept.front())) continue;
    if (filter) {
      FilterAnswer& answer = scratch.answers[c.doc];
      if (answer == FilterAnswer::kUnknown) {
        answer = filter(c.slot) ? FilterAnswer::kPass : FilterAnswer::kFail;
      }
      if (answer == FilterAnswer::kFail) continue;
    }
    if (kept.size() == top_k) {
      std::pop_heap(kept.begin(), kept.end(), ranks_before);
      kept.back() = hit;
    } else {
      kept.push_back(hit);
    }
    std::push_heap(kept.begin(), kept.end(), ranks_before);
  }
  std::sort_heap(kept.begin(), kept.end(), ranks_before);
  return kept;
}

TextIndex::StopTerms TextIndex::stop_terms_locked(const QueryTerms& query, const Bm25& bm25) const {
  StopTerms stop;
  for (const std::string& term : query.stop_terms) {
    // A stop word that is also a query term (a stem shared with a content word) already counts.
    if (std::find(query.terms.begin(), query.terms.end(), term) != query.terms.end()) continue;
    const int bit = stop_stem_number(term);
    const auto id = vocabulary_.find(term);
    if (bit < 0 || !id || postings_[*id].live == 0) continue;
    if ((stop.mask & (std::uint64_t{1} << bit)) != 0) continue;  // repeated in the query
    const ScoredTerm scored = scored_term(postings_[*id], 1.0f, bm25);
    stop.mask |= std::uint64_t{1} << bit;
    stop.factors[bit] = scored.factor;
    stop.bound += scored.bound;
  }
  return stop;
}

float TextIndex::stop_bonus(std::uint32_t doc, const StopTerms& stop, const Bm25& bm25) const {
  const Document& d = documents_[doc];
  std::uint64_t m = d.stop_held & stop.mask;
  if (m == 0) return 0.0f;
  const float length_part = bm25.base + bm25.per_term * static_cast<float>(d.length);
  float bonus = 0.0f;
  for (; m != 0; m &= m - 1) {
    const int bit = std::countr_zero(m);
    const std::uint64_t b = std::uint64_t{1} << bit;
    float tf = 1.0f;
    if ((d.stop_repeated & b) != 0) {
      // Repeated stop stems' frequencies are stored in bit order.
      tf = stop_repeats_[d.repeats_begin +
                         static_cast<std::size_t>(std::popcount(d.stop_repeated & (b - 1)))];
    }
    bonus += stop.factors[bit] * tf / (tf + length_part);
  }
  return bonus;
}

std::unique_ptr<TextIndex::Scratch> TextIndex::acquire_scratch() const {
  {
    MutexLock lock(scratch_mutex_);
    if (!free_scratch_.empty()) {
      std::unique_ptr<Scratch> scratch = std::move(free_scratch_.back());
      free_scratch_.pop_back();
      return scratch;
    }
  }
  return std::make_unique<Scratch>();
}

void TextIndex::release_scratch(std::unique_ptr<Scratch> scratch) const {
  MutexLock lock(scratch_mutex_);
  free_scratch_.push_back(std::move(scratch));
}

void TextIndex::count_bytes_locked(Stats& stats) const {
  stats.postings_bytes = capacity_bytes(postings_);
  for (const Postings& p : postings_) {
    stats.postings_bytes += capacity_bytes(p.docs) + capacity_bytes(p.tfs);
  }
  stats.vocabulary_bytes = vocabulary_.memory_bytes() + words_.memory_bytes() +
                           capacity_bytes(word_term_) + deletions_.memory_bytes();
  stats.document_bytes = capacity_bytes(documents_) + capacity_bytes(doc_length_) +
                         capacity_bytes(doc_terms_) + capacity_bytes(stop_repeats_) +
                         capacity_bytes(slot_doc_);
  stats.scratch_bytes = 0;
  {
    MutexLock lock(scratch_mutex_);
    for (const auto& s : free_scratch_) {
      stats.scratch_bytes += sizeof(Scratch) + capacity_bytes(s->scores) +
                             capacity_bytes(s->answers) + capacity_bytes(s->touched) +
                             capacity_bytes(s->candidates);
    }
  }
  stats.memory_bytes =
      stats.postings_bytes + stats.vocabulary_bytes + stats.document_bytes + stats.scratch_bytes;
}

std::size_t TextIndex::memory_bytes() const {
  ReaderLock lock(mutex_);
  Stats s;
  count_bytes_locked(s);
  return s.memory_bytes;
}

TextIndex::Stats TextIndex::stats() const {
  ReaderLock lock(mutex_);
  Stats s;
  s.documents = live_documents_;
  s.tombstones = tombstones_;
  s.terms = vocabulary_.size();
  s.words = words_.size();
  for (const Postings& p : postings_) s.postings += p.docs.size();
  s.fuzzy_entries = deletions_.entry_count();
  count_bytes_locked(s);
  return s;
}

}  // namespace zorv::embedder::text
