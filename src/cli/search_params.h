#pragma once
// What `zorv_embedder search` sends: its arguments, the checks of its options, and the "search"
// params object built from them. An option that was not given adds no member, so a plain search
// asks exactly what it always has.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zorv::cli {

struct SearchArgs {
  std::string query;
  std::string name_space;
  unsigned top_k = 5;
  bool rerank = false;
  std::vector<std::string> filters;  // key=value
  bool json = false;
  std::string mode = "hybrid";         // "dense", "keyword" or "hybrid"
  std::optional<std::string> where;    // a JSON object
  std::optional<double> min_score;     // hits scoring below it are dropped
  std::optional<std::string> max_per;  // KEY=N
  std::optional<double> diversity;     // in (0, 1]; 1 is plain relevance
};

// KEY=N as {"key": KEY, "count": N}, N a positive integer. The text is split at its last '=', so
// a key may itself hold '='. Otherwise why the text is no such pair.
std::expected<nlohmann::json, std::string> parse_max_per(const std::string& text);

// A finite number written in full ("0.5", "-2", "1e-3"), or why `text` is none.
std::expected<double, std::string> parse_number(const std::string& text);

// `text` as a --diversity: a number in (0, 1].
std::expected<double, std::string> parse_diversity(const std::string& text);

// The params of "search" for `args`, or the first invalid option as "--option: why".
std::expected<nlohmann::json, std::string> search_params(const SearchArgs& args);

}  // namespace zorv::cli
