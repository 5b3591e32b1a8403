// The MCP tool catalogue and the mapping of tool arguments onto method parameters.

#include "embedder/mcp/mcp_tools.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "embedder/api/methods.h"

namespace zorv::embedder::mcp {
namespace {

// Position matters here: tools[i] is compared with rows[i], so a tool added to the catalogue needs
// its row at the same place in this table. The method is looked up by name instead, which checks
// tool_method apart from the order.
TEST(McpCatalogue, ToolsInOrderWithTheirMethods) {
  struct Row {
    std::string_view tool;
    std::string_view method;
  } rows[] = {
      {"info", "info"},
      {"health", "health"},
      {"embed", "embed"},
      {"rerank", "rerank"},
      {"namespace_list", "namespace.list"},
      {"namespace_create", "namespace.create"},
      {"namespace_delete", "namespace.delete"},
      {"namespace_stats", "namespace.stats"},
      {"index_add", "index.add"},
      {"index_get", "index.get"},
      {"index_delete", "index.delete"},
      {"index_count", "index.count"},
      {"index_clear", "index.clear"},
      {"index_delete_db", "index.delete_db"},
      {"search", "search"},
      {"stats", "stats"},
      {"corpus_download", "corpus.download"},
      {"corpus_stats", "corpus.stats"},
      {"corpus_load", "corpus.load"},
      {"corpus_load_batch", "corpus.load_batch"},
      {"corpus_benchmark", "corpus.benchmark"},
      {"vectors_add", "vectors.add"},
      {"vectors_get", "vectors.get"},
      {"vectors_search", "vectors.search"},
      {"vectors_delete", "vectors.delete"},
      {"kvs_set", "kvs.set"},
      {"kvs_get", "kvs.get"},
      {"kvs_delete", "kvs.delete"},
      {"kvs_list", "kvs.list"},
      {"kvs_clear", "kvs.clear"},
      {"logs_get", "logs.get"},
      {"logs_clear", "logs.clear"},
      {"logs_stream", "logs.stream"},
  };
  const auto& tools = build_tool_list();
  // This must stop the test on a mismatch, because the loop indexes rows by the catalogue's size
  // and a longer catalogue would read past the array.
  ASSERT_EQ(tools.size(), std::size(rows));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(tools[i].name);
    EXPECT_EQ(tools[i].name, rows[i].tool);
    EXPECT_EQ(tool_method(rows[i].tool), rows[i].method);
    EXPECT_FALSE(tools[i].description.empty());
  }
  // A miss gives an empty view, not an error. The lookup takes tool names and not method names
  // ("index.add" belongs to the tool "index_add"), and it is case-sensitive.
  EXPECT_EQ(tool_method("nope"), "");
  EXPECT_EQ(tool_method("index.add"), "");
  EXPECT_EQ(tool_method("Search"), "");
}

// Walks the whole catalogue for the rules that hold for every schema, and gathers the tools with
// required arguments on the way, so that the list at the end catches both a missing and an extra
// one.
TEST(McpCatalogue, SchemasForbidOtherPropertiesAndDescribeEveryProperty) {
  std::set<std::string> with_required;
  for (const auto& tool : build_tool_list()) {
    SCOPED_TRACE(tool.name);
    const Json& s = tool.input_schema;
    EXPECT_EQ(s["type"], "object");
    EXPECT_EQ(s["additionalProperties"], false);
    ASSERT_TRUE(s["properties"].is_object());
    for (const auto& [name, prop] : s["properties"].items()) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(prop["type"].is_string());
      EXPECT_TRUE(prop["description"].is_string());
      // An array property must also state the type of its elements, as "texts" of embed does with
      // strings.
      if (prop["type"] == "array") {
        EXPECT_TRUE(prop["items"].contains("type"));
      }
    }
    if (s.contains("required")) {
      with_required.insert(tool.name);
      // A schema without required arguments leaves the key out instead of listing nothing. A
      // required name must also be a declared property: with additionalProperties false, an
      // undeclared one could never be supplied.
      EXPECT_FALSE(s["required"].empty());
      for (const auto& r : s["required"]) EXPECT_TRUE(s["properties"].contains(r));
    }
    const Json listed = tool.to_json();
    // Comparing whole objects also fails on an extra key, not just on a wrong or missing one.
    EXPECT_EQ(listed, (Json{{"description", tool.description},
                            {"inputSchema", tool.input_schema},
                            {"name", tool.name}}));
  }
  // namespace_stats takes a name but is not listed, which fits its mapping: without a usable name
  // it falls back to "default".
  EXPECT_EQ(with_required,
            (std::set<std::string>{"embed", "rerank", "namespace_create", "namespace_delete",
                                   "index_add", "index_get", "index_delete", "search",
                                   "vectors_add", "vectors_get", "vectors_search", "vectors_delete",
                                   "kvs_set", "kvs_get", "kvs_delete", "kvs_list", "kvs_clear"}));
}

