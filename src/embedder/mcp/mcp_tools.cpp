/*
 * Publishes the tool catalogue and runs tool calls on the RPC method handlers. The catalogue,
 * built once from small schema helpers, is also the source of the method names. dispatch_tool
 * leads a call through tool_method to the method name, through api::find_method to the handler and
 * through mcp_args_to_rpc_params to its params, then reduces a failure to its message text. A new
 * tool needs a catalogue entry whose name, with the first underscore turned into a dot, is the
 * method's name, and a branch in the mapping if it takes arguments.
 */
#include "embedder/mcp/mcp_tools.h"

#include <algorithm>
#include <exception>
#include <initializer_list>

#include "base/log.h"
#include "embedder/api/methods.h"

namespace zorv::embedder::mcp {
namespace {

// ---- Input schemas ----------------------------------------------------------------------------

struct Property {
  // A view, so the name must outlive the call of object_schema that copies it; the catalogue uses
  // string literals.
  std::string_view name;
  Json schema;
  // Off unless given, so a two-part entry such as {"top_k", integer_prop(…)} is optional and a
  // third part `true` makes it required.
  bool required = false;
};

Json typed(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}
Json string_prop(std::string_view description) {
  return typed("string", description);
}
Json integer_prop(std::string_view description) {
  return typed("integer", description);
}
Json boolean_prop(std::string_view description) {
  return typed("boolean", description);
}
// The default appears only in the description. When a caller leaves the level out, the mapping
// leaves it out too and the handler decides.
Json quality_prop() {
  Json schema = integer_prop("Quality level 1-4 (default: 1)");
  schema["minimum"] = 1;
  schema["maximum"] = 4;
  return schema;
}
Json array_prop(Json items, std::string_view description) {
  return Json{{"type", "array"}, {"items", std::move(items)}, {"description", description}};
}
// For example, strings_prop("x") gives type "array", items {"type":"string"} and description "x".
Json strings_prop(std::string_view description) {
  return array_prop(Json{{"type", "string"}}, description);
}
Json numbers_prop(std::string_view description) {
  return array_prop(Json{{"type", "number"}}, description);
}
// An array of objects; item properties carry a type and no description.
Json objects_prop(Json item_properties, Json item_required, std::string_view description) {
  Json item{{"type", "object"},
            {"properties", std::move(item_properties)},
            {"required", std::move(item_required)}};
  return array_prop(std::move(item), description);
}
Json docs_prop(std::string_view description) {
  // Json{"id", "text"} is the array ["id","text"]: a braced list becomes an object only when each
  // element is itself a pair starting with a string.
  return objects_prop(Json{{"id", {{"type", "string"}}}, {"text", {{"type", "string"}}}},
                      Json{"id", "text"}, description);
}
Json entries_prop(std::string_view description) {
  // `text` is described but not listed as required, so an entry may consist of an id and a vector.
  return objects_prop(Json{{"id", {{"type", "string"}}},
                           {"text", {{"type", "string"}}},
                           {"vector", {{"type", "array"}, {"items", {{"type", "number"}}}}}},
                      Json{"id", "vector"}, description);
}

// Builds a tool's input schema: each property goes under "properties", and the names of the
// required ones are collected in "required" in the order given.
Json object_schema(std::initializer_list<Property> properties) {
  // Starting from an explicit object makes a tool without properties show {} here; a
  // default-constructed Json would be null.
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& p : properties) {
    props[std::string(p.name)] = p.schema;
    if (p.required) required.push_back(p.name);
  }
  Json schema{
      {"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}};
  // Left out when nothing is required, so the schema of "health" has just type, empty properties
  // and additionalProperties.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

constexpr std::string_view kNamespaceDefault = "Namespace (default: 'default')";

// The order here is the order clients see in "tools/list". The names do double duty: tool_method
// derives the RPC method from them, so renaming a tool also changes the method it calls.
std::vector<McpToolDef> make_catalogue() {
  auto ns = [] { return Property{"namespace", string_prop(kNamespaceDefault)}; };
  // The kvs tools demand a namespace, and their arguments reach the handler unmapped, so no
  // default is filled in on the way.
  auto kvs_ns = [] { return Property{"namespace", string_prop("Namespace name"), true}; };
  return {
      {"info", "Get server configuration and loaded models info", object_schema({})},
      {"health", "Check server health status", object_schema({})},
      {"embed", "Generate embeddings for texts. Returns vectors with precision info.",
       object_schema(
           {{"texts", strings_prop("List of texts to embed"), true}, {"quality", quality_prop()}})},
      {"rerank", "Rerank documents by query relevance using cross-encoder model",
       object_schema({{"query", string_prop("Query to rank documents against"), true},
                      {"docs", docs_prop("Documents to rerank"), true},
                      {"top_k", integer_prop("Maximum results to return (default: 10)")}})},
      {"namespace_list", "List all namespaces with their stats", object_schema({})},
      {"namespace_create", "Create a new namespace with a quality level",
       object_schema(
           {{"name", string_prop("Namespace name (alphanumeric with _ or -, max 64 chars)"), true},
            {"quality", quality_prop()}})},
      {"namespace_delete", "Delete a namespace and all its data. Cannot delete 'default'.",
       object_schema({{"name", string_prop("Namespace name to delete"), true}})},
      {"namespace_stats", "Get statistics for a specific namespace",
       object_schema({{"name", string_prop("Namespace name (default: 'default')")}})},
      {"index_add", "Add documents to a namespace's index. Embeds text and stores vectors.",
       object_schema({{"docs", docs_prop("Documents to add"), true},
                      {"namespace", string_prop("Target namespace (default: 'default')")}})},
      {"index_get", "Get a document text by ID from a namespace",
       object_schema({{"id", string_prop("Document ID"), true}, ns()})},
      {"index_delete", "Delete a document by ID from a namespace",
       object_schema({{"id", string_prop("Document ID"), true}, ns()})},
      {"index_count", "Get document count in a namespace", object_schema({ns()})},
      {"index_clear", "Clear all documents from a namespace", object_schema({ns()})},
      {"index_delete_db",
       "Delete the database file and clear all in-memory data for a namespace. Cannot be undone.",
       object_schema({ns()})},
      {"search",
       "Semantic search for similar documents in a namespace. Optionally reranks with "
       "cross-encoder.",
       object_schema({{"query", string_prop("Search query text"), true},
                      {"top_k", integer_prop("Number of results (default: 10)")},
                      ns(),
                      {"use_reranker", boolean_prop("Rerank results (default: true)")}})},
      {"stats", "Get detailed statistics for a namespace", object_schema({ns()})},
      {"corpus_download", "Download TriviaQA dataset and store Q&A pairs in corpus database",
       object_schema({})},
      {"corpus_stats", "Get corpus database statistics", object_schema({})},
      {"corpus_load", "Load Q&A pairs from corpus into a namespace, embedding them",
       object_schema({{"count", integer_prop("Number of Q&A pairs (default: 1000)")}, ns()})},
      {"corpus_load_batch", "Load a batch of documents from corpus into a namespace",
       object_schema({{"start_idx", integer_prop("Starting index in corpus (default: 0)")},
                      {"batch_size", integer_prop("Batch size (default: 100)")},
                      {"corpus_limit", integer_prop("Total corpus limit (default: 10000)")},
                      ns()})},
      {"corpus_benchmark", "Run search benchmark on a namespace with sample queries",
       object_schema({{"queries", strings_prop("Custom queries (uses defaults if omitted)")},
                      {"top_k", integer_prop("Results per query (default: 10)")},
                      ns()})},
      {"vectors_add", "Store pre-computed f32 vectors with IDs and optional text",
       object_schema({{"entries", entries_prop("Vector entries to store"), true}, ns()})},
      {"vectors_get", "Get a vector and optional text by ID",
       object_schema({{"id", string_prop("Vector ID"), true}, ns()})},
      {"vectors_search", "Search using a raw f32 vector (no embedding step)",
       object_schema({{"vector", numbers_prop("Query vector (f32 values)"), true},
                      {"top_k", integer_prop("Number of results (default: 10)")},
                      ns()})},
      {"vectors_delete", "Delete a vector by ID",
       object_schema({{"id", string_prop("Vector ID"), true}, ns()})},
      {"kvs_set", "Set a key-value pair in namespace KVS",
       object_schema({kvs_ns(),
                      {"key", string_prop("Key to set"), true},
                      {"value", string_prop("Value to store"), true}})},
      {"kvs_get", "Get a value from namespace KVS",
       object_schema({kvs_ns(), {"key", string_prop("Key to retrieve"), true}})},
      {"kvs_delete", "Delete a key from namespace KVS",
       object_schema({kvs_ns(), {"key", string_prop("Key to delete"), true}})},
      {"kvs_list", "List all keys in namespace KVS, optionally filtered by prefix",
       object_schema({kvs_ns(), {"prefix", string_prop("Optional prefix filter")}})},
      {"kvs_clear", "Clear all keys from namespace KVS", object_schema({kvs_ns()})},
      {"logs_get", "Retrieve operation logs with optional filters",
       object_schema({{"limit", integer_prop("Max logs to retrieve (default: 100)")},
                      {"operation", string_prop("Filter by operation type")},
                      {"namespace", string_prop("Filter by namespace")},
                      {"status", string_prop("Filter by status ('start', 'complete')")}})},
      {"logs_clear", "Clear all operation logs", object_schema({})},
      {"logs_stream", "Get logs since a specific log ID (for polling/streaming)",
       object_schema({{"since_id", integer_prop("Log ID to stream from (default: 0)")}})},
  };
}

// ---- Argument mapping -------------------------------------------------------------------------

// The member `name` of the arguments, or nullptr when absent (or the arguments are no object).
const Json* member(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  // Points into `args` and is valid only while that is alive and unchanged. A member that is
  // present but null gives a pointer to null, not nullptr, so it counts as given.
  return it == args.end() ? nullptr : &*it;
}

// The member, or `fallback` when absent.
Json or_default(const Json& args, std::string_view name, Json fallback) {
  const Json* v = member(args, name);
  // Only absence brings in the fallback. A null or a value of the wrong type is passed on for the
  // handler to judge.
  return v ? *v : std::move(fallback);
}

// The member when it is a string, otherwise `fallback`.
Json string_or(const Json& args, std::string_view name, std::string_view fallback) {
  const Json* v = member(args, name);
  // Unlike or_default, this also replaces a value of the wrong type: a query of 5 with the
  // fallback "" becomes "".
  return v && v->is_string() ? *v : Json(fallback);
}

// Appends the member only when it is present.
void push_if_given(Json& params, const Json& args, std::string_view name) {
  // Skipping makes the array shorter and would shift whatever came after, so use this only for the
  // last parameter.
  if (const Json* v = member(args, name)) params.push_back(*v);
}

// One entry per name: the member, or null when absent.
Json positional(const Json& args, std::initializer_list<std::string_view> names) {
  // The array always has as many entries as `names`, which keeps later parameters in place: for
  // count and namespace, arguments with only the namespace "n" give [null,"n"].
  Json params = Json::array();
  for (auto name : names) params.push_back(or_default(args, name, nullptr));
  return params;
}

bool is_one_of(std::string_view tool, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

}  // namespace

Json McpToolDef::to_json() const {
  return Json{{"name", name}, {"description", description}, {"inputSchema", input_schema}};
}

const std::vector<McpToolDef>& build_tool_list() {
  // Initialised once, on the first call, and kept until the process ends, so callers may hold on
  // to the reference and rely on stable indexes.
  static const std::vector<McpToolDef> tools = make_catalogue();
  return tools;
}

// Finds the RPC method for a tool, or an empty view when the catalogue has no such tool. The view
// points into a static table and stays valid after the call.
std::string_view tool_method(std::string_view tool) {
  static const std::vector<std::string> methods = [] {
    std::vector<std::string> out;
    for (const auto& t : build_tool_list()) {
      std::string method = t.name;
      // Only the first underscore changes: index_delete_db becomes index.delete_db and
      // corpus_load_batch becomes corpus.load_batch, while a name without one, such as health,
      // stays as it is.
      if (auto us = method.find('_'); us != std::string::npos) method[us] = '.';
      out.push_back(std::move(method));
    }
    return out;
  }();
  const auto& tools = build_tool_list();
  // Both lists come from the same catalogue in the same order, so a tool's index is also its
  // method's index.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i].name == tool) return methods[i];
  }
  return {};
}

// Turns the named arguments of a tool into the positional params of its method. The schemas are
// not consulted here: values of the wrong type are replaced by a fallback, dropped or passed on,
// depending on the helper used in the branch.
Json mcp_args_to_rpc_params(std::string_view tool, const Json& args) {
  Json params = Json::array();
  if (is_one_of(tool, {"kvs_set", "kvs_get", "kvs_delete", "kvs_list", "kvs_clear", "logs_get",
                       "logs_stream"})) {
    // These tools hand over their arguments by name and unchanged, even when they are null or no
    // object at all.
    return args;
  }
  if (tool == "embed") {
    params.push_back(or_default(args, "texts", Json::array()));
    // The level is appended only when given, so texts ["a"] alone becomes [["a"]], and with
    // quality 2 it becomes [["a"],2].
    push_if_given(params, args, "quality");
  } else if (tool == "rerank") {
    params.push_back(string_or(args, "query", ""));
    params.push_back(or_default(args, "docs", Json::array()));
    push_if_given(params, args, "top_k");
  } else if (tool == "search") {
    // All four places are filled, with null for what is absent: query "apples" and namespace "n"
    // give ["apples",null,"n",null].
    params = positional(args, {"query", "top_k", "namespace", "use_reranker"});
    // Overwrites the first place, so a missing or non-string query arrives as "" and not as null
    // or a number.
    params[0] = string_or(args, "query", "");
  } else if (tool == "namespace_create") {
    params.push_back(string_or(args, "name", ""));
    push_if_given(params, args, "quality");
  } else if (tool == "namespace_delete") {
    params.push_back(string_or(args, "name", ""));
  } else if (tool == "namespace_stats") {
    // Here the default namespace is filled in by the mapping itself, also when the name is not a
    // string.
    params.push_back(string_or(args, "name", "default"));
  } else if (tool == "index_add" || tool == "vectors_add") {
    params.push_back(or_default(args, tool == "index_add" ? "docs" : "entries", Json::array()));
    // A namespace of any type is passed on once it is present, so the handler sees a wrong type.
    push_if_given(params, args, "namespace");
  } else if (is_one_of(tool, {"index_get", "index_delete", "vectors_get", "vectors_delete"})) {
    params.push_back(string_or(args, "id", ""));
    // Here a namespace that is not a string counts as absent: id "a" with namespace 5 gives just
    // ["a"].
    if (const Json* ns = member(args, "namespace"); ns && ns->is_string()) params.push_back(*ns);
  } else if (is_one_of(tool, {"index_count", "index_clear", "index_delete_db", "stats"})) {
    // Without a string namespace the params stay an empty array.
    if (const Json* ns = member(args, "namespace"); ns && ns->is_string()) params.push_back(*ns);
  } else if (tool == "corpus_load") {
    params = positional(args, {"count", "namespace"});
  } else if (tool == "corpus_load_batch") {
    // For example, a batch_size of 50 alone gives [null,50,null,null].
    params = positional(args, {"start_idx", "batch_size", "corpus_limit", "namespace"});
  } else if (tool == "corpus_benchmark") {
    params = positional(args, {"queries", "top_k", "namespace"});
  } else if (tool == "vectors_search") {
    params = positional(args, {"vector", "top_k", "namespace"});
    // Replaces the null that positional put in for an absent vector; a null the caller sent
    // explicitly stays.
    if (!member(args, "vector")) params[0] = Json::array();
  }
  // info, health, namespace_list, corpus_stats, corpus_download, logs_clear and unknown names
  // take no parameters.
  return params;
}

// Runs one tool call and returns the handler's result or a plain failure text. `tool` and
// `arguments` are not copied, so both must stay alive until the coroutine finishes, as they do in
// handle_mcp_request, which awaits it at once.
boost::asio::awaitable<ToolResult> dispatch_tool(AppState& state, std::string_view tool,
                                                 const Json& arguments) {
  const std::string_view method = tool_method(tool);
  // Two lookups can fail, with different texts: a name outside the catalogue is an unknown tool,
  // while a catalogue tool whose method has no handler reports the method as not found.
  if (method.empty()) co_return std::unexpected("Unknown tool: " + std::string(tool));
  const api::Handler handler = api::find_method(method);
  if (handler == nullptr) co_return std::unexpected(RpcError::method_not_found(method).message);
  // Held in the coroutine frame, so the params stay valid for the handler while it is suspended.
  const Json params = mcp_args_to_rpc_params(tool, arguments);
  RpcResult outcome;
  // A standard exception from the handler is logged and turned into a failed outcome, so it
  // reaches the client as a tool failure instead of leaving this coroutine.
  try {
    outcome = co_await handler(state, params);
  } catch (const std::exception& e) {
    static auto log = log::get("zorv::embedder::mcp");
    log->error("tool {} failed: {}", tool, e.what());
    outcome = std::unexpected(RpcError::failed(std::string("internal error: ") + e.what()));
  }
  // Only the message goes on; the error code is dropped, because a tool failure is reported as
  // text inside a result.
  if (!outcome) co_return std::unexpected(std::move(outcome.error().message));
  co_return std::move(*outcome);
}

}  // namespace zorv::embedder::mcp
