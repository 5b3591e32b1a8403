// Decoding of the embedding daemon's answers. "embed" answers can hold millions of numbers, so
// they are read straight into EmbeddingEntry records instead of a JSON tree: by the fast reader
// (embedderd_answer_reader.h) when it takes the answer, otherwise by a SAX handler, whose
// messages are the ones callers see for malformed answers.

#include <cmath>
#include <limits>

#include "embedder/daemon_client/embedderd_answer_reader.h"
#include "embedder/daemon_client/embedderd_client.h"

namespace zorv::embedder {
namespace {

// A JSON number as a 32-bit float, converted explicitly: numbers beyond the float range become
// infinities of their sign and NaN stays NaN (a plain cast of such a double is undefined).
float to_f32(double value) {
  // NaN compares false with every number, so it would pass the range test below; it is settled
  // first and comes back as the quiet NaN.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // The comparison is made in double, before the narrowing: 3.5e38 lies above the float maximum of
  // about 3.4028e38 and becomes +infinity, -3.5e38 becomes -infinity. Tiny values go on to the
  // cast and round to a small float or to zero.
  if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    const float inf = std::numeric_limits<float>::infinity();
    return value > 0 ? inf : -inf;
  }
  return static_cast<float>(value);
}

using Json = nlohmann::json;

// The two flags tell a member that was absent from one that was sent as 0 or as an empty string;
// close() refuses the object unless both are set.
struct DaemonError {
  std::int64_t code = 0;
  std::string message;
  bool has_code = false;
  bool has_message = false;
};

// Reads {"result": {"embeddings": [...], "precision": ...}, "error": {...}} and skips the rest.
class EmbedAnswerHandler final : public nlohmann::json_sax<Json> {
 public:
  // Filled as soon as the "result" object opens, so it may hold half an answer when parsing stops;
  // parse_embed_answer_sax looks at it only after the whole body was read without a problem.
  std::optional<EmbedResponse> result;
  std::optional<DaemonError> error;
  std::string problem;  // first decoding problem; parsing stops there

