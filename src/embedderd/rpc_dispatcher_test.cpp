/*
 * Drives the dispatcher with JSON text and parses what comes back, so both the values and the
 * hand-written JSON around them are checked. Embeddings are compared with vectors computed
 * directly from a model, and a large batch with single calls, which ties the pool path to the
 * inline path. Malformed requests are checked by error code. Each test builds its own dispatcher.
 */
#include "embedderd/rpc_dispatcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "embedderd/hashed_lexical_model.h"
#include "embedderd/test_server.h"

namespace zorv::embedderd {
namespace {

using nlohmann::json;
using testing::call_rpc;

json embed_request(const std::vector<std::string>& texts, int quality) {
  return json{{"id", 1},
              {"jsonrpc", "2.0"},
              {"method", "embed"},
              {"params", {{"quality", quality}, {"texts", texts}}}};
}

// json::parse throws on malformed text, so an answer with a missing comma or brace fails the test
// here.
json call(const RpcDispatcher& dispatcher, const json& request) {
  return json::parse(call_rpc(dispatcher, request.dump()));
}

// Decodes one entry exactly as the service does: int8 codes times (scale / 127) in 32-bit
// floats, other precisions as plain numbers.
std::vector<float> decode(const json& entry, const json& result) {
  // A precision given on the entry wins over the one given for the whole result, and "fp16"
  // applies when neither has one.
  std::string precision = entry.value("precision", result.value("precision", "fp16"));
  std::vector<float> out;
  if (precision == "int8") {
    // With scale 0.5 the code 127 decodes to about 0.5 and the code -64 to about -0.252.
    const float step = entry.at("scale").get<float>() / 127.0F;
    for (const auto& v : entry.at("values")) {
      EXPECT_TRUE(v.is_number_integer());
      out.push_back(static_cast<float>(v.get<int>()) * step);
    }
  } else {
    for (const auto& v : entry.at("values")) out.push_back(static_cast<float>(v.get<double>()));
  }
  return out;
}

TEST(RpcDispatcher, EmbedAnswersEveryMemberTheServiceReads) {
  auto dispatcher = testing::make_dispatcher();
  // Serves as the reference: the expected vectors and identity come from this separate instance,
  // so the dispatcher under test must run an equal model.
  HashedLexicalModel model;
  // The empty text must still get an entry, or later embeddings would no longer line up with their
  // texts.
  const std::vector<std::string> texts = {"What is the capital of France?", "Paris", ""};
  for (int quality : {1, 2, 3, 4}) {
    json answer = call(*dispatcher, embed_request(texts, quality));
    ASSERT_EQ(answer["jsonrpc"], "2.0");
    ASSERT_EQ(answer["id"], 1);
    ASSERT_FALSE(answer.contains("error"));
    const json& result = answer.at("result");
    // Levels 1 and 3 are sent as int8 and levels 2 and 4 as fp32, while levels 1 and 2 have 384
    // dimensions and levels 3 and 4 have 768.
    const bool int8 = quality == 1 || quality == 3;
    const std::size_t dims = quality <= 2 ? 384 : 768;
    EXPECT_EQ(result.at("precision"), int8 ? "int8" : "fp32");
    EXPECT_EQ(result.at("dimensions"), dims);
    EXPECT_EQ(result.at("model_id"), model.identity());
    ASSERT_EQ(result.at("embeddings").size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const json& entry = result["embeddings"][i];
      std::vector<float> expected(dims);
      model.embed(texts[i], static_cast<protocol::QualityLevel>(quality), expected);
      std::vector<float> got = decode(entry, result);
      ASSERT_EQ(got.size(), dims);
      if (int8) {
        ASSERT_TRUE(entry.contains("scale"));
        const float scale = entry["scale"].get<float>();
        for (std::size_t d = 0; d < dims; ++d) {
          // Neighbouring codes lie scale / 127 apart, so rounding to the nearest code is off by at
          // most half of that, scale / 254. With scale 0.254 this is 0.001. The extra 1e-7 allows
          // for float arithmetic.
          ASSERT_NEAR(got[d], expected[d], scale / 254.0F + 1e-7F) << quality << " " << i;
        }
      } else {
        // The comparison is exact, so fp32 values must be written with enough digits to read back
        // as the same float.
        EXPECT_EQ(got, expected) << "quality " << quality << " text " << i;
      }
    }
  }
}

// Punctuation alone embeds to the zero vector, for which scaling by the vector's own size would
// divide by zero. The answer must hold plain zeros, since JSON has no way to write NaN.
TEST(RpcDispatcher, ZeroVectorIsAllZerosWithZeroScale) {
  auto dispatcher = testing::make_dispatcher();
  json answer = call(*dispatcher, embed_request({"?!"}, 1));
  const json& entry = answer["result"]["embeddings"][0];
  EXPECT_EQ(entry["scale"], 0);
  for (const auto& v : entry["values"]) ASSERT_EQ(v, 0);
}

TEST(RpcDispatcher, LargeBatchIsSplitButKeepsOrder) {
  auto dispatcher = testing::make_dispatcher();
  std::vector<std::string> texts;
  // 3000 texts are far above the inline limit of 32, and the body of roughly 80 kB is above the 64
  // KiB limit for inline parsing, so both steps run on the pool.
  for (int i = 0; i < 3000; ++i) texts.push_back("text number " + std::to_string(i) + " of many");
  json batch = call(*dispatcher, embed_request(texts, 3));
  ASSERT_EQ(batch["result"]["embeddings"].size(), texts.size());
  // The samples cover both ends and the middle of the batch. Each single call is embedded inline,
  // so a shifted piece bound or a result that depends on the path shows up as a mismatch.
  for (std::size_t i : {0U, 1U, 777U, 1500U, 2999U}) {
    json single = call(*dispatcher, embed_request({texts[i]}, 3));
    EXPECT_EQ(batch["result"]["embeddings"][i], single["result"]["embeddings"][0]) << i;
  }
}

TEST(RpcDispatcher, EchoesTheRequestId) {
  auto dispatcher = testing::make_dispatcher();
  // The id must come back with its JSON type intact: a number, a quoted string and null.
  for (const json& id : {json(7), json("abc"), json(nullptr)}) {
    json request = embed_request({"x"}, 2);
    request["id"] = id;
    EXPECT_EQ(call(*dispatcher, request)["id"], id);
  }
}

TEST(RpcDispatcher, RerankAnswersSortedHits) {
  auto dispatcher = testing::make_dispatcher();
  // Document b holds all three query words in order, c shares only "France" and a shares none,
  // which fixes the order b, c, a.
  json request = {{"id", 1},
                  {"jsonrpc", "2.0"},
                  {"method", "rerank"},
                  {"params",
                   {{"docs",
                     {{{"id", "a"}, {"text", "Berlin is in Germany"}},
                      {{"id", "b"}, {"text", "Paris is the capital of France"}},
                      {{"id", "c"}, {"text", "Lyon is a city in France"}}}},
                    {"query", "capital of France"}}}};
  json hits = call(*dispatcher, request)["result"];
  ASSERT_EQ(hits.size(), 3U);
  EXPECT_EQ(hits[0]["id"], "b");
  EXPECT_EQ(hits[1]["id"], "c");
  EXPECT_EQ(hits[2]["id"], "a");
  EXPECT_GT(hits[0]["score"].get<float>(), hits[1]["score"].get<float>());
  // The same request with a limit must keep the best hit, so the cut has to come after the sort.
  request["params"]["top_k"] = 1;
  hits = call(*dispatcher, request)["result"];
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0]["id"], "b");
  EXPECT_TRUE(hits[0]["score"].is_number());
}

