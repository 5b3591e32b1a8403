/*
 * Maps a word vector file into memory and serves lookups straight from the mapping, without
 * copying the vectors. open runs the steps in a fixed order: map, check, build_index, fingerprint.
 * check validates the header and sets the section pointers that the later steps and the accessors
 * read. find turns a word into an index through a hash table, and rank, scale and codes take that
 * index without a bounds check, so it must be below the vocabulary size.
 */
#include "embedderd/word_vectors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "embedderd/feature_hash.h"

namespace zorv::embedderd {
namespace {

// Numbers are read from the file in native byte order with no swapping.
static_assert(std::endian::native == std::endian::little, "the model file is little-endian");

// Copying with memcpy avoids any demand on the alignment of the pointer.
std::uint32_t read_u32(const unsigned char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint64_t read_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The final mix matters because build_index uses the low bits to choose a slot and the high 32
// bits as a tag.
std::uint64_t hash_bytes(std::string_view word) {
  std::uint64_t h = kFnvOffset;
  for (char c : word) h = fnv1a_step(h, static_cast<unsigned char>(c));
  return fmix64(h);
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr std::uint64_t align8(std::uint64_t n) {
  return (n + 7) & ~std::uint64_t{7};
}

// Four independent lanes of multiply-and-rotate over 8-byte words, so the loop runs near memory
// speed, folded with the length. Not cryptographic: it tells files apart, it does not authenticate
// them.
std::string hash_hex(const unsigned char* data, std::size_t size) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t lanes[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL,
                            0x082EFA98EC4E6C89ULL};
  std::size_t i = 0;
  // Takes whole 32-byte blocks only. For 70 bytes the loop runs twice and stops at 64, and the
  // last 6 bytes are mixed in one at a time further down.
  for (; i + 32 <= size; i += 32) {
    for (std::size_t l = 0; l < 4; ++l) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + i + 8 * l, 8);
      lanes[l] = std::rotl((lanes[l] ^ word) * kMul, 29);
    }
  }
  std::uint64_t h = size * kMul;
  for (auto lane : lanes) h = std::rotl((h ^ lane) * kMul, 31);
  for (; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ULL;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest four bits last, so the text is always 16 digits with leading
  // zeros kept.
  for (std::size_t d = 0; d < 16; ++d) out[15 - d] = kDigits[(h >> (4 * d)) & 0xF];
  return out;
}

}  // namespace

Result<std::shared_ptr<const WordVectors>> WordVectors::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("cannot open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_error("cannot read " + path, err));
  }
  auto size = static_cast<std::size_t>(st.st_size);
  // Refusing short files here also guarantees that check can read every header field.
  if (!S_ISREG(st.st_mode) || size < kHeaderSize) {
    ::close(fd);
    return fail(path + " is not a word vector file: " + std::to_string(size) +
                " bytes, shorter than its header");
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Also saved before close(). The mapping stays valid after the descriptor is closed.
  int err = errno;
  ::close(fd);
  if (map == MAP_FAILED) return std::unexpected(errno_error("cannot map " + path, err));
  // From here the object owns the mapping, so a failed check below still unmaps it through the
  // destructor.
  std::shared_ptr<WordVectors> vectors(
      new WordVectors(static_cast<const unsigned char*>(map), size));
  if (auto ok = vectors->check(); !ok) return fail(path + " is damaged", ok.error());
  vectors->build_index();
  // Hashes the whole file, so opening reads every byte of it once.
  vectors->fingerprint_ = hash_hex(vectors->data_, vectors->size_);
  return vectors;
}

// Spans returned by codes() and common() point into this mapping and must not outlive the last
// shared_ptr.
WordVectors::~WordVectors() {
  ::munmap(const_cast<unsigned char*>(data_), size_);
}

// Accepts the file only if its size matches the header exactly and every word entry is well
// formed. The accessors do no checks of their own and rely on this.
Status WordVectors::check() {
  if (std::memcmp(data_, kMagic.data(), kMagic.size()) != 0) {
    return fail("it does not start with \"ZORVWVEC\"");
  }
  std::uint32_t version = read_u32(data_ + 8);
  if (version != kVersion) {
    return fail("format version " + std::to_string(version) + ", expected " +
                std::to_string(kVersion));
  }
  std::uint32_t dims = read_u32(data_ + 12);
  std::uint32_t count = read_u32(data_ + 16);
  std::uint64_t string_bytes = read_u64(data_ + 24);
  if (dims == 0 || dims > kMaxDims) return fail("bad dimension count " + std::to_string(dims));
  if (count == 0) return fail("the vocabulary is empty");
  // Bounding this value first keeps the 64-bit offset sums below from wrapping around.
  if (string_bytes > size_) return fail("string section larger than the file");

  const std::uint64_t ends_at = kHeaderSize;
  // Each section starts at the next multiple of 8. Three words need 12 bytes of end offsets, so
  // from an aligned start the ranks begin 16 bytes later.
  const std::uint64_t ranks_at = align8(ends_at + std::uint64_t{4} * count);
  const std::uint64_t scales_at = align8(ranks_at + std::uint64_t{4} * count);
  const std::uint64_t common_at = align8(scales_at + std::uint64_t{4} * count);
  const std::uint64_t strings_at = align8(common_at + std::uint64_t{4} * dims);
  const std::uint64_t codes_at = align8(strings_at + string_bytes);
  const std::uint64_t expected = codes_at + std::uint64_t{count} * dims;
  // Equality, not just "large enough", places every section inside the mapping and also catches
  // trailing bytes.
  if (expected != size_) {
    return fail("size " + std::to_string(size_) + " bytes, but its header describes " +
                std::to_string(expected) + " (truncated or damaged)");
  }
  dims_ = dims;
  count_ = count;
  // The sections are 8-aligned offsets into a page-aligned mapping.
  ends_ = reinterpret_cast<const std::uint32_t*>(data_ + ends_at);
  ranks_ = reinterpret_cast<const std::uint32_t*>(data_ + ranks_at);
  scales_ = reinterpret_cast<const float*>(data_ + scales_at);
  common_ = reinterpret_cast<const float*>(data_ + common_at);
  strings_ = reinterpret_cast<const char*>(data_ + strings_at);
  codes_ = reinterpret_cast<const std::int8_t*>(data_ + codes_at);

  std::uint32_t previous_end = 0;
  std::string_view previous;
  for (std::size_t i = 0; i < count_; ++i) {
    std::uint32_t end = ends_[i];
    // Ends must strictly increase, which rules out empty words and keeps each word inside the
    // string section.
    if (end <= previous_end || end > string_bytes) {
      return fail("word " + std::to_string(i) + " has a bad end offset");
    }
    std::string_view word(strings_ + previous_end, end - previous_end);
    // The strict comparison rejects duplicates as well as wrong order.
    if (i > 0 && !(previous < word)) {
      return fail("words are not sorted at word " + std::to_string(i));
    }
    if (!std::isfinite(scales_[i]) || scales_[i] < 0.0F) {
      return fail("word " + std::to_string(i) + " has a bad scale");
    }
    previous = word;
    previous_end = end;
  }
  if (previous_end != string_bytes) return fail("the string section has unused bytes");
  double norm = 0.0;
  for (std::size_t d = 0; d < dims_; ++d) {
    if (!std::isfinite(common_[d])) return fail("the common component is not finite");
    norm += static_cast<double>(common_[d]) * common_[d];
  }
  // An all-zero vector means the file has no common component, and common() then returns nothing.
  has_common_ = norm > 0.0;
  return {};
}

// Open addressing with linear probing. The capacity is a power of two, so a mask replaces the
// modulo, and at least twice the word count, so every probe reaches an empty slot. For 341,000
// words it is 1,048,576.
void WordVectors::build_index() {
  std::size_t capacity = 16;
  while (capacity < 2 * count_) capacity *= 2;
  slots_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::uint32_t i = 0; i < count_; ++i) {
    std::uint64_t h = hash_bytes(word(i));
    std::size_t slot = h & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    // The upper half holds the hash tag and the lower half the index plus one, so that 0 can mean
    // an empty slot.
    slots_[slot] = (h & 0xffffffff00000000ULL) | (i + 1);
  }
}

