/*
 * Connects the process's spdlog logging to the file logger and the console. init_tracing() builds
 * the logger, its sink and the filter first, then claims a process-wide slot under a mutex, and
 * only the caller that wins the slot configures the pipeline. shutdown_tracing() takes the logger
 * from that slot and drains it.
 */
#include "corelog/tracing.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>

#include "base/mutex.h"
#include "base/utf8.h"
#include "corelog/zorv_log_layer.h"

namespace zorv::corelog {
namespace {

std::optional<std::string> user_database_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096, '\0');
  while (true) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // The size hint may be missing or too small, so the buffer doubles on ERANGE until it reaches
    // 1 MiB; after that the lookup counts as failed.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buf, so the text is copied out before buf goes away.
    return std::string(pw.pw_dir);
  }
}

struct Installed {
  Mutex mu;
  bool done GUARDED_BY(mu) = false;
  std::shared_ptr<Logger> logger GUARDED_BY(mu);
};

Installed& installed() {
  static Installed* i = new Installed();  // outlives static destructors, like the facade
  return *i;
}

}  // namespace

// Tries the given home, then the user database, then /tmp. Trailing slashes are cut: "/home/u//"
// gives "/home/u/zorv/var/logs", and "/" gives "/zorv/var/logs".
std::string resolve_log_root(const std::optional<std::string>& home) {
  std::string root;
  if (home && !home->empty()) {
    root = *home;
  } else if (auto db_home = user_database_home()) {
    root = std::move(*db_home);
  } else {
    root = "/tmp";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root != "/") root += '/';
  root += "zorv/var/logs";
  return root;
}

LoggerConfig file_logger_config(std::string root) {
  LoggerConfig config;  // the defaults are the service's fixed values
  config.root = std::move(root);
  return config;
}

// Text that is absent, not valid UTF-8 or not parsable falls back to a single info directive, so a
// bad filter doesn't stop startup.
std::vector<log::Directive> tracing_filter(const std::optional<std::string>& text) {
  if (text && utf8::is_valid(*text)) {
    if (auto parsed = log::parse_filter(*text)) return std::move(*parsed);
  }
  return {log::Directive{"", spdlog::level::info}};
}

Status init_tracing(const TracingOptions& options) {
  auto logger = Logger::with_overflow(file_logger_config(resolve_log_root(options.home)),
                                      OverflowPolicy::DropWhenFull);
  if (!logger) return fail("failed to create zorvlib_core logger", logger.error().to_error());
  auto layer = std::make_shared<ZorvLogLayer>(*logger);
  auto filter = tracing_filter(options.filter);

  std::vector<spdlog::sink_ptr> sinks{layer};
  for (auto& sink : log::console_sinks(!options.no_color)) sinks.push_back(std::move(sink));

  Installed& slot = installed();
  {
    MutexLock lock(slot.mu);
    // A later call fails here before it touches the pipeline, and the first logger stays
    // installed. `done` is never reset, not even by shutdown_tracing().
    if (slot.done) return fail("failed to set global default subscriber");
    slot.done = true;
    slot.logger = *logger;
  }
  log::configure(std::move(filter), std::move(sinks));
  // Code that logs through spdlog's default logger lands in the same pipeline, as target "log".
  spdlog::set_default_logger(log::get("log"));
  return {};
}

void shutdown_tracing() {
  // The pointer is copied so that the mutex isn't held while the logger drains. Before a
  // successful init it is null and nothing happens.
  std::shared_ptr<Logger> logger;
  {
    MutexLock lock(installed().mu);
    logger = installed().logger;
  }
  if (logger) logger->shutdown();
}

}  // namespace zorv::corelog
