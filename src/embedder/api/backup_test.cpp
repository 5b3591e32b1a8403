// "namespace.backup" and "namespace.restore" on an in-process state over a temporary data
// directory: a round trip keeps every document, vector, metadata and key-value pair; a backup
// taken while writes go on holds every write acknowledged before it began and no half of a
// write; bad paths, names and files are refused with nothing changed.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "embedder/api/docs_test_env.h"
#include "embedder/api/methods.h"
#include "support/fake_embedderd.h"
#include "tstore/file_ops.h"

namespace zorv::embedder::api {
namespace {

namespace fs = std::filesystem;

// Drives the two handlers against real files and compares namespaces by reading their stores and
// indexes, not just the replies. A test creates a namespace through its handler, fills it directly
// through the collection, backs it up to a directory outside the data directory and restores it
// under another name. The helpers share the fixture's state, so a collection that `make` returns
// is the same one the handlers find by name. Refusals are checked by comparing a snapshot of the
// environment taken before the calls with one taken after them.
class BackupTest : public docs_test::DocsTest {
 protected:
  fs::path backups() {
    fs::path dir = env_.dir() / "backups";
    fs::create_directories(dir);
    return dir;
  }

  // Goes through the create handler so that the namespace is registered in the state, then looks
  // it up again, because the tests write to the registered collection directly.
  std::shared_ptr<storage::Collection> make(const std::string& name, int quality) {
    ok(handle_namespace_create, Json{{"name", name}, {"quality", quality}});
    return state_->namespaces().find(name);
  }

  // Adds documents "<prefix>0".."<prefix><n-1>" in one change.
  static Status add(storage::Collection& c, const std::string& prefix, std::size_t n) {
    std::vector<storage::Doc> docs;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      docs.push_back({id, "text of " + id, Json{{"batch", prefix}, {"i", i}}});
      // The vector is made from the id and sized to the collection, so it fits whatever quality
      // the namespace was created with.
      vectors.push_back(zorv::testing::fake_embedding(id, c.dimensions()));
    }
    return c.add_documents(docs, vectors);
  }

  // Every stored document of the namespace with its vector as the index holds it.
  Json contents(const std::string& name) {
    auto c = state_->namespaces().find(name);
    EXPECT_NE(c, nullptr) << name;
    // EXPECT_NE records the failure but does not stop the function, so this return is what keeps
    // the code below from using a null pointer.
    if (!c) return Json();
    Json out = Json::array();
    auto all = c->storage()->load_all();
    EXPECT_TRUE(all);
    for (const auto& d : *all) {
      // A row is an array of id, text, metadata and vector, with null for absent metadata. The
      // busy test relies on this order when it reads the batch name from index 2. Rows keep the
      // order load_all gives, so comparing two results compares the order as well.
      out.push_back({d.id, d.text, d.metadata ? *d.metadata : Json(), *c->vector(d.id)});
    }
    return out;
  }
};

TEST_F(BackupTest, RestoreGivesBackEveryDocumentVectorAndPair) {
  auto source = make("src", 2);
  ASSERT_TRUE(add(*source, "d", 50));
  ASSERT_TRUE((*source->kvs())->set("session", "alpha"));
  // Removing one of the 50 before the backup leaves 49, and shows that a removed document does not
  // come back with the restore.
  ASSERT_TRUE(source->remove("d7"));

  const fs::path file = backups() / "src.backup";
  Json taken = ok(handle_namespace_backup, Json{{"name", "src"}, {"path", file.string()}});
  EXPECT_EQ(taken["path"], file.string());
  EXPECT_EQ(taken["bytes"], fs::file_size(file));
  // Only the backup is left beside it; the file is written under another name until complete.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1);

  Json restored = ok(handle_namespace_restore, Json{{"path", file.string()}, {"name", "copy"}});
  // The request names no quality, so the 2 in the reply has to come from the backup itself.
  EXPECT_EQ(restored,
            (Json{{"doc_count", 49}, {"name", "copy"}, {"quality", 2}, {"restored", true}}));
  EXPECT_EQ(contents("copy"), contents("src"));
  auto copy = state_->namespaces().find("copy");
  EXPECT_EQ((*copy->kvs())->get("session").value(), std::optional<std::string>("alpha"));
  // The marks of the backup stay in the backup.
  auto mark = tstore::read_text(data_dir() / "copy" / "q2" / "rag.tstore", "namespace_info",
                                "backup_format");
  // There are two layers here: the outer result says that the read worked, the inner optional says
  // whether the key is there. The test needs a read that worked and a key that is absent.
  ASSERT_TRUE(mark) << mark.error().chain();
  EXPECT_EQ(*mark, std::nullopt);
  // The text of each document begins with the word "text", and the limit of 100 lies above 49, so
  // a keyword index that lost a document would show as a smaller count.
  EXPECT_EQ(copy->keyword_search("text", 100)->size(), 49u);

  // The restored namespace lives on its own.
  ASSERT_TRUE(add(*copy, "new", 1));
  EXPECT_EQ(copy->count(), 50u);
  EXPECT_EQ(source->count(), 49u);
}

TEST_F(BackupTest, ABackupDuringWritesHoldsWholeWritesOnly) {
  auto source = make("busy", 1);
  std::atomic<std::size_t> acknowledged{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::size_t batch = 0; !stop; ++batch) {
      // The dash keeps ids of different batches apart. Without it, document 10 of batch 1 and
      // document 0 of batch 11 would both be "b110".
      if (!add(*source, "b" + std::to_string(batch) + "-", 20)) return;
      // Stored only after the add has returned, so a value of k means that batches 0 to k-1 are
      // complete.
      acknowledged = batch + 1;
    }
  });
  while (acknowledged < 5) std::this_thread::yield();
  // Read before the backup starts: batches below this number must be in the backup, while later
  // ones may be there or not.
  const std::size_t before = acknowledged;
  const fs::path file = backups() / "busy.backup";
  auto taken = call(handle_namespace_backup, Json{{"name", "busy"}, {"path", file.string()}});
  // The writer is stopped and joined before the assertion, because a failed ASSERT leaves the
  // function and destroying a joinable std::thread ends the program.
  stop = true;
  writer.join();
  ASSERT_TRUE(taken) << taken.error().message;

  ok(handle_namespace_restore, Json{{"path", file.string()}, {"name", "busycopy"}});
  std::map<std::string, std::size_t> per_batch;
  for (const auto& doc : contents("busycopy")) {
    per_batch[doc[2]["batch"].get<std::string>()] += 1;
  }
  for (std::size_t b = 0; b < before; ++b) {
    EXPECT_EQ(per_batch["b" + std::to_string(b) + "-"], 20u) << "batch " << b;
  }
  // Covers batches written during the backup too. One that missed the backup has no entry in the
  // map, so whatever does appear must have all 20 documents.
  for (const auto& [batch, n] : per_batch) EXPECT_EQ(n, 20u) << batch;
}

