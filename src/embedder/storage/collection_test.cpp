#include "embedder/storage/collection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "embedder/storage/namespace_manager.h"
#include "support/temp_dir.h"

namespace zorv::embedder::storage {
namespace {

using nlohmann::json;

std::vector<float> vector_for(std::size_t seed, std::size_t dims) {
  std::vector<float> v(dims);
  for (std::size_t j = 0; j < dims; ++j) {
    v[j] = std::sin(static_cast<float>(seed * 31 + j)) + 0.01f * static_cast<float>(seed % 7);
  }
  return v;
}

std::shared_ptr<Collection> open_collection(const testing::TempDir& dir,
                                            protocol::QualityLevel q = 1) {
  auto opened = Collection::open("docs", q, dir.path());
  EXPECT_TRUE(opened) << opened.error().chain();
  if (!opened) return nullptr;
  (*opened)->wait_for_keywords();
  return *opened;
}

std::vector<std::string> index_ids(const Collection& c) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < c.count(); ++i) {
    if (auto id = c.index().id_at(i)) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> store_ids(const Collection& c) {
  auto ids = c.stored_ids();
  EXPECT_TRUE(ids) << ids.error().chain();
  return ids.value_or(std::vector<std::string>{});
}

std::vector<std::string> keyword_ids(const Collection& c, std::string_view query,
                                     const retrieval::Filters& filters = {}) {
  auto hits = c.keyword_search(query, 100, filters);
  EXPECT_TRUE(hits) << hits.error().chain();
  std::vector<std::string> ids;
  for (const auto& hit : hits.value_or(std::vector<TextHit>{})) ids.push_back(hit.hit.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Ids of the stored documents with a non-empty text.
std::vector<std::string> stored_text_ids(const Collection& c) {
  std::vector<std::string> ids;
  EXPECT_TRUE(c.storage()->for_each_text([&](std::string_view id, std::string_view text) {
    if (!text.empty()) ids.emplace_back(id);
    return true;
  }));
  return ids;
}

TEST(Collection, AddGetSearchRemoveClear) {
  testing::TempDir dir;
  auto c = open_collection(dir);
  const std::vector<Doc> docs{{"a", "alpha", json{{"k", "x"}}}, {"b", "beta", std::nullopt}};
  const std::vector<std::vector<float>> vectors{vector_for(1, 384), vector_for(2, 384)};
  ASSERT_TRUE(c->add_documents(docs, vectors));
  const std::vector<RawVector> raw{{"r", vector_for(3, 384), std::nullopt}};
  ASSERT_TRUE(c->add_vectors(raw));
  EXPECT_EQ(c->count(), 3u);
  EXPECT_EQ(c->stored_count().value(), 3u);
  EXPECT_EQ(c->text("a").value(), "alpha");
  EXPECT_EQ(c->text("r").value(), "");  // a raw vector without text stores the empty text
  EXPECT_EQ(c->text("zz").value(), std::nullopt);
  EXPECT_EQ(c->index().get_metadata("a"), json({{"k", "x"}}));

  auto hits = c->search(vector_for(2, 384), 2);
  ASSERT_TRUE(hits) << hits.error().chain();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].hit.id, "b");
  EXPECT_EQ((*hits)[0].text, "beta");
  const std::vector<std::string> wanted{"b", "missing", "a"};
  EXPECT_EQ(c->texts(wanted),
            (std::vector<std::pair<std::string, std::string>>{{"b", "beta"}, {"a", "alpha"}}));

  EXPECT_TRUE(c->remove("a").value());
  EXPECT_FALSE(c->remove("a").value());
  EXPECT_EQ(index_ids(*c), store_ids(*c));
  ASSERT_TRUE(c->clear(false));
  EXPECT_EQ(c->count(), 0u);
  EXPECT_TRUE(store_ids(*c).empty());
}

TEST(Collection, BadInputChangesNothing) {
  testing::TempDir dir;
  auto c = open_collection(dir);
  const std::vector<Doc> docs{{"a", "alpha", std::nullopt}, {"b", "beta", std::nullopt}};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
    std::string message;
  } cases[] = {
      {"count", {vector_for(1, 384)}, "ID count (2) doesn't match vector count (1)"},
      {"length",
       {vector_for(1, 384), vector_for(2, 3)},
       "Vector dimension mismatch: expected 384, got 3"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto added = c->add_documents(docs, t.vectors);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), t.message);
    EXPECT_EQ(c->count(), 0u);
    EXPECT_TRUE(store_ids(*c).empty());
  }
  const std::vector<RawVector> raw{{"r", vector_for(3, 768), std::nullopt}};
  EXPECT_EQ(c->add_vectors(raw).error().message(),
            "Vector dimension mismatch: expected 384, got 768");
  EXPECT_EQ(c->count(), 0u);
}