TEST(RpcDispatcher, BadRequestsGetJsonRpcErrors) {
  auto dispatcher = testing::make_dispatcher();
  // At 100000 bytes this body is above the inline limit, so a parse error is also carried back
  // from the pool. The deep nesting must end in an error answer too, not in an exhausted stack.
  const std::string deep(100000, '[');
  struct Case {
    std::string body;
    int code;
  };
  // The cases follow the order of the checks: invalid JSON, a wrong envelope, an unknown method,
  // then wrong params. A missing "params" counts as an empty object, so an embed call without it
  // fails on its texts with -32602 and not with -32600.
  const Case cases[] = {
      {"not json", -32700},
      {"", -32700},
      {deep, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"texts":["a")", -32700},
      {"[]", -32600},
      {R"({"id":1,"method":"embed","params":{"texts":[]}})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope","params":{}})", -32601},
      {R"({"jsonrpc":"2.0","id":1,"method":"embed"})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"embed","params":["a"]})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"texts":"a"}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"texts":["a",1]}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"quality":"3","texts":[]}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"quality":-1,"texts":[]}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"quality":2.5,"texts":[]}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"rerank","params":{"docs":[]}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"rerank","params":{"query":"q","docs":[{"id":"a"}]}})",
       -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"rerank","params":{"query":"q","docs":["a"]}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"rerank","params":{"query":"q","docs":[],"top_k":-2}})",
       -32602},
  };
  for (const auto& c : cases) {
    std::string raw = call_rpc(*dispatcher, c.body);
    json answer = json::parse(raw);
    ASSERT_TRUE(answer.contains("error")) << raw;
    // The body is shortened in the message because the nested case would print 100000 brackets.
    EXPECT_EQ(answer["error"]["code"], c.code) << c.body.substr(0, 100);
    EXPECT_TRUE(answer["error"]["message"].is_string());
    // A JSON-RPC response holds either an error or a result, not both.
    EXPECT_FALSE(answer.contains("result"));
  }
}

TEST(RpcDispatcher, AcceptsEmptyAndOmittedOptionalMembers) {
  auto dispatcher = testing::make_dispatcher();
  // "params" comes before "method" here, so reading must not depend on member order. With no
  // texts, the head and tail must still close an empty array.
  json answer = json::parse(
      call_rpc(*dispatcher, R"({"params":{"texts":[]},"method":"embed","jsonrpc":"2.0","id":1})"));
  EXPECT_EQ(answer["result"]["embeddings"], json::array());
  // A null top_k has to pass as if it were omitted, and an empty query is valid.
  answer = json::parse(call_rpc(
      *dispatcher,
      R"({"jsonrpc":"2.0","id":1,"method":"rerank","params":{"docs":[],"query":"","top_k":null}})"));
  EXPECT_EQ(answer["result"], json::array());
}

}  // namespace
}  // namespace zorv::embedderd