// Finds a catalogue entry by exact name and returns a reference into the list, so nothing is
// copied. A missing name throws, which GoogleTest reports as a failure of the calling test, so
// callers need no check.
const McpToolDef& tool(std::string_view name) {
  for (const auto& t : build_tool_list()) {
    if (t.name == name) return t;
  }
  throw std::runtime_error("no tool " + std::string(name));
}

// Pins a few descriptions and schemas word for word. The expected schemas are parsed before they
// are compared, so the order of keys in the literals has no effect.
TEST(McpCatalogue, SelectedSchemasExactly) {
  EXPECT_EQ(tool("embed").description,
            "Generate embeddings for texts. Returns vectors with precision info.");
  // The delimiter j is needed: the text contains a closing parenthesis followed by a quote, after
  // "default: 1", which would end a plain raw string early.
  const char* embed_schema =
      R"j({"type": "object", "additionalProperties": false, "required": ["texts"],)j"
      R"j( "properties": {"texts": {"type": "array", "items": {"type": "string"},)j"
      R"j( "description": "List of texts to embed"}, "quality": {"type": "integer",)j"
      R"j( "minimum": 1, "maximum": 4, "description": "Quality level 1-4 (default: 1)"}}})j";
  EXPECT_EQ(tool("embed").input_schema, Json::parse(embed_schema));
  // The embed property was compared in full just above, so equality with it pins this one's type,
  // bounds and description too.
  EXPECT_EQ(tool("namespace_create").input_schema["properties"]["quality"],
            tool("embed").input_schema["properties"]["quality"]);
  const char* docs_schema =
      R"j({"type": "array", "description": "Documents to rerank", "items": {"type": "object",)j"
      R"j( "required": ["id", "text"], "properties": {"id": {"type": "string"},)j"
      R"j( "text": {"type": "string"}}}})j";
  EXPECT_EQ(tool("rerank").input_schema["properties"]["docs"], Json::parse(docs_schema));
  const char* entry_schema =
      R"j({"type": "object", "required": ["id", "vector"], "properties": {"id": {"type": "string"},)j"
      R"j( "text": {"type": "string"}, "vector": {"type": "array", "items": {"type": "number"}}}})j";
  EXPECT_EQ(tool("vectors_add").input_schema["properties"]["entries"]["items"],
            Json::parse(entry_schema));
  // The braces build an array with one element, not a plain string, as "required" is a list even
  // for a single name.
  EXPECT_EQ(tool("search").input_schema["required"], Json{"query"});
  EXPECT_EQ(tool("kvs_set").input_schema["required"], (Json{"namespace", "key", "value"}));
  EXPECT_EQ(
      tool("info").input_schema,
      (Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}));
  EXPECT_EQ(tool("index_delete_db").description,
            "Delete the database file and clear all in-memory data for a namespace. Cannot be "
            "undone.");
  EXPECT_EQ(tool("logs_get").input_schema["properties"]["status"]["description"],
            "Filter by status ('start', 'complete')");
  // Only the two quality properties carry bounds.
  int bounded = 0;
  for (const auto& t : build_tool_list()) {
    for (const auto& [name, prop] : t.input_schema["properties"].items()) {
      if (prop.contains("minimum") || prop.contains("maximum")) {
        EXPECT_EQ(name, "quality");
        ++bounded;
      }
    }
  }
  // One comes from embed and one from namespace_create. A property with both bounds counts once,
  // so a third bounded property or one that loses both bounds changes the sum.
  EXPECT_EQ(bounded, 2);
}

