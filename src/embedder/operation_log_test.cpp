/*
 * Exercises the operation log through its public functions. Tests that need a logger build their
 * own, so ids begin at 1 in each and no state passes between them. Most write entries with a start
 * and a completion or failure, then read them back; since(0) returns the whole log, as no id is 0.
 * Two tests install a callback that collects what is forwarded, and the last one writes from
 * several threads.
 */
#include "embedder/operation_log.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zorv::embedder {
namespace {

TEST(OperationLog, IdsStartAtOneAndSurviveClear) {
  OperationLogger log;
  EXPECT_EQ(log.log_operation_start(OperationType::Search, "default", "q"), 1u);
  EXPECT_EQ(log.log_operation_start(OperationType::Search, "default", "q"), 2u);
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  // Clearing empties the entries but not the counter, so the third start gets 3 and not 1.
  EXPECT_EQ(log.log_operation_start(OperationType::Search, "default", "q"), 3u);
}

TEST(OperationLog, EvictsOldestBeyond500) {
  OperationLogger log;
  // One start more than the log holds: id 1 is evicted, and ids 2 to 501 remain.
  for (int i = 0; i < 501; ++i) log.log_operation_start(OperationType::Embed, "ns", "m");
  EXPECT_EQ(log.size(), 500u);
  auto all = log.since(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().id, 2u);
  EXPECT_EQ(all.back().id, 501u);
  // Completing the evicted operation 1 adds nothing.
  log.log_operation_complete(1, "ns", "done", 5, nlohmann::json{{"n", 1}});
  EXPECT_EQ(log.since(501).size(), 0u);
}

// Long texts are cut on a character boundary and marked, in the message and in every string of
// the metadata; what is forwarded stays whole.
TEST(OperationLog, LongTextsAreCutWithAMarker) {
  // Declared before the logger because the callback holds a reference to it and must not outlive
  // it.
  std::vector<std::string> forwarded;
  OperationLogger log([&](std::string, std::string content, std::vector<std::string>) {
    forwarded.push_back(std::move(content));
  });
  const std::size_t limit = OperationLogger::kMaxTextBytes;
  const std::string marker(OperationLogger::kCutMarker);
  const std::string euro = "\xe2\x82\xac";
  // The first case is exactly at the limit and stays uncut and unmarked; one byte more is enough
  // for the marker to appear.
  struct Case {
    std::string text;
    std::string stored;
  } cases[] = {
      {std::string(limit, 'a'), std::string(limit, 'a')},
      {std::string(limit + 1, 'a'), std::string(limit, 'a') + marker},
      // A three-byte character across the limit is dropped whole.
      {std::string(limit - 1, 'a') + euro, std::string(limit - 1, 'a') + marker},
  };
  for (const auto& c : cases) {
    const auto id = log.log_operation_start(OperationType::Search, "ns", c.text);
    log.log_operation_complete(id, "ns", c.text, 1,
                               nlohmann::json{{"query", c.text}, {"list", {c.text}}, {"n", 1}});
    // Earlier cases have lower ids, so this returns just the two entries of the current operation,
    // start first.
    auto entries = log.since(id - 1);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, c.stored);
    EXPECT_EQ(entries[1].message, c.stored);
    EXPECT_EQ(entries[1].metadata["query"], c.stored);
    EXPECT_EQ(entries[1].metadata["list"][0], c.stored);
    EXPECT_EQ(entries[1].metadata["n"], 1);
    // The last forwarded text belongs to the completion. It carries the full input after its
    // prefix, though the stored message was cut.
    EXPECT_EQ(forwarded.back(), "[completed] " + c.text);
  }
}

// A completion passes no type, so finding VectorsAdd in the second entry shows that it was taken
// from the start with the same id. Entries 0 and 1 belong to the first operation, 2 and 3 to the
// second.
TEST(OperationLog, CompletionCarriesStartTypeAndId) {
  OperationLogger log;
  auto id = log.log_operation_start(OperationType::VectorsAdd, "docs", "Adding 2 vectors");
  log.log_operation_complete(id, "docs", "Added", 12, nlohmann::json{{"count", 2}});
  auto id2 = log.log_operation_start(OperationType::Embed, "docs", "Embedding");
  log.log_operation_error(id2, "docs", "boom", 3);
  auto entries = log.since(0);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].id, id);
  EXPECT_EQ(entries[1].operation, OperationType::VectorsAdd);
  EXPECT_EQ(entries[1].status, OperationStatus::Completed);
  EXPECT_EQ(entries[1].duration_ms, 12u);
  EXPECT_EQ(entries[1].metadata, nlohmann::json({{"count", 2}}));
  EXPECT_EQ(entries[3].status, OperationStatus::Failed);
  EXPECT_EQ(entries[3].message, "boom");
  // A failure takes no metadata from its caller and stores an empty object, not null.
  EXPECT_EQ(entries[3].metadata, nlohmann::json::object());
  EXPECT_EQ(entries[0].to_json().dump(),
            nlohmann::json::parse(entries[0].to_json().dump()).dump());  // keys sorted
}

