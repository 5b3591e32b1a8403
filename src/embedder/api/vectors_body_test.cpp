// The fast reader of "vectors.add" / "vectors.search" bodies against the general path: every body
// of a table of common and hostile inputs is answered on two equal states, once by the general
// path alone and once by the fast reader (falling back to the general path when it declines), and
// the answers, operation logs and stored data must be the same.

#include "embedder/api/vectors_body.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "embedder/api/docs_test_env.h"
#include "embedder/api/methods.h"

namespace zorv::embedder::api {
namespace {

using docs_test::DocsEnv;
using docs_test::general_answer;
using docs_test::run;

// A JSON array of `n` numbers whose first element is the text `first`.
std::string numbers(std::size_t n, std::string_view first = "0.5") {
  // `first` is pasted in unquoted and unchecked, so a case can place invalid JSON such as `01` or
  // `NaN` there. The other elements cycle through -3 to 3: numbers(4) gives [0.5,-2,-1,0]. The
  // first element is written even when `n` is 0.
  std::string out = "[" + std::string(first);
  for (std::size_t i = 1; i < n; ++i) out += "," + std::to_string(static_cast<int>(i % 7) - 3);
  return out + "]";
}

// The arguments are raw JSON text, which lets a case break any of them. `rest` holds the members
// after "entries"; when it is empty the comma goes too, and the request falls to the default
// namespace. A string id must bring its own quotes.
std::string add_body(std::string_view entries, std::string_view rest = R"("namespace":"half")",
                     std::string_view id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"vectors.add","params":{"entries":)" + std::string(entries) +
         (rest.empty() ? "" : ",") + std::string(rest) + "}}";
}

// `params` is the whole value of "params", so the same helper serves both objects and positional
// arrays.
std::string search_body(std::string_view params) {
  return R"({"jsonrpc":"2.0","id":"s","method":"vectors.search","params":)" + std::string(params) +
         "}";
}

// `fast` records whether the body reader accepted the request. The answers alone cannot show this,
// as both paths should produce the same text.
struct Answer {
  bool fast = false;
  std::string text;
};

Answer fast_answer(AppState& state, const std::string& body) {
  // The reader takes a mutable string and may grow it for padding, so it works on a copy and the
  // general path gets the body exactly as the case wrote it.
  std::string copy = body;
  auto request = read_vectors_request(copy);
  if (!request) return {false, general_answer(state, body)};
  // The request owns the id and the parameters that the dispatcher uses by reference. It stays
  // alive here until `run` has returned and the response is serialized.
  return {true, serialize_response(request->id, run(dispatch_vectors(state, *request)))};
}

// Two separate states that must receive the same requests in the same order. What one case stores
// remains for the next, so a search sees the vectors of the earlier adds, and sharing one state
// would let the first path influence the second.
struct Envs {
  DocsEnv general;
  DocsEnv fast;
  Envs() {
    // Both sides are prepared by the same loop, so a difference found later comes from the
    // requests and not from the setup.
    for (DocsEnv* env : {&general, &fast}) {
      EXPECT_TRUE(env->state().namespaces().create("half", 2));  // binary16 keeps the sign of 0
    }
  }
  // The stored vector as "vectors.get" answers it: shortest round-trip texts of the floats, so
  // equal texts mean equal bits (and "-0.0" keeps its sign).
  std::string stored(DocsEnv& env, const std::string& id) {
    // For an id that was never stored, "vectors.get" answers a null vector, and this returns the
    // text "null". The test below relies on that to notice a missing vector.
    return env.ok(handle_vectors_get, Json{{"id", id}, {"namespace", "half"}})["vector"].dump();
  }
};

// The path a case is expected to take. It is checked besides the answer because a reader that
// declined everything would still give equal answers through the fallback.
enum class Path { Fast, General };

// The cases run in order against the same two states. Fast does not mean successful: an unknown
// namespace or a wrong number of dimensions is well-formed input, so the reader accepts it and
// `vectors_add` or `vectors_search` produces the error. General is for bodies whose shape, types
// or numbers the reader declines.
TEST(VectorsBody, AnswersEqualTheGeneralPath) {
  // 384 numbers match the dimensions of the namespaces used here, so entries built from `v` can be
  // stored, while the three-number "wrong dims" case is refused.
  const std::string v = numbers(384);
  const std::string entry = R"({"id":"a","vector":)" + v + R"(,"text":"A"})";
  // The bytes 0xFF and 0xFE cannot occur in valid UTF-8. This is an ordinary literal, not a raw
  // one, so that the escapes become real bytes; the quotes belong to the JSON text.
  const std::string bad_utf8_id = "\"\xff\xfe\"";
  // `name` only labels failures. A new case that stores data also changes what the later cases
  // see, on both sides alike.
  struct Case {
    std::string name;
    std::string body;
    Path path;
  } cases[] = {
      // Common shapes the fast reader takes.
      {"object entries", add_body("[" + entry + "]"), Path::Fast},
      {"array entries", add_body(R"([["b",)" + v + R"(,"B"],["c",)" + v + "]]"), Path::Fast},
      {"null text", add_body(R"([{"id":"d","vector":)" + v + R"(,"text":null}])"), Path::Fast},
      {"positional params",
       R"({"jsonrpc":"2.0","id":2,"method":"vectors.add","params":[[)" + entry + R"(],"half"]})",
       Path::Fast},
      {"params before method",
       R"({"params":{"entries":[)" + entry +
           R"(],"namespace":"half"},"id":3,"jsonrpc":"2.0",)"
           R"("method":"vectors.add"})",
       Path::Fast},
      {"default namespace", add_body("[" + entry + "]", ""), Path::Fast},
      {"empty namespace", add_body("[" + entry + "]", R"("namespace":"")"), Path::Fast},
      {"null namespace", add_body("[" + entry + "]", R"("namespace":null)"), Path::Fast},
      {"unknown namespace", add_body("[" + entry + "]", R"("namespace":"nope")"), Path::Fast},
      {"no entries", add_body("[]"), Path::Fast},
      {"wrong dims", add_body(R"([{"id":"w","vector":[1,2,3]}])"), Path::Fast},
      {"empty vector", add_body(R"([{"id":"w","vector":[]}])"), Path::Fast},
      {"negative zero", add_body(R"([{"id":"z","vector":)" + numbers(384, "-0") + "}]"),
       Path::Fast},
      {"negative zero float", add_body(R"([{"id":"zf","vector":)" + numbers(384, "-0.0") + "}]"),
       Path::Fast},
      {"tiny", add_body(R"([{"id":"t","vector":)" + numbers(384, "1e-400") + "}]"), Path::Fast},
      {"subnormal", add_body(R"([{"id":"s","vector":)" + numbers(384, "-1.4e-45") + "}]"),
       Path::Fast},
      {"exponents", add_body(R"([{"id":"e","vector":)" + numbers(384, "1.5E+2") + "}]"),
       Path::Fast},
      {"big integer",
       add_body(R"([{"id":"bi","vector":)" + numbers(384, "123456789012345678901") + "}]"),
       Path::Fast},
      {"float max",
       add_body(R"([{"id":"fm","vector":)" + numbers(384, "3.4028234663852886e38") + "}]"),
       Path::Fast},
      {"escaped key", add_body(R"([{"\u0069d":"k","vector":)" + v + "}]"), Path::Fast},
      {"escaped id", add_body(R"([{"id":"\u00e9\ud83d\ude00\n","vector":)" + v + "}]"), Path::Fast},
      {"long id", add_body(R"([{"id":")" + std::string(5000, 'x') + R"(","vector":)" + v + "}]"),
       Path::Fast},
      {"spaces",
       " \n{ \"jsonrpc\" : \"2.0\" , \"id\" : null , \"method\" : \"vectors.add\" , "
       "\"params\" : { \"entries\" : [ [ \"sp\" , " +
           numbers(384) + " ] ] } } \r\n",
       Path::Fast},
      {"string id", add_body("[" + entry + "]", R"("namespace":"half")", R"("x\"y")"), Path::Fast},
      {"negative id", add_body("[" + entry + "]", R"("namespace":"half")", "-7"), Path::Fast},
      {"float id", add_body("[" + entry + "]", R"("namespace":"half")", "2.5e3"), Path::Fast},
      {"search", search_body(R"({"vector":)" + v + R"(,"top_k":2,"namespace":"half"})"),
       Path::Fast},
      {"search positional", search_body("[" + v + R"(,1,"half"])"), Path::Fast},
      {"search default top_k", search_body(R"({"vector":)" + v + R"(,"namespace":"half"})"),
       Path::Fast},
      {"search negative top_k", search_body(R"({"vector":)" + v + R"(,"top_k":-1})"), Path::Fast},
      {"search fraction top_k", search_body(R"({"vector":)" + v + R"(,"top_k":2.5})"), Path::Fast},
      {"search zero top_k", search_body(R"({"vector":)" + v + R"(,"top_k":-0})"), Path::Fast},
      {"search huge top_k",
       search_body(R"({"vector":)" + v + R"(,"top_k":18446744073709551616,"namespace":"half"})"),
       Path::Fast},
      {"search wrong dims", search_body(R"({"vector":[1,2]})"), Path::Fast},

      // Everything else is declined and answered by the general path.
      {"truncated", add_body("[" + entry + "]").substr(0, 100), Path::General},
      {"truncated end",
       add_body("[" + entry + "]").substr(0, add_body("[" + entry + "]").size() - 1),
       Path::General},
      {"overflow", add_body(R"([{"id":"o","vector":)" + numbers(384, "1e400") + "}]"),
       Path::General},
      {"beyond float", add_body(R"([{"id":"o","vector":)" + numbers(384, "3.5e38") + "}]"),
       Path::General},
      {"NaN text", add_body(R"([{"id":"n","vector":)" + numbers(384, "NaN") + "}]"), Path::General},
      {"NaN string", add_body(R"([{"id":"n","vector":)" + numbers(384, "\"NaN\"") + "}]"),
       Path::General},
      {"Infinity", add_body(R"([{"id":"n","vector":)" + numbers(384, "-Infinity") + "}]"),
       Path::General},
      {"leading zero", add_body(R"([{"id":"n","vector":)" + numbers(384, "01") + "}]"),
       Path::General},
      {"plus sign", add_body(R"([{"id":"n","vector":)" + numbers(384, "+1") + "}]"), Path::General},
      {"bare dot", add_body(R"([{"id":"n","vector":)" + numbers(384, "1.") + "}]"), Path::General},
      {"dot first", add_body(R"([{"id":"n","vector":)" + numbers(384, ".5") + "}]"), Path::General},
      {"open exponent", add_body(R"([{"id":"n","vector":)" + numbers(384, "1e") + "}]"),
       Path::General},
      {"hex", add_body(R"([{"id":"n","vector":)" + numbers(384, "0x10") + "}]"), Path::General},
      {"boolean in vector", add_body(R"([{"id":"n","vector":)" + numbers(384, "true") + "}]"),
       Path::General},
      {"null in vector", add_body(R"([{"id":"n","vector":)" + numbers(384, "null") + "}]"),
       Path::General},
      {"nested arrays", add_body(R"([{"id":"n","vector":)" + numbers(384, "[1]") + "}]"),
       Path::General},
      {"trailing comma", add_body(R"([{"id":"n","vector":[1,2,]}])"), Path::General},
      {"vector object", add_body(R"([{"id":"n","vector":{"a":1}}])"), Path::General},
      {"numeric id", add_body(R"([{"id":5,"vector":)" + v + "}]"), Path::General},
      {"missing id", add_body(R"([{"vector":)" + v + "}]"), Path::General},
      {"missing vector", add_body(R"([{"id":"m"}])"), Path::General},
      {"numeric text", add_body(R"([{"id":"n","vector":)" + v + R"(,"text":5}])"), Path::General},
      {"unknown entry member", add_body(R"([{"id":"u","vector":)" + v + R"(,"meta":1}])"),
       Path::General},
      {"duplicate entry id", add_body(R"([{"id":"p","id":"q","vector":)" + v + "}]"),
       Path::General},
      {"short entry", add_body(R"([["s"]])"), Path::General},
      {"long entry", add_body(R"([["s",)" + v + R"(,"t","x"]])"), Path::General},
      {"entry string", add_body(R"(["s"])"), Path::General},
      {"entries object", add_body(R"({"id":"a"})"), Path::General},
      {"entries null", add_body("null"), Path::General},
      {"namespace number", add_body("[" + entry + "]", R"("namespace":5)"), Path::General},
      {"unknown param", add_body("[" + entry + "]", R"("namespace":"half","x":1)"), Path::General},
      {"duplicate params",
       R"({"jsonrpc":"2.0","id":1,"method":"vectors.add","params":{"entries":[]},)"
       R"("params":{"entries":[)" +
           entry + R"(],"namespace":"half"}})",
       Path::General},
      {"duplicate method",
       R"({"jsonrpc":"2.0","id":1,"method":"vectors.add","method":"vectors.search",)"
       R"("params":{"vector":)" +
           v + "}}",
       Path::General},
      {"params string", R"({"jsonrpc":"2.0","id":1,"method":"vectors.add","params":"x"})",
       Path::General},
      {"params null", R"({"jsonrpc":"2.0","id":1,"method":"vectors.add","params":null})",
       Path::General},
      {"no params", R"({"jsonrpc":"2.0","id":1,"method":"vectors.add"})", Path::General},
      {"no id", R"({"jsonrpc":"2.0","method":"vectors.add","params":{"entries":[]}})",
       Path::General},
      {"no jsonrpc", R"({"id":1,"method":"vectors.add","params":{"entries":[]}})", Path::General},
      {"numeric jsonrpc", R"({"jsonrpc":2,"id":1,"method":"vectors.add","params":{"entries":[]}})",
       Path::General},
      {"boolean id", add_body("[]", "", "true"), Path::General},
      {"object id", add_body("[]", "", R"({"a":1})"), Path::General},
      {"overflowing id", add_body("[]", "", "1e999"), Path::General},
      {"invalid UTF-8 id", add_body("[]", "", bad_utf8_id), Path::General},
      {"invalid UTF-8 entry id", add_body("[{\"id\":" + bad_utf8_id + ",\"vector\":" + v + "}]"),
       Path::General},
      {"lone surrogate", add_body(R"([{"id":"\ud800","vector":)" + v + "}]"), Path::General},
      {"control character", add_body("[{\"id\":\"a\x01\",\"vector\":" + v + "}]"), Path::General},
      {"BOM", "\xEF\xBB\xBF" + add_body("[" + entry + "]"), Path::General},
      {"trailing garbage", add_body("[" + entry + "]") + "x", Path::General},
      {"trailing value", add_body("[" + entry + "]") + " {}", Path::General},
      {"batch", "[" + add_body("[" + entry + "]") + "]", Path::General},
      {"other method", R"({"jsonrpc":"2.0","id":1,"method":"vectors.get","params":["a"]})",
       Path::General},
      {"unknown member", add_body("[]").insert(1, R"("extra":1,)"), Path::General},
      {"search string vector", search_body(R"({"vector":"x"})"), Path::General},
      {"search no vector", search_body(R"({"top_k":2})"), Path::General},
      {"search string top_k", search_body(R"({"vector":)" + v + R"(,"top_k":"3"})"), Path::General},
      {"search long positional", search_body("[" + v + R"(,1,"half",4])"), Path::General},
      {"search nested", search_body(R"({"vector":[[1]]})"), Path::General},
  };

  // Created once, outside the loop, so that the logs and the stored data build up over the whole
  // table and can be compared at the end.
  Envs envs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same body goes to each state exactly once. Sending it twice to one side would already
    // make the logs differ.
    const std::string expected = general_answer(envs.general.state(), c.body);
    const Answer got = fast_answer(envs.fast.state(), c.body);
    // EXPECT rather than ASSERT lets the table run to its end after a mismatch, and the trace
    // tells which case it was.
    EXPECT_EQ(got.text, expected);
    EXPECT_EQ(got.fast, c.path == Path::Fast);
  }
  // Equal answers could still hide a difference in what was logged or written, for example a text
  // lost on one side, which an answer to "vectors.add" does not contain. These two comparisons
  // cover the whole run.
  EXPECT_EQ(envs.fast.log_lines(), envs.general.log_lines());
  EXPECT_EQ(envs.fast.snapshot(), envs.general.snapshot());
  // These ids were added to "half" by the cases above, most of them with an unusual first number.
  // "z" and "zf" differ only in `-0` against `-0.0`: the first is an integer, which has no
  // negative zero, and the second is a double, which has.
  for (const char* id : {"a", "b", "z", "zf", "t", "s", "e", "bi", "fm"}) {
    SCOPED_TRACE(id);
    const std::string expected = envs.stored(envs.general, id);
    // Without this check, a vector missing on both sides would compare equal as "null" and the
    // test would pass with nothing stored.
    EXPECT_NE(expected, "null");
    EXPECT_EQ(envs.stored(envs.fast, id), expected);
  }
}

// Each number text becomes the float the general path makes of it: the JSON library's double,
// cast to float.
TEST(VectorsBody, NumbersConvertAsTheGeneralPathDoes) {
  // Texts at the edges of the conversions. 9007199254740993 is 2^53 + 1, which no double holds.
  // 18446744073709551615 is the largest 64-bit unsigned integer, and the next text is one beyond
  // it. The last three lie at or next to 1 + 2^-24, halfway between two floats: as doubles they
  // are the same number, and the cast gives 1. A direct conversion from text to float would round
  // the last one up, so it reveals a reader that skips the double.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.0",
                                    "-0.0",
                                    "1",
                                    "-1",
                                    "0.1",
                                    "1e-400",
                                    "-1e-400",
                                    "1.4e-45",
                                    "7e-46",
                                    "1e-38",
                                    "1.17549435e-38",
                                    "3.4028234663852886e38",
                                    "-3.4028234663852886e38",
                                    "3.40282356e38",
                                    "0.30000000000000004",
                                    "9007199254740993",
                                    "-9223372036854775808",
                                    "-9223372036854775809",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "1E5",
                                    "1e+05",
                                    "2.5E-3",
                                    "123456789012345678901234567890",
                                    "0.000000000000000000000000000001",
                                    "1.00000005960464477539062499",
                                    "1.000000059604644775390625",
                                    "1.00000005960464477539062501"};
  // The fixed seed makes a failing text come back on the next run of the same build.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int i = 0; i < 2000; ++i) {
    char buf[40];
    // The exponent runs from -30 to 29, so the magnitudes stay at or below 1e29, well inside the
    // float range. The remainder is cast to int before 30 is subtracted, because in unsigned
    // arithmetic 0 - 30 would wrap to a huge number.
    const double x = unit(rng) * std::pow(10.0, static_cast<int>(rng() % 60) - 30);
    // Odd rounds print 17 significant digits, enough to identify a double, and even rounds 9,
    // enough for a float. Both forms are valid JSON numbers and fit the buffer, the longest taking
    // about 24 characters.
    std::snprintf(buf, sizeof buf, i % 2 ? "%.17g" : "%.9g", x);
    texts.push_back(buf);
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string body = search_body(R"({"vector":[)" + text + "]}");
    // Copied into a value on purpose: the parsed tree is a temporary that is gone after this
    // statement, and a reference into it would dangle. Parsing also happens before the reader gets
    // `body`, which it may grow.
    const Json general = Json::parse(body)["params"]["vector"][0];
    const double d = general.get<double>();
    auto request = read_vectors_request(body);
    // Numbers beyond the float range must be declined, so that the general path can answer with
    // its error. 3.40282356e38 is such a case: it lies just above the largest float,
    // 3.4028234663852886e38, which itself is accepted.
    if (std::fabs(d) > std::numeric_limits<float>::max()) {
      EXPECT_FALSE(request);
      continue;
    }
    // ASSERT is needed here because the next line dereferences the request.
    ASSERT_TRUE(request);
    const auto& vector = std::get<VectorsSearchParams>(request->params).vector;
    ASSERT_EQ(vector.size(), 1u);
    // The bits are compared instead of the floats because 0.0 == -0.0 holds, and a lost sign would
    // go unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(vector[0]),
              std::bit_cast<std::uint32_t>(static_cast<float>(d)));
  }
}

}  // namespace
}  // namespace zorv::embedder::api
