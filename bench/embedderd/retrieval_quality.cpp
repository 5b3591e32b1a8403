// Retrieval quality of the built-in embedding model and reranker on TriviaQA pairs.
//
// Every pair becomes a document "Q: <question> A: <answer>"; each question is then used as a
// query, once as written and once with noise (30% of its words dropped, a one-character typo in a
// third of the rest), and we count how often its own document is the first hit (recall@1) or
// among the first ten (recall@10). Brute-force search by dot product over unit vectors.
//
// Usage: zorv_embedderd_quality <triviaqa.txt.gz> [--limit N] [--dims 384,768] [--int8]
//        [--rerank K] [--seed S] [--word W] [--bigram W] [--ng3 W] [--ng4 W] [--ng5 W] [--stop W]
// The file holds records "question NUL answer LF", gzip-compressed.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "embedderd/embedding_answer.h"
#include "embedderd/hashed_lexical_model.h"
#include "embedderd/reranker.h"

namespace {

using namespace zorv::embedderd;

struct Pair {
  std::string question;
  std::string answer;
};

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

std::vector<Pair> parse_pairs(std::string_view data, std::size_t limit) {
  std::vector<Pair> pairs;
  while (!data.empty() && pairs.size() < limit) {
    auto end = data.find('\n');
    std::string_view line = data.substr(0, end);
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
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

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
      if (w.size() > 1) w.erase(pos, 1);  // deletion
      break;
    case 2:
      w.insert(pos, 1, letter);  // insertion
      break;
    default:
      if (pos + 1 < w.size())
        std::swap(w[pos], w[pos + 1]);  // transposition
      else
        w[pos] = letter;
  }
  return w;
}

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
  if (kept.empty() && !words.empty()) kept.push_back(words[rng.below(words.size())]);
  std::string out;
  for (const auto& w : kept) {
    if (!out.empty()) out.push_back(' ');
    out += rng.uniform() < 1.0 / 3.0 ? add_typo(w, rng) : w;
  }
  return out;
}

template <class Fn>
void parallel(std::size_t count, Fn fn) {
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
std::vector<float> embed_all(const HashedLexicalModel& model, const std::vector<std::string>& texts,
                             std::size_t dims, bool int8) {
  std::vector<float> matrix(texts.size() * dims);
  parallel(texts.size(), [&](std::size_t i) {
    std::span<float> row(matrix.data() + i * dims, dims);
    model.embed_dims(texts[i], row);
    if (int8) {
      std::vector<std::int8_t> codes(dims);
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
  for (std::size_t k = dims & ~std::size_t{7}; k < dims; ++k) s += a[k] * b[k];
  return s;
}

struct Recall {
  double at1 = 0;
  double at10 = 0;
  double rerank_at1 = 0;
};

Recall measure(const std::vector<float>& docs, const std::vector<float>& queries,
               const std::vector<Pair>& pairs, const std::vector<std::string>& doc_texts,
               const std::vector<std::string>& query_texts, std::size_t dims,
               std::size_t rerank_k) {
  const std::size_t n = pairs.size();
  std::vector<unsigned char> hit1(n), hit10(n), rerank1(n);
  auto same = [&](std::size_t q, std::size_t d) {
    return d == q || pairs[d].question == pairs[q].question;
  };
  parallel(n, [&](std::size_t q) {
    const float* qv = queries.data() + q * dims;
    std::vector<std::pair<float, std::size_t>> scored(n);
    for (std::size_t d = 0; d < n; ++d) {
      const float* dv = docs.data() + d * dims;
      scored[d] = {dot(qv, dv, dims), d};
    }
    std::size_t keep = std::min<std::size_t>(std::max<std::size_t>(10, rerank_k), n);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                      scored.end(), [](const auto& a, const auto& b) {
                        return a.first > b.first || (a.first == b.first && a.second < b.second);
                      });
    hit1[q] = same(q, scored[0].second);
    for (std::size_t r = 0; r < std::min<std::size_t>(10, n); ++r) {
      if (same(q, scored[r].second)) hit10[q] = 1;
    }
    if (rerank_k > 0) {
      std::vector<std::string_view> texts;
      for (std::size_t r = 0; r < std::min(rerank_k, n); ++r) {
        texts.push_back(doc_texts[scored[r].second]);
      }
      auto ranked = rerank(query_texts[q], texts, 1);
      rerank1[q] = !ranked.empty() && same(q, scored[ranked[0].index].second);
    }
  });
  Recall r;
  for (std::size_t q = 0; q < n; ++q) {
    r.at1 += hit1[q];
    r.at10 += hit10[q];
    r.rerank_at1 += rerank1[q];
  }
  r.at1 /= static_cast<double>(n);
  r.at10 /= static_cast<double>(n);
  r.rerank_at1 /= static_cast<double>(n);
  return r;
}

std::vector<std::size_t> parse_dims(std::string_view text) {
  std::vector<std::size_t> dims;
  while (!text.empty()) {
    auto comma = text.find(',');
    dims.push_back(std::strtoul(std::string(text.substr(0, comma)).c_str(), nullptr, 10));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return dims;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <triviaqa.txt.gz> [--limit N] [--dims 384,768] [--int8] [--rerank K]\n"
                 "       [--seed S] [--word W] [--bigram W] [--ng3 W] [--ng4 W] [--ng5 W] "
                 "[--stop W]\n",
                 argv[0]);
    return 2;
  }
  std::size_t limit = SIZE_MAX;
  std::size_t rerank_k = 0;
  std::uint64_t seed = 42;
  bool int8 = false;
  std::vector<std::size_t> dims_list = {384, 768};
  LexicalWeights weights;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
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
  std::vector<std::string> docs, clean, noisy;
  Random rng{seed};
  for (const auto& p : pairs) {
    docs.push_back("Q: " + p.question + " A: " + p.answer);
    clean.push_back(p.question);
    noisy.push_back(make_noisy(p.question, rng));
  }

  HashedLexicalModel model(weights);
  std::printf("pairs %zu  weights word %.2f bigram %.2f ngram %.2f/%.2f/%.2f stop %.2f%s\n",
              pairs.size(), weights.word, weights.bigram, weights.ngram[0], weights.ngram[1],
              weights.ngram[2], weights.stop_word, int8 ? "  (int8 wire form)" : "");
  std::printf("%6s %10s %10s %10s %10s", "dims", "R@1", "R@10", "noisy R@1", "noisy R@10");
  if (rerank_k > 0) std::printf(" %12s %12s", "rerank R@1", "noisy rr R@1");
  std::printf(" %12s\n", "embed/s/thr");
  for (std::size_t dims : dims_list) {
    auto start = std::chrono::steady_clock::now();
    auto doc_vectors = embed_all(model, docs, dims, int8);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double rate = static_cast<double>(docs.size()) / seconds /
                  std::max(1U, std::thread::hardware_concurrency());
    auto clean_vectors = embed_all(model, clean, dims, int8);
    auto noisy_vectors = embed_all(model, noisy, dims, int8);
    Recall c = measure(doc_vectors, clean_vectors, pairs, docs, clean, dims, rerank_k);
    Recall z = measure(doc_vectors, noisy_vectors, pairs, docs, noisy, dims, rerank_k);
    std::printf("%6zu %10.4f %10.4f %10.4f %10.4f", dims, c.at1, c.at10, z.at1, z.at10);
    if (rerank_k > 0) std::printf(" %12.4f %12.4f", c.rerank_at1, z.rerank_at1);
    std::printf(" %12.0f\n", rate);
  }
  return 0;
}
