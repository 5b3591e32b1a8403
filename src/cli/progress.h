#pragma once
// Shows how an ingestion goes: on a terminal one bar redrawn in place (files, chunks, chunks per
// second, time left); otherwise one plain line every `interval`.

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/ingest.h"

namespace zorv::cli {

class ProgressPrinter {
 public:
  ProgressPrinter(std::FILE* out, bool terminal, std::chrono::milliseconds interval);

  void update(const IngestProgress& progress);
  // Prints one line about one file without breaking the bar.
  void note(const std::string& line);
  // Clears the bar.
  void finish();

 private:
  std::string describe(const IngestProgress& progress) const;

  std::FILE* out_;
  bool terminal_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
  IngestProgress latest_;
};

}  // namespace zorv::cli
