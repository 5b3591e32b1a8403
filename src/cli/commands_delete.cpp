/*
 * Deletes documents by a where expression, and compacts, backs up and restores namespaces, all
 * through calls to the service. Each command connects, sends its parameters as JSON, turns a
 * failed call into one error line with status 1, and prints a summary taken from the answer.
 * Deleting takes two calls: the first counts the matches, a decision is made on that number, and
 * only then do the same parameters go out again to delete. The commands share no state.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/commands.h"
#include "cli/delete_confirmation.h"
#include "cli/service_client.h"
#include "cli/where_option.h"
#include "protocol/paths.h"

namespace zorv::cli {
namespace {
using nlohmann::json;

// Picks the singular for exactly 1, so 0 reads "0 documents".
std::string documents(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " document" : " documents");
}

// The unsigned count at `key` of an answer, or nothing when the service sent none.
std::optional<std::uint64_t> count_at(const json& answer, const char* key) {
  auto it = answer.find(key);
  // A negative number, a fraction or a string counts as absent too, so the conversion below never
  // starts from another type.
  if (it == answer.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

int run_delete(const protocol::Config& config, const DeleteArgs& args) {
  // Parsed before connecting, so a malformed or empty expression is reported before any call is
  // made.
  auto where = parse_where(args.where, EmptyWhere::refused);
  if (!where) return report_error("--where: " + where.error());
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());

  // Both calls name the namespace the same way; without --namespace the service's default.
  json params = {{"where", *where}};
  if (args.name_space) params["namespace"] = *args.name_space;
  auto counted = service->call("index.count", params);
  if (!counted && counted.error().code == kNamespaceNotFound) {
    return report_error("namespace '" + args.name_space.value_or("default") + "' not found");
  }
  if (!counted) return report_error(describe(counted.error(), "index.count"));
  auto matches = count_at(*counted, "count");
  // Without a count there is nothing to base the decision on, so the command stops before
  // deleting.
  if (!matches) return report_error("the service answered \"index.count\" without a count");

  // The namespace named in the answer is preferred for messages; the argument, or "default"
  // without one, stands in when the answer names none.
  DeleteContext context{
      .matches = *matches,
      .name_space = counted->value("namespace", args.name_space.value_or("default")),
      .where = *where,
      .yes = args.yes,
      .stdin_is_terminal = ::isatty(STDIN_FILENO) == 1,
  };
  // Only delete_documents leaves this switch. A refusal returns 1, while no matches and a declined
  // question return 0, because neither is an error.
  switch (decide_delete(context, std::cin, std::cerr)) {
    case DeleteDecision::refused:
      return report_error("refusing to delete without --yes when not on a terminal (" +
                          documents(*matches) + " of namespace '" + context.name_space +
                          "' match)");
    case DeleteDecision::nothing_matches:
      fmt::print("No documents of namespace '{}' match {}; nothing deleted.\n", context.name_space,
                 where->dump());
      return 0;
    case DeleteDecision::declined:
      fmt::print("Nothing deleted.\n");
      return 0;
    case DeleteDecision::delete_documents:
      break;
  }
  // The parameters carry the expression and not the documents counted, so the number printed comes
  // from this answer and can differ from the one confirmed.
  auto deleted = service->call("index.delete_where", params);
  if (!deleted) return report_error(describe(deleted.error(), "index.delete_where"));
  auto n = count_at(*deleted, "deleted");
  if (!n) return report_error("the service answered \"index.delete_where\" without a count");
  fmt::print("Deleted {}.\n", documents(*n));
  return 0;
}

int run_compact(const protocol::Config& config, const std::optional<std::string>& name_space) {
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  json params = json::object();
  // This call takes the namespace as "name", where the delete calls take it as "namespace".
  if (name_space) params["name"] = *name_space;
  auto compacted = service->call("namespace.compact", params);
  if (!compacted && compacted.error().code == kNamespaceNotFound) {
    return report_error("namespace '" + name_space.value_or("default") + "' not found");
  }
  if (!compacted) return report_error(describe(compacted.error(), "namespace.compact"));
  const auto before = count_at(*compacted, "bytes_before");
  const auto after = count_at(*compacted, "bytes_after");
  if (!before || !after) {
    return report_error("the service answered \"namespace.compact\" without sizes");
  }
  // One MB is 1048576 bytes here, so 5242880 bytes print as 5.0 MB.
  const auto mb = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; };
  fmt::print("Compacted namespace '{}': {:.1f} MB -> {:.1f} MB{}.\n",
             compacted->value("name", name_space.value_or("default")), mb(*before), mb(*after),
             compacted->value("converted", false)
                 ? " (converted: freed pages now go back to the file system as they are freed)"
                 : "");
  return 0;
}

int run_backup(const protocol::Config& config, const std::optional<std::string>& name_space,
               const std::string& path) {
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  // The name is sent even when none was given, unlike in run_compact, which leaves the parameter
  // out.
  const std::string name = name_space.value_or("default");
  std::error_code ec;
  // With an error_code, a failure to resolve the path becomes an error line and not an exception.
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return report_error(path + ": " + ec.message());
  auto taken = service->call("namespace.backup", {{"name", name}, {"path", absolute.string()}});
  if (!taken && taken.error().code == kNamespaceNotFound) {
    return report_error("namespace '" + name + "' not found");
  }
  if (!taken) return report_error(describe(taken.error(), "namespace.backup"));
  // Missing "bytes" or "seconds" print as 0 and do not fail the command, since the backup call
  // itself has succeeded.
  fmt::print("Backed up namespace '{}' to {} ({:.1f} MB in {:.1f} s).\n", name, absolute.string(),
             static_cast<double>(count_at(*taken, "bytes").value_or(0)) / 1048576.0,
             taken->value("seconds", 0.0));
  return 0;
}

// The name is required here. A namespace not found gets no message of its own, because the call is
// meant to create the one it names.
int run_restore(const protocol::Config& config, const std::string& path, const std::string& name) {
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return report_error(path + ": " + ec.message());
  auto restored = service->call("namespace.restore", {{"path", absolute.string()}, {"name", name}});
  if (!restored) return report_error(describe(restored.error(), "namespace.restore"));
  fmt::print("Restored namespace '{}' from {}: {}.\n", name, absolute.string(),
             documents(count_at(*restored, "doc_count").value_or(0)));
  return 0;
}

}  // namespace zorv::cli
