// The keyword index at corpus scale, beside the one-thread int8 vector scan at the same sizes,
// both measured in this run.
//
// Documents are the built-in TriviaQA pairs as "Q: <question> A: <answer>", repeated with their
// ids changed until each size is reached (so at 1,000,000 every text is held some 50 times, and
// the posting lists are that much longer). For each size it builds the keyword index as the
// service does (KeywordIndex: ids, slots and the BM25 index), then asks the questions of random
// pairs for their best 10, and scans an int8 index of as many random 384-component vectors on
// one thread for random queries. One line per size:
//
//   keyword.d<N> build_docs_per_s=.. bytes_per_doc=.. p50_us=.. p90_us=.. scan_p50_us=.. ratio=..
//
// where ratio is the keyword p50 over the scan p50. Times are wall-clock per call.
//
//   keyword_search [--sizes 100000,1000000] [--queries 1000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/retrieval/quantized_index.h"
#include "embedder/storage/corpus_data.h"
#include "embedder/storage/corpus_gzip.h"
#include "embedder/storage/keyword_index.h"

namespace {

using Clock = std::chrono::steady_clock;
using zorv::embedder::retrieval::QuantizedIndex;
using zorv::embedder::storage::KeywordIndex;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

std::vector<std::size_t> parse_sizes(std::string_view text) {
  std::vector<std::size_t> sizes;
  while (!text.empty()) {
    const auto comma = text.find(',');
    sizes.push_back(std::stoul(std::string(text.substr(0, comma))));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return sizes;
}

// p50 of one-thread int8 scans over `docs` random vectors.
double scan_p50(std::size_t docs, std::size_t queries, std::mt19937& rng) {
  constexpr std::size_t kDims = 384;
  QuantizedIndex index(kDims, zorv::protocol::VectorPrecision::Int8);
  index.set_scan_pool(nullptr);
  index.reserve(docs);
  std::normal_distribution<float> normal;
  std::vector<std::string> ids(1);
  std::vector<std::vector<float>> vectors(1, std::vector<float>(kDims));
  for (std::size_t i = 0; i < docs; ++i) {
    for (float& x : vectors[0]) x = normal(rng);
    ids[0] = "v" + std::to_string(i);
    if (!index.add(ids, vectors)) std::abort();
  }
  std::vector<double> times;
  std::vector<float> query(kDims);
  for (std::size_t q = 0; q < queries; ++q) {
    for (float& x : query) x = normal(rng);
    const auto started = Clock::now();
    const auto hits = index.search(query, 10);
    times.push_back(micros(Clock::now() - started));
    if (!hits) std::abort();
  }
  return percentile(times, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{100000, 1000000};
  std::size_t queries = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--sizes") {
      sizes = parse_sizes(argv[i + 1]);
    } else if (flag == "--queries") {
      queries = std::stoul(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: keyword_search [--sizes N,N] [--queries N]\n");
      return 2;
    }
  }
  auto pairs =
      zorv::embedder::storage::read_gzip_pairs(zorv::embedder::storage::bundled_triviaqa());
  if (!pairs || pairs->empty()) {
    std::fprintf(stderr, "keyword_search: no built-in TriviaQA pairs\n");
    return 1;
  }
  std::mt19937 rng(7);
  for (const std::size_t docs : sizes) {
    KeywordIndex keywords;
    std::vector<std::string> ids;
    std::vector<std::string> texts;
    std::vector<KeywordIndex::IdText> batch;
    const auto build_started = Clock::now();
    for (std::size_t first = 0; first < docs; first += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, docs - first);
      ids.clear();
      texts.clear();
      batch.clear();
      for (std::size_t i = first; i < first + n; ++i) {
        const auto& pair = (*pairs)[i % pairs->size()];
        ids.push_back("tqa-" + std::to_string(i));
        texts.push_back("Q: " + pair.question + " A: " + pair.answer);
      }
      for (std::size_t k = 0; k < n; ++k) batch.emplace_back(ids[k], texts[k]);
      keywords.upsert(batch);
    }
    const double build_seconds =
        std::chrono::duration<double>(Clock::now() - build_started).count();

    std::uniform_int_distribution<std::size_t> pick(0, pairs->size() - 1);
    std::vector<double> times;
    std::size_t found = 0;
    for (std::size_t q = 0; q < queries; ++q) {
      const std::string& question = (*pairs)[pick(rng)].question;
      const auto started = Clock::now();
      const auto hits = keywords.search(question, 10, nullptr);
      times.push_back(micros(Clock::now() - started));
      found += hits.empty() ? 0 : 1;
    }
    const double p50 = percentile(times, 0.5);
    const double scan = scan_p50(docs, std::min<std::size_t>(queries, 200), rng);
    std::printf(
        "keyword.d%zu build_docs_per_s=%.0f bytes_per_doc=%.0f p50_us=%.1f p90_us=%.1f "
        "scan_p50_us=%.1f ratio=%.3f answered=%zu/%zu\n",
        docs, static_cast<double>(docs) / build_seconds,
        static_cast<double>(keywords.memory_bytes()) / static_cast<double>(docs), p50,
        percentile(times, 0.9), scan, p50 / scan, found, queries);
    std::fflush(stdout);
  }
  return 0;
}
