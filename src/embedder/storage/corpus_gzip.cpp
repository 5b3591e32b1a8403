#include "embedder/storage/corpus_gzip.h"

#include <zlib.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace zorv::embedder::storage {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// zlib's window bits for a gzip wrapper only (no zlib or raw streams).
constexpr int kGzipOnly = 16 + MAX_WBITS;

// Owns a zlib inflate stream.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, kGzipOnly) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// Turns one line (without its LF) into a pair; false for a line that is not UTF-8.
bool take_line(std::string_view line, std::vector<QAPair>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!utf8::is_valid(line)) return false;
  auto nul = line.find('\0');
  if (nul == std::string_view::npos) return true;  // not a pair: skipped
  out.push_back(QAPair{std::string(line.substr(0, nul)), std::string(line.substr(nul + 1))});
  return true;
}

}  // namespace

Result<std::vector<QAPair>> read_gzip_pairs(std::span<const std::uint8_t> gzip) {
  Inflater inflater;
  if (!inflater.ok()) return fail("invalid gzip data: cannot start the decompressor");
  z_stream& zs = inflater.stream();

  std::vector<QAPair> pairs;
  std::string carry;  // the start of a line that continues in the next chunk
  std::array<unsigned char, kChunk> buffer;
  std::size_t offset = 0;
  bool ended = false;
  while (!ended) {
    if (zs.avail_in == 0 && offset < gzip.size()) {
      const std::size_t take = std::min<std::size_t>(gzip.size() - offset, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(gzip.data() + offset);  // zlib does not write the input
      zs.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress: the input ran out before the member's end (more input is fed otherwise).
      if (zs.avail_in == 0 && offset == gzip.size()) return fail("unexpected end of gzip data");
    } else if (rc != Z_OK) {
      return fail(std::string("invalid gzip data: ") +
                  (zs.msg != nullptr ? zs.msg : "decompression failed"));
    }

    std::string_view chunk(reinterpret_cast<const char*>(buffer.data()),
                           buffer.size() - zs.avail_out);
    while (!chunk.empty()) {
      const auto* lf = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
      if (lf == nullptr) {
        carry.append(chunk);
        break;
      }
      const std::size_t len = static_cast<std::size_t>(lf - chunk.data());
      bool ok = true;
      if (carry.empty()) {
        ok = take_line(chunk.substr(0, len), pairs);
      } else {
        carry.append(chunk.substr(0, len));
        ok = take_line(carry, pairs);
        carry.clear();
      }
      if (!ok) return fail("stream did not contain valid UTF-8");
      chunk.remove_prefix(len + 1);
    }
  }
  if (!carry.empty() && !take_line(carry, pairs)) {
    return fail("stream did not contain valid UTF-8");
  }
  return pairs;
}

}  // namespace zorv::embedder::storage
