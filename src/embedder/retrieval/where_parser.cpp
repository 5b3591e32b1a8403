// parse_where: checks a `where` expression and builds its tree, naming the place of the first
// error in the expression.

#include <algorithm>
#include <map>
#include <string_view>

#include "embedder/retrieval/where.h"

namespace zorv::embedder::retrieval {

namespace {

using Op = Where::Op;

struct OperatorName {
  std::string_view name;
  Op op;
};

constexpr OperatorName kFieldOperators[] = {
    {"$eq", Op::kEq},         {"$ne", Op::kNe},
    {"$gt", Op::kGt},         {"$gte", Op::kGte},
    {"$lt", Op::kLt},         {"$lte", Op::kLte},
    {"$in", Op::kIn},         {"$nin", Op::kNin},
    {"$exists", Op::kExists}, {"$contains", Op::kContains},
};

// Gives a pointer into the static table, or nullptr for names outside it, which includes $and, $or
// and $not.
const OperatorName* field_operator(std::string_view name) {
  const auto it = std::find_if(std::begin(kFieldOperators), std::end(kFieldOperators),
                               [&](const OperatorName& o) { return o.name == name; });
  return it == std::end(kFieldOperators) ? nullptr : &*it;
}

// True when arrays and objects nest more than `levels` deep in `value` (a scalar is 0 deep).
bool nests_deeper(const nlohmann::json& value, std::size_t levels) {
  if (!value.is_structured()) return false;
  // Stopping here bounds the recursion by `levels`, however deep the value is. With levels 1, [1]
  // passes as shallow enough, while [[1]] reaches its inner array with 0 levels left and counts as
  // deeper.
  if (levels == 0) return true;
  for (const nlohmann::json& element : value) {
    if (nests_deeper(element, levels - 1)) return true;
  }
  return false;
}

}  // namespace

// Builds a Where by recursive descent. object_expression handles one object, sending `$` keys to
// logical, which recurses, and other keys to field, which ends in comparison. Children are added
// before their parents, so nodes refer to each other by index into nodes_. The tree, the error
// place and the node count are shared by all of these methods.
class WhereParser {
 public:
  Result<Where> parse(const nlohmann::json& expression) {
    at_ = "where";
    if (!expression.is_object()) return error("expected an object");
    where_.nodes_.clear();  // the tree of {} that a Where starts with
    auto root = object_expression(expression, 1);
    if (!root) return std::unexpected(std::move(root).error());
    where_.root_ = *root;
    // Moves the tree out, so a parser serves one expression.
    return std::move(where_);
  }

 private:
  // Appends to the place named in errors for as long as it lives.
  class At {
   public:
    // Must be destroyed in reverse order of creation, which block scopes ensure. For the second
    // branch of an $or on key age, the place grows from "where" to "where.$or", "where.$or[1]" and
    // "where.$or[1].age".
    At(std::string& at, std::string_view member, std::string_view prefix = ".")
        : at_(at), size_(at.size()) {
      at_.append(prefix);
      at_.append(member);
    }
    ~At() { at_.resize(size_); }
    At(const At&) = delete;
    At& operator=(const At&) = delete;

   private:
    std::string& at_;
    std::size_t size_;
  };

  // Copies the place into the message at once, so it survives the At objects that shrink at_ while
  // the error returns.
  std::unexpected<Error> error(std::string_view message) const {
    return fail(at_ + ": " + std::string(message));
  }

  std::uint32_t add(const Where::Node& node) {
    where_.nodes_.push_back(node);
    return static_cast<std::uint32_t>(where_.nodes_.size() - 1);
  }

  // Counts one more node toward the limit.
  Status count_node() {
    // Counts what the expression spells out, not nodes_.size(): {"a": 1, "b": 2} counts 2, though
    // join adds a third node to combine them. Exactly kMaxNodes is still accepted.
    if (++node_count_ > Where::kMaxNodes) {
      return error("more than " + std::to_string(Where::kMaxNodes) + " nodes");
    }
    return {};
  }

