// End-to-end load driver for a running zorv_embedderd: throughput of "embed" batches over several
// keep-alive connections, then the latency of single-text calls on one connection.
//
// Usage: zorv_embedderd_load [--host 127.0.0.1] [--port 8092] [--connections 4] [--batch 1000]
//        [--seconds 5] [--quality 1] [--text-bytes 90] [--latency-calls 2000]

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// parse_options raises connections and batch to at least 1, and main relies on that: bodies[0]
// must exist and no batch may be empty.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8092;
  int connections = 4;
  int batch = 1000;
  double seconds = 5;
  int quality = 1;
  std::size_t text_bytes = 90;
  int latency_calls = 2000;
};

// Deterministic sentences of common-looking words, about `bytes` long each.
std::vector<std::string> make_texts(std::size_t count, std::size_t bytes, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {
      "the",     "river",   "capital", "of",       "france",   "paris",   "which",   "planet",
      "known",   "as",      "red",     "mars",     "who",      "wrote",   "hamlet",  "william",
      "play",    "music",   "famous",  "painter",  "ocean",    "largest", "country", "world",
      "king",    "queen",   "england", "war",      "battle",   "year",    "first",   "film",
      "actor",   "novel",   "author",  "island",   "mountain", "highest", "city",    "american",
      "science", "element", "symbol",  "chemical", "football", "team",    "cup",     "olympic"};
  std::vector<std::string> texts;
  // One generator state runs through all the texts, so equal arguments give equal texts in every
  // run, while another seed gives another batch.
  std::uint64_t state = seed;
  auto next = [&state] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    // Whole words are added until the length reaches bytes, so a text runs slightly over. With
    // bytes at 90 and words of at most 8 letters the loop stops at 90 to 98 characters, and the
    // index adds up to 4 more in a batch of 1000.
    while (text.size() < bytes) {
      if (!text.empty()) text.push_back(' ');
      text += kWords[next() % std::size(kWords)];
    }
    // The index keeps the texts of one batch distinct even if the same words are drawn, since no
    // word holds a digit.
    text += " " + std::to_string(i);
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string embed_body(const std::vector<std::string>& texts, int quality) {
  return nlohmann::json{{"id", 1},
                        {"jsonrpc", "2.0"},
                        {"method", "embed"},
                        {"params", {{"quality", quality}, {"texts", texts}}}}
      .dump();
}

// One blocking HTTP connection, reused for every post. io_ is declared before socket_ because
// members are built in that order and the socket needs a live context.
class Connection {
 public:
  Connection(const Options& options) : socket_(io_) {
    // make_address accepts numeric addresses only, so a host name throws here, as does a refused
    // connection.
    socket_.connect({asio::ip::make_address(options.host), options.port});
    // With Nagle's algorithm on, the tail of a request could wait for an acknowledgement, which
    // would distort the latency figures.
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  // Posts one body; returns the answer body, or an empty string on any failure.
  std::string post(const std::string& body) {
    http::request<http::string_body> request{http::verb::post, "/rpc", 11};
    request.set(http::field::host, "embedderd");
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    request.prepare_payload();
    beast::error_code ec;
    http::write(socket_, request, ec);
    if (ec) return {};
    http::response_parser<http::string_body> parser;
    // Beast caps the body size by default, and the answer to a large batch could exceed that cap.
    parser.body_limit(boost::none);
    // A read may take in more bytes than this answer needs. buffer_ is a member so that such bytes
    // are kept for the next call.
    http::read(socket_, buffer_, parser, ec);
    if (ec || parser.get().result_int() != 200) return {};
    return std::move(parser.get().body());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
};

bool check_answer(const std::string& answer, std::size_t expected) {
  // With exceptions turned off, bad JSON gives a discarded value. A result object without
  // embeddings yields null, whose size is 0, so it cannot match a batch of one or more texts.
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  return !parsed.is_discarded() && parsed.contains("result") &&
         parsed["result"]["embeddings"].size() == expected;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", argv[i]);
      std::exit(2);
    }
    // Every option takes a value, so arguments are read two at a time, and from here on the flag's
    // own name is at argv[i - 1].
    const char* value = argv[++i];
    if (arg == "--host")
      o.host = value;
    else if (arg == "--port")
      o.port = static_cast<std::uint16_t>(std::atoi(value));
    else if (arg == "--connections")
      o.connections = std::max(1, std::atoi(value));
    else if (arg == "--batch")
      o.batch = std::max(1, std::atoi(value));
    else if (arg == "--seconds")
      o.seconds = std::atof(value);
    else if (arg == "--quality")
      o.quality = std::atoi(value);
    else if (arg == "--text-bytes")
      o.text_bytes = std::strtoul(value, nullptr, 10);
    else if (arg == "--latency-calls")
      o.latency_calls = std::atoi(value);
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i - 1]);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  // Reuse freed answer buffers instead of mapping fresh pages for every answer (as the daemon
  // does), so that the driver's own page faults do not dominate the measurement.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  try {
    std::vector<std::string> bodies;
    // Bodies are built before the clock starts, so generating text and encoding JSON stay out of
    // the throughput figure. Seeds 7, 8, 9 and so on give each connection its own texts.
    for (int c = 0; c < options.connections; ++c) {
      bodies.push_back(
          embed_body(make_texts(static_cast<std::size_t>(options.batch), options.text_bytes, 7 + c),
                     options.quality));
    }
    {
      // One full answer is parsed and counted here. The timed workers only test for an empty
      // answer, so that parsing does not slow them. The block closes this connection before the
      // timed run.
      Connection probe(options);
      if (!check_answer(probe.post(bodies[0]), static_cast<std::size_t>(options.batch))) {
        std::fprintf(stderr, "the daemon gave an unexpected answer\n");
        return 1;
      }
    }

    std::atomic<std::uint64_t> texts{0}, calls{0}, failures{0}, sent{0}, received{0};
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.seconds));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < options.connections; ++c) {
      // c is captured by value because the loop changes it while threads run; the rest is shared
      // by reference and stays alive until the joins below.
      threads.emplace_back([&, c] {
        Connection connection(options);
        // The deadline is tested only between requests, so a batch under way is finished and
        // counted. If the last one ends at 5.2 s in a 5 s run, elapsed is about 5.2 and the rates
        // stay right.
        while (Clock::now() < deadline) {
          std::string answer = connection.post(bodies[static_cast<std::size_t>(c)]);
          // A failure ends this worker for good, so failures can be at most the number of
          // connections.
          if (answer.empty()) {
            ++failures;
            return;
          }
          texts += static_cast<std::uint64_t>(options.batch);
          ++calls;
          sent += bodies[static_cast<std::size_t>(c)].size();
          received += answer.size();
        }
      });
    }
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The MB figures count JSON bodies without HTTP headers, in units of 1048576 bytes.
    std::printf(
        "throughput: %d connections x %d texts of ~%zu bytes, quality %d: %.0f texts/s, "
        "%.1f calls/s, %.1f MB/s in, %.1f MB/s out, %llu failures\n",
        options.connections, options.batch, options.text_bytes, options.quality,
        static_cast<double>(texts.load()) / elapsed, static_cast<double>(calls.load()) / elapsed,
        static_cast<double>(sent.load()) / elapsed / 1048576.0,
        static_cast<double>(received.load()) / elapsed / 1048576.0,
        static_cast<unsigned long long>(failures.load()));

    // Zero or fewer calls skip this phase, which also keeps micros from being empty in the mean
    // and percentile steps.
    if (options.latency_calls > 0) {
      Connection connection(options);
      std::string body = embed_body(make_texts(1, options.text_bytes, 99), options.quality);
      std::vector<double> micros;
      for (int i = 0; i < options.latency_calls; ++i) {
        auto t0 = Clock::now();
        if (connection.post(body).empty()) {
          std::fprintf(stderr, "single-text call failed\n");
          return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::sort(micros.begin(), micros.end());
      // Picks a percentile by position in the sorted times: with 2000 calls, 0.5 gives index 1000
      // and 0.99 gives index 1980. The min keeps the index inside the vector.
      auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
      };
      double mean = 0;
      for (double m : micros) mean += m;
      mean /= static_cast<double>(micros.size());
      std::printf(
          "latency: single-text embed, %d calls: mean %.0f us, p50 %.0f us, p99 %.0f us, "
          "max %.0f us\n",
          options.latency_calls, mean, at(0.5), at(0.99), micros.back());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
