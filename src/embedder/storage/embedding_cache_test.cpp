#include "embedder/storage/embedding_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zorv::embedder::storage {
namespace {

using namespace std::string_literals;

constexpr tstore::TableDef<tstore::Bytes, tstore::Bytes> kTable{"embedding_cache"};

std::shared_ptr<EmbeddingCache> open_cache(const std::filesystem::path& path) {
  auto cache = EmbeddingCache::open(path);
  EXPECT_TRUE(cache.has_value()) << cache.error().chain();
  return cache.value_or(nullptr);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(CacheKey, IsQualityByteThenSha256OfTheText) {
  auto key = cache_key(2, "abc");
  EXPECT_EQ(hex(key), "02ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(cache_key(2, "abc "), key);  // no trimming
  EXPECT_NE(cache_key(2, "ABC"), key);   // no case folding
  EXPECT_EQ(cache_key(9, "abc")[0], 9);  // the byte as given
}

TEST(EmbeddingCache, BatchWriteThenReadPerQuality) {
  testing::TempDir dir;
  auto cache = open_cache(dir / "sub" / "embedding_cache.tstore");  // parent is created
  const std::vector<float> one = {1.5f, -2.0f, 0.1f};
  const std::vector<float> three = {3.0f};
  cache->put_batch(1, std::vector<CacheEntry>{{"hello", one}});
  cache->put_batch(3, std::vector<CacheEntry>{{"hello", three}, {"empty", {}}});
  EXPECT_EQ(cache->count(), 3u);

  const std::vector<std::string> texts = {"hello", "missing", "empty"};
  auto q1 = cache->get_batch(1, texts);
  ASSERT_EQ(q1.size(), 3u);
  EXPECT_EQ(q1[0], one);
  EXPECT_EQ(q1[1], std::nullopt);
  EXPECT_EQ(q1[2], std::nullopt);
  auto q3 = cache->get_batch(3, std::vector<std::string_view>{"hello", "empty"});
  EXPECT_EQ(q3[0], three);
  EXPECT_EQ(q3[1], std::vector<float>{});  // an empty vector is a hit
}

// The cache holds one model's vectors: adopting another empties it (pending entries too), a put
// of vectors made by a model it no longer holds is dropped, and the model survives a reopen.
TEST(EmbeddingCache, AdoptingAnotherModelEmptiesItAndRefusesTheOldOnesVectors) {
  testing::TempDir dir;
  const auto path = dir / "embedding_cache.tstore";
  const std::vector<float> v = {1.0f, 2.0f};
  {
    auto cache = open_cache(path);
    EXPECT_EQ(cache->model(), "");
    cache->put_batch(1, std::vector<CacheEntry>{{"legacy", v}});  // unknown model: taken
    auto first = cache->adopt_model("a");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_TRUE(first->changed);
    EXPECT_EQ(first->removed, 1u) << "vectors of an unknown model are not kept";
    EXPECT_EQ(cache->count(), 0u);

    cache->put_batch(1, std::vector<CacheEntry>{{"x", v}}, "a");
    cache->flush();
    cache->put_batch(1, std::vector<CacheEntry>{{"pending", v}}, "a");
    auto same = cache->adopt_model("a");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->changed);
    EXPECT_EQ(cache->get_batch(1, std::vector<std::string>{"x"})[0], v);
  }
  auto cache = open_cache(path);
  EXPECT_EQ(cache->model(), "a");
  EXPECT_EQ(cache->count(), 2u);
  cache->put_batch(1, std::vector<CacheEntry>{{"late", v}}, "a");  // pending at the switch
  auto switched = cache->adopt_model("b");
  ASSERT_TRUE(switched);
  EXPECT_TRUE(switched->changed);
  EXPECT_EQ(switched->previous, "a");
  EXPECT_EQ(switched->removed, 3u);
  cache->put_batch(1, std::vector<CacheEntry>{{"stale", v}}, "a");  // computed before the switch
  cache->put_batch(1, std::vector<CacheEntry>{{"fresh", v}}, "b");
  const std::vector<std::string> texts = {"x", "late", "stale", "fresh"};
  auto got = cache->get_batch(1, texts);
  EXPECT_EQ(got[0], std::nullopt);
  EXPECT_EQ(got[1], std::nullopt);
  EXPECT_EQ(got[2], std::nullopt);
  EXPECT_EQ(got[3], v);
  EXPECT_EQ(cache->count(), 1u);
  ASSERT_TRUE(cache->adopt_model(""));  // unknown: nothing changes
  EXPECT_EQ(cache->model(), "b");
}

// Vectors read from the file are kept in memory for get_recent, which never reads the file; they
// go when the file's entries go (a clear, a model switch) and when a put replaces them.
TEST(EmbeddingCache, RecentVectorsAreThoseOfTheFileAsItIsNow) {
  testing::TempDir dir;
  auto cache = open_cache(dir / "embedding_cache.tstore");
  const std::vector<float> v = {1.0f, 2.0f};
  const std::vector<float> w = {3.0f, 4.0f};
  const std::vector<std::string> texts = {"q"};
  cache->put_batch(1, std::vector<CacheEntry>{{"q", v}}, "a");
  EXPECT_EQ(cache->get_recent(1, "q"), v) << "pending entries are in memory";
  cache->flush();
  EXPECT_EQ(cache->get_recent(1, "q"), std::nullopt) << "in the file, not read yet";
  EXPECT_EQ(cache->get_batch(1, texts)[0], v);
  EXPECT_EQ(cache->get_recent(1, "q"), v);
  EXPECT_EQ(cache->get_recent(2, "q"), std::nullopt) << "another quality";

  cache->put_batch(1, std::vector<CacheEntry>{{"q", w}}, "a");
  cache->flush();
  EXPECT_EQ(cache->get_batch(1, texts)[0], w);
  EXPECT_EQ(cache->get_recent(1, "q"), w);

  ASSERT_TRUE(cache->clear().has_value());
  EXPECT_EQ(cache->get_recent(1, "q"), std::nullopt);
  EXPECT_EQ(cache->get_batch(1, texts)[0], std::nullopt);

  cache->put_batch(1, std::vector<CacheEntry>{{"q", v}}, "a");
  cache->flush();
  EXPECT_EQ(cache->get_batch(1, texts)[0], v);
  ASSERT_TRUE(cache->adopt_model("b").has_value());
  EXPECT_EQ(cache->get_recent(1, "q"), std::nullopt) << "a vector of the old model";
  EXPECT_EQ(cache->get_batch(1, texts)[0], std::nullopt);
}

// A stream of new texts never takes the cache past its limit; a text read between the groups
// outlives texts put with it and never read again.
TEST(EmbeddingCache, EvictionHoldsTheLimitAndSparesWhatIsRead) {
  testing::TempDir dir;
  constexpr std::uint64_t kLimit = 4u << 20;
  auto opened = EmbeddingCache::open(dir / "embedding_cache.tstore",
                                     {.group_bytes = 256u << 10,
                                      .max_delay = std::chrono::milliseconds(10),
                                      .max_bytes = kLimit,
                                      .evict_batch = 256});
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& cache = **opened;
  const std::vector<float> v(384, 0.25f);
  cache.put_batch(1, std::vector<CacheEntry>{{"hot", v}, {"cold", v}});
  const std::vector<std::string> hot{"hot"};
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) texts.push_back(std::to_string(round) + "-" + std::to_string(i));
    std::vector<CacheEntry> entries;
    for (const auto& t : texts) entries.push_back({t, v});
    cache.put_batch(1, entries);
    cache.flush();
    ASSERT_TRUE(cache.get_batch(1, hot)[0]) << "round " << round;
    cache.enforce_limit();
    ASSERT_LE(cache.live_bytes(), kLimit) << "round " << round;
  }
  EXPECT_GT(cache.counters().evictions, 5000u);
  EXPECT_FALSE(cache.get_batch(1, std::vector<std::string>{"cold"})[0]);
  // The newest entries are all there.
  EXPECT_TRUE(cache.get_batch(1, std::vector<std::string>{"39-0"})[0]);
  EXPECT_LT(cache.count() * (384 * 4), kLimit);
}

