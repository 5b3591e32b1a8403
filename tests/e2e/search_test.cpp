// Documents through the real service: adding, searching with and without filters and reranking,
// reading, deleting, counting and clearing, against the project's daemon; and the failures that
// a scripted daemon produces.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace zorv::testing {
namespace {

using nlohmann::json;

// A loopback TCP port that was free a moment ago.
unsigned short free_port() {
  // Port 0 lets the kernel choose a free port, getsockname() reads back which one it took, and
  // closing the socket releases it for the daemon to bind.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The project's daemon on a loopback port that was free a moment ago.
struct RealDaemon {
  // Members are initialized in the order declared: the port is picked first, then used in the URL
  // and in the environment of the process, which starts last. Another order would read the port
  // before it has a value.
  unsigned short port = free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  ServerProcess process{bin_dir() + "/zorv_embedderd",
                        {{"ZORV_EMBEDDERD_LISTEN", "127.0.0.1:" + std::to_string(port)},
                         {"ZORV_EMBEDDERD_THREADS", "1"},
                         {"NO_COLOR", "1"}}};

  bool listening() { return process.wait_for_output("listening on", std::chrono::seconds(60)); }
};

// The result of a call that must succeed.
json result_of(UnixHttpClient& c, const std::string& method, const json& params) {
  auto r = c.rpc(method, params);
  EXPECT_TRUE(r) << method << ": " << r.error().message();
  // EXPECT_TRUE does not end the function, so this return keeps a failed transport from being
  // dereferenced. Indexing the returned null with a key such as "count" yields null again, so the
  // caller's comparison fails instead of crashing.
  if (!r) return json();
  EXPECT_FALSE(r->contains("error")) << method << " " << params.dump() << ": " << r->dump();
  return r->value("result", json());
}

// The error object of a call that must fail.
json error_of(UnixHttpClient& c, const std::string& method, const json& params) {
  auto r = c.rpc(method, params);
  EXPECT_TRUE(r) << method << ": " << r.error().message();
  if (!r) return json();
  EXPECT_FALSE(r->contains("result")) << method << ": " << r->dump();
  return r->value("error", json());
}

std::vector<std::string> hit_ids(const json& result) {
  std::vector<std::string> ids;
  for (const auto& h : result["hits"]) ids.push_back(h["id"]);
  return ids;
}

TEST(SearchE2E, DocumentsWithTheRealDaemon) {
  RealDaemon daemon;
  ASSERT_TRUE(daemon.listening()) << daemon.process.err();
  RunningService service(daemon.url);
  ASSERT_TRUE(service.wait_listening()) << service.process().err();
  auto c = service.client();

  const json docs = json::array({
      {{"id", "cat"},
       {"text", "The cat sat on the warm mat and purred"},
       {"metadata", {{"kind", "animal"}}}},
      {{"id", "dog"},
       {"text", "A dog barked at the postman in the street"},
       {"metadata", {{"kind", "animal"}}}},
      {{"id", "paris"},
       {"text", "Paris is the capital city of France"},
       {"metadata", {{"kind", "place"}}}},
      {{"id", "tea"}, {"text", "Green tea is brewed from the leaves of Camellia sinensis"}},
  });
  EXPECT_EQ(result_of(c, "index.add", {{"docs", docs}}),
            (json{{"added", 4}, {"namespace", "default"}, {"quality", 1}, {"total", 4}}));
  EXPECT_EQ(result_of(c, "index.count", json::array())["count"], 4);

  auto plain = result_of(
      c, "search", {{"query", "What is the capital of France?"}, {"top_k", 2}, {"rerank", false}});
  ASSERT_EQ(plain["hits"].size(), 2u);
  EXPECT_EQ(plain["hits"][0]["id"], "paris");
  EXPECT_EQ(plain["hits"][0]["text"], "Paris is the capital city of France");
  EXPECT_EQ(plain["hits"][0]["metadata"], (json{{"kind", "place"}}));
  EXPECT_EQ(plain["reranked"], false);

  // The positional form gives the query, then top_k. Nothing is said about reranking, yet the
  // answer must be reranked, so it is on by default.
  auto reranked = result_of(c, "search", json::array({"capital of France", 1}));
  EXPECT_EQ(reranked["reranked"], true);
  EXPECT_EQ(hit_ids(reranked), std::vector<std::string>{"paris"});

  // Both animals must come back although neither fits the query: paris has another kind, and tea
  // has no metadata to match. Sorting the ids leaves their ranking open.
  auto filtered = result_of(
      c, "search",
      {{"query", "capital of France"}, {"rerank", false}, {"filters", {{"kind", "animal"}}}});
  auto ids = hit_ids(filtered);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"cat", "dog"}));

  EXPECT_EQ(result_of(c, "index.get", {{"id", "tea"}})["text"],
            "Green tea is brewed from the leaves of Camellia sinensis");
  EXPECT_EQ(result_of(c, "index.delete", json::array({"tea"}))["deleted"], true);
  // Reading a deleted document is a success with a null text, not an error.
  EXPECT_EQ(result_of(c, "index.get", {{"id", "tea"}})["text"], nullptr);
  auto after_delete = result_of(c, "search", {{"query", "green tea leaves"}, {"top_k", 10}});
  EXPECT_EQ(after_delete["hits"].size(), 3u);
  EXPECT_EQ(result_of(c, "index.count", nullptr)["count"], 3);

  // Reranks the documents given in the call, not those in the index: tea is still among them
  // though it was deleted above. The result is a plain array, cut to top_k.
  auto reranked_docs =
      result_of(c, "rerank", {{"query", "capital of France"}, {"docs", docs}, {"top_k", 1}});
  ASSERT_EQ(reranked_docs.size(), 1u);
  EXPECT_EQ(reranked_docs[0]["id"], "paris");

  auto embedded = result_of(c, "embed", {{"texts", {"hello world"}}, {"quality", 2}});
  EXPECT_EQ(embedded["dimensions"], 384);
  EXPECT_EQ(embedded["embeddings"][0]["values"].size(), 384u);

  EXPECT_EQ(result_of(c, "index.clear", {{"namespace", ""}})["cleared"], true);
  EXPECT_EQ(result_of(c, "index.count", nullptr)["count"], 0);
  EXPECT_EQ(result_of(c, "search", {{"query", "cat"}})["hits"], json::array());

  // Wrong parameter types are answered with errors, the service stays up.
  EXPECT_EQ(error_of(c, "search", {{"query", 5}})["code"], -32602);
  EXPECT_EQ(error_of(c, "index.add", {{"docs", "x"}})["code"], -32602);
  EXPECT_EQ(error_of(c, "search", {{"query", "q"}, {"namespace", "nope"}})["code"], -32004);
}

