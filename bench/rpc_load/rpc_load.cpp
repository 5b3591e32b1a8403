// Load driver for the service: N keep-alive connections over its Unix socket send a fixed number
// of JSON-RPC requests in total; prints requests per second and latency percentiles.
//
//   rpc_load --socket PATH [--connections 8] [--requests 200000] [--method health]
//            [--params JSON | --params-file FILE] [--warmup 2000] [--via rpc|mcp] [--idle 0]
//
// With --via mcp, each call goes to "/mcp" as a "tools/call" of the method's tool (its first "."
// becomes "_") with the params object as the tool's arguments; a result with "isError" counts as
// a failure.
//
// With --params-file, request i sends line i (modulo the line count) of FILE as its params, so
// that for example every search has its own query instead of one that the cache answers.
//
// With --idle N, N more connections each make one call before the measured run and then stay open
// and silent until it ends: the cost of many idle keep-alive clients to the busy ones.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/unix_socket_client.h"

namespace {

struct Options {
  std::string socket;
  int connections = 8;
  long requests = 200000;
  long warmup = 2000;
  std::string method = "health";
  std::string params;
  std::string params_file;
  std::string via = "rpc";
  long idle = 0;
};

// Reads one answer; false when the connection fails, on a non-200 or a JSON-RPC error, and with
// --via mcp on a tool result with "isError".
bool read_answer(int fd, std::string& buf, bool mcp) {
  const auto response = zorv::bench::read_response(fd, buf);
  if (!response) return false;
  const bool ok = response->ok && !zorv::bench::is_rpc_error(response->body) &&
                  (!mcp || response->body.find("\"isError\":true") == std::string_view::npos);
  buf.erase(0, response->size);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--socket")
      opt.socket = value;
    else if (key == "--connections")
      opt.connections = std::stoi(value);
    else if (key == "--requests")
      opt.requests = std::stol(value);
    else if (key == "--warmup")
      opt.warmup = std::stol(value);
    else if (key == "--method")
      opt.method = value;
    else if (key == "--params")
      opt.params = value;
    else if (key == "--params-file")
      opt.params_file = value;
    else if (key == "--via")
      opt.via = value;
    else if (key == "--idle")
      opt.idle = std::stol(value);
  }
  const bool mcp = opt.via == "mcp";
  if (opt.socket.empty() || (!mcp && opt.via != "rpc")) {
    std::fprintf(stderr,
                 "usage: rpc_load --socket PATH [--connections N] [--requests N] "
                 "[--method NAME] [--params JSON | --params-file FILE] [--via rpc|mcp] "
                 "[--idle N]\n");
    return 2;
  }
  std::vector<std::string> param_lines;
  if (!opt.params_file.empty()) {
    std::ifstream in(opt.params_file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) param_lines.push_back(line);
    }
    if (param_lines.empty()) {
      std::fprintf(stderr, "no params in %s\n", opt.params_file.c_str());
      return 2;
    }
  } else {
    param_lines.push_back(opt.params);
  }
  std::vector<std::string> requests;
  for (const auto& params : param_lines) {
    std::string body;
    if (mcp) {
      std::string tool = opt.method;
      if (auto dot = tool.find('.'); dot != std::string::npos) tool[dot] = '_';
      body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
             "\",\"arguments\":" + (params.empty() ? std::string("{}") : params) + "}}";
    } else {
      body = R"({"jsonrpc":"2.0","id":1,"method":")" + opt.method + "\"";
      if (!params.empty()) body += ",\"params\":" + params;
      body += "}";
    }
    requests.push_back(zorv::bench::http_post(mcp ? "/mcp" : "/rpc", body));
  }

  // Warm-up on one connection.
  {
    int fd = zorv::bench::connect_unix(opt.socket);
    std::string buf;
    for (long i = 0; i < opt.warmup; ++i) {
      const auto& request = requests[static_cast<std::size_t>(i) % requests.size()];
      if (!zorv::bench::write_all(fd, request) || !read_answer(fd, buf, mcp)) {
        std::fprintf(stderr, "warm-up request failed\n");
        return 1;
      }
    }
    close(fd);
  }

  std::vector<int> idle_fds;
  for (long i = 0; i < opt.idle; ++i) {
    int fd = zorv::bench::connect_unix(opt.socket);
    std::string buf;
    if (!zorv::bench::write_all(fd, requests[0]) || !read_answer(fd, buf, mcp)) {
      std::fprintf(stderr, "idle connection %ld: its first request failed\n", i);
      return 1;
    }
    idle_fds.push_back(fd);
  }

  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(opt.connections));
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < opt.connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = zorv::bench::connect_unix(opt.socket);
      std::string buf;
      auto& mine = latencies[static_cast<std::size_t>(c)];
      for (long i = next.fetch_add(1); i < opt.requests; i = next.fetch_add(1)) {
        // Warm-up took the first lines; measured requests start after them.
        const auto& request = requests[static_cast<std::size_t>(i + opt.warmup) % requests.size()];
        auto t0 = std::chrono::steady_clock::now();
        if (!zorv::bench::write_all(fd, request) || !read_answer(fd, buf, mcp)) {
          failures.fetch_add(1);
          close(fd);
          fd = zorv::bench::connect_unix(opt.socket);
          buf.clear();
          continue;
        }
        mine.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf(
      "via=%s method=%s connections=%d requests=%zu failures=%ld seconds=%.3f rps=%.0f "
      "p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f idle=%zu\n",
      opt.via.c_str(), opt.method.c_str(), opt.connections, all.size(), failures.load(), seconds,
      all.size() / seconds, pct(0.50), pct(0.99), pct(0.999), all.empty() ? 0.0 : all.back(),
      idle_fds.size());
  for (int fd : idle_fds) close(fd);
  return failures.load() == 0 ? 0 : 1;
}
