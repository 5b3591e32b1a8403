#pragma once
// For tests: seeded random metadata and `where` expressions that reach every rule: numbers
// written as integers and as floats, strings from a small alphabet (so that equalities and
// ranges hit), booleans, nulls, arrays, nested objects, paths that hold a string in some
// documents and an object in others, keys holding '.', metadata absent or not an object.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zorv::embedder::retrieval::testing {

class RandomWhereData {
 public:
  explicit RandomWhereData(unsigned seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  nlohmann::json number() {
    switch (below(6)) {
      case 0:
        return static_cast<double>(below(5));  // a float equal to an integer
      case 1:
        return 0.5 + static_cast<double>(below(4));
      case 2:
        return -static_cast<int>(below(3));
      default:
        return below(5);
    }
  }

  std::string string() {
    static const char* const kStrings[] = {"", "a", "b", "ab", "ba", "A", "abc", "é", "1"};
    return kStrings[below(std::size(kStrings))];
  }

  nlohmann::json scalar() {
    switch (below(8)) {
      case 0:
        return nullptr;
      case 1:
        return below(2) == 0;
      case 2:
      case 3:
      case 4:
        return number();
      default:
        return string();
    }
  }

  // A value nested at most `depth` more levels.
  nlohmann::json value(std::size_t depth = 2) {
    const std::size_t pick = below(10);
    if (depth > 0 && pick == 0) {
      nlohmann::json array = nlohmann::json::array();
      for (std::size_t i = below(4); i > 0; --i) array.push_back(value(depth - 1));
      return array;
    }
    if (depth > 0 && pick == 1) return object(depth - 1);
    return scalar();
  }

  nlohmann::json object(std::size_t depth = 2) {
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = below(5); i > 0; --i) object[key()] = value(depth);
    return object;
  }

  // No metadata, metadata that is not an object, or an object.
  std::optional<nlohmann::json> metadata() {
    switch (below(16)) {
      case 0:
        return std::nullopt;
      case 1:
        return nlohmann::json::array({"a", 1});
      case 2:
        return nlohmann::json("a");
      default:
        return object();
    }
  }

  // A random expression at nesting `level` (1: the top level).
  nlohmann::json expression(std::size_t level = 1) {
    const std::size_t pick = level >= 4 ? 3 + below(7) : below(10);
    switch (pick) {
      case 0:
      case 1: {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 1 + below(3); i > 0; --i) list.push_back(expression(level + 1));
        return {{pick == 0 ? "$and" : "$or", list}};
      }
      case 2:
        return {{"$not", expression(level + 1)}};
      case 3:
        if (below(4) == 0) return nlohmann::json::object();
        [[fallthrough]];
      default: {
        nlohmann::json object = nlohmann::json::object();
        for (std::size_t i = 1 + (below(4) == 0 ? 1 : 0); i > 0; --i) object[path()] = condition();
        return object;
      }
    }
  }

 private:
  std::string key() {
    static const char* const kKeys[] = {"a", "b", "n", "s", "o", "x.y", "x", "t", "A"};
    return kKeys[below(std::size(kKeys))];
  }

  std::string path() {
    static const char* const kPaths[] = {"a", "b",   "n",   "s",   "o",     "o.a",   "o.n",
                                         "x", "x.y", "a.b", "o.o", "o.o.s", "t.x.y", "never"};
    return kPaths[below(std::size(kPaths))];
  }

  nlohmann::json operand() {
    switch (below(5)) {
      case 0:
        return number();
      case 1:
        return string();
      default:
        return scalar();
    }
  }

  // An equality value, or an operator object of one or two operators.
  nlohmann::json condition() {
    if (below(4) == 0) {
      nlohmann::json v = value(1);
      return v.is_object() ? nlohmann::json(scalar()) : v;
    }
    nlohmann::json ops = nlohmann::json::object();
    for (std::size_t i = 1 + (below(3) == 0 ? 1 : 0); i > 0; --i) {
      switch (below(10)) {
        case 0:
          ops["$eq"] = below(3) == 0 ? value(1) : operand();
          break;
        case 1:
          ops["$ne"] = below(3) == 0 ? value(1) : operand();
          break;
        case 2:
          ops[below(2) == 0 ? "$gt" : "$gte"] = below(2) == 0 ? number() : nlohmann::json(string());
          break;
        case 3:
          ops[below(2) == 0 ? "$lt" : "$lte"] = below(2) == 0 ? number() : nlohmann::json(string());
          break;
        case 4:
        case 5: {
          nlohmann::json list = nlohmann::json::array();
          for (std::size_t k = below(5); k > 0; --k)
            list.push_back(below(6) == 0 ? value(1) : operand());
          ops[below(2) == 0 ? "$in" : "$nin"] = list;
          break;
        }
        case 6:
          ops["$exists"] = below(2) == 0;
          break;
        default: {
          nlohmann::json x = operand();
          ops["$contains"] = x.is_null() ? nlohmann::json(string()) : x;
          break;
        }
      }
    }
    return ops;
  }

  std::mt19937 rng_;
};

}  // namespace zorv::embedder::retrieval::testing