// Every write path keeps the keyword index in step with the stored texts, and reopening the
// files builds the same index again.
TEST(Collection, KeywordIndexFollowsEveryWritePath) {
  testing::TempDir dir;
  {
    auto c = open_collection(dir);
    const std::vector<Doc> docs{{"a", "Paris is the capital of France", json{{"lang", "en"}}},
                                {"b", "Berlin is the capital of Germany", json{{"lang", "de"}}},
                                {"c", "", std::nullopt}};
    ASSERT_TRUE(c->add_documents(
        docs, std::vector{vector_for(1, 384), vector_for(2, 384), vector_for(3, 384)}));
    EXPECT_EQ(keyword_ids(*c, "capital"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(keyword_ids(*c, "capital", {{"lang", "DE"}}), (std::vector<std::string>{"b"}));
    EXPECT_EQ(c->keyword_count(), 2u);  // "c" has no text

    // Replacing a document replaces its words.
    const std::vector<Doc> replaced{{"a", "Rome is in Italy", std::nullopt}};
    ASSERT_TRUE(c->add_documents(replaced, std::vector<std::vector<float>>{vector_for(1, 384)}));
    EXPECT_EQ(keyword_ids(*c, "capital"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(keyword_ids(*c, "rome"), (std::vector<std::string>{"a"}));

    // Raw vectors: a text is indexed, no text empties the stored one and drops the words.
    ASSERT_TRUE(c->add_vectors(std::vector<RawVector>{{"r", vector_for(4, 384), "Madrid Spain"}}));
    EXPECT_EQ(keyword_ids(*c, "madrid"), (std::vector<std::string>{"r"}));
    ASSERT_TRUE(c->add_vectors(std::vector<RawVector>{{"b", vector_for(2, 384), std::nullopt}}));
    EXPECT_TRUE(keyword_ids(*c, "berlin").empty());

    ASSERT_TRUE(c->remove("r"));
    EXPECT_TRUE(keyword_ids(*c, "madrid").empty());
    EXPECT_EQ(stored_text_ids(*c), (std::vector<std::string>{"a"}));
    EXPECT_EQ(c->keyword_count(), 1u);
  }
  {
    auto reopened = open_collection(dir);
    EXPECT_EQ(keyword_ids(*reopened, "rome italy"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(reopened->keyword_count(), 1u);
    ASSERT_TRUE(reopened->clear(false));
    EXPECT_TRUE(keyword_ids(*reopened, "rome").empty());
    EXPECT_EQ(reopened->keyword_count(), 0u);
  }
  EXPECT_EQ(open_collection(dir)->keyword_count(), 0u);
}

// Opening a namespace builds its keyword index on a thread of its own. This fixture stores
// `count` documents "d000", "d001", ... with the text "alpha <n>", then reopens the namespace with
// a build of `batch` texts per batch that stops after its first batch until resume() is called.
class KeywordBuildWhileChanging : public ::testing::Test {
 protected:
  void open_paused(std::size_t count, std::size_t batch) {
    {
      auto c = open_collection(dir_);
      std::vector<Doc> docs;
      std::vector<std::vector<float>> vectors;
      for (std::size_t n = 0; n < count; ++n) {
        docs.push_back({id(n), "alpha " + std::to_string(n), std::nullopt});
        vectors.push_back(vector_for(n, 384));
      }
      ASSERT_TRUE(c->add_documents(docs, vectors));
    }
    CollectionOptions options;
    options.background_keyword_build_from = 0;
    options.keyword_batch = batch;
    options.after_keyword_batch = [this] {
      std::unique_lock lock(mu_);
      if (batches_++ > 0) return;
      changed_.notify_all();
      changed_.wait(lock, [this] { return resumed_; });
    };
    auto opened = Collection::open("docs", 1, dir_.path(), options);
    ASSERT_TRUE(opened) << opened.error().chain();
    c_ = *opened;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return batches_ > 0; });
  }
  // A failed assertion must not leave the build waiting: the collection joins it.
  ~KeywordBuildWhileChanging() override {
    std::lock_guard lock(mu_);
    resumed_ = true;
    changed_.notify_all();
  }
  void resume() {
    {
      std::lock_guard lock(mu_);
      resumed_ = true;
    }
    changed_.notify_all();
    c_->wait_for_keywords();
  }
  static std::string id(std::size_t n) {
    std::string digits = std::to_string(n);
    return "d" + std::string(3 - digits.size(), '0') + digits;
  }

  testing::TempDir dir_;
  std::shared_ptr<Collection> c_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t batches_ = 0;
  bool resumed_ = false;
};

TEST_F(KeywordBuildWhileChanging, ChangesDuringTheBuildWin) {
  open_paused(100, 10);
  // Vector search works at once; keyword search says why it cannot answer yet.
  EXPECT_TRUE(c_->search(vector_for(1, 384), 3));
  EXPECT_FALSE(c_->keywords_ready());
  const auto early = c_->keyword_search("alpha", 10);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "Keyword index of namespace 'docs' is being built (10 of about 100 stored texts so "
            "far); try again shortly");

  // d005 was indexed by the first batch; d050 and d060 not yet.
  const std::vector<Doc> docs{{"d005", "delta", std::nullopt},
                              {"d050", "beta", std::nullopt},
                              {"d200", "gamma", std::nullopt}};
  ASSERT_TRUE(c_->add_documents(
      docs, std::vector{vector_for(5, 384), vector_for(50, 384), vector_for(200, 384)}));
  ASSERT_TRUE(c_->remove("d060"));
  ASSERT_TRUE(c_->add_vectors(std::vector<RawVector>{{"d070", vector_for(70, 384), std::nullopt}}));
  resume();

  EXPECT_EQ(keyword_ids(*c_, "delta"), std::vector<std::string>{"d005"});
  EXPECT_EQ(keyword_ids(*c_, "beta"), std::vector<std::string>{"d050"});
  EXPECT_EQ(keyword_ids(*c_, "gamma"), std::vector<std::string>{"d200"});
  // The texts the build read of the changed documents were stale: none of them was indexed.
  for (const char* gone : {"5", "50", "60", "70"})
    EXPECT_TRUE(keyword_ids(*c_, gone).empty()) << gone;
  EXPECT_EQ(keyword_ids(*c_, "99"), std::vector<std::string>{"d099"});
  EXPECT_EQ(keyword_ids(*c_, "alpha").size(), 96u);
  EXPECT_EQ(c_->keyword_count(), stored_text_ids(*c_).size());
  EXPECT_EQ(c_->keyword_count(), 99u);  // 100, less d060 and d070, plus d200
}

TEST_F(KeywordBuildWhileChanging, AClearDuringTheBuildLeavesOnlyLaterTexts) {
  open_paused(100, 10);
  ASSERT_TRUE(c_->clear(false));
  ASSERT_TRUE(c_->add_documents(std::vector<Doc>{{"d300", "omega", std::nullopt}},
                                std::vector<std::vector<float>>{vector_for(300, 384)}));
  resume();
  EXPECT_TRUE(keyword_ids(*c_, "alpha").empty());
  EXPECT_EQ(keyword_ids(*c_, "omega"), std::vector<std::string>{"d300"});
  EXPECT_EQ(c_->keyword_count(), 1u);
}

// Runs `work` on the collection in `dir` in a child process, and kills that process with SIGKILL
// as soon as `work` calls its argument (work that returns ends the child; one that fails, too).
void kill_during(const testing::TempDir& dir,
                 const std::function<bool(Collection&, const std::function<void()>&)>& work) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto c = Collection::open("docs", 1, dir.path());
    if (!c) _exit(1);
    const bool done = work(**c, [&] { (void)!write(ready[1], "x", 1); });
    _exit(done ? 0 : 1);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

// A process killed while it writes batches leaves the last committed batch; the keyword index
// built on reopening holds exactly the stored texts.
TEST(Collection, KeywordIndexAgreesWithTheStoreAfterAKill) {
  testing::TempDir dir;
  kill_during(dir, [](Collection& c, const std::function<void()>& ready) {
    for (std::size_t batch = 0;; ++batch) {
      std::vector<Doc> docs;
      std::vector<std::vector<float>> vectors;
      for (std::size_t k = 0; k < 64; ++k) {
        const std::size_t n = batch * 64 + k;
        docs.push_back({"d" + std::to_string(n % 500), "word" + std::to_string(n), std::nullopt});
        vectors.push_back(vector_for(n, 384));
      }
      if (!c.add_documents(docs, vectors)) return false;
      if (batch == 2) ready();
    }
  });

  auto c = open_collection(dir);
  const auto stored = stored_text_ids(*c);
  ASSERT_GE(stored.size(), 3u * 64);
  EXPECT_EQ(c->keyword_count(), stored.size());
  for (const auto& id : stored) {
    const auto text = c->text(id);
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(keyword_ids(*c, **text), std::vector<std::string>{id});
  }
}

// Documents "w000".."w399" with metadata {"n": i, "even": i % 2 == 0} and the text "word<i>".
void add_numbered(Collection& c) {
  std::vector<Doc> docs;
  std::vector<std::vector<float>> vectors;
  for (std::size_t i = 0; i < 400; ++i) {
    std::string digits = std::to_string(i);
    docs.push_back({"w" + std::string(3 - digits.size(), '0') + digits, "word" + digits,
                    json{{"n", i}, {"even", i % 2 == 0}}});
    vectors.push_back(vector_for(i, 384));
  }
  ASSERT_TRUE(c.add_documents(docs, vectors));
}

retrieval::Where where_of(const json& expression) {
  auto where = retrieval::parse_where(expression);
  EXPECT_TRUE(where) << where.error().chain();
  return where.value_or(retrieval::Where());
}

// Store, vector index and keyword index hold the same documents.
void expect_sides_agree(const Collection& c) {
  const auto stored = store_ids(c);
  EXPECT_EQ(index_ids(c), stored);
  EXPECT_EQ(stored_text_ids(c), stored);
  EXPECT_EQ(c.keyword_count(), stored.size());
}

TEST(Collection, RemoveWhereReachesEverySideAndLastsAcrossARestart) {
  testing::TempDir dir;
  {
    auto c = open_collection(dir);
    add_numbered(*c);
    const auto removed = c->remove_where(where_of({{"even", true}, {"n", {{"$lt", 100}}}}));
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_EQ(*removed, 50u);
    EXPECT_EQ(c->count_where(where_of({{"n", {{"$lt", 100}}}})), 50u);
    EXPECT_EQ(keyword_ids(*c, "word1"), std::vector<std::string>{"w001"});
    expect_sides_agree(*c);
  }
  auto reopened = open_collection(dir);
  EXPECT_EQ(reopened->count(), 350u);
  EXPECT_EQ(reopened->count_where(where_of({{"even", true}})), 150u);
  expect_sides_agree(*reopened);
}

// A process killed while it deletes by filter leaves all the matches or none of them. (One child
// per test process: forking after this process has started threads is unsafe, and the thread
// sanitizer refuses it.)
TEST(Collection, RemoveWhereIsOneChangeWhenTheProcessIsKilled) {
  testing::TempDir dir;
  kill_during(dir, [](Collection& c, const std::function<void()>& ready) {
    add_numbered(c);
    ready();
    auto where = retrieval::parse_where(json{{"even", true}});
    if (!where || !c.remove_where(*where)) return false;
    pause();
    return true;
  });
  auto c = open_collection(dir);
  ASSERT_EQ(c->count_where(where_of({{"even", false}})), 200u);
  const std::size_t even = c->count_where(where_of({{"even", true}}));
  EXPECT_TRUE(even == 0 || even == 200) << even;
  expect_sides_agree(*c);
}

// `count` documents "c<i>" of about 300 bytes of text, with {"keep": i % 10 == 0}; only those
// with keep, when `kept_only`.
void add_compaction_docs(Collection& c, std::size_t count, bool kept_only) {
  for (std::size_t begin = 0; begin < count; begin += 500) {
    std::vector<Doc> docs;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = begin; i < std::min(count, begin + 500); ++i) {
      if (kept_only && i % 10 != 0) continue;
      std::string text = "document " + std::to_string(i) + ":";
      while (text.size() < 300) text += " word" + std::to_string((i * 7 + text.size()) % 997);
      docs.push_back({"c" + std::to_string(i), text, json{{"keep", i % 10 == 0}}});
      vectors.push_back(vector_for(i, 384));
    }
    ASSERT_TRUE(c.add_documents(docs, vectors));
  }
}

std::uint64_t file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Deleting 90% of a namespace and compacting it leaves files about the size of a namespace that
// only ever held the rest; clearing one hands its pages back at once.
TEST(Collection, CompactionGivesBackWhatDeletesLeft) {
  constexpr std::size_t kDocs = 6000;
  testing::TempDir used_dir;
  testing::TempDir fresh_dir;
  auto used = open_collection(used_dir);
  add_compaction_docs(*used, kDocs, false);
  auto removed = used->remove_where(where_of({{"keep", false}}));
  ASSERT_TRUE(removed) << removed.error().chain();
  ASSERT_EQ(*removed, kDocs / 10 * 9);
  auto compacted = used->compact();
  ASSERT_TRUE(compacted) << compacted.error().chain();
  EXPECT_FALSE(compacted->converted) << "new files give pages back from the start";
  EXPECT_LT(compacted->bytes_after, compacted->bytes_before / 4);

  auto fresh = open_collection(fresh_dir);
  add_compaction_docs(*fresh, kDocs, true);
  auto fresh_stats = fresh->compact();  // its write-ahead log folded in, as for the other
  ASSERT_TRUE(fresh_stats);
  EXPECT_LE(static_cast<double>(compacted->bytes_after),
            1.3 * static_cast<double>(fresh_stats->bytes_after));
  expect_sides_agree(*used);
  EXPECT_EQ(used->count(), kDocs / 10);

  const auto store = used->storage()->path();
  used.reset();
  used = open_collection(used_dir);  // intact after reopening
  EXPECT_EQ(used->count(), kDocs / 10);
  expect_sides_agree(*used);
  const std::uint64_t before_clear = file_bytes(store);
  ASSERT_TRUE(used->clear(false));
  EXPECT_LT(file_bytes(store), before_clear / 2);
}

// A process killed while it compacts leaves the namespace as it was before the compaction.
TEST(Collection, CompactionKilledHalfwayLeavesTheNamespaceIntact) {
  testing::TempDir dir;
  kill_during(dir, [](Collection& c, const std::function<void()>& ready) {
    add_compaction_docs(c, 3000, false);
    auto where = retrieval::parse_where(json{{"keep", false}});
    if (!where || !c.remove_where(*where)) return false;
    ready();
    for (;;) {
      if (!c.compact()) return false;
    }
  });
  auto c = open_collection(dir);
  EXPECT_EQ(c->count(), 300u);
  expect_sides_agree(*c);
  const auto text = c->text("c2990");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(text->value().rfind("document 2990:", 0), 0u);
}

// A process killed while it writes backups leaves, under the backup's name, either nothing or a
// complete backup: a partial one keeps a name of its own.
TEST(Collection, BackupKilledHalfwayIsNeverTakenForAGoodOne) {
  testing::TempDir dir;
  testing::TempDir out;
  kill_during(dir, [&](Collection& c, const std::function<void()>& ready) {
    add_compaction_docs(c, 3000, false);
    ready();
    for (std::size_t n = 0;; ++n) {
      if (!c.backup(out.path() / ("b" + std::to_string(n)))) return false;
    }
  });
  std::size_t complete = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".partial-") != std::string::npos) continue;
    SCOPED_TRACE(name);
    auto info = inspect_backup(entry.path());
    ASSERT_TRUE(info) << info.error().chain();
    EXPECT_EQ(info->name, "docs");
    ++complete;
  }
  // The namespace itself is untouched.
  auto c = open_collection(dir);
  EXPECT_EQ(c->count(), 3000u);
  expect_sides_agree(*c);
  RecordProperty("complete_backups", static_cast<int>(complete));
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += double{a[i]} * b[i];
    na += double{a[i]} * a[i];
    nb += double{b[i]} * b[i];
  }
  return dot / std::sqrt(na * nb);
}

