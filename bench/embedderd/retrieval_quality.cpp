// Retrieval quality of the built-in embedding model and reranker on TriviaQA pairs.
//
// Every pair becomes a document "Q: <question> A: <answer>"; each question is then used as a
// query, once as written and once with noise (30% of its words dropped, a one-character typo in a
// third of the rest), and we count how often its own document is the first hit (recall@1) or
// among the first ten (recall@10). Brute-force search by dot product over unit vectors.
//
// With --model FILE (a converted word vector file), the semantic model is measured beside the
// lexical one in the same run. --paraphrases FILE adds queries "original question TAB rewritten
// question" (bench/embedderd/make_paraphrases.py), each scored against its original's document.
// --similarity FILE reads word pairs "word TAB word TAB syn|unrelated" and prints the mean cosine
// of each kind and how often a synonym pair beats an unrelated pair (the AUC).
//
// Usage: zorv_embedderd_quality <triviaqa.txt.gz> [--limit N] [--dims 384,768] [--int8]
//        [--rerank K] [--seed S] [--word W] [--bigram W] [--ng3 W] [--ng4 W] [--ng5 W] [--stop W]
//        [--model FILE] [--share X] [--sif-a X] [--no-common] [--paraphrases FILE]
//        [--similarity FILE]
// The file holds records "question NUL answer LF", gzip-compressed.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "embedderd/embedding_answer.h"
#include "embedderd/hashed_lexical_model.h"
#include "embedderd/reranker.h"
#include "embedderd/semantic_model.h"
#include "embedderd/word_vectors.h"

namespace {

using namespace zorv::embedderd;

struct Pair {
  std::string question;
  std::string answer;
};

// Inflates the whole file into memory in steps of up to 1 MiB. A negative count from gzread is an
// error and discards what was read so far, while zero marks the end; the file is closed on both
// paths.
std::optional<std::string> read_gzip(const char* path) {
  gzFile file = gzopen(path, "rb");
  if (file == nullptr) return std::nullopt;
  std::string out;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    int n = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      gzclose(file);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  gzclose(file);
  return out;
}

// Cuts the data into records at LF and splits each at its first NUL. Records without a NUL are
// skipped and do not count towards limit. The result can be empty, which main treats as an error.
std::vector<Pair> parse_pairs(std::string_view data, std::size_t limit) {
  std::vector<Pair> pairs;
  while (!data.empty() && pairs.size() < limit) {
    auto end = data.find('\n');
    std::string_view line = data.substr(0, end);
    // A last record without a final LF is still used: substr with npos took the rest as line, and
    // data becomes empty to end the loop.
    data = end == std::string_view::npos ? std::string_view{} : data.substr(end + 1);
    auto nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    pairs.push_back({std::string(line.substr(0, nul)), std::string(line.substr(nul + 1))});
  }
  return pairs;
}

// splitmix64: a tiny generator with the same sequence everywhere.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The top 53 bits, as many as a double holds exactly, are scaled by 2^-53, giving a value from 0
  // up to but not including 1.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // n must not be zero, as it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Makes one edit at a random position. For "mars", position 1 and letter x, the four cases give
// "mxrs", "mrs", "mxars" and "mras". The word must not be empty, which make_noisy ensures by
// cutting words between spaces. Three numbers are drawn whichever edit is chosen, so the choice
// does not shift the random sequence for later words.
std::string add_typo(const std::string& word, Random& rng) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  std::string w = word;
  char letter = kLetters[rng.below(kLetters.size())];
  std::size_t pos = rng.below(w.size());
  switch (rng.below(4)) {
    case 0:
      w[pos] = letter;  // substitution
      break;
    case 1:
      // A one-letter word is left as it is, so that the typo never turns a word into nothing.
      if (w.size() > 1) w.erase(pos, 1);  // deletion
      break;
    case 2:
      w.insert(pos, 1, letter);  // insertion
      break;
    default:
      // The last character has no right neighbour to swap with, so it is replaced instead.
      if (pos + 1 < w.size())
        std::swap(w[pos], w[pos + 1]);  // transposition
      else
        w[pos] = letter;
  }
  return w;
}