  // The value callbacks all end in scalar(), which gets the kind of token, the number as a double,
  // whether it is an integer token within -128..127, and the text of a string. Returning false
  // from a callback ends the parse.
  bool null() override { return scalar(Kind::Null, 0, false, {}); }
  bool boolean(bool) override { return scalar(Kind::Other, 0, false, {}); }
  bool number_integer(number_integer_t v) override {
    // The int8 test is made on the integer itself, since the double may already be rounded for
    // large magnitudes.
    return scalar(Kind::Integer, static_cast<double>(v), v >= -128 && v <= 127, {});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Kind::Integer, static_cast<double>(v), v <= 127, {});
  }
  bool number_float(number_float_t v, const string_t&) override {
    // A number written with a fraction or exponent does not count as int8, even when its value is
    // whole: 1.0 clears values_all_i8 while 1 does not.
    return scalar(Kind::Float, v, false, {});
  }
  bool string(string_t& s) override { return scalar(Kind::String, 0, false, std::move(s)); }
  bool binary(binary_t&) override { return scalar(Kind::Other, 0, false, {}); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool key(string_t& k) override {
    // The name stays in place until the next key. After a nested object closes it is out of date,
    // but the next member of the parent brings its own key before its value, and array contexts do
    // not consult it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // An earlier problem is kept, because the first one explains why reading stopped.
    if (problem.empty()) problem = ex.what();
    (void)position;
    return false;
  }

 private:
  enum class Kind { Null, Integer, Float, String, Other };
  // The role of an open container, which decides how the values directly inside it are read.
  // Whatever is opened inside Skip is Skip as well, so an unknown member is passed over at any
  // depth.
  enum class Ctx { Root, Result, Error, Embeddings, Entry, Values, Skip };
  struct Frame {
    Ctx ctx;
    bool object;
  };

  // Within the class this name hides the fail() that builds a Result. It records the message and
  // returns false, so that callbacks can stop the parser with one return.
  bool fail(std::string message) {
    if (problem.empty()) problem = std::move(message);
    return false;
  }

  Ctx top() const { return stack_.empty() ? Ctx::Skip : stack_.back().ctx; }
  // Usable only in the Entry and Values contexts, where open() has already created the result and
  // appended the record being filled.
  EmbeddingEntry& entry() { return result->embeddings.back(); }

  bool scalar(Kind kind, double value, bool is_i8, std::string text) {
    // With no container open, the scalar is the whole document, such as a bare 5.
    if (stack_.empty()) return fail("invalid type: expected a JSON-RPC response object");
    switch (top()) {
      case Ctx::Skip:
        return true;
      case Ctx::Root:
        // Members other than result/error are skipped; a null result or error counts as absent.
        if ((key_ == "result" || key_ == "error") && kind != Kind::Null) {
          return fail("invalid type for field `" + key_ + "`");
        }
        return true;
      case Ctx::Result:
        // A null precision leaves the optional as it was, which for a first mention means unset;
        // decode_entry then falls back to its default.
        if (key_ == "precision") {
          if (kind == Kind::String)
            result->precision = std::move(text);
          else if (kind != Kind::Null)
            return fail("invalid type for field `precision`, expected a string");
        } else if (key_ == "model_id") {
          // Informative: a daemon that writes something else here is not wrong, only silent.
          if (kind == Kind::String) result->model_id = std::move(text);
        } else if (key_ == "embeddings") {
          // Null is refused here as well, unlike for precision: the member must be an array.
          return fail("invalid type for field `embeddings`, expected a sequence");
        }
        return true;
      case Ctx::Error:
        // Only an integer token will do: 7 is taken, while 7.0, "7" and null are refused.
        if (key_ == "code") {
          if (kind != Kind::Integer || !std::isfinite(value) ||
              value > static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
            return fail("invalid type for field `code`, expected i64");
          }
          error->code = static_cast<std::int64_t>(value);
          error->has_code = true;
        } else if (key_ == "message") {
          if (kind != Kind::String)
            return fail("invalid type for field `message`, expected a string");
          error->message = std::move(text);
          error->has_message = true;
        }
        return true;
      case Ctx::Embeddings:
        return fail("invalid type: expected struct EmbeddingEntry");
      case Ctx::Entry:
        // A scalar in place of the array is recorded, not refused. The parse goes on, and
        // decode_entry reports the entry when it finds values_is_array false.
        if (key_ == "values") {
          has_values_ = true;
          entry().values_is_array = false;
        } else if (key_ == "precision") {
          if (kind == Kind::String)
            entry().precision = std::move(text);
          else if (kind != Kind::Null)
            return fail("invalid type for field `precision`, expected a string");
        } else if (key_ == "scale") {
          if (kind == Kind::Integer || kind == Kind::Float)
            entry().scale = to_f32(value);
          else if (kind != Kind::Null)
            return fail("invalid type for field `scale`, expected f32");
        }
        return true;
      case Ctx::Values: {
        // A non-number adds nothing to `values` and only clears the flags, so [1,"2"] leaves one
        // value. The vector's size equals the array's length only while values_all_numbers holds.
        auto& e = entry();
        if (kind == Kind::Integer || kind == Kind::Float) {
          e.values.push_back(value);
          if (!is_i8) e.values_all_i8 = false;
        } else {
          e.values_all_numbers = false;
          e.values_all_i8 = false;
        }
        return true;
      }
    }
    return true;
  }

  bool open(bool object) {
    // The first container is the document itself and has to be an object; an answer wrapped in an
    // array stops here.
    if (stack_.empty()) {
      if (!object) return fail("invalid type: sequence, expected a JSON-RPC response object");
      stack_.push_back({Ctx::Root, true});
      return true;
    }
    // Containers not matched below keep this role, which is how unknown members, and a model_id
    // that is an object or array, are passed over.
    Ctx next = Ctx::Skip;
    switch (top()) {
      case Ctx::Skip:
        break;
      case Ctx::Root:
        if (key_ == "result") {
          if (!object) return fail("invalid type: sequence, expected struct EmbedResponse");
          // A second "result" object starts from an empty record and must bring its own
          // embeddings; nothing of the first is merged in.
          result.emplace();
          has_embeddings_ = false;
          next = Ctx::Result;
        } else if (key_ == "error") {
          if (!object) return fail("invalid type: sequence, expected struct RpcError");
          error.emplace();
          next = Ctx::Error;
        }
        break;
      case Ctx::Result:
        if (key_ == "embeddings") {
          if (object) return fail("invalid type: map, expected a sequence for field `embeddings`");
          // When the member is repeated the last array wins: entries collected from an earlier one
          // are dropped.
          result->embeddings.clear();
          has_embeddings_ = true;
          next = Ctx::Embeddings;
        } else if (key_ == "precision") {
          return fail("invalid type for field `precision`, expected a string");
        }
        break;
      case Ctx::Error:
        if (key_ == "code" || key_ == "message") {
          return fail("invalid type for field `" + key_ + "`");
        }
        break;
      case Ctx::Embeddings:
        if (!object) return fail("invalid type: sequence, expected struct EmbeddingEntry");
        // The record is appended before its members are read, and entry() refers to it until the
        // next one opens. has_values_ starts again with it, so that values of the previous entry
        // cannot satisfy this one.
        result->embeddings.emplace_back();
        has_values_ = false;
        next = Ctx::Entry;
        break;
      case Ctx::Entry:
        if (key_ == "values") {
          has_values_ = true;
          auto& e = entry();
          // Everything about the values is reset, so a repeated member replaces the earlier one.
          // Both flags start true and are only cleared later, which makes an empty array count as
          // all numbers and all int8.
          e.values.clear();
          e.values_is_array = !object;
          e.values_all_numbers = true;
          e.values_all_i8 = true;
          next = object ? Ctx::Skip : Ctx::Values;
        } else if (key_ == "precision" || key_ == "scale") {
          return fail("invalid type for field `" + key_ + "`");
        }
        break;
      case Ctx::Values:
        // A nested container is not a number: [1,[2]] keeps the 1, clears both flags, and passes
        // over the inner array as Skip.
        entry().values_all_numbers = false;
        entry().values_all_i8 = false;
        break;
    }
    stack_.push_back({next, object});
    return true;
  }

  bool close() {
    // The role is read before the pop, since afterwards top() would give the parent. Required
    // members are checked on closing because only then is it known that they did not come.
    Ctx ctx = top();
    stack_.pop_back();
    switch (ctx) {
      case Ctx::Result:
        if (!has_embeddings_) return fail("missing field `embeddings`");
        break;
      case Ctx::Error:
        if (!error->has_code) return fail("missing field `code`");
        if (!error->has_message) return fail("missing field `message`");
        break;
      case Ctx::Entry:
        if (!has_values_) return fail("missing field `values`");
        break;
      default:
        break;
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::string key_;
  // One flag of each sort is enough, as a result cannot lie inside a result nor an entry inside an
  // entry: such inner objects are opened as Skip.
  bool has_embeddings_ = false;
  bool has_values_ = false;
};

std::string error_decoding(std::string_view what) {
  return "error decoding response body: " + std::string(what);
}

}  // namespace

Result<std::vector<float>> decode_entry(const EmbeddingEntry& entry,
                                        const std::optional<std::string>& response_precision) {
  const std::string fp16 = "fp16";
  // The entry's own precision goes before the response's, and "fp16" stands in when neither is
  // given. The reference binds to one of these strings without a copy, so the default has to be a
  // named local that outlives it. Apart from "int8", names are not told apart: their numbers are
  // converted directly.
  const std::string& precision =
      entry.precision ? *entry.precision : (response_precision ? *response_precision : fp16);
  if (precision == "int8") {
    if (!entry.scale) return fail("int8 embedding missing scale");
    // The cast to int8 below relies on this test; a value such as 128 would not keep its meaning
    // there.
    if (!entry.values_is_array || !entry.values_all_i8) {
      return fail(error_decoding("int8 values must be integers in -128..127"));
    }
    // A step of 127 stands for the full scale. With scale 0.75, the value 127 gives about 0.75, 0
    // gives 0 and -128 gives about -0.756, slightly beyond the scale.
    const float factor = *entry.scale / 127.0f;
    std::vector<float> out(entry.values.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<float>(static_cast<std::int8_t>(entry.values[i])) * factor;
    }
    return out;
  }
  // Non-numbers were left out while reading, so without this test [1,"2"] would come back as a
  // vector of one element.
  if (!entry.values_is_array || !entry.values_all_numbers) {
    return fail(error_decoding("embedding values must be an array of numbers"));
  }
  std::vector<float> out(entry.values.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = to_f32(entry.values[i]);
  return out;
}

DaemonModel parse_health_body(std::string_view body) {
  DaemonModel out;
  auto parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // either; both cases return the default model instead of an error.
  if (!parsed.is_object()) return out;
  if (auto it = parsed.find("model"); it != parsed.end() && it->is_string()) {
    out.name = it->get<std::string>();
  }
  if (auto it = parsed.find("model_id"); it != parsed.end() && it->is_string()) {
    out.id = it->get<std::string>();
  } else {
    // Without a string "model_id" the model's name serves as its id; when that is missing too, the
    // id is a copy of the name's default.
    out.id = out.name;
  }
  if (auto it = parsed.find("dimensions"); it != parsed.end()) out.dimensions = *it;
  return out;
}

Result<EmbedResponse> parse_embed_answer(std::string_view body) {
  // A declined body is read again from its beginning by the SAX reader, so nothing the fast reader
  // had collected is carried over.
  if (auto answer = read_embed_answer(body)) return std::move(*answer);
  return parse_embed_answer_sax(body);
}

Result<EmbedResponse> parse_embed_answer_sax(std::string_view body) {
  EmbedAnswerHandler handler;
  bool ok = false;
  try {
    ok = Json::sax_parse(body, &handler);
  } catch (const std::exception& e) {
    // What is thrown while reading, such as a failed allocation, is returned as a decoding error
    // instead of leaving the function.
    return fail(error_decoding(e.what()));
  }
  if (!ok || !handler.problem.empty()) {
    return fail(error_decoding(handler.problem.empty() ? "invalid JSON" : handler.problem));
  }
  // The error is looked at before the result, so an answer with both fails. Code 7 with message
  // "x" gives "embedderd embed error 7: x".
  if (handler.error) {
    return fail("embedderd embed error " + std::to_string(handler.error->code) + ": " +
                handler.error->message);
  }
  if (!handler.result) return fail("embedderd embed returned neither result nor error");
  return std::move(*handler.result);
}

Result<std::vector<RerankHit>> parse_rerank_answer(std::string_view body) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fail(error_decoding("invalid JSON"));
  if (!doc.is_object()) return fail(error_decoding("expected a JSON-RPC response object"));
  // An error member that is null counts as absent, and reading goes on to the result.
  if (auto err = doc.find("error"); err != doc.end() && !err->is_null()) {
    auto code = err->is_object() ? err->find("code") : err->end();
    auto message = err->is_object() ? err->find("message") : err->end();
    // For an error that is not an object the first test already decides, so the two iterators are
    // dereferenced only when they point at real members.
    if (!err->is_object() || code == err->end() || message == err->end() ||
        !code->is_number_integer() || !message->is_string()) {
      return fail(error_decoding("invalid error object"));
    }
    return fail("embedderd rerank error " + std::to_string(code->get<std::int64_t>()) + ": " +
                message->get<std::string>());
  }
  auto result = doc.find("result");
  // A missing or null result is an empty list of hits here, whereas an embed answer without a
  // result is an error.
  if (result == doc.end() || result->is_null()) return std::vector<RerankHit>{};
  if (!result->is_array()) return fail(error_decoding("rerank result must be a sequence"));
  std::vector<RerankHit> hits;
  hits.reserve(result->size());
  for (const auto& item : *result) {
    // One malformed hit fails the whole answer; the hits already collected are dropped with the
    // vector.
    if (!item.is_object()) return fail(error_decoding("expected struct Hit"));
    auto id = item.find("id");
    auto score = item.find("score");
    if (id == item.end() || !id->is_string()) return fail(error_decoding("missing field `id`"));
    if (score == item.end() || !score->is_number()) {
      return fail(error_decoding("missing field `score`"));
    }
    RerankHit hit{id->get<std::string>(), static_cast<float>(score->get<double>()), std::nullopt};
    if (auto md = item.find("metadata"); md != item.end() && !md->is_null()) hit.metadata = *md;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace zorv::embedder
