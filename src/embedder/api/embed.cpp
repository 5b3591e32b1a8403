// "embed": texts to vectors through the embedding pipeline, in the layout of the quality level.

#include <array>
#include <string_view>

#include "base/json/json_util.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/api/typed_params.h"
#include "embedder/retrieval/vector_encoding.h"
#include "protocol/quality.h"

namespace zorv::embedder::api {
namespace {

// Positional calls rely on this order: index 0 is read as the texts and index 1 as the quality
// below.
constexpr std::array<std::string_view, 2> kEmbedNames = {"texts", "quality"};

// The level's compact layout of one vector: fp16 keeps the floats as they are (the name only
// names the layout), int8 gives codes with their scale.
Json embedding_json(const std::vector<float>& vector, protocol::VectorPrecision precision) {
  Json out = Json::object();
  Json values = Json::array();
  if (precision == protocol::VectorPrecision::Fp16) {
    out["precision"] = "fp16";
    for (float v : vector) values.push_back(json::f32(v));
  } else {
    out["precision"] = "int8";
    // The same scale must feed the quantizer and the answer, because codes mean nothing without
    // it. For [0.5, -1.0] the scale is 1.0 and the codes are 64 and -127.
    const float scale = retrieval::int8_scale(vector);
    std::vector<std::int8_t> codes(vector.size());
    retrieval::int8_quantize(vector, scale, codes);
    for (std::int8_t c : codes) values.push_back(static_cast<int>(c));
    out["scale"] = json::f32(scale);
  }
  out["values"] = std::move(values);
  return out;
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_embed(AppState& state, const Json& params) {
  // The start entry is written before the parameters are read, so a call refused for bad texts
  // still leaves it in the log.
  const auto op =
      state.oplog().log_operation_start(OperationType::Embed, kDefaultNamespace, "Embedding texts");
  auto list = normalize_params(params, kEmbedNames);
  if (!list) co_return std::unexpected(list.error());
  auto texts = read_string_list(param_at(*list, 0));
  if (!texts)
    co_return std::unexpected(
        RpcError::invalid_params("Invalid texts: " + texts.error().message()));
  // The low 8 bits of a non-negative integer; anything else is level 1.
  const auto given = as_unsigned(param_at(*list, 1));
  // For example, 258 becomes 258 & 0xFF = 2, while -2, "3" and an absent value become 1.
  const protocol::QualityLevel quality =
      given ? static_cast<protocol::QualityLevel>(*given & 0xFFu) : 1;

  auto vectors = co_await state.embed_cached(*texts, quality);
  if (!vectors) {
    state.oplog().log_operation_error(op, kDefaultNamespace,
                                      "Embedding failed: " + vectors.error().message, 0);
    co_return std::unexpected(vectors.error());
  }
  state.oplog().log_operation_complete(
      op, kDefaultNamespace,
      "Embedded " + std::to_string(texts->size()) + " texts with Q" + std::to_string(quality), 0,
      Json{{"quality", quality}, {"text_count", texts->size()}});

  // Precision, dimensions and model name all come from the level, not from the vectors received. A
  // daemon vector of two numbers at level 2 is still answered with 384 dimensions.
  const protocol::VectorPrecision precision = protocol::quality_precision(quality);
  Json embeddings = Json::array();
  for (const auto& vector : *vectors) embeddings.push_back(embedding_json(vector, precision));
  Json result = Json::object();
  result["dimensions"] = protocol::quality_dimensions(quality);
  result["embeddings"] = std::move(embeddings);
  result["model"] = std::string(protocol::quality_name(quality));
  // Repeated at the top level so that an answer without embeddings still tells its layout.
  result["precision"] = precision == protocol::VectorPrecision::Fp16 ? "fp16" : "int8";
  // The masked number is reported, not the level it behaves like: 9 stays 9 although its model
  // name is "Best".
  result["quality"] = quality;
  co_return result;
}

}  // namespace zorv::embedder::api