// Works in two passes: first it decides for every word whether to drop it, then it draws for each
// kept word whether to add a typo. Changing the order of the draws would change the noisy queries
// that a given seed produces. Runs of spaces shrink to one.
std::string make_noisy(const std::string& question, Random& rng) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < question.size()) {
    auto start = question.find_first_not_of(' ', i);
    if (start == std::string::npos) break;
    auto end = question.find(' ', start);
    if (end == std::string::npos) end = question.size();
    words.push_back(question.substr(start, end - start));
    i = end;
  }
  std::vector<std::string> kept;
  for (const auto& w : words) {
    if (rng.uniform() >= 0.3) kept.push_back(w);
  }
  // If chance dropped every word, one is put back, so a question with at least one word never
  // becomes an empty query.
  if (kept.empty() && !words.empty()) kept.push_back(words[rng.below(words.size())]);
  std::string out;
  for (const auto& w : kept) {
    if (!out.empty()) out.push_back(' ');
    out += rng.uniform() < 1.0 / 3.0 ? add_typo(w, rng) : w;
  }
  return out;
}

// Runs fn(i) for every i below count on all hardware threads and returns when all are done.
// Indexes are dealt out in strides: with 8 threads, thread 3 takes 3, 11, 19 and so on. All
// threads share one fn, so it must bear concurrent calls and write only to places that belong to
// its own i.
template <class Fn>
void parallel(std::size_t count, Fn fn) {
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one thread.
  std::size_t threads = std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t i = t; i < count; i += threads) fn(i);
    });
  }
  for (auto& th : pool) th.join();
}

// Embeds texts into a row-major matrix; with `int8`, each row goes through the int8 wire form.
using EmbedFn = std::function<void(std::string_view, std::span<float>)>;

std::vector<float> embed_all(const EmbedFn& embed, const std::vector<std::string>& texts,
                             std::size_t dims, bool int8) {
  // Text i owns the dims floats that start at i * dims. Rows do not overlap, so the threads can
  // fill them without a lock.
  std::vector<float> matrix(texts.size() * dims);
  parallel(texts.size(), [&](std::size_t i) {
    std::span<float> row(matrix.data() + i * dims, dims);
    embed(texts[i], row);
    if (int8) {
      std::vector<std::int8_t> codes(dims);
      // Replaces the row by what a reader of the int8 form would get back: each code times scale /
      // 127. With scale 0.5, code 127 becomes 0.5 again and smaller codes fall on a grid of steps
      // of about 0.0039, so the recall figures include the rounding loss.
      float scale = quantize_int8(row, codes);
      float step = scale / 127.0F;
      for (std::size_t d = 0; d < dims; ++d) row[d] = static_cast<float>(codes[d]) * step;
    }
  });
  return matrix;
}

// Eight independent partial sums, so that the compiler vectorises the loop (dims is a multiple
// of 8 for every quality level).
float dot(const float* a, const float* b, std::size_t dims) {
  float acc[8] = {};
  for (std::size_t k = 0; k + 8 <= dims; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) acc[j] += a[k + j] * b[k + j];
  }
  float s = 0;
  for (float x : acc) s += x;
  // Adds the elements left over after the blocks of eight. For 384 this loop does not run; for 10
  // it covers indexes 8 and 9.
  for (std::size_t k = dims & ~std::size_t{7}; k < dims; ++k) s += a[k] * b[k];
  return s;
}

// Shares of queries from 0 to 1. measure first uses the fields as counters and then divides;
// rerank_at1 stays 0 when no reranking is asked for.
struct Recall {
  double at1 = 0;
  double at10 = 0;
  double rerank_at1 = 0;
};

