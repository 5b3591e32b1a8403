/*
 * Keeps one process-wide registry of named spdlog loggers together with the filter and sinks they
 * share. get() creates a logger on demand and sets it up from the registry, while configure() and
 * add_sink() change the shared settings and apply them again to the loggers that exist. The
 * registry's mutex guards all of this state. Filter text becomes directives in parse_filter(), and
 * level_for() picks one for a logger's name.
 */
#include "base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <map>

#include "base/mutex.h"

namespace zorv::log {
namespace {

// Case is ignored. Any other word gives nullopt, which parse_filter() takes as a bare target, or
// as an error when it follows '='.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Forwards only the events whose level lies in [min, max].
class LevelRangeSink final : public spdlog::sinks::sink {
 public:
  LevelRangeSink(spdlog::sink_ptr inner, spdlog::level::level_enum min,
                 spdlog::level::level_enum max)
      : inner_(std::move(inner)), min_(min), max_(max) {}
  void log(const spdlog::details::log_msg& msg) override {
    // Both bounds are inclusive.
    if (msg.level >= min_ && msg.level <= max_) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  // The wrapped sink does the formatting, so the formatter has to be handed on to it.
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    inner_->set_formatter(std::move(f));
  }

 private:
  spdlog::sink_ptr inner_;
  spdlog::level::level_enum min_;
  spdlog::level::level_enum max_;
};

struct Registry {
  Mutex mu;
  // Until configure() is called, loggers run at info and write to the console without colour.
  std::vector<Directive> filter GUARDED_BY(mu){{"", spdlog::level::info}};
  std::vector<spdlog::sink_ptr> sinks GUARDED_BY(mu) = console_sinks(false);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers GUARDED_BY(mu);

  void apply(spdlog::logger& l) REQUIRES(mu) {
    // Assigning the whole list, rather than adding to it, lets this run repeatedly on one logger
    // without duplicating sinks.
    l.sinks() = sinks;
    l.set_level(level_for(filter, l.name()));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
  return *r;
}

}  // namespace

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    // Without a comma this was the last part, so the text becomes empty and the loop ends.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty parts are skipped, so "info,,x=debug" gives two directives.
    if (part.empty()) continue;
    Directive d;
    // The split is at the first '=': "a=b=debug" leaves "b=debug" as the level, which makes the
    // whole filter malformed.
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      d.target = std::string(trim(part.substr(0, eq)));
      auto level = parse_level(trim(part.substr(eq + 1)));
      if (!level || d.target.empty()) return std::nullopt;
      d.level = *level;
    } else if (auto level = parse_level(part)) {
      d.level = *level;
    } else {
      // A bare target enables everything for it.
      if (part.find_first_of(" \t=") != std::string_view::npos) return std::nullopt;
      d.target = std::string(part);
      d.level = spdlog::level::trace;
    }
    out.push_back(std::move(d));
  }
  // Text of only blanks and commas counts as malformed too.
  if (out.empty()) return std::nullopt;
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : filter) {
    // The match is on plain characters, not on "::" parts, so "zorv::embed" also covers
    // "zorv::embedder". An empty target matches every name.
    if (!target.starts_with(d.target)) continue;
    // With >= the later of two equally long matches wins: "info,debug" gives debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  MutexLock lock(r.mu);
  // The lookup and the insertion share one lock, so two threads asking for the same new target get
  // the same logger.
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target));
  r.apply(*l);
  // Loggers stay registered, which is how later configure() and add_sink() calls reach them.
  r.loggers.emplace(std::string(target), l);
  return l;
}

void configure(std::vector<Directive> filter, std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  MutexLock lock(r.mu);
  r.filter = std::move(filter);
  r.sinks = std::move(sinks);
  // Loggers are changed in place, so pointers handed out earlier by get() follow the new settings.
  for (auto& [name, l] : r.loggers) r.apply(*l);
}

void add_sink(spdlog::sink_ptr sink) {
  auto& r = registry();
  MutexLock lock(r.mu);
  r.sinks.push_back(std::move(sink));
  for (auto& [name, l] : r.loggers) r.apply(*l);
}

std::vector<spdlog::sink_ptr> console_sinks(bool color) {
  auto mode = color ? spdlog::color_mode::always : spdlog::color_mode::never;
  auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  auto err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  const std::string pattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";
  // The ranges meet without overlapping, so an event goes to exactly one of the two streams.
  std::vector<spdlog::sink_ptr> sinks{
      std::make_shared<LevelRangeSink>(out, spdlog::level::trace, spdlog::level::info),
      std::make_shared<LevelRangeSink>(err, spdlog::level::warn, spdlog::level::critical)};
  for (auto& s : sinks) {
    // The pattern ends its timestamp with a literal Z, so the time must be UTC; spdlog formats
    // local time by default. Each sink gets its own formatter because a sink takes ownership of
    // it.
    s->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
  }
  return sinks;
}

}  // namespace zorv::log
