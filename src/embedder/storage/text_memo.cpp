#include "embedder/storage/text_memo.h"

namespace zorv::embedder::storage {
namespace {

// What an entry costs beyond its bytes: the map's node and the strings' own sizes.
constexpr std::size_t kEntryOverhead = 96;

}  // namespace

std::uint64_t TextMemo::catch_up() {
  const std::uint64_t now = generation();
  if (filled_at_ != now) {
    texts_.clear();
    filled_at_ = now;
  }
  return now;
}

std::optional<std::vector<std::optional<std::string>>> TextMemo::find_all(
    std::span<const std::string> ids) {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  MutexLock lock(mu_);
  catch_up();
  for (const auto& id : ids) {
    const auto* text = texts_.find(id);
    if (text == nullptr) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

void TextMemo::remember(std::span<const std::string> ids,
                        std::span<const std::optional<std::string>> texts,
                        std::uint64_t generation) {
  MutexLock lock(mu_);
  // A write that ended since the read began may have changed what it read.
  if (catch_up() != generation) return;
  for (std::size_t i = 0; i < ids.size() && i < texts.size(); ++i) {
    const std::size_t bytes = ids[i].size() + (texts[i] ? texts[i]->size() : 0) + kEntryOverhead;
    texts_.put(ids[i], texts[i], bytes);
  }
}

}  // namespace zorv::embedder::storage