// Query q looks for the document targets[q] (or any document with the same question).
Recall measure(const std::vector<float>& docs, const std::vector<float>& queries,
               const std::vector<Pair>& pairs, const std::vector<std::string>& doc_texts,
               const std::vector<std::string>& query_texts, const std::vector<std::size_t>& targets,
               std::size_t dims, std::size_t rerank_k) {
  const std::size_t n = pairs.size();
  const std::size_t queries_count = targets.size();
  // Bytes rather than vector<bool>, whose neighbouring bits share a word: threads that set flags
  // of different queries would then race.
  std::vector<unsigned char> hit1(queries_count), hit10(queries_count), rerank1(queries_count);
  // The same question can occur in several pairs, and the query text cannot tell their documents
  // apart, so each of them counts as a hit.
  auto same = [&](std::size_t q, std::size_t d) {
    return d == targets[q] || pairs[d].question == pairs[targets[q]].question;
  };
  parallel(queries_count, [&](std::size_t q) {
    const float* qv = queries.data() + q * dims;
    std::vector<std::pair<float, std::size_t>> scored(n);
    for (std::size_t d = 0; d < n; ++d) {
      const float* dv = docs.data() + d * dims;
      scored[d] = {dot(qv, dv, dims), d};
    }
    // Only the best part needs sorting: ten for recall@10, or rerank_k if larger, but never more
    // than there are documents. With rerank_k 50 and 1000 documents it is 50; with 4 documents it
    // is 4.
    std::size_t keep = std::min<std::size_t>(std::max<std::size_t>(10, rerank_k), n);
    // Equal scores are ordered by document index, so the ranking, and with it the recall, is the
    // same in every run.
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                      scored.end(), [](const auto& a, const auto& b) {
                        return a.first > b.first || (a.first == b.first && a.second < b.second);
                      });
    // Needs at least one document; main stops earlier when there are no pairs.
    hit1[q] = same(q, scored[0].second);
    for (std::size_t r = 0; r < std::min<std::size_t>(10, n); ++r) {
      if (same(q, scored[r].second)) hit10[q] = 1;
    }
    if (rerank_k > 0) {
      std::vector<std::string_view> texts;
      // Candidates go to the reranker in search order, so an index in its answer is also a
      // position in scored. Reranking can only find a document that the vector search placed among
      // the first rerank_k.
      for (std::size_t r = 0; r < std::min(rerank_k, n); ++r) {
        texts.push_back(doc_texts[scored[r].second]);
      }
      auto ranked = rerank(query_texts[q], texts, 1);
      rerank1[q] = !ranked.empty() && same(q, scored[ranked[0].index].second);
    }
  });
  Recall r;
  for (std::size_t q = 0; q < queries_count; ++q) {
    r.at1 += hit1[q];
    r.at10 += hit10[q];
    r.rerank_at1 += rerank1[q];
  }
  // targets must not be empty, as its size is the divisor. main calls this for paraphrases only
  // when some were matched.
  r.at1 /= static_cast<double>(queries_count);
  r.at10 /= static_cast<double>(queries_count);
  r.rerank_at1 /= static_cast<double>(queries_count);
  return r;
}

std::vector<std::size_t> parse_dims(std::string_view text) {
  std::vector<std::size_t> dims;
  while (!text.empty()) {
    auto comma = text.find(',');
    // strtoul needs a terminated string, which a piece of a string_view is not, so the piece is
    // copied first. "384,768" gives 384 and 768, and a comma at the end adds nothing.
    dims.push_back(std::strtoul(std::string(text.substr(0, comma)).c_str(), nullptr, 10));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return dims;
}

}  // namespace

// Lines "original TAB rewritten" whose original is one of the questions: (pair index, rewritten).
std::vector<std::pair<std::size_t, std::string>> read_paraphrases(const std::string& path,
                                                                  const std::vector<Pair>& pairs) {
  std::unordered_map<std::string, std::size_t> index;
  // emplace keeps the first index when a question repeats. That does no harm to the score, as
  // measure accepts every document with the same question.
  for (std::size_t i = 0; i < pairs.size(); ++i) index.emplace(pairs[i].question, i);
  std::vector<std::pair<std::size_t, std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto it = index.find(line.substr(0, tab));
    // Lines whose original is not among the loaded pairs are left out, for instance when --limit
    // cut that pair off.
    if (it != index.end()) out.emplace_back(it->second, line.substr(tab + 1));
  }
  return out;
}

struct WordPair {
  std::string a, b;
  bool synonym = false;
};

std::vector<WordPair> read_word_pairs(const std::string& path) {
  std::vector<WordPair> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto t1 = line.find('\t');
    // Without a first tab the search starts at npos and finds nothing, so t1 + 1 is never computed
    // from npos.
    auto t2 = line.find('\t', t1 == std::string::npos ? t1 : t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    // For "car TAB auto TAB syn", t1 is 3 and t2 is 8, so the second word has 8 - 3 - 1 = 4
    // letters. A third field other than exactly "syn" marks the pair as unrelated.
    out.push_back(
        {line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1) == "syn"});
  }
  return out;
}

