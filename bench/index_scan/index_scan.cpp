// The search index's full scans next to the memory limit and next to FAISS, in one process on the
// same random unit vectors (fixed seed), top 10, median wall-clock milliseconds per query:
//   - our int8 and binary16 searches on the calling thread alone and with the shared scan;
//   - the same searches with a metadata filter that passes 1% and one that passes 50%;
//   - a plain streaming read of as many bytes as each index's codes, with one thread and with the
//     scan pool's threads (the same helpers the shared scan uses), from memory mapped the way the
//     index maps its codes (huge pages where the system gives them);
//   - FAISS IndexFlatIP (float32), IndexScalarQuantizer 8-bit and fp16, on one thread (when built
//     with FAISS).
// Writes one CSV row per figure to standard output (or --csv FILE); progress goes to stderr.
//
//   index_scan [--quick] [--no-faiss] [--cpu-time] [--csv FILE]
//              [--sizes 10000x384,100000x768,...] [--seconds 1.0]
//
// The figures that the report divides by each other (a scan and its streaming read, a filtered
// scan and the unfiltered one) are measured in turn, one query of each per round, so that drift
// on a shared machine moves them together.
//
// Only one index exists at a time, and the vectors are generated again for each from the seed, so
// that 4,000,000 x 384 needs no more than FAISS's float32 copy in memory.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "embedder/retrieval/aligned_allocator.h"
#include "embedder/retrieval/kernels/simd_level.h"
#include "embedder/retrieval/quantized_index.h"
#include "embedder/retrieval/scan_pool.h"
#include "stream_read.h"
#ifdef ZORV_HAVE_FAISS
#include "faiss_scan.h"
#endif

