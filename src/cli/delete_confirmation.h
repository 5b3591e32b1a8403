#pragma once
// Whether `zorv_embedder delete` may go ahead once it knows how many documents match. The
// terminal check and the answer typed at the prompt come in as a flag and a stream, so the
// decision runs the same with a terminal and without one.

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zorv::cli {

struct DeleteContext {
  std::uint64_t matches = 0;  // what "index.count" answered for the where expression
  std::string name_space;
  nlohmann::json where;
  bool yes = false;                // --yes was given
  bool stdin_is_terminal = false;  // someone can answer a question
};

enum class DeleteDecision {
  delete_documents,
  declined,         // asked, and the answer was not yes
  refused,          // no --yes and nobody to ask
  nothing_matches,  // zero documents match: there is nothing to delete
};

// "y" or "yes" in any case, with spaces around; everything else, the empty answer too, is no.
bool is_yes(std::string_view answer);

// "Delete 42 documents of namespace 'docs' matching {...}? [y/N] "
std::string delete_question(const DeleteContext& context);

// Without --yes and off a terminal the answer is refused, whatever matches: a script that forgot
// --yes fails the same way on every run. Otherwise zero matches need no deletion, --yes needs no
// question, and else the question goes to `prompt` and one line of `answers` decides (its end
// counts as no).
DeleteDecision decide_delete(const DeleteContext& context, std::istream& answers,
                             std::ostream& prompt);

}  // namespace zorv::cli