// Mean cosine of synonym and unrelated pairs, and the probability that a random synonym pair
// scores above a random unrelated pair (ties count half).
void word_similarity(const char* label, const EmbedFn& embed, const std::vector<WordPair>& pairs,
                     std::size_t dims) {
  std::vector<double> syn, other;
  std::vector<float> a(dims), b(dims);
  for (const auto& p : pairs) {
    embed(p.a, a);
    embed(p.b, b);
    // The dot product equals the cosine as long as embed writes unit vectors.
    double c = dot(a.data(), b.data(), dims);
    (p.synonym ? syn : other).push_back(c);
  }
  // Both kinds are needed for the means and the AUC, each of which divides by their counts, so
  // otherwise no row is printed.
  if (syn.empty() || other.empty()) return;
  double mean_syn = 0, mean_other = 0, wins = 0;
  for (double x : syn) mean_syn += x;
  for (double x : other) mean_other += x;
  // Sorting the unrelated scores lets two binary searches per synonym replace a comparison with
  // every unrelated pair.
  std::sort(other.begin(), other.end());
  for (double x : syn) {
    auto lo = std::lower_bound(other.begin(), other.end(), x);
    auto hi = std::upper_bound(other.begin(), other.end(), x);
    // Counts the unrelated scores below x plus half of those equal to it. For x = 0.3 against 0.1,
    // 0.3, 0.3, 0.6 that is 1 + 0.5 * 2 = 2 wins of 4, a share of 0.5.
    wins += static_cast<double>(lo - other.begin()) + 0.5 * static_cast<double>(hi - lo);
  }
  std::printf("%-9s %6zu  synonyms %zu mean %.4f  unrelated %zu mean %.4f  AUC %.4f\n", label, dims,
              syn.size(), mean_syn / static_cast<double>(syn.size()), other.size(),
              mean_other / static_cast<double>(other.size()),
              wins / (static_cast<double>(syn.size()) * static_cast<double>(other.size())));
}