TEST_F(BackupTest, BadPathsNamesAndFilesAreRefusedAndChangeNothing) {
  auto source = make("src", 1);
  ASSERT_TRUE(add(*source, "d", 5));
  const fs::path good = backups() / "good.backup";
  ok(handle_namespace_backup, Json{{"name", "src"}, {"path", good.string()}});
  const fs::path text = backups() / "notes.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a handler reads it.
  std::ofstream(text) << "not a database\n";
  const fs::path truncated = backups() / "truncated.backup";
  fs::copy_file(good, truncated);
  fs::resize_file(truncated, fs::file_size(good) / 2);
  // A database that is not a backup: a copy of a namespace's own store.
  const fs::path plain = backups() / "plain.db";
  ASSERT_TRUE(tstore::copy_database(data_dir() / "src" / "q1" / "rag.tstore", plain));

  struct Case {
    Handler handler;
    Json params;
    std::string message;  // a part of it
  } cases[] = {
      {handle_namespace_backup, Json{{"name", "src"}, {"path", "relative.backup"}},
       "is not an absolute path"},
      {handle_namespace_backup, Json{{"name", "src"}, {"path", (data_dir() / "x.backup").string()}},
       "inside the data directory"},
      {handle_namespace_backup, Json{{"name", "src"}, {"path", good.string()}}, "exists already"},
      {handle_namespace_backup,
       Json{{"name", "src"}, {"path", (backups() / "no" / "dir.backup").string()}}, "no directory"},
      {handle_namespace_backup, Json{{"name", "src"}}, "Invalid path: invalid type: null"},
      {handle_namespace_restore, Json{{"path", good.string()}, {"name", "src"}}, "exists already"},
      {handle_namespace_restore, Json{{"path", good.string()}, {"name", "../up"}}, "alphanumeric"},
      {handle_namespace_restore, Json{{"path", (backups() / "missing").string()}, {"name", "n"}},
       "is not a file"},
      {handle_namespace_restore, Json{{"path", text.string()}, {"name", "n"}}, "not a database"},
      {handle_namespace_restore, Json{{"path", truncated.string()}, {"name", "n"}}, ""},
      {handle_namespace_restore, Json{{"path", plain.string()}, {"name", "n"}},
       "is not a namespace backup"},
  };
  // Taken once all the input files exist, so that a difference at the end can only come from the
  // calls in between.
  const std::string before = env_.snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto res = call(c.handler, c.params);
    // An ASSERT and not an EXPECT, since the next lines read the error, which a successful result
    // does not have.
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, rpc_code::kInvalidParams);
    EXPECT_NE(res.error().message.find(c.message), std::string::npos) << res.error().message;
  }
  EXPECT_EQ(env_.snapshot(), before);
  // "n" is the target name of the restores that fail on their file, so a directory created before
  // the file was checked would show up here.
  EXPECT_FALSE(fs::exists(data_dir() / "n"));
  EXPECT_FALSE(fs::exists(data_dir() / "x.backup"));
  // Kept out of the table because an unknown namespace has its own error code, while the table
  // expects kInvalidParams throughout.
  EXPECT_EQ(call(handle_namespace_backup, Json{{"name", "nope"}, {"path", "/tmp/x"}}).error().code,
            rpc_code::kNamespaceNotFound);
}

}  // namespace
}  // namespace zorv::embedder::api