std::vector<float> negated(std::vector<float> v) {
  for (auto& x : v) x = -x;
  return v;
}

// Reads every stored text the way a re-embedding does, `page` at a time, and stages for each one
// with a text `vector_of(index in the page order)`.
StagedVectors stage_all(const Collection& c, std::size_t page,
                        const std::function<std::vector<float>(const std::string&)>& vector_of,
                        std::vector<std::string>* read = nullptr) {
  StagedVectors staged;
  std::optional<std::string> after;
  for (;;) {
    auto texts = c.text_page(after ? &*after : nullptr, page);
    EXPECT_TRUE(texts) << texts.error().chain();
    if (!texts || texts->empty()) break;
    EXPECT_LE(texts->size(), page);
    after = texts->back().first;
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vectors;
    for (const auto& [id, text] : *texts) {
      if (read != nullptr) read->push_back(id);
      if (text.empty()) continue;
      ids.push_back(id);
      vectors.push_back(vector_of(id));
    }
    EXPECT_TRUE(c.stage_vectors(ids, vectors, staged));
  }
  return staged;
}

std::size_t number_of(const std::string& id) {
  return static_cast<std::size_t>(std::stoul(id.substr(1)));
}

// A re-embedding swaps in every staged vector at once, keeps what changes made meanwhile (a
// replacement, a removal, an addition), keeps the vectors of documents without text and all
// metadata, records the new model, and lasts across a restart.
TEST(Collection, ReembedSwapsItsVectorsInAtOnceAndKeepsChangesMadeMeanwhile) {
  testing::TempDir dir;
  const auto fresh = [](const std::string& id) { return vector_for(number_of(id) + 500, 384); };
  {
    auto c = open_collection(dir);
    std::vector<Doc> docs;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < 5; ++i) {
      docs.push_back({"d" + std::to_string(i), "text " + std::to_string(i), json{{"n", i}}});
      vectors.push_back(vector_for(i, 384));
    }
    ASSERT_TRUE(c->add_documents(docs, vectors, "model-a"));
    const std::vector<RawVector> raw{{"r9", vector_for(9, 384), std::nullopt}};
    ASSERT_TRUE(c->add_vectors(raw));

    ASSERT_TRUE(c->begin_reembed());
    EXPECT_FALSE(c->begin_reembed()) << "a second re-embedding of the same namespace";
    std::vector<std::string> read;
    const StagedVectors staged = stage_all(*c, 2, fresh, &read);
    EXPECT_EQ(read, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "r9"}));
    EXPECT_EQ(staged.ids, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));

    // Changes while the new vectors wait: they win over what was staged before them.
    const std::vector<Doc> replaced{{"d1", "new text", std::nullopt}};
    const std::vector<std::vector<float>> replaced_vector{vector_for(77, 384)};
    ASSERT_TRUE(c->add_documents(replaced, replaced_vector, "model-b"));
    ASSERT_TRUE(c->remove("d2"));
    const std::vector<Doc> added{{"d7", "added", std::nullopt}};
    const std::vector<std::vector<float>> added_vector{vector_for(78, 384)};
    ASSERT_TRUE(c->add_documents(added, added_vector, "model-b"));
    EXPECT_GT(cosine(c->vector("d0").value(), vector_for(0, 384)), 0.999) << "not swapped yet";

    auto swap = c->finish_reembed(staged, "model-b");
    ASSERT_TRUE(swap) << swap.error().chain();
    EXPECT_EQ(swap->replaced, 3u);
    EXPECT_EQ(swap->changed_meanwhile, 2u);
    EXPECT_EQ(c->model(), "model-b");
    EXPECT_FALSE(c->finish_reembed(staged, "model-b")) << "finished twice";
    ASSERT_TRUE(c->begin_reembed()) << "a finished re-embedding blocks no later one";
    c->abandon_reembed();
  }
  auto c = open_collection(dir);
  EXPECT_EQ(c->model(), "model-b");
  for (const std::string id : {"d0", "d3", "d4"}) {
    EXPECT_GT(cosine(c->vector(id).value(), fresh(id)), 0.999) << id;
    EXPECT_EQ(c->index().get_metadata(id), json({{"n", number_of(id)}})) << id;
  }
  EXPECT_GT(cosine(c->vector("d1").value(), vector_for(77, 384)), 0.999);
  EXPECT_GT(cosine(c->vector("d7").value(), vector_for(78, 384)), 0.999);
  EXPECT_GT(cosine(c->vector("r9").value(), vector_for(9, 384)), 0.999) << "has no text";
  EXPECT_FALSE(c->vector("d2"));
  EXPECT_EQ(index_ids(*c), store_ids(*c));
}