// A batch is written in key order, not in its own order: every entry still lands under its own
// text, and of a text given twice the later vector wins.
TEST(EmbeddingCache, ABatchKeepsEveryEntryAndTheLaterOfRepeatedTexts) {
  testing::TempDir dir;
  auto cache = open_cache(dir / "embedding_cache.tstore");
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 200; ++i) {
    texts.push_back("text " + std::to_string(i));
    vectors.push_back({static_cast<float>(i), -static_cast<float>(i)});
  }
  std::vector<CacheEntry> entries;
  for (std::size_t i = 0; i < texts.size(); ++i) entries.push_back({texts[i], vectors[i]});
  const std::vector<float> first = {1.0f};
  const std::vector<float> second = {2.0f};
  entries.push_back({"twice", first});
  entries.push_back({"twice", second});
  cache->put_batch(1, entries);
  EXPECT_EQ(cache->count(), 201u);
  auto read = cache->get_batch(1, texts);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(read[i], vectors[i]) << texts[i];
  EXPECT_EQ(cache->get_batch(1, std::vector<std::string_view>{"twice"})[0], second);
}

TEST(EmbeddingCache, ValuesAreLittleEndianFloatsAndTrailingBytesAreIgnored) {
  testing::TempDir dir;
  auto path = dir / "c.tstore";
  auto cache = open_cache(path);
  cache->put_batch(1, std::vector<CacheEntry>{{"one", std::vector<float>{1.0f}}});
  cache.reset();  // written on close; the cache owns its file while it is open
  {
    auto db = tstore::Database::open(path);
    auto txn = db->begin_write();
    auto table = txn->open_table(kTable);
    auto key = cache_key(1, "one");
    EXPECT_EQ(
        table->get(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())).value(),
        "\x00\x00\x80\x3f"s);
    auto odd = cache_key(1, "odd");
    ASSERT_TRUE(
        table
            ->insert(std::string_view(reinterpret_cast<const char*>(odd.data()), odd.size()),
                     "\x00\x00\x00\x40\x01\x02"s)
            .has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  cache = open_cache(path);
  cache->wait_for_filter();
  EXPECT_EQ(cache->get_batch(1, std::vector<std::string>{"odd"})[0], std::vector<float>{2.0f});
}

// Reopened, the cache learns the file's keys: old entries are still found once its key filter
// is in use, texts never cached are misses, and after a clear nothing old is found but what is
// put anew is.
TEST(EmbeddingCache, TheKeyFilterKnowsTheFileAndForgetsItOnClear) {
  testing::TempDir dir;
  auto path = dir / "c.tstore";
  std::vector<std::string> old_texts;
  std::vector<CacheEntry> entries;
  const std::vector<float> v = {0.25f, -1.0f};
  for (int i = 0; i < 3000; ++i) old_texts.push_back("old " + std::to_string(i));
  for (const auto& t : old_texts) entries.push_back({t, v});
  open_cache(path)->put_batch(4, entries);

  auto cache = open_cache(path);
  cache->wait_for_filter();
  for (const auto& got : cache->get_batch(4, old_texts)) EXPECT_EQ(got, v);
  EXPECT_EQ(cache->get_batch(3, std::vector<std::string>{"old 1"})[0], std::nullopt);
  EXPECT_EQ(cache->get_batch(4, std::vector<std::string>{"new"})[0], std::nullopt);

  EXPECT_EQ(cache->clear().value(), 3000u);
  EXPECT_EQ(cache->get_batch(4, std::vector<std::string>{"old 7"})[0], std::nullopt);
  cache->put_batch(4, std::vector<CacheEntry>{{"old 7", v}});
  cache->flush();
  EXPECT_EQ(cache->get_batch(4, std::vector<std::string>{"old 7"})[0], v);
}

std::uint64_t count_in_file(const std::filesystem::path& path) {
  auto db = tstore::Database::open(path);
  auto txn = db->begin_read();
  return txn->open_table(kTable)->count().value();
}

// Entries wait in memory until a group is full or has waited long enough; readers see them all
// along, and closing the cache writes them.
TEST(EmbeddingCache, PendingEntriesAreReadAtOnceAndWrittenOnClose) {
  testing::TempDir dir;
  auto path = dir / "c.tstore";
  const EmbeddingCacheOptions never{.group_bytes = 1u << 30, .max_delay = std::chrono::hours(1)};
  auto cache = EmbeddingCache::open(path, never).value();
  const std::vector<float> a = {1.0f, 2.0f};
  cache->put_batch(1, std::vector<CacheEntry>{{"a", a}});
  cache->put_batch(2, std::vector<CacheEntry>{{"a", a}, {"b", {}}});
  EXPECT_EQ(count_in_file(path), 0u);
  auto got = cache->get_batch(1, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], std::nullopt);
  EXPECT_EQ(cache->get_batch(2, std::vector<std::string>{"b"})[0], std::vector<float>{});
  cache.reset();
  EXPECT_EQ(count_in_file(path), 3u);
  auto reopened = EmbeddingCache::open(path, never).value();
  EXPECT_EQ(reopened->get_batch(2, std::vector<std::string>{"a"})[0], a);
}

