#pragma once
// For tests: random ids, metadata and filters that reach every rule of the filter test (id
// pieces, string and non-string members, ASCII and non-ASCII case, keys absent or unseen).

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "embedder/retrieval/filters.h"

namespace zorv::embedder::retrieval::testing {

class RandomFilterData {
 public:
  // `extra_keys` and `extra_values` add keys k0.. and values v0.. to the pools, to push the
  // number of keys and of distinct values per key past the columns' bounds.
  RandomFilterData(unsigned seed, std::size_t extra_keys = 0, std::size_t extra_values = 0)
      : rng_(seed) {
    for (std::size_t i = 0; i < extra_keys; ++i) keys_.push_back("k" + std::to_string(i));
    for (std::size_t i = 0; i < extra_values; ++i) values_.push_back("v" + std::to_string(i));
  }

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // An id of one to six "::"-separated pieces (pieces may themselves hold ':').
  std::string id() {
    static const char* const kPieces[] = {"x", "X", "p1", "P1", "art", "Art", "", ":", "réd", "b"};
    std::string id;
    const std::size_t pieces = 1 + below(6);
    for (std::size_t i = 0; i < pieces; ++i) {
      if (i > 0) id += "::";
      id += kPieces[below(std::size(kPieces))];
    }
    return id;
  }

  std::string value() {
    std::string v = values_[below(values_.size())];
    // Random ASCII case changes.
    for (char& c : v) {
      if (below(3) == 0) {
        if (c >= 'a' && c <= 'z')
          c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
          c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return v;
  }

  nlohmann::json member_value() {
    switch (below(12)) {
      case 0:
        return 1;
      case 1:
        return 1.0;
      case 2:
        return nullptr;
      case 3:
        return true;
      case 4:
        return nlohmann::json::array({value()});
      case 5:
        return nlohmann::json{{"color", value()}};
      default:
        return value();
    }
  }

  // No metadata, a value that is not an object, or an object of up to five members.
  std::optional<nlohmann::json> metadata() {
    switch (below(10)) {
      case 0:
        return std::nullopt;
      case 1:
        return nlohmann::json::array({"book", value()});
      case 2:
        return nlohmann::json(value());
      case 3:
        return nlohmann::json(nullptr);
      default:
        break;
    }
    nlohmann::json object = nlohmann::json::object();
    const std::size_t members = below(6);
    for (std::size_t i = 0; i < members; ++i) object[keys_[below(keys_.size())]] = member_value();
    return object;
  }

  // One to three filters on keys that documents have, may have, or never have.
  Filters filters() {
    Filters filters;
    const std::size_t n = below(3) == 0 ? 2 + below(2) : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string key = below(8) == 0 ? "never" : keys_[below(keys_.size())];
      filters[key] = below(10) == 0 ? "no such value" : value();
    }
    return filters;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> keys_ = {"book", "page", "topic", "color", "Color", "size", "", "é"};
  std::vector<std::string> values_ = {"red", "RED", "réd", "RÉD",  "x", "",  "p1",
                                      "art", "1",   "1.0", "a::b", "b", "[", "{"};
};

}  // namespace zorv::embedder::retrieval::testing
