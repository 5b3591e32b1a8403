/*
 * Settles whether a deletion may run from the match count, the --yes flag and whether stdin is a
 * terminal. decide_delete handles what it can from those alone; only in the remaining case does it
 * print the question, read one line and let is_yes judge it.
 */
#include "cli/delete_confirmation.h"

#include <cctype>
#include <istream>
#include <ostream>

namespace zorv::cli {

bool is_yes(std::string_view answer) {
  // The cast is needed because std::isspace is undefined for a negative char, which a non-ASCII
  // byte can be where char is signed.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!answer.empty() && space(answer.front())) answer.remove_prefix(1);
  while (!answer.empty() && space(answer.back())) answer.remove_suffix(1);
  std::string lowered;
  for (char c : answer) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "y" || lowered == "yes";
}

std::string delete_question(const DeleteContext& context) {
  return "Delete " + std::to_string(context.matches) +
         (context.matches == 1 ? " document" : " documents") + " of namespace '" +
         context.name_space + "' matching " + context.where.dump() + "? [y/N] ";
}

DeleteDecision decide_delete(const DeleteContext& context, std::istream& answers,
                             std::ostream& prompt) {
  if (!context.yes && !context.stdin_is_terminal) return DeleteDecision::refused;
  if (context.matches == 0) return DeleteDecision::nothing_matches;
  if (context.yes) return DeleteDecision::delete_documents;
  // Flushed because the question ends without a newline and could otherwise sit in a buffer while
  // getline waits.
  prompt << delete_question(context) << std::flush;
  std::string answer;
  if (!std::getline(answers, answer)) {
    prompt << '\n';  // the end of input left the cursor after the question
    return DeleteDecision::declined;
  }
  return is_yes(answer) ? DeleteDecision::delete_documents : DeleteDecision::declined;
}

}  // namespace zorv::cli