// The rows fall into three groups. Tools without parameters, and unknown names, give an empty
// array whatever the arguments are. The kvs rows, logs_get and logs_stream hand the arguments on
// unchanged, even null, an array or an extra member. The others build an array in which the
// position gives the meaning.
TEST(McpArguments, MappingTable) {
  // Absent optional arguments are treated in two ways. embed, rerank and namespace_create leave
  // them off the end, so embed with {} gives [[]]. search, vectors_search and the corpus_load and
  // corpus_benchmark rows fill the place with null, so search with just a query gives
  // ["q",null,null,null]. A null that was sent is kept: embed with {"quality":null} gives
  // [[],null].
  struct Row {
    std::string_view tool;
    // A missing or mistyped leading string becomes "" and a missing list becomes [], so rerank
    // with {"query":5} gives ["",[]]. Ranges are not checked: quality 9 passes through. A mistyped
    // namespace is kept by index_add, giving [[1],4], but dropped by index_delete, giving [""].
    const char* arguments;  // JSON
    // Nulls before a given value must stay, or it would move to another parameter:
    // corpus_load_batch with batch_size 5 gives [null,5,null,null]. Arguments without a place are
    // left out, as "filters" of search is.
    const char* params;     // JSON handed to the handler
  } rows[] = {
      {"info", R"({"x":1})", "[]"},
      {"health", "null", "[]"},
      {"namespace_list", "{}", "[]"},
      {"corpus_stats", "{}", "[]"},
      {"corpus_download", "{}", "[]"},
      {"logs_clear", "{}", "[]"},
      {"no_such_tool", R"({"a":1})", "[]"},
      {"kvs_set", R"({"namespace":"n","key":"k","value":"v","x":1})",
       R"({"namespace":"n","key":"k","value":"v","x":1})"},
      {"kvs_get", "null", "null"},
      {"kvs_list", "[1,2]", "[1,2]"},
      {"logs_get", R"({"limit":5})", R"({"limit":5})"},
      {"logs_stream", R"({"since_id":3})", R"({"since_id":3})"},
      {"embed", "{}", "[[]]"},
      {"embed", R"({"texts":["a"],"quality":9})", R"([["a"],9])"},
      {"embed", R"({"quality":null})", "[[],null]"},
      {"rerank", R"({"query":5})", R"(["",[]])"},
      {"rerank", R"({"query":"q","docs":[{"id":"a","text":"t"}],"top_k":2})",
       R"(["q",[{"id":"a","text":"t"}],2])"},
      {"search", R"({"query":"q"})", R"(["q",null,null,null])"},
      {"search", R"({"query":"q","top_k":3,"namespace":"n","use_reranker":false,"filters":{}})",
       R"(["q",3,"n",false])"},
      {"search", "7", R"(["",null,null,null])"},
      {"namespace_create", R"({"name":"a"})", R"(["a"])"},
      {"namespace_create", R"({"name":1,"quality":2})", R"(["",2])"},
      {"namespace_delete", "{}", R"([""])"},
      {"namespace_stats", R"({"name":"a"})", R"(["a"])"},
      {"namespace_stats", R"({"name":3})", R"(["default"])"},
      {"index_add", "{}", "[[]]"},
      {"index_add", R"({"docs":[1],"namespace":4})", "[[1],4]"},
      {"vectors_add", R"({"entries":[],"namespace":"n"})", R"([[],"n"])"},
      {"index_get", R"({"id":"a","namespace":"n"})", R"(["a","n"])"},
      {"index_delete", R"({"namespace":5})", R"([""])"},
      {"vectors_get", R"({"id":"a"})", R"(["a"])"},
      {"vectors_delete", R"({"id":2,"namespace":"n"})", R"(["","n"])"},
      {"index_count", R"({"namespace":"n"})", R"(["n"])"},
      {"index_clear", R"({"namespace":1})", "[]"},
      {"index_delete_db", "{}", "[]"},
      {"stats", R"({"namespace":"n"})", R"(["n"])"},
      {"corpus_load", R"({"namespace":"n"})", R"([null,"n"])"},
      {"corpus_load_batch", R"({"batch_size":5})", "[null,5,null,null]"},
      {"corpus_benchmark", R"({"queries":["a"],"top_k":1})", R"([["a"],1,null])"},
      {"vectors_search", "{}", "[[],null,null]"},
      {"vectors_search", R"({"vector":[1.5],"top_k":2,"namespace":"n"})", R"([[1.5],2,"n"])"},
  };
  for (const auto& row : rows) {
    // Several rows share a tool, so the trace needs the arguments as well to tell which row
    // failed.
    SCOPED_TRACE(std::string(row.tool) + " " + row.arguments);
    EXPECT_EQ(mcp_args_to_rpc_params(row.tool, Json::parse(row.arguments)),
              Json::parse(row.params));
  }
}

}  // namespace
}  // namespace zorv::embedder::mcp
