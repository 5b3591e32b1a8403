#pragma once
// The fast reader of the daemon's "embed" answers (simdjson, numbers through fast_float). It takes
// only the well-formed success shape and declines everything else (an error answer, a wrong type,
// a repeated member, a non-number among the values, invalid JSON), which the general SAX reader
// then reads with its own messages. What it returns equals what the SAX reader returns.

#include <optional>
#include <string_view>

#include "embedder/daemon_client/embedderd_client.h"

namespace zorv::embedder {

std::optional<EmbedResponse> read_embed_answer(std::string_view body);

// The general reader of "embed" answers, which `parse_embed_answer` uses for declined ones.
Result<EmbedResponse> parse_embed_answer_sax(std::string_view body);

}  // namespace zorv::embedder
