#pragma once
// `where` expressions: conditions on a document's metadata, written as a JSON object.
//
//   {"key": value}                          equality ($eq); value is any JSON value but an
//                                           object (an object is an operator object)
//   {"key": {"$eq" | "$ne" | "$gt" | "$gte" | "$lt" | "$lte": value}}
//   {"key": {"$in" | "$nin": [value, ...]}}
//   {"key": {"$exists": true | false}}
//   {"key": {"$contains": string | number | boolean}}
//   {"$and": [expr, ...]}, {"$or": [expr, ...]}, {"$not": expr}
//
// Several members of one object must all hold, and so must several operators of one operator
// object ({"year": {"$gte": 2000, "$lt": 2010}}). The empty object {} matches every document.
//
// Keys are paths: split at '.', "author.name" is metadata["author"]["name"]. A path goes
// through objects only (no array indexing, no looking inside arrays). A document's metadata may
// be absent or any JSON value; a path that does not lead to a value is missing.
//
// Rules:
//  - $eq: the value is present and equal: numbers as numbers (1 == 1.0; compared as doubles),
//    strings byte for byte (case matters), booleans, null == null, arrays and objects deeply with
//    the same rules. Values of different types are never equal (true != 1, "1" != 1).
//  - $ne: present and not $eq (a value of another type matches). Missing never matches $ne or
//    $nin; {"$not": {"k": {"$eq": v}}} does match documents without k.
//  - $gt, $gte, $lt, $lte: both numbers, or both strings (bytes compared as unsigned,
//    lexicographically). Any other pairing is false.
//  - $in: $eq to some element. $nin: present and $eq to no element.
//  - $exists: true when present (a null value is present), false when missing.
//  - $contains: a string value holding the operand string as a byte substring, or an array value
//    with an element $eq to the operand. Anything else is false.
//  - $not: the negation of the whole sub-expression.
//
// Parsing rejects, naming where in the expression it failed ("where.$or[1].year.$gt: expected a
// number or a string"): a top level, $and/$or element or $not operand that is not an object;
// $and/$or without a non-empty array; an operator object without operators or with a key not
// starting with '$'; unknown operators; operands of the wrong type (see parse_where); paths
// with an empty segment; more than 10000 values in one $in/$nin; expressions nested deeper than
// 32 levels (the top-level object is level 1, each $and/$or element and $not operand one level
// deeper; an operand value holding arrays or objects more than 32 deep is also rejected); more
// than 1024 nodes, where every equality, every operator of an operator object, every $and, $or
// and $not and every empty object counts as one node.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "embedder/retrieval/where_value.h"

namespace zorv::embedder::retrieval {

class Where {
 public:
  static constexpr std::size_t kMaxDepth = 32;
  static constexpr std::size_t kMaxNodes = 1024;
  static constexpr std::size_t kMaxSetValues = 10000;

  enum class Op : std::uint8_t {
    kTrue,  // {}
    kAnd,
    kOr,
    kNot,
    kEq,
    kNe,
    kGt,
    kGte,
    kLt,
    kLte,
    kIn,
    kNin,
    kExists,
    kContains,
  };

  // One node of the tree, all kept in one vector.
  struct Node {
    Op op = Op::kTrue;
    bool exists = false;        // kExists: its operand
    std::uint32_t path = 0;     // comparisons: index in paths()
    std::uint32_t operand = 0;  // kEq..kLte, kContains: index in operands(); kIn, kNin: sets()
    std::uint32_t first = 0;    // kAnd, kOr: children()[first, first + count); kNot: the child
    std::uint32_t count = 0;
  };

  struct Path {
    std::vector<std::string> segments;
    std::string key;  // the segments joined by append_path_segment
  };

  // The expression {}.
  Where();

  // True when the expression holds no condition: {}, or {}s joined by $and (or a $or of one).
  bool empty() const { return nodes_[root_].op == Op::kTrue; }

  // The reference evaluation: a walk over the tree and the metadata (nullptr: none).
  bool matches(const nlohmann::json* metadata) const;

  // The tree, for compiling it against metadata columns.
  std::uint32_t root() const { return root_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<std::uint32_t>& children() const { return children_; }
  const std::vector<Path>& paths() const { return paths_; }
  const std::vector<Operand>& operands() const { return operands_; }
  const std::vector<ValueSet>& sets() const { return sets_; }

  // The value at `path` in this metadata, or nullptr when it is missing.
  static const nlohmann::json* resolve(const Path& path, const nlohmann::json* metadata);
  // A comparison node (not kTrue, kAnd, kOr, kNot) on the value at its path (nullptr: missing).
  bool leaf_matches(const Node& node, const nlohmann::json* value) const;

 private:
  friend class WhereParser;

  bool node_matches(std::uint32_t index, const nlohmann::json* metadata) const;

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> children_;
  std::vector<Path> paths_;
  std::vector<Operand> operands_;
  std::vector<ValueSet> sets_;
  std::uint32_t root_ = 0;
};

// Parses an expression. Operand errors: $gt..$lte "expected a number or a string", $in/$nin
// "expected an array" / "expected at most 10000 values", $exists "expected a boolean", $contains
// "expected a string, a number or a boolean", $and/$or "expected a non-empty array" and each
// element "expected an object", $not "expected an object". The message is
// "<where in the expression>: <what is wrong>", e.g. `where.tags.$regex: unknown operator
// "$regex"`.
Result<Where> parse_where(const nlohmann::json& expression);

}  // namespace zorv::embedder::retrieval
