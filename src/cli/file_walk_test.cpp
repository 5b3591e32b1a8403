/*
 * Runs find_files on a small real tree in a temporary folder, rebuilt for each test. The tests
 * compare relative paths, which don't depend on where that folder lies.
 */
#include "cli/file_walk.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zorv::cli {
namespace {

std::vector<std::string> relatives(const std::vector<FoundFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative);
  return out;
}

class FindFiles : public ::testing::Test {
 protected:
  // Three files are visible; the other two cover a hidden folder and a hidden file inside a
  // visible folder. The temporary ofstream closes at the end of its statement, so sizes are final
  // before a test walks the tree.
  void SetUp() override {
    for (const char* name : {"a.md", "sub/b.txt", "sub/deep/c.md", ".hidden/d.md", "sub/.e.md"}) {
      auto p = dir_.path() / "root" / name;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << "text of " << name;
    }
  }
  std::string root() const { return (dir_.path() / "root").string(); }
  testing::TempDir dir_;
};

TEST_F(FindFiles, WalksFoldersSortedWithoutHiddenEntries) {
  auto found = find_files({root()}, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(relatives(*found), (std::vector<std::string>{"a.md", "sub/b.txt", "sub/deep/c.md"}));
  EXPECT_EQ((*found)[0].size, std::string("text of a.md").size());
}

TEST_F(FindFiles, IncludeGlobsMatchPathOrName) {
  struct Case {
    std::vector<std::string> globs;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"*.md"}, {"a.md", "sub/deep/c.md"}},
      {{"sub/*.txt"}, {"sub/b.txt"}},
      {{"*.txt", "c.*"}, {"sub/b.txt", "sub/deep/c.md"}},
      {{"*.rst"}, {}},
  };
  for (const auto& c : cases) {
    auto found = find_files({root()}, c.globs);
    ASSERT_TRUE(found);
    EXPECT_EQ(relatives(*found), c.expected);
  }
}

TEST_F(FindFiles, FileArgumentIsItsOwnNameAndMissingPathFails) {
  auto found = find_files({root() + "/sub/b.txt"}, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(relatives(*found), std::vector<std::string>{"b.txt"});
  // The valid folder comes first, so this also shows that one missing path fails the whole call
  // instead of giving a partial list.
  auto missing = find_files({root(), root() + "/nope"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), root() + "/nope: no such file or directory");
}

}  // namespace
}  // namespace zorv::cli
