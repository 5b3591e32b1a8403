#pragma once
// The diagnostic logging facade: one spdlog logger per module target ("zorv::embedder::storage"),
// levels from a filter such as "info,zorv::embedder::storage=debug", shared sinks.
//
// Thread safety: `get` may be called from any thread at any time. `configure` and `add_sink`
// are meant for start-up, before other threads log.

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::log {

struct Directive {
  std::string target;  // empty: applies to every target
  spdlog::level::level_enum level = spdlog::level::info;
};

// Parses a comma-separated list of "level" and "target=level" directives. Returns nullopt when
// any directive is malformed, so that the caller can fall back to the default.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

// The level a target gets under a filter: the directive with the longest matching target
// prefix wins; without any match, "off".
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target);

// The logger of a module target, created on first use with the current filter and sinks.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the filter and the sinks of every logger, present and future.
void configure(std::vector<Directive> filter, std::vector<spdlog::sink_ptr> sinks);

// Adds a sink to every logger, present and future.
void add_sink(spdlog::sink_ptr sink);

// Console sinks: TRACE..INFO to standard output and WARN..ERROR to standard error, one line per
// event with timestamp, level, target and message; ANSI colours when `color` is true.
std::vector<spdlog::sink_ptr> console_sinks(bool color);

}  // namespace zorv::log
