#include "embedder/retrieval/id_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorv::embedder::retrieval {
namespace {

// Checks the table against a plain model: ids by position and every look-up, including ids that
// are gone.
void expect_same(const IdTable& table, const std::vector<std::string>& model,
                 const std::vector<std::string>& gone) {
  ASSERT_EQ(table.size(), model.size());
  for (std::size_t p = 0; p < model.size(); ++p) {
    ASSERT_EQ(table.at(p), model[p]) << "position " << p;
    ASSERT_EQ(table.find(model[p]), p) << model[p];
  }
  for (const auto& id : gone) {
    const bool present = std::find(model.begin(), model.end(), id) != model.end();
    if (!present) {
      ASSERT_EQ(table.find(id), std::nullopt) << id;
    }
  }
}

TEST(IdTable, KeepsIdsAndPositionsThroughAddsAndSwapRemoves) {
  IdTable table;
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find("a"), std::nullopt);

  // Unusual ids: empty, embedded zero bytes, long, not UTF-8.
  std::vector<std::string> model = {"", std::string("a\0b", 3), std::string(5000, 'x'), "\xff\xfe"};
  for (const auto& id : model) table.push_back(id);
  expect_same(table, model, {});

  std::mt19937 rng(11);
  std::vector<std::string> gone;
  for (int round = 0; round < 20000; ++round) {
    const bool add = model.empty() || rng() % 3 != 0;
    if (add) {
      std::string id = "id-" + std::to_string(rng() % 30000);
      if (table.find(id)) continue;
      EXPECT_EQ(table.push_back(id), model.size());
      model.push_back(std::move(id));
    } else {
      const std::size_t position = rng() % model.size();
      gone.push_back(model[position]);
      table.swap_remove(position);
      model[position] = model.back();
      model.pop_back();
    }
    if (round % 2500 == 0) expect_same(table, model, gone);
  }
  expect_same(table, model, gone);

  // Removing nearly everything compacts the arena again and again; what is left stays found.
  while (model.size() > 3) {
    gone.push_back(model.front());
    table.swap_remove(0);
    model.front() = model.back();
    model.pop_back();
  }
  expect_same(table, model, gone);

  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(model[0]), std::nullopt);
  EXPECT_EQ(table.push_back("again"), 0u);
  EXPECT_EQ(table.find("again"), 0u);
}

TEST(IdTable, ReservedTableTakesAboutFiftyBytesPerShortId) {
  constexpr std::size_t kIds = 100'000;
  IdTable table;
  table.reserve(kIds);
  for (std::size_t i = 0; i < kIds; ++i) table.push_back("doc-" + std::to_string(i));
  // 4-byte length + ~9 characters in the arena (grown by doubling), 8-byte offset, 8-byte slots
  // at a load of at most 3/4 (a power of two: 2.6 slots per id here).
  EXPECT_LT(table.memory_bytes(), kIds * 56);
  for (std::size_t i = 0; i < kIds; i += 997) EXPECT_EQ(table.find("doc-" + std::to_string(i)), i);
}

}  // namespace
}  // namespace zorv::embedder::retrieval