// Probes from the same starting slot as build_index and gives up at the first empty one. The match
// is exact, byte for byte, so callers pass words already normalised.
std::optional<std::uint32_t> WordVectors::find(std::string_view word) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t h = hash_bytes(word);
  const std::uint64_t tag = h & 0xffffffff00000000ULL;
  for (std::size_t slot = h & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    // A differing tag rules the word out without touching the string section.
    if ((slots_[slot] & 0xffffffff00000000ULL) != tag) continue;
    // The lower half is at least 1, so the subtraction never borrows from the tag, and the cast
    // then drops the tag.
    auto i = static_cast<std::uint32_t>(slots_[slot] - 1);
    if (this->word(i) == word) return i;
  }
  return std::nullopt;
}

std::uint32_t WordVectors::rank(std::uint32_t i) const {
  return ranks_[i];
}

float WordVectors::scale(std::uint32_t i) const {
  return scales_[i];
}

std::span<const std::int8_t> WordVectors::codes(std::uint32_t i) const {
  // Widening before the multiplication keeps large vocabularies from overflowing 32 bits.
  return {codes_ + std::size_t{i} * dims_, dims_};
}

std::optional<std::span<const float>> WordVectors::common() const {
  if (!has_common_) return std::nullopt;
  return std::span<const float>(common_, dims_);
}

}  // namespace zorv::embedderd
