#include "embedder/api/vectors_body.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "embedder/api/body_reading.h"

namespace zorv::embedder::api {
namespace {

using namespace body_reading;

constexpr std::string_view kAdd = "vectors.add";
constexpr std::string_view kSearch = "vectors.search";

// Every reader below returns false for anything it does not accept; nothing is half-accepted.

// A number as the handlers read it: the JSON library's double, refused beyond the float range,
// then cast to float.
bool read_f32(od::value& value, float& out) {
  const auto number = json::read_number(value.raw_json_token());
  if (!number) return false;
  const double d = number->value;
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return false;
  out = static_cast<float>(d);
  return true;
}

bool read_vector(od::value& value, std::vector<float>& out, std::size_t expected) {
  od::array array;
  if (value.get_array().get(array)) return false;
  out.clear();
  out.reserve(expected);
  for (auto item : array) {
    od::value element;
    if (item.get(element)) return false;
    float f = 0;
    if (!read_f32(element, f)) return false;
    out.push_back(f);
  }
  return true;
}

// Calls `fn(index, element)` for each element of an array of at most `max` elements; returns the
// count through `count`.
template <class Fn>
bool for_each_element(od::value& value, std::size_t max, std::size_t& count, Fn&& fn) {
  od::array array;
  if (value.get_array().get(array)) return false;
  count = 0;
  for (auto item : array) {
    od::value element;
    if (item.get(element)) return false;
    if (count == max) return false;
    if (!fn(count, element)) return false;
    ++count;
  }
  return true;
}

// An optional text: absent or null means none.
bool read_text(od::value& value, std::optional<std::string>& out) {
  if (is_null(value)) {
    out.reset();
    return true;
  }
  std::string text;
  if (!read_string(value, text)) return false;
  out = std::move(text);
  return true;
}

// An entry as {"id", "vector", "text"?} or [id, vector, text?].
bool read_entry(od::value& value, storage::RawVector& out, std::size_t dims_hint) {
  od::json_type type;
  if (value.type().get(type)) return false;
  bool has_id = false;
  bool has_vector = false;
  auto member = [&](std::size_t index, od::value& item) {
    switch (index) {
      case 0:
        has_id = true;
        return read_string(item, out.id);
      case 1:
        has_vector = true;
        return read_vector(item, out.vector, dims_hint);
      default:
        return read_text(item, out.text);
    }
  };
  if (type == od::json_type::object) {
    static constexpr std::string_view kNames[] = {"id", "vector", "text"};
    if (!for_each_member(value, kNames, member)) return false;
  } else if (type == od::json_type::array) {
    std::size_t count = 0;
    if (!for_each_element(value, 3, count, member) || count < 2) return false;
  } else {
    return false;
  }
  return has_id && has_vector;
}

bool read_entries(od::value& value, std::vector<storage::RawVector>& out) {
  od::array array;
  if (value.get_array().get(array)) return false;
  std::size_t dims_hint = 0;
  for (auto item : array) {
    od::value element;
    if (item.get(element)) return false;
    storage::RawVector entry;
    if (!read_entry(element, entry, dims_hint)) return false;
    dims_hint = entry.vector.size();
    out.push_back(std::move(entry));
  }
  return true;
}

// The namespace rule of the handlers: null or an empty string means "default". Other types are
// declined (the general path reads them as "default" too, but they are not worth a fast path).
bool read_namespace(od::value& value, std::string& out) {
  if (is_null(value)) {
    out = "default";
    return true;
  }
  if (!read_string(value, out)) return false;
  if (out.empty()) out = "default";
  return true;
}

// "top_k": a non-negative integer, or 10 for null and other numbers.
bool read_top_k(od::value& value, std::uint64_t& out) {
  if (is_null(value)) {
    out = 10;
    return true;
  }
  const auto number = json::read_number(value.raw_json_token());
  if (!number) return false;
  switch (number->kind) {
    case json::Number::Kind::Unsigned:
      out = number->unsigned_value;
      break;
    case json::Number::Kind::Signed:
      out = number->signed_value >= 0 ? static_cast<std::uint64_t>(number->signed_value) : 10;
      break;
    case json::Number::Kind::Float:
      out = 10;
      break;
  }
  return true;
}

bool read_add_params(od::value& value, VectorsAddParams& out) {
  od::json_type type;
  if (value.type().get(type)) return false;
  bool has_entries = false;
  out.ns = "default";
  auto member = [&](std::size_t index, od::value& item) {
    if (index == 0) {
      has_entries = true;
      return read_entries(item, out.entries);
    }
    return read_namespace(item, out.ns);
  };
  if (type == od::json_type::object) {
    static constexpr std::string_view kNames[] = {"entries", "namespace"};
    if (!for_each_member(value, kNames, member)) return false;
  } else if (type == od::json_type::array) {
    std::size_t count = 0;
    if (!for_each_element(value, 2, count, member)) return false;
  } else {
    return false;
  }
  return has_entries;
}

bool read_search_params(od::value& value, VectorsSearchParams& out) {
  od::json_type type;
  if (value.type().get(type)) return false;
  bool has_vector = false;
  out.ns = "default";
  out.top_k = 10;
  auto member = [&](std::size_t index, od::value& item) {
    switch (index) {
      case 0:
        has_vector = true;
        return read_vector(item, out.vector, 0);
      case 1:
        return read_top_k(item, out.top_k);
      default:
        return read_namespace(item, out.ns);
    }
  };
  if (type == od::json_type::object) {
    static constexpr std::string_view kNames[] = {"vector", "top_k", "namespace"};
    if (!for_each_member(value, kNames, member)) return false;
  } else if (type == od::json_type::array) {
    std::size_t count = 0;
    if (!for_each_element(value, 3, count, member)) return false;
  } else {
    return false;
  }
  return has_vector;
}

// One pass over the envelope. With `method` empty, "params" is skipped and only the method is
// read (for bodies whose "params" come before their "method").
bool read_envelope(od::document& doc, std::string_view method, VectorsRequest& out,
                   bool& params_skipped) {
  od::object root;
  if (doc.get_object().get(root)) return false;
  params_skipped = false;
  auto member = [&](std::size_t index, od::value& value) {
    switch (index) {
      case 0: {
        std::string version;
        return read_string(value, version);
      }
      case 1:
        if (!read_string(value, out.method) || (out.method != kAdd && out.method != kSearch)) {
          return false;
        }
        if (method.empty()) method = out.method;
        return out.method == method;
      case 2:
        return read_id(value, out.id);
      default:
        if (method.empty()) {
          params_skipped = true;
          return true;  // left unread: On-Demand skips it
        }
        if (method == kAdd) return read_add_params(value, out.params.emplace<VectorsAddParams>());
        return read_search_params(value, out.params.emplace<VectorsSearchParams>());
    }
  };
  unsigned seen = 0;
  return for_each_member(root, kEnvelopeNames, member, seen) && seen == 15 && at_end(doc);
}

}  // namespace

std::optional<VectorsRequest> read_vectors_request(std::string& body) {
  // Most bodies are other methods' and are declined after one substring search.
  if (body.find("\"vectors.") == std::string::npos) return std::nullopt;
  try {
    const simdjson::padded_string_view input = padded(body);
    // The parser keeps its buffers between requests; it is only used between two awaits.
    thread_local od::parser parser;
    VectorsRequest out;
    bool params_skipped = false;
    od::document doc;
    if (parser.iterate(input).get(doc)) return std::nullopt;
    if (!read_envelope(doc, {}, out, params_skipped)) return std::nullopt;
    if (params_skipped) {
      // "params" came before "method": read once more, now knowing the method.
      const std::string method = out.method;
      out = VectorsRequest{};
      if (parser.iterate(input).get(doc)) return std::nullopt;
      if (!read_envelope(doc, method, out, params_skipped) || params_skipped) return std::nullopt;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: the general path answers
  }
}

}  // namespace zorv::embedder::api