// A search asked again is answered from memory (its query's vector, its hits' texts, a scan on
// the event loop); after a restart from the files again. All three answers are the same bytes,
// for every shape of request, error answers included.
TEST(SearchE2E, AnswersFromMemoryAreTheBytesOfAnswersFromTheFiles) {
  RealDaemon daemon;
  ASSERT_TRUE(daemon.listening()) << daemon.process.err();
  const std::string& daemon_url = daemon.url;
  Installation inst;
  auto service = inst.start(daemon_url);
  auto c = inst.client();

  json docs = json::array();
  // Between them the texts hold characters that JSON must escape (quote, backslash, newline, tab,
  // a control character) and UTF-8 sequences of two and four bytes. The checks at the end of the
  // test rely on them.
  const char* texts[] = {"plain words about the sea", "quote \" and backslash \\ inside",
                         "caf\xc3\xa9 cr\xc3\xa8me \xf0\x9f\x98\x80",
                         "line\nbreak\tand \x01 control", "numbers 1 2 3 and the sea again"};
  for (int i = 0; i < 40; ++i) {
    // Each text of its own length, with a word of its own: no two hits tie, so the order of hits
    // does not depend on the order in which a restart reads the documents.
    std::string text = texts[i % 5];
    // For i = 7 the text is texts[2], then " pad" seven times, then " word7x". The closing x keeps
    // word1x from being a prefix of word12x.
    for (int pad = 0; pad < i; ++pad) text += " pad";
    text += " word" + std::to_string(i) + "x";
    // Years run from 2000 to 2039, so the $gte 2030 condition fits doc30 to doc39. Shelf a gets
    // the multiples of 3, which are 14 of the 40 documents, and shelf b the other 26.
    docs.push_back({{"id", "doc" + std::to_string(i)},
                    {"text", text},
                    {"metadata", {{"year", 2000 + i}, {"shelf", i % 3 == 0 ? "a" : "b"}}}});
  }
  result_of(c, "index.add", {{"docs", docs}});

  // The ids are numbers, a string and null, and top_k includes 0 as well as 50, which is more than
  // the 40 documents. The last two requests name a namespace that was not created and an unknown
  // mode.
  const std::vector<std::string> bodies = {
      R"({"jsonrpc":"2.0","id":1,"method":"search","params":{"query":"the sea","rerank":false}})",
      R"({"jsonrpc":"2.0","id":"s","method":"search","params":["caf\u00e9",3,null,false]})",
      R"({"jsonrpc":"2.0","id":null,"method":"search","params":{"query":"control","top_k":50,"rerank":false}})",
      R"({"jsonrpc":"2.0","id":2,"method":"search","params":{"query":"sea","top_k":5,"rerank":false,"filters":{"shelf":"a"}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"search","params":{"query":"sea","rerank":false,"where":{"year":{"$gte":2030}},"min_score":-1}})",
      R"({"jsonrpc":"2.0","id":4,"method":"search","params":{"query":"sea","rerank":false,"max_per":{"key":"shelf","count":1}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"search","params":{"query":"sea","rerank":false,"diversity":0.5,"top_k":4}})",
      R"({"jsonrpc":"2.0","id":6,"method":"search","params":{"query":"sea","mode":"keyword","rerank":false}})",
      R"({"jsonrpc":"2.0","id":7,"method":"search","params":{"query":"sea","mode":"hybrid"}})",
      R"({"jsonrpc":"2.0","id":8,"method":"search","params":{"query":"quote","top_k":0,"rerank":false}})",
      R"({"jsonrpc":"2.0","id":9,"method":"search","params":{"query":"sea","namespace":"missing"}})",
      R"({"jsonrpc":"2.0","id":10,"method":"search","params":{"query":"sea","mode":"fuzzy"}})",
  };
  // Captures c by reference, so the same function uses the new client once c is replaced after the
  // restart.
  auto answers = [&] {
    std::vector<HttpResponse> out;
    for (const auto& body : bodies) {
      auto answer = c.post_json("/rpc", body);
      EXPECT_TRUE(answer) << body;
      out.push_back(answer.value_or(HttpResponse{}));
    }
    return out;
  };
  const auto from_files = answers();
  const auto from_memory = answers();
  // The first process must go before the next one starts on the same directories and socket path.
  // Assignment alone would run inst.start() first and drop the old process only afterwards.
  service.reset();
  service = inst.start(daemon_url);
  c = inst.client();
  const auto after_restart = answers();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i]);
    EXPECT_EQ(from_files[i].status, 200u);
    EXPECT_EQ(from_memory[i].body, from_files[i].body);
    EXPECT_EQ(from_memory[i].headers, from_files[i].headers);
    EXPECT_EQ(after_restart[i].body, from_files[i].body);
  }
  // The answers carry texts with every kind of escape and multi-byte characters.
  std::string all;
  // Equal answers that lacked these texts would pass the comparison too, so their presence is
  // checked here. The raw strings are the escapes as sent, such as a backslash and n for a
  // newline, while the accented letter is expected as plain UTF-8.
  for (const auto& answer : from_files) all += answer.body;
  for (std::string_view piece : {R"(\")", R"(\\)", R"(\n)", R"(\u0001)", "caf\xc3\xa9"}) {
    EXPECT_NE(all.find(piece), std::string::npos) << piece;
  }
}

