/*
 * Turns the JSON values of the shaping parameters into checked C++ values before a search begins.
 * The readers share no state: a null pointer gives an empty optional, a usable value a filled one,
 * and a bad value an error that stops the request. handle_search gathers the results in a
 * ResultShaping.
 */
#include "embedder/api/result_shaping.h"

#include <cmath>
#include <limits>

#include "embedder/api/typed_params.h"

namespace zorv::embedder::api {

std::expected<std::optional<retrieval::Where>, RpcError> read_where(const Json* value) {
  if (value == nullptr) return std::nullopt;
  auto where = retrieval::parse_where(*value);
  if (!where) return std::unexpected(RpcError::invalid_params(where.error().message()));
  // `{}` parses but constrains nothing, so it becomes nullopt and where_or_null() yields nullptr.
  if (where->empty()) return std::nullopt;
  return std::move(*where);
}

std::expected<std::optional<float>, RpcError> read_min_score(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) {
    const double score = value->get<double>();
    // Checked before narrowing: 1e39 is a finite double but lies beyond float's range.
    if (std::isfinite(score) && std::abs(score) <= std::numeric_limits<float>::max()) {
      return static_cast<float>(score);
    }
  }
  return std::unexpected(
      RpcError::invalid_params("Invalid min_score: expected a number, got " + describe(*value)));
}

std::expected<std::optional<MaxPer>, RpcError> read_max_per(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Exactly two members, so an extra or misspelt key is refused rather than ignored.
  if (value->is_object() && value->size() == 2) {
    const auto key = value->find("key");
    const auto count = value->find("count");
    if (key != value->end() && key->is_string() && !key->get_ref<const std::string&>().empty() &&
        count != value->end() && count->is_number_integer() && count->get<std::int64_t>() >= 1) {
      return MaxPer{key->get<std::string>(), static_cast<std::size_t>(count->get<std::uint64_t>())};
    }
  }
  return std::unexpected(RpcError::invalid_params(
      "Invalid max_per: expected {\"key\": a metadata key, \"count\": an integer from 1}, got " +
      describe(*value)));
}

std::expected<std::optional<float>, RpcError> read_diversity(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) {
    const double lambda = value->get<double>();
    // Both comparisons are false for NaN, so it is refused too.
    if (lambda > 0.0 && lambda <= 1.0) return static_cast<float>(lambda);
  }
  return std::unexpected(RpcError::invalid_params(
      "Invalid diversity: expected a number above 0 and at most 1, got " + describe(*value)));
}

}  // namespace zorv::embedder::api
