/*
 * Checks the delete decision without a real terminal: string streams play stdin and the prompt,
 * and a helper builds contexts with a fixed namespace and where expression. A table runs through
 * match count, --yes, terminal and typed text, and two more tests pin the wording of the question
 * and the answers that count as yes.
 */
#include "cli/delete_confirmation.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zorv::cli {
namespace {

DeleteContext context(std::uint64_t matches, bool yes, bool terminal) {
  // A braced list made up of pairs with string keys becomes a JSON object, so the nested braces
  // give {"year":{"$lt":2000}}.
  return DeleteContext{.matches = matches,
                       .name_space = "docs",
                       .where = nlohmann::json{{"year", {{"$lt", 2000}}}},
                       .yes = yes,
                       .stdin_is_terminal = terminal};
}

TEST(DecideDelete, AsksOnATerminalRefusesOffOneAndSkipsZeroMatches) {
  struct Case {
    const char* name;
    std::uint64_t matches;
    bool yes;
    bool terminal;
    std::string typed;  // what stdin holds
    DeleteDecision expected;
    // Kept apart from `expected` because delete_documents can come with a question (a typed yes)
    // or without one (--yes).
    bool asked;
  };
  using D = DeleteDecision;
  // The zero-match rows differ on purpose: off a terminal without --yes the result is refused,
  // since that check comes before the count.
  const Case cases[] = {
      {"terminal y", 42, false, true, "y\n", D::delete_documents, true},
      {"terminal yes", 42, false, true, "yes\n", D::delete_documents, true},
      {"terminal Y", 42, false, true, "Y\n", D::delete_documents, true},
      {"terminal YeS with spaces", 42, false, true, "  YeS \n", D::delete_documents, true},
      {"terminal y without newline", 42, false, true, "y", D::delete_documents, true},
      {"terminal n", 42, false, true, "n\n", D::declined, true},
      {"terminal no", 42, false, true, "no\n", D::declined, true},
      {"terminal empty line", 42, false, true, "\n", D::declined, true},
      {"terminal end of input", 42, false, true, "", D::declined, true},
      {"terminal yess", 42, false, true, "yess\n", D::declined, true},
      {"terminal only the first line counts", 42, false, true, "n\ny\n", D::declined, true},
      {"terminal with --yes", 42, true, true, "", D::delete_documents, false},
      {"not a terminal with --yes", 42, true, false, "", D::delete_documents, false},
      {"not a terminal without --yes", 42, false, false, "y\n", D::refused, false},
      {"zero matches on a terminal", 0, false, true, "y\n", D::nothing_matches, false},
      {"zero matches with --yes", 0, true, false, "", D::nothing_matches, false},
      {"zero matches off a terminal without --yes", 0, false, false, "", D::refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.typed);
    std::ostringstream prompt;
    EXPECT_EQ(decide_delete(context(c.matches, c.yes, c.terminal), in, prompt), c.expected);
    // An empty prompt stream shows that no question was printed.
    EXPECT_EQ(!prompt.str().empty(), c.asked) << prompt.str();
  }
}

TEST(DecideDelete, QuestionNamesCountNamespaceAndWhere) {
  std::istringstream in("n\n");
  std::ostringstream prompt;
  decide_delete(context(42, false, true), in, prompt);
  EXPECT_EQ(prompt.str(),
            R"(Delete 42 documents of namespace 'docs' matching {"year":{"$lt":2000}}? [y/N] )");
  EXPECT_EQ(delete_question(context(1, false, true)),
            R"(Delete 1 document of namespace 'docs' matching {"year":{"$lt":2000}}? [y/N] )");
}

// "yes\r" is what getline leaves of a line ending in CRLF; the \r counts as whitespace and is
// trimmed. "y y" stays a no because only the ends are trimmed.
TEST(IsYes, OnlyYAndYesInAnyCase) {
  for (const char* yes : {"y", "Y", "yes", "YES", "Yes", " y ", "yes\r"}) {
    EXPECT_TRUE(is_yes(yes)) << yes;
  }
  for (const char* no : {"", "n", "no", "ye", "yess", "y y", "ja", "1"}) {
    EXPECT_FALSE(is_yes(no)) << no;
  }
}

}  // namespace
}  // namespace zorv::cli
