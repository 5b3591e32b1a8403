// The embedded documents: valid JSON, the expected shape, and only methods the service serves.

#include "server/assets/assets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "embedder/api/methods.h"

namespace zorv::server::assets {
namespace {

using nlohmann::json;

// Checks the raw text as well as the parsed values, because parsing hides member order,
// indentation and the final newline. An edit that changes the length of the document needs a new
// size here, even if only whitespace changed.
TEST(Assets, DiscoveryDocument) {
  const auto text = discovery_json();
  EXPECT_EQ(text.size(), 295u);
  EXPECT_TRUE(text.ends_with("}\n"));
  const json doc = json::parse(text);
  EXPECT_EQ(doc["protocol"], "openrpc");
  EXPECT_EQ(doc["name"], "zorv_embedder");
  EXPECT_EQ(doc["title"], "Zorv Embedder Server");
  // The same version is expected in the OpenRPC document below, so the two documents and both
  // tests have to move together.
  EXPECT_EQ(doc["version"], "0.4.0");
  EXPECT_EQ(doc["socket"], "rpc");
  // Written in the documented member order, two-space indentation.
  EXPECT_TRUE(
      text.starts_with("{\n  \"protocol\": \"openrpc\",\n  \"name\": \"zorv_embedder\",\n"));
  // Together with the opening checked above, this fixes socket as the last member, followed by
  // exactly one closing brace and a newline.
  EXPECT_TRUE(text.ends_with("  \"socket\": \"rpc\"\n}\n"));
}

// Walks the documented methods once, checking the shape of each and collecting its name, and
// compares the collected names with the full list at the end.
TEST(Assets, OpenRpcDocumentListsServedMethodsInOrder) {
  const auto text = openrpc_json();
  EXPECT_TRUE(text.starts_with("{\n  \"openrpc\": \"1.2.6\",\n  \"info\": {"));
  EXPECT_TRUE(text.ends_with("}\n"));
  const json doc = json::parse(text);
  EXPECT_EQ(doc["info"]["version"], "0.4.0");
  EXPECT_EQ(doc["servers"][0]["url"], "unix:///home/user/zorv/var/sockets/zorv_embedder/rpc.sock");
  // Compared as a vector, so position counts: a new method must be entered here at the same place
  // as in the document, and a repeated name would fail too.
  const std::vector<std::string> expected = {"info",
                                             "health",
                                             "stats",
                                             "namespace.list",
                                             "namespace.create",
                                             "namespace.delete",
                                             "namespace.stats",
                                             "embed",
                                             "index.add",
                                             "index.get",
                                             "index.delete",
                                             "index.count",
                                             "index.clear",
                                             "index.delete_db",
                                             "cache.stats",
                                             "cache.clear",
                                             "search",
                                             "rerank",
                                             "corpus.download",
                                             "corpus.stats",
                                             "corpus.load",
                                             "corpus.load_batch",
                                             "corpus.benchmark",
                                             "vectors.add",
                                             "vectors.get",
                                             "vectors.search",
                                             "vectors.delete",
                                             "kvs.set",
                                             "kvs.get",
                                             "kvs.delete",
                                             "kvs.list",
                                             "kvs.clear",
                                             "logs.get",
                                             "logs.clear",
                                             "logs.stream"};
  std::vector<std::string> names;
  for (const auto& method : doc["methods"]) {
    // The conversion to a string throws if the name is of another type, which fails the test
    // before the name is used.
    const std::string name = method["name"];
    names.push_back(name);
    SCOPED_TRACE(name);
    // Ties the document to the code: a name that find_method does not know fails here, even if it
    // was added to the list above. The lookup goes one way, from document to service.
    EXPECT_TRUE(embedder::api::find_method(name) != nullptr) << name;
    EXPECT_TRUE(method["summary"].is_string());
    // An ASSERT, because the loop below relies on an array. An empty array passes, so methods
    // without parameters still have to write the member.
    ASSERT_TRUE(method["params"].is_array());
    for (const auto& param : method["params"]) {
      EXPECT_TRUE(param["name"].is_string());
      EXPECT_TRUE(param["required"].is_boolean());
      // Only the presence of a type is required of a parameter, while the result schema below must
      // be exactly an object.
      EXPECT_TRUE(param["schema"].contains("type"));
    }
    EXPECT_TRUE(method["result"]["name"].is_string());
    EXPECT_EQ(method["result"]["schema"]["type"], "object");
  }
  // Reached only if no ASSERT ended the test earlier, so a missing params array is reported
  // without this comparison.
  EXPECT_EQ(names, expected);
}

// Combines the exact size, which includes the final newline, with spot checks of the opening tag,
// the colour and the transform. Changing the drawing usually means updating the size as well.
TEST(Assets, Favicon) {
  const auto svg = favicon_svg();
  EXPECT_EQ(svg.size(), 477u);
  EXPECT_TRUE(
      svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\""));
  EXPECT_NE(svg.find("#0d6efd"), std::string_view::npos);
  EXPECT_NE(svg.find("translate(8 8) scale(3)"), std::string_view::npos);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

}  // namespace
}  // namespace zorv::server::assets
