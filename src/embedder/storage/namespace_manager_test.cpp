/*
 * Exercises the name rule and the namespace manager, the latter on real files in temporary
 * directories. A case prepares a data directory by hand, with `store_docs`, or through a manager,
 * then compares what a manager registers and loads with what lies on disk. The cases share no
 * state. The temporary directory is declared before the manager that uses it, so the manager is
 * destroyed first and has let go of its files by the time the directory object ends.
 */
#include "embedder/storage/namespace_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.h"

namespace zorv::embedder::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// EXPECT_TRUE records a failure without leaving the function, and the error chain is evaluated
// only in that case; the caller then receives nullptr.
std::shared_ptr<NamespaceManager> open_manager(const fs::path& dir) {
  auto manager = NamespaceManager::open(dir);
  EXPECT_TRUE(manager.has_value()) << manager.error().chain();
  return manager.value_or(nullptr);
}

// Reduces `list` to sorted pairs of name and quality, so the comparisons depend neither on listing
// order nor on file sizes.
std::vector<std::pair<std::string, protocol::QualityLevel>> names_of(
    const NamespaceManager& manager) {
  std::vector<std::pair<std::string, protocol::QualityLevel>> out;
  for (const auto& info : manager.list()) out.emplace_back(info.name, info.quality);
  std::sort(out.begin(), out.end());
  return out;
}

// Writes documents straight into D/<name>/q<q>/rag.tstore, as an earlier run would have.
void store_docs(const fs::path& data, const std::string& name, protocol::QualityLevel q,
                const std::vector<std::pair<std::string, std::size_t>>& id_and_length) {
  // The braces select the list-of-characters constructor: 'q' followed by a digit, so quality 2
  // gives "q2". Adding to '0' holds for single-digit levels only.
  const fs::path qdir = data / name / std::string{'q', static_cast<char>('0' + q)};
  fs::create_directories(qdir);
  auto storage = Storage::open(qdir, protocol::quality_precision(q));
  // A failed ASSERT returns from this helper alone, which is why it must be void; the calling test
  // carries on.
  ASSERT_TRUE(storage.has_value());
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  for (const auto& [id, length] : id_and_length) {
    // The length comes from the caller, not from the quality level, so a test can store a vector
    // that the index has to refuse.
    vectors.emplace_back(length, 0.5f);
    texts.push_back("text of " + id);
  }
  std::vector<DocRecord> records;  // views into the vectors above
  // A second loop is needed: `texts` and `vectors` may reallocate while they grow, which would
  // leave views taken in the first loop dangling.
  for (std::size_t i = 0; i < id_and_length.size(); ++i) {
    records.push_back({id_and_length[i].first, texts[i], vectors[i]});
  }
  ASSERT_TRUE(storage->put_batch(records).has_value());
}

TEST(NamespaceName, Validation) {
  // Lengths 64 and 65 sit on either side of the limit. The name with an embedded NUL is built with
  // an explicit length of 3, because a plain literal would end at the NUL and arrive as the valid
  // name "a".
  const std::pair<std::string, std::string> cases[] = {
      {std::string(64, 'a'), ""},
      {"A-z_09", ""},
      {"", "Namespace name cannot be empty"},
      {std::string(65, 'a'), "Namespace name cannot exceed 64 characters"},
      {"a.b", "Namespace name must be alphanumeric (with _ or -)"},
      {"a b", "Namespace name must be alphanumeric (with _ or -)"},
      {"\xc3\xa9", "Namespace name must be alphanumeric (with _ or -)"},
      {"../x", "Namespace name must be alphanumeric (with _ or -)"},
      {"a/b", "Namespace name must be alphanumeric (with _ or -)"},
      {"..", "Namespace name must be alphanumeric (with _ or -)"},
      {std::string("a\0b", 3), "Namespace name must be alphanumeric (with _ or -)"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto valid = validate_namespace_name(name);
    EXPECT_EQ(valid.has_value() ? "" : valid.error().message(), message);
  }
}

// Opening creates missing parent directories too. The default namespace gets its document store at
// once, while its key-value file is not created until first use.
TEST(NamespaceManager, FreshDirectoryHasOnlyDefault) {
  testing::TempDir dir;
  auto manager = open_manager(dir / "data" / "nested");
  EXPECT_EQ(names_of(*manager),
            (std::vector<std::pair<std::string, protocol::QualityLevel>>{{"default", 1}}));
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "nested" / "default" / "q1" / "rag.tstore"));
  EXPECT_FALSE(fs::exists(dir / "data" / "nested" / "default" / "q1" / "kvs.tstore"));
  EXPECT_GT(manager->list()[0].size_bytes, 0u);
}

