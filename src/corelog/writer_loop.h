#pragma once
// Internal header of zorv_corelog.
// The body of the "zorv-logger" thread: takes messages off the channel and writes them.

#include <chrono>
#include <functional>
#include <string_view>

#include "corelog/channel.h"
#include "corelog/writer_state.h"

namespace zorv::corelog {

// Receives one finished line of text ("zorv-logger: write failed: ...\n") per failure.
using ErrorReporter = std::function<void(std::string_view line)>;

// Writes every record it receives until a shutdown message arrives (then drains the queue,
// flushes, acknowledges and returns) or every sender is gone (then flushes and returns).
// Every `flush_interval` it takes in what is queued and writes every buffer out, busy or not, so
// that a line reaches its file within about one interval. Failures are reported one line each
// and cost only the records concerned.
void run_writer(Channel& channel, WriterState& state, std::chrono::milliseconds flush_interval,
                const ErrorReporter& report);

}  // namespace zorv::corelog
