/*
 * Reads a successful embed answer in one forward pass over the JSON text, straight into
 * EmbeddingEntry records. The entry point walks the root object, hands "result" to a reader for
 * the embeddings, and that one hands on each entry and its array of numbers. A shared member loop
 * matches names and refuses repeated ones, and unknown members are walked only to check their
 * syntax. Functions return false to decline, which ends the pass and turns into an empty optional,
 * so a partly filled response is not returned. Values must be consumed in document order, since
 * On-Demand parses as it advances.
 */
#include "embedder/daemon_client/embedderd_answer_reader.h"

#include <simdjson.h>

#include <cmath>
#include <limits>

#include "base/json/number.h"

namespace zorv::embedder {
namespace {

namespace od = simdjson::ondemand;

// Nesting beyond this in members that are only checked is declined (the SAX reader takes it).
constexpr int kMaxSkippedDepth = 64;

// A raw token from simdjson can carry the white space that follows it, so `null }` yields "null "
// and has to be trimmed before it is compared.
std::string_view trim_end(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

// As the SAX reader converts "scale": beyond the float range to an infinity of its sign.
float to_f32(double value) {
  // No NaN branch is needed, as a JSON number cannot spell one.
  if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    const float inf = std::numeric_limits<float>::infinity();
    return value > 0 ? inf : -inf;
  }
  return static_cast<float>(value);
}

// Looks at the token without consuming the value, so the caller can still read it as something
// else when the answer is no.
bool is_null(od::value& value) {
  return trim_end(value.raw_json_token()) == "null";
}

bool read_string(od::value& value, std::string_view& out) {
  // get() returns an error code, which is zero on success, hence the negation. The UTF-8 check
  // runs on the unescaped text, so it also covers what an escape sequence produced.
  return !value.get_string().get(out) && simdjson::validate_utf8(out.data(), out.size());
}

// A string, or null for "absent".
bool read_optional_string(od::value& value, std::optional<std::string>& out) {
  if (is_null(value)) return true;
  std::string_view text;
  if (!read_string(value, text)) return false;
  // The view points into the parser's string buffer, which the next document overwrites, so the
  // text is copied.
  out = std::string(text);
  return true;
}

// Checks a member that the SAX reader skips: it must still be valid JSON.
bool check_json(od::value& value, int depth) {
  od::json_type type;
  // The type is told from the first character alone. That is why the cases below still read the
  // token: `tru` is typed as a boolean and is refused only when compared.
  if (value.type().get(type)) return false;
  switch (type) {
    case od::json_type::object: {
      // Each container uses up one level: starting at 64, the 64th nested container is still read
      // and the 65th is declined. Scalars need no level.
      if (depth == 0) return false;
      od::object object;
      if (value.get_object().get(object)) return false;
      for (auto member : object) {
        if (member.error()) return false;
        od::field field = std::move(member).value_unsafe();
        std::string_view key;
        if (field.unescaped_key().get(key) || !simdjson::validate_utf8(key.data(), key.size())) {
          return false;
        }
        if (!check_json(field.value(), depth - 1)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      if (depth == 0) return false;
      od::array array;
      if (value.get_array().get(array)) return false;
      for (auto item : array) {
        od::value element;
        if (item.get(element) || !check_json(element, depth - 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view text;
      return read_string(value, text);
    }
    case od::json_type::number:
      // The number is converted only to learn whether it is well formed and in range; 01 and 1e400
      // are declined even in a member nobody reads.
      return json::read_number(value.raw_json_token()).has_value();
    case od::json_type::boolean: {
      const auto token = trim_end(value.raw_json_token());
      return token == "true" || token == "false";
    }
    case od::json_type::null:
      return is_null(value);
  }
  return false;
}

// Calls `fn(key, value)` for each member of an object; `known` names may appear once each.
template <std::size_t N, class Fn>
bool for_each_member(od::value& value, const std::string_view (&known)[N], Fn&& fn) {
  od::object object;
  if (value.get_object().get(object)) return false;
  // One bit for each known name. In read_entry "precision" has index 1 and sets the bit worth 2,
  // so a second "precision" finds it set and declines the answer. N must not exceed the number of
  // bits in an unsigned.
  unsigned seen = 0;
  for (auto member : object) {
    if (member.error()) return false;
    od::field field = std::move(member).value_unsafe();
    std::string_view key;
    if (field.unescaped_key().get(key) || !simdjson::validate_utf8(key.data(), key.size())) {
      return false;
    }
    // A name that is not known ends with index N, which lands in the callback's default case; such
    // members may repeat.
    std::size_t index = 0;
    while (index < N && known[index] != key) ++index;
    if (index < N) {
      if ((seen & (1U << index)) != 0) return false;
      seen |= 1U << index;
    }
    if (!fn(index, field.value())) return false;
  }
  return true;
}

bool read_values(od::value& value, EmbeddingEntry& entry, std::size_t expected) {
  od::array array;
  if (value.get_array().get(array)) return false;
  entry.values_is_array = true;
  entry.values_all_numbers = true;
  entry.values_all_i8 = true;
  // The expected count is only a hint for the allocation; an array of another length is read just
  // the same.
  entry.values.reserve(expected);
  for (auto item : array) {
    od::value element;
    if (item.get(element)) return false;
    const auto number = json::read_number(element.raw_json_token());
    if (!number) return false;
    bool is_i8 = false;
    switch (number->kind) {
      case json::Number::Kind::Unsigned:
        is_i8 = number->unsigned_value <= 127;
        break;
      case json::Number::Kind::Signed:
        // The lower bound alone is enough as long as Signed is used only for tokens with a minus
        // sign.
        is_i8 = number->signed_value >= -128;
        break;
      case json::Number::Kind::Float:
        break;
    }
    if (!is_i8) entry.values_all_i8 = false;
    entry.values.push_back(number->value);
  }
  return true;
}

bool read_entry(od::value& value, EmbeddingEntry& entry, std::size_t expected) {
  static constexpr std::string_view kNames[] = {"values", "precision", "scale"};
  bool has_values = false;
  auto member = [&](std::size_t index, od::value& item) {
    switch (index) {
      case 0:
        has_values = true;
        return read_values(item, entry, expected);
      case 1:
        return read_optional_string(item, entry.precision);
      case 2: {
        if (is_null(item)) return true;
        const auto number = json::read_number(item.raw_json_token());
        if (!number) return false;
        entry.scale = to_f32(number->value);
        return true;
      }
      default:
        return check_json(item, kMaxSkippedDepth);
    }
  };
  return for_each_member(value, kNames, member) && has_values;
}

bool read_result(od::value& value, EmbedResponse& out) {
  static constexpr std::string_view kNames[] = {"embeddings", "precision", "model_id"};
  bool has_embeddings = false;
  auto member = [&](std::size_t index, od::value& item) {
    switch (index) {
      case 0: {
        has_embeddings = true;
        od::array array;
        if (item.get_array().get(array)) return false;
        // The length of the previous entry is the hint for the next one. In a batch of 384-number
        // entries, the second and later ones allocate their values once.
        std::size_t dims = 0;
        for (auto element : array) {
          od::value entry;
          if (element.get(entry)) return false;
          if (!read_entry(entry, out.embeddings.emplace_back(), dims)) return false;
          dims = out.embeddings.back().values.size();
        }
        return true;
      }
      case 1:
        return read_optional_string(item, out.precision);
      case 2: {
        // As the SAX reader: a string is taken, anything else is skipped.
        od::json_type type;
        if (item.type().get(type)) return false;
        // Null goes this way too and leaves model_id unset.
        if (type != od::json_type::string) return check_json(item, kMaxSkippedDepth);
        std::string_view text;
        if (!read_string(item, text)) return false;
        out.model_id = std::string(text);
        return true;
      }
      default:
        return check_json(item, kMaxSkippedDepth);
    }
  };
  // The flag is set by the callback during the loop, so it has to stay on the right of the && to
  // be read afterwards.
  return for_each_member(value, kNames, member) && has_embeddings;
}

}  // namespace

std::optional<EmbedResponse> read_embed_answer(std::string_view body) {
  try {
    // simdjson may read past the end of its input, so the body is copied into a buffer with the
    // padding it requires.
    const simdjson::padded_string input(body);
    // Keeping one parser for each thread lets its buffers be reused from call to call. The strings
    // in the response are copies, so nothing returned depends on it.
    thread_local od::parser parser;
    od::document doc;
    if (parser.iterate(input).get(doc)) return std::nullopt;
    od::value root;
    if (doc.get_value().get(root)) return std::nullopt;
    static constexpr std::string_view kNames[] = {"result", "error"};
    EmbedResponse out;
    bool has_result = false;
    auto member = [&](std::size_t index, od::value& item) {
      switch (index) {
        case 0:
          has_result = true;
          return read_result(item, out);
        case 1:
          return is_null(item);  // an error answer is the SAX reader's
        default:
          return check_json(item, kMaxSkippedDepth);
      }
    };
    if (!for_each_member(root, kNames, member) || !has_result) return std::nullopt;
    const char* rest = nullptr;
    // After the root object no token may remain. With a trailing "x" there is still a location to
    // report, and the answer is declined.
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zorv::embedder