// Loads the pairs, builds the documents and query sets once, then scores each model at each size
// on the same texts, so the rows of the table can be compared directly.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <triviaqa.txt.gz> [--limit N] [--dims 384,768] [--int8] [--rerank K]\n"
                 "       [--seed S] [--word W] [--bigram W] [--ng3 W] [--ng4 W] [--ng5 W] "
                 "[--stop W]\n"
                 "       [--model FILE] [--share X] [--sif-a X] [--no-common] "
                 "[--paraphrases FILE] [--similarity FILE]\n",
                 argv[0]);
    return 2;
  }
  std::size_t limit = SIZE_MAX;
  std::size_t rerank_k = 0;
  std::uint64_t seed = 42;
  bool int8 = false;
  std::vector<std::size_t> dims_list = {384, 768};
  LexicalWeights weights;
  SemanticBlend blend;
  std::string model_path, paraphrase_path, similarity_path;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Moves i on to the option's value, so a branch must call it exactly once, and only for
    // options that take one. When the value is missing, i still points at the flag for the
    // message.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--limit")
      limit = std::strtoull(value(), nullptr, 10);
    else if (arg == "--dims")
      dims_list = parse_dims(value());
    else if (arg == "--int8")
      int8 = true;
    else if (arg == "--rerank")
      rerank_k = std::strtoull(value(), nullptr, 10);
    else if (arg == "--seed")
      seed = std::strtoull(value(), nullptr, 10);
    else if (arg == "--word")
      weights.word = std::strtof(value(), nullptr);
    else if (arg == "--bigram")
      weights.bigram = std::strtof(value(), nullptr);
    else if (arg == "--ng3")
      weights.ngram[0] = std::strtof(value(), nullptr);
    else if (arg == "--ng4")
      weights.ngram[1] = std::strtof(value(), nullptr);
    else if (arg == "--ng5")
      weights.ngram[2] = std::strtof(value(), nullptr);
    else if (arg == "--stop")
      weights.stop_word = std::strtof(value(), nullptr);
    else if (arg == "--model")
      model_path = value();
    else if (arg == "--share")
      blend.share = std::strtof(value(), nullptr);
    else if (arg == "--sif-a")
      blend.sif_a = std::strtof(value(), nullptr);
    else if (arg == "--no-common")
      blend.remove_common = false;
    else if (arg == "--paraphrases")
      paraphrase_path = value();
    else if (arg == "--similarity")
      similarity_path = value();
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  auto data = read_gzip(argv[1]);
  if (!data) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<Pair> pairs = parse_pairs(*data, limit);
  if (pairs.empty()) {
    std::fprintf(stderr, "no pairs in %s\n", argv[1]);
    return 1;
  }
  std::vector<std::string> docs, clean, noisy, rewritten;
  std::vector<std::size_t> identity, rewritten_targets;
  // One generator serves all questions in file order, so a seed repeats the same noise. A smaller
  // --limit keeps the queries of the remaining pairs unchanged, since later pairs draw after them.
  Random rng{seed};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& p = pairs[i];
    docs.push_back("Q: " + p.question + " A: " + p.answer);
    clean.push_back(p.question);
    noisy.push_back(make_noisy(p.question, rng));
    // Clean and noisy query i both look for document i.
    identity.push_back(i);
  }
  if (!paraphrase_path.empty()) {
    for (auto& [target, text] : read_paraphrases(paraphrase_path, pairs)) {
      rewritten_targets.push_back(target);
      rewritten.push_back(std::move(text));
    }
    std::printf("paraphrases %zu\n", rewritten.size());
  }

  HashedLexicalModel lexical(weights);
  std::vector<std::pair<std::string, EmbedFn>> models;
  // Holds lexical by reference, so the model must outlive the models list. Both live until main
  // returns.
  models.emplace_back("lexical", [&lexical](std::string_view text, std::span<float> out) {
    lexical.embed_dims(text, out);
  });
  std::shared_ptr<SemanticModel> semantic;
  if (!model_path.empty()) {
    auto vectors = WordVectors::open(model_path);
    if (!vectors) {
      std::fprintf(stderr, "%s\n", vectors.error().chain().c_str());
      return 1;
    }
    // The semantic model gets the same lexical weights as the lexical one, so a weight option
    // affects both rows.
    semantic = std::make_shared<SemanticModel>(*vectors, blend, weights);
    models.emplace_back("semantic", [semantic](std::string_view text, std::span<float> out) {
      semantic->embed_dims(text, out);
    });
  }
  std::printf("pairs %zu  weights word %.2f bigram %.2f ngram %.2f/%.2f/%.2f stop %.2f%s\n",
              pairs.size(), weights.word, weights.bigram, weights.ngram[0], weights.ngram[1],
              weights.ngram[2], weights.stop_word, int8 ? "  (int8 wire form)" : "");
  if (semantic) {
    std::printf("semantic: share %.2f sif-a %g common %s\n", blend.share, blend.sif_a,
                blend.remove_common ? "removed" : "kept");
  }
  // The optional columns must be printed under the same conditions and in the same order here as
  // in the rows below, or the table shifts.
  std::printf("%-9s %6s %10s %10s %10s %10s", "model", "dims", "R@1", "R@10", "noisy R@1",
              "noisy R@10");
  if (!rewritten.empty()) std::printf(" %10s %10s", "para R@1", "para R@10");
  if (rerank_k > 0) std::printf(" %12s %12s", "rerank R@1", "noisy rr R@1");
  std::printf(" %12s\n", "embed/s/thr");
  for (std::size_t dims : dims_list) {
    for (const auto& [label, embed] : models) {
      auto start = std::chrono::steady_clock::now();
      auto doc_vectors = embed_all(embed, docs, dims, int8);
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Texts per second and thread, using the same thread count as parallel: 80000 documents in 2
      // s on 8 threads give 5000. Only embedding the documents is timed, including the int8 round
      // trip if it is on.
      double rate = static_cast<double>(docs.size()) / seconds /
                    std::max(1U, std::thread::hardware_concurrency());
      auto clean_vectors = embed_all(embed, clean, dims, int8);
      auto noisy_vectors = embed_all(embed, noisy, dims, int8);
      Recall c = measure(doc_vectors, clean_vectors, pairs, docs, clean, identity, dims, rerank_k);
      Recall z = measure(doc_vectors, noisy_vectors, pairs, docs, noisy, identity, dims, rerank_k);
      std::printf("%-9s %6zu %10.4f %10.4f %10.4f %10.4f", label.c_str(), dims, c.at1, c.at10,
                  z.at1, z.at10);
      if (!rewritten.empty()) {
        auto rewritten_vectors = embed_all(embed, rewritten, dims, int8);
        // Passes 0 for rerank_k because the table has no reranked column for paraphrases.
        Recall r = measure(doc_vectors, rewritten_vectors, pairs, docs, rewritten,
                           rewritten_targets, dims, 0);
        std::printf(" %10.4f %10.4f", r.at1, r.at10);
      }
      if (rerank_k > 0) std::printf(" %12.4f %12.4f", c.rerank_at1, z.rerank_at1);
      std::printf(" %12.0f\n", rate);
    }
  }
  if (!similarity_path.empty()) {
    auto word_pairs = read_word_pairs(similarity_path);
    for (std::size_t dims : dims_list) {
      // The words are embedded directly, not through embed_all, so --int8 has no effect on these
      // figures.
      for (const auto& [label, embed] : models)
        word_similarity(label.c_str(), embed, word_pairs, dims);
    }
  }
  return 0;
}