// A clear during a re-embedding leaves nothing for it to swap in; an abandoned one changes
// nothing.
TEST(Collection, ReembedAfterAClearOrAbandonedChangesNothing) {
  testing::TempDir dir;
  auto c = open_collection(dir);
  add_compaction_docs(*c, 20, false);
  const auto other = [](const std::string& id) { return negated(vector_for(number_of(id), 384)); };

  ASSERT_TRUE(c->begin_reembed());
  StagedVectors staged = stage_all(*c, 7, other);
  ASSERT_EQ(staged.ids.size(), 20u);
  c->abandon_reembed();
  EXPECT_FALSE(c->finish_reembed(staged, "model-b"));
  EXPECT_GT(cosine(c->vector("c3").value(), vector_for(3, 384)), 0.999);

  ASSERT_TRUE(c->begin_reembed());
  staged = stage_all(*c, 7, other);
  ASSERT_TRUE(c->clear(false));
  add_compaction_docs(*c, 2, false);
  auto swap = c->finish_reembed(staged, "model-b");
  ASSERT_TRUE(swap) << swap.error().chain();
  EXPECT_EQ(swap->replaced, 0u);
  EXPECT_EQ(swap->changed_meanwhile, 20u);
  EXPECT_GT(cosine(c->vector("c1").value(), vector_for(1, 384)), 0.999);
  EXPECT_NE(c->model(), "model-b");
}