  // An expression object at nesting `level` (the top level is 1).
  Result<std::uint32_t> object_expression(const nlohmann::json& object, std::size_t level) {
    // Checked on entry, before any member is read, so the recursion through logical cannot go
    // deeper than the limit.
    if (level > Where::kMaxDepth) {
      return error("nested deeper than " + std::to_string(Where::kMaxDepth) + " levels");
    }
    if (object.empty()) {
      ZORV_RETURN_IF_ERROR(count_node());
      return add(Where::Node{});
    }
    std::vector<std::uint32_t> conditions;
    for (const auto& [key, value] : object.items()) {
      const At at(at_, key);
      // A leading `$` always means an operator here, so a metadata key that starts with one cannot
      // begin a path.
      if (key.starts_with('$')) {
        auto node = logical(key, value, level);
        if (!node) return node;
        conditions.push_back(*node);
      } else {
        // One key may add several conditions to the same list: {"age": {"$gte": 18, "$lt": 65}}
        // adds two, joined below with those of the other keys under a single $and.
        ZORV_RETURN_IF_ERROR(field(key, value, conditions));
      }
    }
    return join(Op::kAnd, conditions);
  }

  // $and, $or or $not with its operand.
  Result<std::uint32_t> logical(std::string_view name, const nlohmann::json& operand,
                                std::size_t level) {
    if (name == "$not") {
      ZORV_RETURN_IF_ERROR(count_node());
      if (!operand.is_object()) return error("expected an object");
      auto child = object_expression(operand, level + 1);
      if (!child) return child;
      Where::Node node;
      node.op = Op::kNot;
      // For $not, `first` is the child's own index in nodes_; for $and and $or it is an offset
      // into children_.
      node.first = *child;
      return add(node);
    }
    if (name != "$and" && name != "$or") {
      // A known field operator in this place gets a hint about where it belongs instead of being
      // called unknown.
      if (field_operator(name) != nullptr) {
        return error("\"" + std::string(name) + "\" must follow a key, as in {\"key\": {\"" +
                     std::string(name) + "\": ...}}");
      }
      return error("unknown operator \"" + std::string(name) + "\"");
    }
    ZORV_RETURN_IF_ERROR(count_node());
    // An empty $or must be stopped here, since join would build a node with no children from it.
    if (!operand.is_array() || operand.empty()) return error("expected a non-empty array");
    std::vector<std::uint32_t> children;
    for (std::size_t i = 0; i < operand.size(); ++i) {
      const At at(at_, "[" + std::to_string(i) + "]", "");
      if (!operand[i].is_object()) return error("expected an object");
      auto child = object_expression(operand[i], level + 1);
      if (!child) return child;
      children.push_back(*child);
    }
    return join(name == "$and" ? Op::kAnd : Op::kOr, children);
  }

  // One member "path": value of an expression object; adds its conditions.
  Status field(std::string_view key, const nlohmann::json& value,
               std::vector<std::uint32_t>& conditions) {
    auto path = path_index(key);
    if (!path) return std::unexpected(std::move(path).error());
    // Anything but an object is shorthand for $eq, arrays included: {"tags": ["a"]} compares with
    // the whole array. An object is read as operators, so comparing with one has to be written
    // {"key": {"$eq": {...}}}.
    if (!value.is_object()) {
      auto node = comparison(Op::kEq, value, *path);
      if (!node) return std::unexpected(std::move(node).error());
      conditions.push_back(*node);
      return {};
    }
    if (value.empty()) return error("expected at least one operator");
    for (const auto& [name, operand] : value.items()) {
      const At at(at_, name);
      if (!name.starts_with('$')) return error("expected an operator (a key starting with \"$\")");
      const OperatorName* op = field_operator(name);
      if (op == nullptr) return error("unknown operator \"" + name + "\"");
      auto node = comparison(op->op, operand, *path);
      if (!node) return std::unexpected(std::move(node).error());
      conditions.push_back(*node);
    }
    return {};
  }