// Writes starts alone, so each entry has the status Started and the filter on Completed finds
// nothing.
TEST(OperationLog, QueryFiltersNewestFirst) {
  OperationLogger log;
  log.log_operation_start(OperationType::VectorsAdd, "a", "1");
  log.log_operation_start(OperationType::Search, "b", "2");
  log.log_operation_start(OperationType::VectorsAdd, "b", "3");
  // The filter values follow the member order of LogFilter: limit, operation, namespace, status.
  // Reordering those members would change what these rows mean.
  struct Case {
    LogFilter filter;
    std::vector<std::string> messages;
  } cases[] = {
      {{100, std::nullopt, std::nullopt, std::nullopt}, {"3", "2", "1"}},
      {{100, OperationType::VectorsAdd, std::nullopt, std::nullopt}, {"3", "1"}},
      {{100, std::nullopt, std::string("b"), std::nullopt}, {"3", "2"}},
      {{100, std::nullopt, std::nullopt, OperationStatus::Completed}, {}},
      {{1, std::nullopt, std::nullopt, std::nullopt}, {"3"}},
      {{0, std::nullopt, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : log.query(c.filter)) got.push_back(e.message);
    EXPECT_EQ(got, c.messages);
  }
}

// Each operation forwards twice, once at the start and once at the end, so sent[0] and sent[1]
// come from the search and sent[2] and sent[3] from the creation.
TEST(OperationLog, ForwardsSourceContentAndTags) {
  std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> sent;
  OperationLogger log([&](std::string s, std::string c, std::vector<std::string> t) {
    sent.emplace_back(std::move(s), std::move(c), std::move(t));
  });
  auto id = log.log_operation_start(OperationType::Search, "docs", "query");
  log.log_operation_error(id, "docs", "bad", 0);
  auto id2 = log.log_operation_start(OperationType::CreateNamespace, "x", "create");
  // The empty braces make a null value, not an empty object, so metadata may also be null.
  log.log_operation_complete(id2, "x", "made", 1, {});
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::get<0>(sent[0]), "zorv_embedder.search.docs");
  EXPECT_EQ(std::get<1>(sent[0]), "[started] query");
  EXPECT_EQ(std::get<2>(sent[0]), (std::vector<std::string>{"zorv_embedder", "search"}));
  EXPECT_EQ(std::get<1>(sent[1]), "[error] bad");
  // The namespace "x" does not appear, as this type's source is complete without it; the search
  // source above ends in "docs".
  EXPECT_EQ(std::get<0>(sent[2]), "zorv_embedder.namespace.create");
  EXPECT_EQ(std::get<1>(sent[3]), "[completed] made");
}

// Goes through every type by its number. A wire name used twice would fail here, because the
// lookup returns the first match.
TEST(OperationLog, WireNamesRoundTrip) {
  for (std::size_t i = 0; i < kOperationTypeCount; ++i) {
    auto t = static_cast<OperationType>(i);
    EXPECT_EQ(operation_type_from_wire(wire_name(t)), t);
  }
  // Names must match exactly: the wire names are "search" and "started".
  EXPECT_FALSE(operation_type_from_wire("Search"));
  EXPECT_EQ(operation_status_from_wire("in_progress"), OperationStatus::InProgress);
  EXPECT_FALSE(operation_status_from_wire("start"));
}

// Four threads run 1000 operations each, far more than the log holds, so eviction goes on all the
// time. A completion whose start has already been evicted is dropped, so the test checks the bound
// and uniqueness, not which entries remain.
TEST(OperationLog, ConcurrentWritersKeepBoundAndUniqueIds) {
  OperationLogger log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto id = log.log_operation_start(OperationType::Search, "ns", "q");
        log.log_operation_complete(id, "ns", "ok", 1, {});
        // Reads now and then while the other threads write, so that readers and writers meet on
        // the lock.
        if (i % 100 == 0) (void)log.query({});
      }
    });
  }
  // All writers must be done before the log is read, and before the logger they refer to goes
  // away.
  for (auto& t : threads) t.join();
  auto entries = log.since(0);
  EXPECT_EQ(entries.size(), 500u);
  std::set<std::pair<std::uint64_t, OperationStatus>> seen;
  // An id may rightly occur twice, as start and as completion, so the pair with the status is what
  // must be unique; insert reports false for a repeat.
  for (const auto& e : entries) EXPECT_TRUE(seen.insert({e.id, e.status}).second);
}

}  // namespace
}  // namespace zorv::embedder