// A batch that finds the pending table full gets it written first, whatever the delay: without
// that, this test would hang.
TEST(EmbeddingCache, AFullPendingTableIsWrittenWithoutWaitingForTheDelay) {
  testing::TempDir dir;
  auto path = dir / "c.tstore";
  auto cache = EmbeddingCache::open(path, {.group_bytes = 1u << 30,
                                           .max_delay = std::chrono::hours(1),
                                           .max_pending_bytes = 64})
                   .value();
  const std::vector<float> v = {1, 2, 3, 4};  // 16 bytes
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back("t" + std::to_string(i));
  for (int i = 0; i < 100; i += 2) {
    cache->put_batch(1, std::vector<CacheEntry>{{texts[i], v}, {texts[i + 1], v}});
  }
  // At most a group being written and the one gathering after it are not in the file yet.
  EXPECT_GE(count_in_file(path), 100u - 12u);
  for (const auto& got : cache->get_batch(1, texts)) EXPECT_EQ(got, v);
  EXPECT_EQ(cache->count(), 100u);
}

// Readers racing the writer thread: an entry is pending, then in the group being written, then in
// the file, and is found at every step.
TEST(EmbeddingCache, EveryEntryIsFoundWhileGroupsAreWritten) {
  testing::TempDir dir;
  auto cache = EmbeddingCache::open(dir / "c.tstore",
                                    {.group_bytes = 64, .max_delay = std::chrono::milliseconds(0)})
                   .value();
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 600; ++i) {
    texts.push_back("text " + std::to_string(i));
    vectors.push_back({static_cast<float>(i)});
  }
  for (std::size_t i = 0; i < texts.size(); i += 3) {
    std::vector<CacheEntry> batch;
    for (std::size_t j = i; j < i + 3; ++j) batch.push_back({texts[j], vectors[j]});
    cache->put_batch(1, batch);
    auto got = cache->get_batch(1, std::span(texts).first(i + 3));
    for (std::size_t j = 0; j < i + 3; ++j) ASSERT_EQ(got[j], vectors[j]) << texts[j];
  }
  EXPECT_EQ(cache->count(), texts.size());
}

