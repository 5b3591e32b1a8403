/*
 * Checks the reading of single lines against a table of accepted and rejected inputs, then the
 * round trip from a listed entry to a line and back. Errors are matched by a part of their chain,
 * so the expected texts may be shorter than the real messages.
 */
#include "cli/jsonl_transfer.h"

#include <gtest/gtest.h>

namespace zorv::cli {
namespace {

using nlohmann::json;

TEST(TransferLine, ReadsWhatImportTakes) {
  struct Case {
    std::string line;
    bool with_vectors;
    std::string error;  // empty: the line is taken
  };
  // The string "vector" in the third case passes because with_vectors is false and the member is
  // never looked at.
  const Case cases[] = {
      {R"({"id":"a","text":"hello","metadata":{"k":1}})", false, ""},
      {R"({"id":"a"})", false, ""},  // no text: an empty one
      {R"({"id":"a","text":null,"metadata":null,"vector":"ignored"})", false, ""},
      {R"({"id":"a","text":"t","vector":[1,2.5,-3]})", true, ""},
      {R"(not json)", false, "not a JSON value"},
      {R"(["a","b"])", false, "expected a JSON object"},
      {R"({"text":"t"})", false, "\"id\" must be a non-empty string"},
      {R"({"id":""})", false, "\"id\" must be a non-empty string"},
      {R"({"id":7})", false, "\"id\" must be a non-empty string"},
      {R"({"id":"a","text":5})", false, "\"text\" must be a string"},
      {R"({"id":"a","metadata":[1]})", false, "\"metadata\" must be an object"},
      {R"({"id":"a","text":"t"})", true, "\"vector\" must be a non-empty list"},
      {R"({"id":"a","vector":[]})", true, "\"vector\" must be a non-empty list"},
      {R"({"id":"a","vector":[1,"2"]})", true, "\"vector\" must hold finite numbers only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto doc = parse_transfer_line(c.line, c.with_vectors);
    if (c.error.empty()) {
      EXPECT_TRUE(doc) << doc.error().chain();
    } else {
      // This has to be an ASSERT: the next line calls error(), which needs a failed result.
      ASSERT_FALSE(doc);
      EXPECT_NE(doc.error().chain().find(c.error), std::string::npos) << doc.error().chain();
    }
  }
}

// A line written from an "index.list" entry reads back as the same document.
TEST(TransferLine, RoundTripsAListedDocument) {
  const json listed = {{"id", "d1"},
                       {"text", "line one\nline \"two\""},
                       {"metadata", {{"tags", {"x", "y"}}, {"n", 2}}},
                       {"vector", {0.5, -1.25}}};
  const std::string line = transfer_line(listed);
  // The listed text holds a real newline; JSON escapes it as \n inside the string, which keeps the
  // document on one line.
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one document per line";
  auto doc = parse_transfer_line(line, true);
  ASSERT_TRUE(doc) << doc.error().chain();
  EXPECT_EQ(doc->id, "d1");
  EXPECT_EQ(doc->text, listed["text"]);
  EXPECT_EQ(doc->metadata, listed["metadata"]);
  EXPECT_EQ(doc->vector, (std::vector<double>{0.5, -1.25}));
  // Without metadata and vector their members are left out, not written as null. nlohmann::json
  // sorts keys, which makes the exact string comparable.
  EXPECT_EQ(transfer_line({{"id", "d2"}, {"text", ""}}), R"({"id":"d2","text":""})");
}

}  // namespace
}  // namespace zorv::cli