TEST(SearchE2E, DaemonFailures) {
  FakeEmbedderd daemon;
  RunningService service(daemon.url());
  ASSERT_TRUE(service.wait_listening()) << service.process().err();
  auto c = service.client();
  // Stored while the daemon still works, so the vector of "known words" exists before the failures
  // begin.
  result_of(c, "index.add", {{"docs", json::array({{{"id", "a"}, {"text", "known words"}}})}});

  // Health succeeds while other calls get 404. The service must report this as a daemon that is
  // still loading, in its own words and not with the body sent here.
  daemon.set_script([](const FakeRequest& r) {
    if (r.target == "/health") return FakeReply{200, "{}"};
    return FakeReply{404, "loading"};
  });
  const std::string loading = "embedderd is still loading models — please wait and retry";
  EXPECT_EQ(error_of(c, "index.add", {{"docs", json::array({{{"id", "b"}, {"text", "new"}}})}}),
            (json{{"code", -32000}, {"message", loading}}));
  EXPECT_EQ(error_of(c, "embed", {{"texts", {"new"}}}),
            (json{{"code", -32000}, {"message", loading}}));
  // The error names reranking, not embedding: the query equals the stored text, whose vector is
  // already known, so the search gets as far as the rerank call.
  EXPECT_EQ(error_of(c, "search", {{"query", "known words"}}),
            (json{{"code", -32000}, {"message", "embedderd rerank failed: " + loading}}));
  // The failed index.add left nothing behind: document b is not counted.
  EXPECT_EQ(result_of(c, "index.count", nullptr)["count"], 1);

  // An HTTP success with a JSON-RPC error inside. The daemon's code -7 is not passed on; the
  // caller gets -32000.
  daemon.set_script([](const FakeRequest&) {
    return FakeReply{200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-7,"message":"boom"}})"};
  });
  // The document is given as a two-element array. json::array() is spelled out because nested
  // braces around a pair of strings would be taken for an object.
  auto err =
      error_of(c, "rerank", {{"query", "q"}, {"docs", json::array({json::array({"a", "b"})})}});
  EXPECT_EQ(err["code"], -32000);
  EXPECT_TRUE(err["message"].get<std::string>().starts_with("embedderd rerank failed: "));
  // Cached query vectors still search without the daemon when reranking is off.
  EXPECT_EQ(result_of(c, "search", {{"query", "known words"}, {"rerank", false}})["hits"].size(),
            1u);
}

}  // namespace
}  // namespace zorv::testing
