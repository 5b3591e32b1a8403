// "vectors.add" at full speed: fills a namespace with random unit vectors in bodies of about 2 MB
// over 1..N keep-alive connections to the service's Unix socket, and prints the vectors per second
// of the sending alone and the service's CPU time per vector.
//
//   vectors_add_load --socket PATH --pid PID [--namespace scale] [--docs 100000] [--quality 1]
//                    [--dims 384] [--body-mb 2] [--connections 1] [--create 1]
//
// The bodies have the shape bench/scale/drive.py sends: ids "v-0000000" upwards, each vector a
// JSON array of 384 components with 6 decimals, drawn from a pool of 4,096 random unit vectors
// (fixed seed) and cycled. The vector texts are made before the clock starts; a body is then put
// together from them (a copy of about 2 MB) just before it is sent, and the time that takes is
// printed beside the rate so that it is visibly small. Body i holds ids [i * per_body, ...), so
// the stored data does not depend on the number of connections.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/unix_socket_client.h"

namespace {

struct Options {
  std::string socket;
  long pid = 0;
  std::string ns = "scale";
  long docs = 100000;
  int quality = 1;
  int dims = 384;
  double body_mb = 2.0;
  int connections = 1;
  bool create = true;
};

constexpr std::size_t kPoolSize = 4096;
constexpr std::uint64_t kSeed = 17;

// Reads one answer into `answer`; false when the connection fails or the status is not 200.
bool read_answer(int fd, std::string& buf, std::string& answer) {
  const auto response = zorv::bench::read_response(fd, buf);
  if (!response) return false;
  answer.assign(response->body);
  buf.erase(0, response->size);
  return response->ok;
}

// One call whose answer must not be a JSON-RPC error; exits otherwise.
std::string call(int fd, std::string& buf, std::string_view body) {
  std::string answer;
  if (!zorv::bench::write_all(fd, zorv::bench::http_post("/rpc", body)) ||
      !read_answer(fd, buf, answer) || zorv::bench::is_rpc_error(answer)) {
    std::fprintf(stderr, "call failed: %.300s\n", answer.c_str());
    std::exit(1);
  }
  return answer;
}

// User plus system CPU seconds of a process so far.
double cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0.0;
  // Fields after the command: state is field 3, utime 14 and stime 15.
  const char* p = stat.c_str() + close + 2;
  double ticks = 0;
  for (int field = 3; field <= 15 && *p != '\0'; ++field) {
    char* end = nullptr;
    const double value = std::strtod(p, &end);
    if (field >= 14) ticks += value;
    p = end != p ? end : p + 1;
    while (*p == ' ') ++p;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A random unit vector as a JSON array with 6 decimals.
std::string unit_vector_text(std::mt19937_64& rng, int dims) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> v(static_cast<std::size_t>(dims));
  double norm = 0;
  for (double& x : v) {
    x = gauss(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  if (norm == 0) norm = 1;
  std::string out = "[";
  char number[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    std::snprintf(number, sizeof number, "%.6f", v[i] / norm);
    out += number;
  }
  out += ']';
  return out;
}

// The "vectors.add" request of ids [first, first + count).
void build_body(std::string& out, const std::vector<std::string>& pool, const std::string& ns,
                long first, long count) {
  out.clear();
  out += R"({"jsonrpc":"2.0","id":1,"method":"vectors.add","params":{"namespace":")";
  out += ns;
  out += R"(","entries":[)";
  char id[16];
  for (long i = first; i < first + count; ++i) {
    if (i > first) out += ',';
    std::snprintf(id, sizeof id, "v-%07ld", i);
    out += R"({"id":")";
    out += id;
    out += R"(","vector":)";
    out += pool[static_cast<std::size_t>(i) % pool.size()];
    out += '}';
  }
  out += "]}}";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--socket")
      opt.socket = value;
    else if (key == "--pid")
      opt.pid = std::stol(value);
    else if (key == "--namespace")
      opt.ns = value;
    else if (key == "--docs")
      opt.docs = std::stol(value);
    else if (key == "--quality")
      opt.quality = std::stoi(value);
    else if (key == "--dims")
      opt.dims = std::stoi(value);
    else if (key == "--body-mb")
      opt.body_mb = std::stod(value);
    else if (key == "--connections")
      opt.connections = std::max(1, std::stoi(value));
    else if (key == "--create")
      opt.create = value != "0";
  }
  if (opt.socket.empty() || opt.pid <= 0) {
    std::fprintf(stderr,
                 "usage: vectors_add_load --socket PATH --pid PID [--namespace NAME] [--docs N] "
                 "[--quality Q] [--dims D] [--body-mb MB] [--connections N] [--create 0|1]\n");
    return 2;
  }

  std::mt19937_64 rng(kSeed);
  std::vector<std::string> pool;
  pool.reserve(kPoolSize);
  for (std::size_t i = 0; i < kPoolSize; ++i) pool.push_back(unit_vector_text(rng, opt.dims));
  const long per_body =
      std::max(1L, static_cast<long>(opt.body_mb * 1e6 / static_cast<double>(pool[0].size() + 30)));
  const long bodies = (opt.docs + per_body - 1) / per_body;

  if (opt.create) {
    int fd = zorv::bench::connect_unix(opt.socket);
    std::string buf;
    call(fd, buf,
         R"({"jsonrpc":"2.0","id":1,"method":"namespace.create","params":{"name":")" + opt.ns +
             "\",\"quality\":" + std::to_string(opt.quality) + "}}");
    close(fd);
  }

  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  std::atomic<long long> body_bytes{0};
  std::atomic<long long> build_ns{0};
  const double cpu_before = cpu_seconds(opt.pid);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < opt.connections; ++c) {
    threads.emplace_back([&] {
      int fd = zorv::bench::connect_unix(opt.socket);
      std::string buf;
      std::string body;
      std::string request;
      std::string answer;
      for (long b = next.fetch_add(1); b < bodies; b = next.fetch_add(1)) {
        const auto t0 = std::chrono::steady_clock::now();
        const long first = b * per_body;
        build_body(body, pool, opt.ns, first, std::min(per_body, opt.docs - first));
        request = zorv::bench::http_post("/rpc", body);
        build_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
        body_bytes += static_cast<long long>(body.size());
        if (!zorv::bench::write_all(fd, request) || !read_answer(fd, buf, answer) ||
            zorv::bench::is_rpc_error(answer)) {
          if (failures.fetch_add(1) == 0) std::fprintf(stderr, "failed: %.300s\n", answer.c_str());
          close(fd);
          fd = zorv::bench::connect_unix(opt.socket);
          buf.clear();
        }
      }
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = cpu_seconds(opt.pid) - cpu_before;
  const double docs = static_cast<double>(opt.docs);
  std::printf(
      "vectors.add: %ld vectors in %ld bodies of %.2f MB over %d connection(s): %.2f s, %.0f "
      "vectors/s, %.1f MB/s (building bodies: %.2f s of client time); failures=%ld\n",
      opt.docs, bodies, static_cast<double>(body_bytes.load()) / static_cast<double>(bodies) / 1e6,
      opt.connections, seconds, docs / seconds,
      static_cast<double>(body_bytes.load()) / seconds / 1e6,
      static_cast<double>(build_ns.load()) / 1e9, failures.load());
  std::printf("vectors.add service CPU: %.2f s, %.1f us/vector (%.0f vectors per CPU-second)\n",
              cpu, cpu * 1e6 / docs, cpu > 0 ? docs / cpu : 0.0);
  return failures.load() == 0 ? 0 : 1;
}