// A process killed while it re-embeds leaves every vector of one model with that model recorded:
// the old ones or the new ones, never a mix.
TEST(Collection, ReembedKilledHalfwayLeavesOneModel) {
  testing::TempDir dir;
  constexpr std::size_t kDocs = 2000;
  const auto vector_of = [](const std::string& id, bool flipped) {
    auto v = vector_for(number_of(id), 384);
    return flipped ? negated(std::move(v)) : v;
  };
  kill_during(dir, [&](Collection& c, const std::function<void()>& ready) {
    add_compaction_docs(c, kDocs, false);
    c.record_model("model-0");
    ready();
    for (std::size_t round = 1;; ++round) {
      const bool flipped = round % 2 == 1;
      if (!c.begin_reembed()) return false;
      const auto staged =
          stage_all(c, 256, [&](const std::string& id) { return vector_of(id, flipped); });
      if (!c.finish_reembed(staged, "model-" + std::to_string(round % 2))) return false;
    }
  });
  auto c = open_collection(dir);
  ASSERT_EQ(c->count(), kDocs);
  expect_sides_agree(*c);
  const std::string model = c->model();
  ASSERT_TRUE(model == "model-0" || model == "model-1") << model;
  const bool flipped = model == "model-1";
  std::size_t mixed = 0;
  for (const auto& id : store_ids(*c)) {
    if (cosine(c->vector(id).value(), vector_of(id, flipped)) < 0.999) ++mixed;
  }
  EXPECT_EQ(mixed, 0u) << "vectors that do not belong to " << model;
}