TEST(NamespaceManager, LoadingRules) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  store_docs(data, "two", 2, {{"a", 384}});
  store_docs(data, "two", 3, {});  // the lowest quality directory wins
  store_docs(data, "bad.name", 1, {});
  // A quality directory holding only a key-value file does not make a namespace: "kvs_only" is
  // missing from the expected list.
  fs::create_directories(data / "kvs_only" / "q2");
  std::ofstream(data / "kvs_only" / "q2" / "kvs.tstore") << "";
  std::ofstream(data / "plain_file") << "x";
  // Symbolic links are never followed: neither a linked namespace directory, nor a linked quality
  // directory or database file inside a real one.
  store_docs(dir.path(), "outside", 1, {{"x", 384}});
  fs::create_directory_symlink(dir / "outside", data / "linked");
  fs::create_directories(data / "qlink");
  fs::create_directory_symlink(dir / "outside" / "q1", data / "qlink" / "q1");
  fs::create_directories(data / "filelink" / "q1");
  fs::create_symlink(dir / "outside" / "q1" / "rag.tstore",
                     data / "filelink" / "q1" / "rag.tstore");

  auto manager = open_manager(data);
  // Of the entries above, only "two" has a valid name and a real document store in real
  // directories; "default" is added by opening.
  EXPECT_EQ(names_of(*manager), (std::vector<std::pair<std::string, protocol::QualityLevel>>{
                                    {"default", 1}, {"two", 2}}));
  // The single document is "a" in two/q2. Following any of the links would bring in "x" and raise
  // the total.
  EXPECT_EQ(manager->total_doc_count(), 1u);
  EXPECT_EQ(manager->namespace_count(), manager->list().size());
  EXPECT_EQ(manager->get_config("two")->quality, 2);
  EXPECT_EQ(manager->get_config("linked"), std::nullopt);
}

TEST(NamespaceManager, StoredDocumentsAreLoadedSkippingAnUndecodableVector) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  // "c" has the wrong length: it alone stays out of the index; the documents after it load.
  store_docs(data, "docs", 1, {{"d", 384}, {"a", 384}, {"c", 383}, {"b", 384}});
  {
    // Writes two rows straight into the tables, bypassing Storage: a text that has no vector, and
    // metadata for "a". The enclosing block closes the database before the manager opens the same
    // file.
    auto db = tstore::Database::open(data / "docs" / "q1" / "rag.tstore");
    auto txn = db->begin_write();
    ASSERT_TRUE(txn->open_table(tstore::TableDef<tstore::Text, tstore::Text>{"docs"})
                    ->insert("0-novector", "kept")
                    .has_value());
    ASSERT_TRUE(txn->open_table(tstore::TableDef<tstore::Text, tstore::Text>{"meta"})
                    ->insert("a", R"({"book":"x"})")
                    .has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto manager = open_manager(data);
  auto ns = manager->find("docs");
  ASSERT_NE(ns, nullptr);
  // Five texts are stored; "c" is one float short and "0-novector" has no vector, which leaves
  // "a", "b" and "d" in the index.
  EXPECT_EQ(ns->count(), 3u);
  EXPECT_TRUE(ns->index().position_of("a").has_value());
  EXPECT_TRUE(ns->index().position_of("b").has_value());
  EXPECT_FALSE(ns->index().position_of("c").has_value());
  EXPECT_TRUE(ns->index().position_of("d").has_value());
  EXPECT_EQ(ns->index().get_metadata("a"), json({{"book", "x"}}));
  EXPECT_FALSE(ns->index().position_of("0-novector").has_value());
  EXPECT_EQ(ns->text("0-novector").value(), "kept");
  EXPECT_EQ(ns->text("c").value(), "text of c");  // the skipped document's text stays stored
}

TEST(NamespaceManager, NamespaceWithUnreadableStoreIsServedFromMemory) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "broken" / "q1");
  // The file exists and is not empty, but its contents are no database. The namespace is still
  // registered, as a collection without storage.
  std::ofstream(data / "broken" / "q1" / "rag.tstore", std::ios::binary) << std::string(4096, 'x');
  auto manager = open_manager(data);
  auto broken = manager->find("broken");
  ASSERT_NE(broken, nullptr);
  EXPECT_FALSE(broken->has_storage());
  // The file holds 4096 bytes, yet the reported size is 0 because the collection has no storage.
  // The ASSERT above already proved that "broken" exists, so this loop cannot pass merely by not
  // finding it.
  for (const auto& info : manager->list()) {
    if (info.name == "broken") {
      EXPECT_EQ(info.size_bytes, 0u);
    }
  }
}