namespace {

namespace retrieval = zorv::embedder::retrieval;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTopK = 10;
constexpr std::size_t kBatch = 10000;
constexpr std::size_t kQueries = 16;
constexpr std::uint64_t kVectorSeed = 20240611;
constexpr std::uint64_t kQuerySeed = 777;

struct Size {
  std::size_t count;
  std::size_t dims;
};

struct Options {
  bool quick = false;
  std::string csv;
  std::vector<Size> sizes;
  double seconds = 1.0;  // time budget of one figure
  int min_runs = 5;
  bool faiss = true;  // --no-faiss: our scans and the streaming reads only
  // --cpu-time: the process's processor time per query instead of wall-clock time. On a loaded
  // machine a one-thread figure then leaves out the time spent waiting for a processor.
  bool cpu_time = false;
};

double now_ms(const Options& opt) {
  if (opt.cpu_time) {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// Uniform components in [-1, 1) from xorshift64, each vector scaled to unit length.
class VectorSource {
 public:
  VectorSource(std::uint64_t seed, std::size_t dims) : state_(seed | 1), dims_(dims) {}

  void next(float* out) {
    double norm = 0.0;
    for (std::size_t i = 0; i < dims_; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      out[i] = static_cast<float>(static_cast<std::int64_t>(state_ >> 40) - (1 << 23)) /
               static_cast<float>(1 << 23);
      norm += static_cast<double>(out[i]) * out[i];
    }
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t i = 0; i < dims_; ++i) out[i] *= scale;
  }

 private:
  std::uint64_t state_;
  std::size_t dims_;
};

// The medians of several runs' wall-clock times, taken in turn: each round calls every run once
// (after one warm-up round), at least min_runs rounds, then more until the budget of all of them
// is spent (at most 2000).
std::vector<double> medians_in_turn(const Options& opt,
                                    const std::vector<std::function<void(std::size_t)>>& runs) {
  for (const auto& run : runs) run(0);
  std::vector<std::vector<double>> times(runs.size());
  const double budget = opt.seconds * static_cast<double>(runs.size());
  std::vector<std::size_t> order(runs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::mt19937 shuffler(kQuerySeed);
  const auto started = Clock::now();
  for (std::size_t i = 1;; ++i) {
    // Each round takes the runs in a new order, so that no run always follows the same one.
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t r : order) {
      const double t0 = now_ms(opt);
      runs[r](i);
      times[r].push_back(now_ms(opt) - t0);
    }
    const double spent = std::chrono::duration<double>(Clock::now() - started).count();
    if ((static_cast<int>(i) >= opt.min_runs && spent >= budget) || i >= 2000) break;
  }
  std::vector<double> medians;
  for (auto& t : times) {
    std::nth_element(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t.size() / 2), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  return medians;
}

// A plain streaming read of `bytes` (rounded up to 64), in memory mapped as the index maps its
// codes, by one thread or cut in equal parts for the caller and the scan pool's helpers.
class StreamRead {
 public:
  explicit StreamRead(std::size_t bytes)
      : padded_((bytes + 63) / 64 * 64),
        data_(static_cast<std::uint64_t*>(retrieval::allocate_large_buffer(padded_))) {
    for (std::size_t i = 0; i < padded_ / sizeof(std::uint64_t); ++i) data_[i] = i;
  }
  ~StreamRead() { retrieval::free_large_buffer(data_, padded_); }
  StreamRead(const StreamRead&) = delete;
  StreamRead& operator=(const StreamRead&) = delete;

  void read(std::size_t threads) {
    if (threads == 1) {
      sink_ = sink_ + zorv::bench::stream_sum(data_, padded_);
      return;
    }
    const std::size_t per_part = (padded_ / threads + 63) / 64 * 64;
    retrieval::ScanPool::shared().run(threads, [&](std::size_t part) {
      const std::size_t begin = std::min(padded_, part * per_part);
      const std::size_t end = std::min(padded_, begin + per_part);
      sink_ = sink_ + zorv::bench::stream_sum(data_ + begin / sizeof(std::uint64_t), end - begin);
    });
  }

 private:
  std::size_t padded_;
  std::uint64_t* data_;
  volatile std::uint64_t sink_ = 0;
};

double median_ms(const Options& opt, const std::function<void(std::size_t)>& run) {
  return medians_in_turn(opt, {run})[0];
}

class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {
    std::fprintf(out_, "count,dims,method,threads,filter,bytes,median_ms\n");
  }
  void row(const Size& size, std::string_view method, std::size_t threads, std::string_view filter,
           std::size_t bytes, double ms) {
    std::fprintf(out_, "%zu,%zu,%.*s,%zu,%.*s,%zu,%.6f\n", size.count, size.dims,
                 static_cast<int>(method.size()), method.data(), threads,
                 static_cast<int>(filter.size()), filter.data(), bytes, ms);
    std::fflush(out_);
    std::fprintf(stderr, "  %-14.*s threads=%zu filter=%-4.*s %10.4f ms\n",
                 static_cast<int>(method.size()), method.data(), threads,
                 static_cast<int>(filter.size()), filter.data(), ms);
  }

 private:
  std::FILE* out_;
};

std::vector<std::vector<float>> make_queries(std::size_t dims) {
  VectorSource source(kQuerySeed, dims);
  std::vector<std::vector<float>> queries(kQueries, std::vector<float>(dims));
  for (auto& q : queries) source.next(q.data());
  return queries;
}

std::string tagged(char tag, std::size_t n) {
  std::string text(1, tag);
  text += std::to_string(n);
  return text;
}

// Every document carries {"group": "g<i mod 100>", "half": "h<i mod 2>"}: the filter on group
// "g0" passes 1% of them, the one on half "h0" passes 50%.
void fill_index(retrieval::QuantizedIndex& index, const Size& size) {
  index.reserve(size.count);
  VectorSource source(kVectorSeed, size.dims);
  for (std::size_t first = 0; first < size.count; first += kBatch) {
    const std::size_t n = std::min(kBatch, size.count - first);
    std::vector<std::string> ids(n);
    std::vector<std::vector<float>> vectors(n, std::vector<float>(size.dims));
    std::vector<std::optional<nlohmann::json>> metadata(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t doc = first + i;
      ids[i] = "doc-" + std::to_string(doc);
      source.next(vectors[i].data());
      metadata[i] =
          nlohmann::json{{"group", tagged('g', doc % 100)}, {"half", tagged('h', doc % 2)}};
    }
    if (!index.add_with_metadata(ids, vectors, metadata)) {
      std::fprintf(stderr, "index_scan: adding vectors failed\n");
      std::exit(1);
    }
  }
}

// Our scans of one precision, each thread count measured in turn with the streaming read of as
// many bytes as the index's codes.
void measure_ours(const Options& opt, Report& report, const Size& size,
                  zorv::protocol::VectorPrecision precision) {
  const auto queries = make_queries(size.dims);
  retrieval::QuantizedIndex index(size.dims, precision);
  fill_index(index, size);
  const bool int8 = precision == zorv::protocol::VectorPrecision::Int8;
  const std::size_t bytes = size.count * size.dims * (int8 ? 1 : 2);
  StreamRead stream(bytes);
  const retrieval::Filters none;
  const retrieval::Filters one_percent{{"group", "g0"}};
  const retrieval::Filters half{{"half", "h0"}};
  const struct {
    std::string_view name;
    const retrieval::Filters* filters;
  } filters[] = {{"none", &none}, {"1%", &one_percent}, {"50%", &half}};
  for (const bool shared : {false, true}) {
    index.set_scan_pool(shared ? &retrieval::ScanPool::shared() : nullptr);
    const std::size_t threads = shared ? 1 + retrieval::ScanPool::shared().helpers() : 1;
    std::vector<std::function<void(std::size_t)>> runs;
    runs.emplace_back([&](std::size_t) { stream.read(threads); });
    for (const auto& filter : filters) {
      runs.emplace_back([&](std::size_t i) {
        auto hits = index.search_with_filters(queries[i % kQueries], kTopK, *filter.filters);
        if (!hits || hits->empty()) std::abort();
      });
    }
    const std::vector<double> ms = medians_in_turn(opt, runs);
    for (std::size_t f = 0; f < std::size(filters); ++f)
      report.row(size, int8 ? "int8" : "binary16", threads, filters[f].name, bytes, ms[f + 1]);
    report.row(size, "stream", threads, "none", bytes, ms[0]);
  }
}

#ifdef ZORV_HAVE_FAISS
void measure_faiss(const Options& opt, Report& report, const Size& size,
                   zorv::bench::FaissKind kind) {
  using zorv::bench::FaissKind;
  const auto queries = make_queries(size.dims);
  // The scalar quantizers learn each dimension's range from the first vectors.
  const std::size_t n_train = std::min<std::size_t>(size.count, 100000);
  std::vector<float> batch(std::max(n_train, kBatch) * size.dims);
  VectorSource train_source(kVectorSeed, size.dims);
  for (std::size_t i = 0; i < n_train; ++i) train_source.next(batch.data() + i * size.dims);
  auto index = zorv::bench::make_faiss_scan(kind, size.dims, batch.data(), n_train);

  VectorSource source(kVectorSeed, size.dims);
  for (std::size_t first = 0; first < size.count; first += kBatch) {
    const std::size_t n = std::min(kBatch, size.count - first);
    for (std::size_t i = 0; i < n; ++i) source.next(batch.data() + i * size.dims);
    index->add(batch.data(), n);
  }
  std::vector<float>().swap(batch);
  const std::size_t bytes = size.count * size.dims *
                            (kind == FaissKind::FlatIp ? 4
                             : kind == FaissKind::Sq8  ? 1
                                                       : 2);
  volatile long sink = 0;
  const double ms = median_ms(
      opt, [&](std::size_t i) { sink = index->search(queries[i % kQueries].data(), kTopK); });
  report.row(size, zorv::bench::faiss_kind_name(kind), 1, "none", bytes, ms);
}
#endif

std::optional<std::vector<Size>> parse_sizes(const std::string& text) {
  std::vector<Size> sizes;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const std::size_t x = item.find('x');
    if (x == std::string::npos) return std::nullopt;
    const auto count = std::strtoull(item.substr(0, x).c_str(), nullptr, 10);
    const auto dims = std::strtoull(item.substr(x + 1).c_str(), nullptr, 10);
    if (count == 0 || dims == 0) return std::nullopt;
    sizes.push_back({count, dims});
    start = end + 1;
  }
  if (sizes.empty()) return std::nullopt;
  return sizes;
}

int run(const Options& opt) {
  std::FILE* out = stdout;
  if (!opt.csv.empty()) {
    out = std::fopen(opt.csv.c_str(), "w");
    if (out == nullptr) {
      std::perror(opt.csv.c_str());
      return 1;
    }
  }
  std::fprintf(
      stderr, "index_scan: kernels %s, scan pool helpers %zu\n",
      std::string(retrieval::kernels::simd_level_name(retrieval::kernels::detected_simd_level()))
          .c_str(),
      retrieval::ScanPool::shared().helpers());
  Report report(out);
  for (const Size& size : opt.sizes) {
    std::fprintf(stderr, "%zu x %zu\n", size.count, size.dims);
    measure_ours(opt, report, size, zorv::protocol::VectorPrecision::Int8);
    measure_ours(opt, report, size, zorv::protocol::VectorPrecision::Fp16);
#ifdef ZORV_HAVE_FAISS
    using zorv::bench::FaissKind;
    if (opt.faiss) {
      for (const auto kind : {FaissKind::FlatIp, FaissKind::Sq8, FaissKind::SqFp16})
        measure_faiss(opt, report, size, kind);
    }
#endif
  }
  if (out != stdout) std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      opt.quick = true;
    } else if (arg == "--no-faiss") {
      opt.faiss = false;
    } else if (arg == "--cpu-time") {
      opt.cpu_time = true;
    } else if (arg == "--csv" && i + 1 < argc) {
      opt.csv = argv[++i];
    } else if (arg == "--sizes" && i + 1 < argc) {
      sizes = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      opt.seconds = std::strtod(argv[++i], nullptr);
    } else {
      std::fprintf(stderr,
                   "usage: index_scan [--quick] [--no-faiss] [--cpu-time] [--csv FILE] "
                   "[--sizes NxD,...] [--seconds S]\n");
      return 2;
    }
  }
  if (opt.quick) {
    opt.seconds = std::min(opt.seconds, 0.25);
    opt.min_runs = 3;
  }
  if (!sizes.empty()) {
    auto parsed = parse_sizes(sizes);
    if (!parsed) {
      std::fprintf(stderr, "index_scan: --sizes wants COUNTxDIMS[,COUNTxDIMS...]\n");
      return 2;
    }
    opt.sizes = std::move(*parsed);
  } else if (opt.quick) {
    opt.sizes = {{10'000, 384}, {100'000, 384}, {1'000'000, 384}, {100'000, 768}};
  } else {
    opt.sizes = {{10'000, 384}, {100'000, 384}, {1'000'000, 384}, {4'000'000, 384}, {100'000, 768}};
  }
  try {
    return run(opt);
  } catch (const std::exception& e) {  // FAISS reports its failures as exceptions
    std::fprintf(stderr, "index_scan: %s\n", e.what());
    return 1;
  }
}
