/*
 * Parses the text of search options and builds the request object from a SearchArgs. The parsers
 * return a value or a reason and do not name the option, so they also serve as command-line
 * checks; search_params() adds the option's name and stops at the first invalid one.
 */
#include "cli/search_params.h"

#include <charconv>
#include <cmath>

#include "cli/where_option.h"

namespace zorv::cli {
namespace {

bool in_diversity_range(double x) {
  // Both comparisons are false for NaN, so it counts as out of range.
  return x > 0 && x <= 1;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_max_per(const std::string& text) {
  auto eq = text.rfind('=');
  if (eq == std::string::npos) {
    return std::unexpected("expected KEY=N (at most N hits per value of KEY), got '" + text + "'");
  }
  std::string key = text.substr(0, eq);
  std::string count = text.substr(eq + 1);
  if (key.empty()) return std::unexpected("the key before '=' is empty in '" + text + "'");
  unsigned n = 0;
  // For an unsigned target from_chars takes no sign and no leading space and reports overflow. It
  // stops quietly at the first other character, so "2x" is caught only by comparing end with the
  // end of the text.
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (count.empty() || ec != std::errc() || end != count.data() + count.size() || n == 0) {
    return std::unexpected("N in KEY=N must be a positive integer, got '" + count + "'");
  }
  return nlohmann::json{{"key", key}, {"count", n}};
}

std::expected<double, std::string> parse_number(const std::string& text) {
  double x = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  // from_chars accepts "nan" and "inf", hence the isfinite test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(x)) {
    return std::unexpected("expected a number, got '" + text + "'");
  }
  return x;
}

std::expected<double, std::string> parse_diversity(const std::string& text) {
  auto x = parse_number(text);
  if (!x || !in_diversity_range(*x)) {
    return std::unexpected("expected a number in (0, 1] (1 is plain relevance), got '" + text +
                           "'");
  }
  return *x;
}

std::expected<nlohmann::json, std::string> search_params(const SearchArgs& args) {
  nlohmann::json filters = nlohmann::json::object();
  for (const auto& f : args.filters) {
    // Split at the first '=', unlike KEY=N: "a=b=c" gives the key "a" and the value "b=c". Values
    // stay strings, and a repeated key keeps the last one.
    auto eq = f.find('=');
    if (eq == std::string::npos || eq == 0) {
      return std::unexpected("--filter needs key=value, got '" + f + "'");
    }
    filters[f.substr(0, eq)] = f.substr(eq + 1);
  }
  nlohmann::json params = {{"namespace", args.name_space},
                           {"query", args.query},
                           {"rerank", args.rerank},
                           {"top_k", args.top_k}};
  // The service's own default is "dense"; say so only for the other modes.
  if (args.mode != "dense") params["mode"] = args.mode;
  if (!filters.empty()) params["filters"] = filters;
  if (args.where) {
    auto where = parse_where(*args.where, EmptyWhere::allowed);
    if (!where) return std::unexpected("--where: " + where.error());
    params["where"] = std::move(*where);
  }
  // Presence decides, not the value: a minimum of 0.0 is still sent. The range is checked again
  // because a SearchArgs can be filled without the command line.
  if (args.min_score) {
    if (!std::isfinite(*args.min_score)) return std::unexpected("--min-score: expected a number");
    params["min_score"] = *args.min_score;
  }
  if (args.max_per) {
    auto max_per = parse_max_per(*args.max_per);
    if (!max_per) return std::unexpected("--max-per: " + max_per.error());
    params["max_per"] = std::move(*max_per);
  }
  if (args.diversity) {
    if (!in_diversity_range(*args.diversity)) {
      return std::unexpected("--diversity: expected a number in (0, 1] (1 is plain relevance)");
    }
    params["diversity"] = *args.diversity;
  }
  return params;
}

}  // namespace zorv::cli