TEST(EmbeddingCache, ClearEmptiesTheTable) {
  testing::TempDir dir;
  auto cache = open_cache(dir / "c.tstore");
  EXPECT_EQ(cache->clear().value(), 0u);
  cache->put_batch(
      1, std::vector<CacheEntry>{{"a", std::vector<float>{1}}, {"b", std::vector<float>{2}}});
  EXPECT_EQ(cache->clear().value(), 2u);
  EXPECT_EQ(cache->count(), 0u);
  EXPECT_EQ(cache->get_batch(1, std::vector<std::string>{"a"})[0], std::nullopt);
  // The file and its write-ahead log, which holds the latest groups until a checkpoint.
  EXPECT_EQ(cache->size_bytes(), std::filesystem::file_size(dir / "c.tstore") +
                                     std::filesystem::file_size(dir / "c.tstore-wal"));
  EXPECT_GT(cache->size_bytes(), 0u);
}

TEST(EmbeddingCache, OpenErrorsNameThePath) {
  testing::TempDir dir;
  std::ofstream(dir / "garbage.tstore", std::ios::binary) << std::string(4096, 'q');
  auto garbage = EmbeddingCache::open(dir / "garbage.tstore");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().chain(), "Failed to open embedding cache: \"" +
                                         (dir / "garbage.tstore").string() +
                                         "\": file is not a database");
  std::ofstream(dir / "file") << "x";
  auto no_dir = EmbeddingCache::open(dir / "file" / "c.tstore");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(),
            "Failed to create cache directory: \"" + (dir / "file").string() + "\"");
}

TEST(EmbeddingCache, ADamagedFileNeverFailsReadsOrWrites) {
  testing::TempDir dir;
  auto path = dir / "c.tstore";
  auto cache = open_cache(path);
  cache->put_batch(1, std::vector<CacheEntry>{{"a", std::vector<float>{1}}});
  // Replace the file under the open cache with garbage.
  std::filesystem::remove(path.string() + "-wal");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'z');
  auto got = cache->get_batch(1, std::vector<std::string>{"a", "b"});
  ASSERT_EQ(got.size(), 2u);
  cache->put_batch(1, std::vector<CacheEntry>{{"b", std::vector<float>{2}}});
  (void)cache->count();
  EXPECT_GT(cache->size_bytes(), 0u);
}

}  // namespace
}  // namespace zorv::embedder::storage
