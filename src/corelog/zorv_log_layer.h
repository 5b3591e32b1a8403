#pragma once
// The stage of the logging pipeline that hands every admitted event to the file logger: a spdlog
// sink whose event target (the spdlog logger name) becomes the record's source.

#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <memory>
#include <string>

#include "corelog/logger.h"

namespace zorv::corelog {

inline constexpr std::string_view kDefaultSource = "zorv_embedder";

// The number written to the files for a level: TRACE and DEBUG 0, INFO 10, WARN 30, ERROR (and
// critical) 254.
std::uint8_t level_number(spdlog::level::level_enum level);

// Thread safety: `log` may run on any number of threads at once; it takes no lock of its own.
class ZorvLogLayer final : public spdlog::sinks::sink {
 public:
  explicit ZorvLogLayer(std::shared_ptr<Logger> logger,
                        std::string default_source = std::string(kDefaultSource));

  // Files the event under its target ("log" and the empty target under the default source) with
  // the message, the level number, no tags, 0 as second column and the current time. A refusal
  // by the file logger is ignored: the event still reaches the other sinks.
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<Logger> logger_;
  std::string default_source_;
};

}  // namespace zorv::corelog