  Result<std::uint32_t> path_index(std::string_view key) {
    Where::Path path;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = key.find('.', start);
      // For the last segment `dot` is npos, and substr cuts the oversized length at the end of the
      // key. An empty key, "a..b" and "a." all produce an empty segment and fail below.
      const std::string_view segment = key.substr(start, dot - start);
      if (segment.empty()) return error("empty path segment");
      path.segments.emplace_back(segment);
      append_path_segment(path.key, segment);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // Gives equal paths one index: {"$or": [{"a": 1}, {"a": 2}]} makes two comparison nodes but
    // one entry in paths_. The index offered is the place the path takes if it is new, so it must
    // be read before the push_back.
    const auto [it, added] =
        path_indexes_.try_emplace(path.key, static_cast<std::uint32_t>(where_.paths_.size()));
    if (added) where_.paths_.push_back(std::move(path));
    return it->second;
  }

  // Checks the operand for `op` and stores it. node.operand indexes sets_ for $in and $nin and
  // operands_ for the other operators, except $exists, which keeps its boolean in the node;
  // readers must choose the list by op.
  Result<std::uint32_t> comparison(Op op, const nlohmann::json& operand, std::uint32_t path) {
    ZORV_RETURN_IF_ERROR(count_node());
    Where::Node node;
    node.op = op;
    node.path = path;
    switch (op) {
      case Op::kGt:
      case Op::kGte:
      case Op::kLt:
      case Op::kLte:
        if (!operand.is_number() && !operand.is_string()) {
          return error("expected a number or a string");
        }
        break;
      case Op::kIn:
      case Op::kNin: {
        if (!operand.is_array()) return error("expected an array");
        // An empty array is accepted and makes an empty set.
        if (operand.size() > Where::kMaxSetValues) {
          return error("expected at most " + std::to_string(Where::kMaxSetValues) + " values");
        }
        for (std::size_t i = 0; i < operand.size(); ++i) {
          const At at(at_, "[" + std::to_string(i) + "]", "");
          ZORV_RETURN_IF_ERROR(check_depth(operand[i]));
        }
        node.operand = static_cast<std::uint32_t>(where_.sets_.size());
        where_.sets_.push_back(ValueSet::of(operand));
        return add(node);
      }
      case Op::kExists:
        if (!operand.is_boolean()) return error("expected a boolean");
        node.exists = operand.get<bool>();
        return add(node);
      case Op::kContains:
        if (!operand.is_string() && !operand.is_number() && !operand.is_boolean()) {
          return error("expected a string, a number or a boolean");
        }
        break;
      default:  // $eq, $ne: any value
        ZORV_RETURN_IF_ERROR(check_depth(operand));
        break;
    }
    node.operand = static_cast<std::uint32_t>(where_.operands_.size());
    where_.operands_.push_back(Operand::of(operand));
    return add(node);
  }

  Status check_depth(const nlohmann::json& operand) const {
    if (nests_deeper(operand, Where::kMaxDepth)) {
      return error("nested deeper than " + std::to_string(Where::kMaxDepth) + " levels");
    }
    return {};
  }

  // The conditions joined by `op`: a {} under $and adds nothing, one condition stands alone.
  std::uint32_t join(Op op, std::vector<std::uint32_t> conditions) {
    if (op == Op::kAnd) {
      // Only for $and: under $or a {} is not neutral, so it has to stay. {"$and": [{}, {"a": 1}]}
      // becomes just the comparison on a; the dropped node remains in nodes_ with nothing pointing
      // to it.
      std::erase_if(conditions, [&](std::uint32_t c) { return where_.nodes_[c].op == Op::kTrue; });
      if (conditions.empty()) return add(Where::Node{});
    }
    if (conditions.size() == 1) return conditions[0];
    Where::Node node;
    node.op = op;
    // The children were finished before this call, so their own ranges are already in children_
    // and this one is contiguous.
    node.first = static_cast<std::uint32_t>(where_.children_.size());
    node.count = static_cast<std::uint32_t>(conditions.size());
    where_.children_.insert(where_.children_.end(), conditions.begin(), conditions.end());
    return add(node);
  }

  Where where_;
  std::string at_;
  std::size_t node_count_ = 0;
  std::map<std::string, std::uint32_t, std::less<>> path_indexes_;
};

Result<Where> parse_where(const nlohmann::json& expression) {
  return WhereParser().parse(expression);
}

}  // namespace zorv::embedder::retrieval
