/*
 * Pins the behaviour that clients can observe: how parameters are normalised, the exact text of
 * responses, and how 32-bit floats are written as JSON.
 */
#include "embedder/rpc.h"

#include <gtest/gtest.h>

#include "base/json/json_util.h"

namespace zorv::embedder {
namespace {

constexpr std::string_view kNames[] = {"query", "namespace"};

TEST(NormalizeParams, ByNameByPositionAndBadTypes) {
  // "query" is not given and becomes null at index 0, "namespace" lands at index 1, and "extra" is
  // dropped because it is not among the names.
  auto by_name = normalize_params(Json{{"namespace", "a"}, {"extra", 1}}, kNames);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(Json(*by_name), Json::parse(R"([null, "a"])"));

  // Three elements against two names: a positional list is passed on whole, not cut to the number
  // of names.
  auto by_position = normalize_params(Json::array({1, 2, 3}), kNames);
  ASSERT_TRUE(by_position);
  EXPECT_EQ(Json(*by_position), Json::parse("[1, 2, 3]"));

  auto none = normalize_params(Json(), kNames);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const Json& bad : {Json("x"), Json(5), Json(true), Json(1.5)}) {
    SCOPED_TRACE(bad.dump());
    auto err = normalize_params(bad, kNames);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code, -32602);
    EXPECT_EQ(err.error().message, "params must be an array or object");
  }
}

TEST(NormalizeParams, ParamAtTreatsNullAndMissingAsAbsent) {
  std::vector<Json> params{Json(), Json("x")};
  EXPECT_EQ(param_at(params, 0), nullptr);
  ASSERT_NE(param_at(params, 1), nullptr);
  EXPECT_EQ(*param_at(params, 1), "x");
  EXPECT_EQ(param_at(params, 2), nullptr);
}

TEST(Envelope, ResponseMemberOrderAndSortedResult) {
  // The members are given out of order at both levels, because Json objects sort their keys and
  // the expected text relies on that.
  RpcResult ok = Json{{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}};
  EXPECT_EQ(serialize_response(Json("id-1"), ok),
            R"({"jsonrpc":"2.0","id":"id-1","result":{"alpha":{"b":3,"y":2},"zeta":1}})");
  RpcResult err = std::unexpected(RpcError{-32004, "Namespace 'x' not found"});
  EXPECT_EQ(
      serialize_response(Json(), err),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32004,"message":"Namespace 'x' not found"}})");
}

TEST(Envelope, InvalidUtf8InResultDoesNotThrow) {
  // The byte 0xff cannot occur in UTF-8, and the library's dump() throws on it with its default
  // settings.
  RpcResult ok = Json{{"text", std::string("a\xff")}};
  EXPECT_NO_THROW(serialize_response(Json(1), ok));
}

TEST(JsonF32, ShortestFormAndNonFinite) {
  // Widened to double without rounding, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(json::f32(0.1f).dump(), "0.1");
  EXPECT_EQ(json::f32(1.0f / 3.0f).dump(), "0.33333334");
  // The short decimal form must still convert back to the same float.
  EXPECT_EQ(static_cast<float>(json::f32(1.0f / 3.0f).get<double>()), 1.0f / 3.0f);
  EXPECT_EQ(json::f32(-2.5f).dump(), "-2.5");
  EXPECT_TRUE(json::f32(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(json::f32(std::numeric_limits<float>::infinity()).is_null());
}

}  // namespace
}  // namespace zorv::embedder
