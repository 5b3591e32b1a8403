/*
 * Pins the JSON text that job and log records write, and the shapes of answer they accept. Inputs
 * are built in memory and compared with exact dump() text, so member order matters as much as
 * content. Answers go the other way: parsed text passes through from_json, which gives either a
 * record or an error. Optional members that hold nothing stay out of the written text.
 */
#include "proc_sdk/records.h"

#include <gtest/gtest.h>

namespace zorv::proc_sdk {
namespace {

TEST(ProcRecords, LogsInsertKeepsMemberOrderAndLeavesAbsentOut) {
  LogsInsertInput in{"zorv_embedder.search.docs", "[started] q", "core", {}, {}, {}, {}};
  in.tags = std::vector<std::string>{"zorv_embedder", "search"};
  EXPECT_EQ(in.to_json().dump(),
            R"({"src":"zorv_embedder.search.docs","content":"[started] q","context_name":"core",)"
            R"("tags":["zorv_embedder","search"]})");

  // An empty vector is still a given value: tags must appear as [] here, while the {} in the first
  // input leaves the member out.
  LogsInsertInput all{"s", "c", "core", 3, true, std::vector<std::string>{}, 17};
  EXPECT_EQ(all.to_json().dump(),
            R"({"src":"s","content":"c","context_name":"core","loglevel":3,"error":true,)"
            R"("tags":[],"epoch":17})");
}

TEST(ProcRecords, JobListInputWritesOnlyTheGivenFilterMembersInOrder) {
  EXPECT_EQ(JobListInput{}.to_json().dump(), "{}");
  JobFilter only_tag;
  only_tag.tag = "zorv_embedder";
  EXPECT_EQ(JobListInput{only_tag}.to_json().dump(), R"({"filter":{"tag":"zorv_embedder"}})");
  // Assigned as tag, limit, action_id but expected as action_id, limit, tag: the order of
  // assignment must not show in the output.
  JobFilter several;
  several.tag = "t";
  several.limit = 5;
  several.action_id = "a";
  EXPECT_EQ(JobListInput{several}.to_json().dump(),
            R"({"filter":{"action_id":"a","limit":5,"tag":"t"}})");
  EXPECT_EQ(JobStatusInput{-7}.to_json().dump(), R"({"id":-7})");
}

TEST(ProcRecords, JobSummaryReadsPresentMembersAndWritesOnlyThose) {
  // A null pid has to read as absent, and the unknown member has to be ignored instead of failing
  // the whole answer. Neither may come back from to_json.
  auto s = JobSummary::from_json(Json::parse(
      R"({"id":4,"name":"load","phase":"running","cpu_percent":1.5,"tags":["a"],"is_process":false,
          "pid":null,"unknown":{"x":1}})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->id, 4);
  EXPECT_FALSE(s->pid);
  EXPECT_EQ(s->to_json().dump(),
            R"({"cpu_percent":1.5,"id":4,"is_process":false,"name":"load","phase":"running",)"
            R"("tags":["a"]})");
  EXPECT_EQ(JobSummary::from_json(Json::object())->to_json(), Json::object());
}

TEST(ProcRecords, AnswersOfTheWrongShapeAreRefused) {
  struct Case {
    const char* what;
    std::string text;
    bool summary_ok;
  };
  // 18446744073709551615 is 2^64 - 1, a valid JSON number above the int64 maximum of 2^63 - 1, so
  // it must be refused and not wrap to -1. A whole number is fine for cpu_percent, though a
  // fraction is not fine for id.
  const Case cases[] = {
      {"id as string", R"({"id":"4"})", false},
      {"id fractional", R"({"id":4.5})", false},
      {"id beyond i64", R"({"id":18446744073709551615})", false},
      {"tags not strings", R"({"tags":[1]})", false},
      {"is_process as number", R"({"is_process":1})", false},
      {"not an object", R"([1,2])", false},
      {"integer cpu_percent", R"({"cpu_percent":3})", true},
      {"negative exit code", R"({"exit_code":-9})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JobSummary::from_json(Json::parse(c.text)).has_value(), c.summary_ok) << c.what;
  }

  EXPECT_TRUE(JobListOutput::from_json(Json::parse(R"({"jobs":[{"id":1}],"total":1})")));
  // One malformed job refuses the whole list; it is not skipped.
  EXPECT_FALSE(JobListOutput::from_json(Json::parse(R"({"jobs":[{"id":"x"}]})")));
  EXPECT_FALSE(JobListOutput::from_json(Json::parse(R"({"jobs":{}})")));
  // An absent jobs member leaves the optional unset and the answer still succeeds, unlike ok
  // below, whose absence is an error.
  auto empty = JobListOutput::from_json(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->jobs);

  EXPECT_TRUE(JobCancelOutput::from_json(Json::parse(R"({"ok":true})"))->ok);
  auto missing = JobCancelOutput::from_json(Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `ok`");
  EXPECT_FALSE(JobCancelOutput::from_json(Json::parse(R"({"ok":"yes"})")));
  EXPECT_FALSE(LogsInsertOutput::from_json(Json::parse("true")));
  EXPECT_EQ(LogsInsertOutput::from_json(Json::parse(R"({"logid":12})"))->logid, 12);
}

}  // namespace
}  // namespace zorv::proc_sdk
