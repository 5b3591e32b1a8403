#pragma once
// Internal to zorv_retrieval: one `where` expression compiled against the index's WhereColumns,
// to decide runs of positions at a time.
//
// Each comparison becomes a test over its path's column: a result per value kind for the kinds
// that decide it alone (missing, null, booleans; numbers or strings when the operand cannot
// match them), a double comparison or a sorted-set search over the numbers, and over strings an
// id comparison or a table indexed by string id, filled once from the column's dictionary. What
// the columns cannot tell (array and object contents, strings of a column that dropped them,
// paths without a column that some document may hold) is decided on that document's metadata,
// only at positions whose result still matters. $and, $or and $not combine byte masks and skip
// children once the mask is settled; a comparison on a path no document holds is a constant.
//
// Valid while the columns are unchanged (the index's metadata read lock), and while the Where
// lives; `decide` and `refine` may run on several threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "embedder/retrieval/where.h"
#include "embedder/retrieval/where_columns.h"

namespace zorv::embedder::retrieval {

class WherePlan {
 public:
  using MetadataList = std::span<const std::unique_ptr<nlohmann::json>>;

  WherePlan(const WhereColumns& columns, const Where& where);

  // True when no document can match, or when every document does.
  bool passes_nothing() const;
  bool passes_everything() const;

  // pass[r] = 1 when the metadata at position begin + r matches, else 0, for r < n; returns how
  // many match. Decides exactly as Where::matches.
  std::size_t decide(std::size_t begin, std::size_t n, MetadataList metadata,
                     std::uint8_t* pass) const;
  // The same, keeping pass[r] = 1 only where it was 1 and the position matches; positions
  // already 0 cost nothing on the documents.
  std::size_t refine(std::size_t begin, std::size_t n, MetadataList metadata,
                     std::uint8_t* pass) const;

 private:
  // Positions decided per pass over a step's masks.
  static constexpr std::size_t kBlock = 256;

  enum class Kind : std::uint8_t { kConstant, kAnd, kOr, kNot, kColumn, kPerDocument };
  enum class NumberTest : std::uint8_t { kNone, kEq, kNe, kGt, kGte, kLt, kLte, kIn, kNin };
  enum class StringTest : std::uint8_t { kNone, kEqualId, kOtherId, kTable };

  struct Step {
    Kind kind = Kind::kConstant;
    bool value = false;       // kConstant
    std::uint32_t first = 0;  // kAnd, kOr: children_[first, first + count); kNot: the child
    std::uint32_t count = 0;
    int cost = 0;                       // order of evaluation among siblings, cheapest first
    const Where::Node* node = nullptr;  // kColumn, kPerDocument: the comparison
    // kColumn: the column's arrays, and the result for positions of each kind that their kind
    // alone decides (0 for kinds the tests below decide).
    const ValueKind* kinds = nullptr;
    const double* numbers = nullptr;
    const std::uint32_t* strings = nullptr;
    std::array<std::uint8_t, kValueKinds> by_kind{};
    std::uint8_t per_document_kinds = 0;  // bit k: positions of kind k go to the document
    NumberTest number_test = NumberTest::kNone;
    double number = 0.0;
    const std::vector<double>* number_set = nullptr;  // kIn, kNin
    StringTest string_test = StringTest::kNone;
    std::uint32_t string_id = 0;      // kEqualId, kOtherId
    std::vector<std::uint8_t> table;  // kTable: result by string id
  };

  // Compiles node `index` of the Where into a step; returns its index in steps_.
  std::uint32_t compile(const WhereColumns& columns, std::uint32_t index);
  std::uint32_t compile_comparison(const WhereColumns& columns, const Where::Node& node);
  std::uint32_t compile_logical(const WhereColumns& columns, const Where::Node& node);
  void compile_numbers(const Where::Node& node, Step& step) const;
  void compile_strings(const WhereColumns::Column& column, const Where::Node& node,
                       Step& step) const;
  std::uint32_t add(Step step);
  std::uint32_t constant(bool value);

  // Writes step `index`'s result for positions [begin, begin + n), n <= kBlock, into out[];
  // only positions with care[r] != 0 need be right (the others hold 0 or 1).
  void evaluate(std::uint32_t index, std::size_t begin, std::size_t n, MetadataList metadata,
                const std::uint8_t* care, std::uint8_t* out) const;
  void evaluate_column(const Step& step, std::size_t begin, std::size_t n, MetadataList metadata,
                       const std::uint8_t* care, std::uint8_t* out) const;
  bool document_matches(const Step& step, std::size_t position, MetadataList metadata) const;

  const Where& where_;
  std::vector<Step> steps_;
  std::vector<std::uint32_t> children_;
  std::uint32_t root_ = 0;
};

}  // namespace zorv::embedder::retrieval