// How long and how wide the stress test runs; kept short so the suite stays fast.
struct StressParams {
  int threads;
  std::chrono::milliseconds duration;
};

class CollectionStress : public ::testing::TestWithParam<StressParams> {};

// Random concurrent adds, raw-vector adds, removals, clears and searches on one collection: at
// the end, and after reopening its files, store and index hold exactly the same ids.
TEST_P(CollectionStress, StoreAndIndexHoldTheSameIds) {
  const StressParams params = GetParam();
  testing::TempDir dir;
  std::vector<std::string> before_restart;
  {
    auto c = open_collection(dir);
    constexpr std::size_t kIds = 64;
    const auto deadline = std::chrono::steady_clock::now() + params.duration;
    std::atomic<std::size_t> operations{0};
    std::atomic<std::size_t> failures{0};
    auto worker = [&](unsigned seed) {
      std::mt19937 rng(seed);
      std::uniform_int_distribution<std::size_t> pick_id(0, kIds - 1);
      std::uniform_int_distribution<int> pick_op(0, 99);
      while (std::chrono::steady_clock::now() < deadline) {
        const int op = pick_op(rng);
        bool ok = true;
        if (op < 35) {
          std::vector<Doc> docs;
          std::vector<std::vector<float>> vectors;
          for (int k = 0; k < 4; ++k) {
            const std::size_t id = pick_id(rng);
            docs.push_back({"d" + std::to_string(id), "text " + std::to_string(id), std::nullopt});
            vectors.push_back(vector_for(id, 384));
          }
          ok = c->add_documents(docs, vectors).has_value();
        } else if (op < 55) {
          const std::size_t id = pick_id(rng);
          const std::vector<RawVector> raw{{"d" + std::to_string(id), vector_for(id, 384), "raw"}};
          ok = c->add_vectors(raw).has_value();
        } else if (op < 75) {
          ok = c->remove("d" + std::to_string(pick_id(rng))).has_value();
        } else if (op < 78) {
          ok = c->clear(false).has_value();
        } else {
          ok = c->search(vector_for(pick_id(rng), 384), 5).has_value();
        }
        if (!ok) failures.fetch_add(1);
        operations.fetch_add(1);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < params.threads; ++t) threads.emplace_back(worker, 1000u + t);
    for (auto& t : threads) t.join();
    EXPECT_GT(operations.load(), 0u);
    EXPECT_EQ(failures.load(), 0u);
    before_restart = index_ids(*c);
    EXPECT_EQ(store_ids(*c), before_restart);
    EXPECT_EQ(c->keyword_count(), stored_text_ids(*c).size());
    EXPECT_TRUE(c->index().check_invariants());
  }
  auto reopened = open_collection(dir);
  EXPECT_EQ(index_ids(*reopened), before_restart);
  EXPECT_EQ(store_ids(*reopened), before_restart);
  EXPECT_EQ(reopened->keyword_count(), stored_text_ids(*reopened).size());
}

INSTANTIATE_TEST_SUITE_P(Short, CollectionStress,
                         ::testing::Values(StressParams{4, std::chrono::milliseconds(400)}));

}  // namespace
}  // namespace zorv::embedder::storage
