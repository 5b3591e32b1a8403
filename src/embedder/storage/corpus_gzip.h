#pragma once
// Reading question/answer pairs out of one gzip member (RFC 1952) whose text holds one pair per
// line: question, NUL, answer, LF.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "embedder/storage/corpus_storage.h"

namespace zorv::embedder::storage {

// Decompresses `gzip` as a stream and reads it line by line. Each line loses its LF (and a CR
// before it); a line with a NUL byte gives the pair (text before the first NUL, text after it),
// a line without one is skipped. Bytes after the member's end are ignored. Errors: a damaged or
// truncated member ("invalid gzip data: <zlib's reason>", "unexpected end of gzip data") and a
// line that is not UTF-8 ("stream did not contain valid UTF-8"); no pairs are returned then.
Result<std::vector<QAPair>> read_gzip_pairs(std::span<const std::uint8_t> gzip);

}  // namespace zorv::embedder::storage