TEST(NamespaceManager, CreateClampsQualityAndKeepsExistingNames) {
  testing::TempDir dir;
  auto manager = open_manager(dir.path());
  // 9 is clamped to 4, which shows in the directory name q4; 0 is raised to 1.
  EXPECT_TRUE(manager->create("x", 9).value());
  EXPECT_TRUE(fs::is_regular_file(dir / "x" / "q4" / "rag.tstore"));
  EXPECT_TRUE(manager->create("zero", 0).value());
  EXPECT_EQ(manager->get_config("zero")->quality, 1);
  // The name alone decides whether a namespace exists: asking for quality 2 returns false and
  // leaves the existing one at 4.
  EXPECT_FALSE(manager->create("x", 2).value());
  EXPECT_EQ(manager->get_config("x")->quality, 4);
  // The parent is the shared temporary directory, where "x" may exist for other reasons.
  const bool outside_existed = fs::exists(dir.path().parent_path() / "x");
  // Joined to the data directory, "../x" would point at "x" in its parent, which is where the
  // check below looks for a stray directory.
  auto bad = manager->create("../x", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Namespace name must be alphanumeric (with _ or -)");
  if (!outside_existed) {
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x"));
  }
}

TEST(NamespaceManager, CreateRefusesToFollowAPlantedSymlink) {
  testing::TempDir dir;
  testing::TempDir outside;
  auto manager = open_manager(dir.path());
  // The link is planted after the manager has opened, so "evil" is not in the map and `create`
  // meets it on disk.
  fs::create_directory_symlink(outside.path(), dir / "evil");
  auto created = manager->create("evil", 1);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "Failed to create namespace directory: \"" + (dir / "evil" / "q1").string() + "\"");
  // Had `create` gone through the link, a q1 directory would now stand in here.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Removing a namespace never reaches through a link either.
  EXPECT_FALSE(manager->remove("evil").value().deleted);
  EXPECT_TRUE(fs::exists(outside.path()));
}

TEST(NamespaceManager, RemoveDeletesTheDirectory) {
  testing::TempDir dir;
  auto manager = open_manager(dir.path());
  // Removing "default" is an error, whereas removing an unknown name succeeds with `deleted` false
  // and a count of 0.
  auto refused = manager->remove("default");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Cannot delete default namespace");
  auto unknown = manager->remove("nope").value();
  EXPECT_FALSE(unknown.deleted);
  EXPECT_EQ(unknown.doc_count, 0u);

  ASSERT_TRUE(manager->create("gone", 1).value());
  fs::create_directories(dir / "gone" / "q3");  // every quality directory goes
  // This pointer is a second owner of the collection, as a request in progress would be: removal
  // drops the map's pointer but cannot destroy the object.
  auto held = manager->find("gone");
  ASSERT_NE(held, nullptr);
  const std::vector<RawVector> entries{{"doc", std::vector<float>(384, 0.25f), "text"}};
  ASSERT_TRUE(held->add_vectors(entries).has_value());
  auto removed = manager->remove("gone").value();
  EXPECT_TRUE(removed.deleted);
  EXPECT_EQ(removed.doc_count, 1u);
  EXPECT_FALSE(fs::exists(dir / "gone"));
  EXPECT_EQ(manager->get_config("gone"), std::nullopt);
  EXPECT_EQ(manager->find("gone"), nullptr);
  // A request that still holds the collection reads on, but can no longer change it or open its
  // key-value store.
  EXPECT_TRUE(held->retired());
  EXPECT_EQ(held->count(), 1u);
  const std::string message = "Namespace not found: 'gone'. Create it first with namespace.create";
  EXPECT_EQ(held->add_vectors(entries).error().message(), message);
  EXPECT_EQ(held->remove("doc").error().message(), message);
  EXPECT_EQ(held->clear(false).error().message(), message);
  EXPECT_EQ(held->kvs().error().message(), message);
  // Checked again after the refused calls, since a write or a key-value open that went ahead could
  // have recreated the directory.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(NamespaceManager, KeyValueStoreOpensOnFirstUse) {
  testing::TempDir dir;
  auto manager = open_manager(dir.path());
  const fs::path kvs_file = dir / "default" / "q1" / "kvs.tstore";
  EXPECT_FALSE(fs::exists(kvs_file));
  auto first = manager->find("default")->kvs();
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  EXPECT_TRUE(fs::exists(kvs_file));
  ASSERT_TRUE((*first)->set("k", "v").has_value());
  auto second = manager->find("default")->kvs();
  // Compares the store pointers held in the two results: a second opening of the file, instead of
  // reuse of the first, would give a different address.
  EXPECT_EQ(first->get(), second->get());
}

TEST(NamespaceManager, DocumentsSurviveARestart) {
  testing::TempDir dir;
  {
    // The inner block destroys the first manager before a second one opens the same directory, so
    // the document counted afterwards must come from disk.
    auto manager = open_manager(dir.path());
    ASSERT_TRUE(manager->create("kept", 2).value());
    const std::vector<Doc> docs{{"one", "text", json{{"topic", "t"}}}};
    const std::vector<std::vector<float>> vectors{std::vector<float>(384, 0.5f)};
    ASSERT_TRUE(manager->find("kept")->add_documents(docs, vectors).has_value());
  }
  auto manager = open_manager(dir.path());
  EXPECT_EQ(manager->total_doc_count(), 1u);
  EXPECT_EQ(manager->find("kept")->index().get_metadata("one"), json({{"topic", "t"}}));
}

}  // namespace
}  // namespace zorv::embedder::storage
