/*
 * Evaluates a parsed `where` expression against one document's metadata by walking the node tree
 * from the root. Logical nodes combine the results of their children, and a comparison node first
 * resolves its path to a JSON value and then tests that value. Nodes refer to children, paths,
 * operands and sets by index into the shared vectors, and evaluation changes none of them.
 */
#include "embedder/retrieval/where.h"

namespace zorv::embedder::retrieval {

// One default node is a kTrue at index 0, which is also the initial root_, so a fresh expression
// matches all documents.
Where::Where() : nodes_(1) {}

bool Where::matches(const nlohmann::json* metadata) const {
  return node_matches(root_, metadata);
}

const nlohmann::json* Where::resolve(const Path& path, const nlohmann::json* metadata) {
  const nlohmann::json* value = metadata;
  for (const std::string& segment : path.segments) {
    // Checked before each step, so absent metadata and a path running through a number, an array
    // or null both count as missing. A null at the end of the path is still returned as a present
    // value.
    if (value == nullptr || !value->is_object()) return nullptr;
    const auto& object = value->get_ref<const nlohmann::json::object_t&>();
    const auto it = object.find(segment);
    if (it == object.end()) return nullptr;
    value = &it->second;
  }
  return value;
}

bool Where::leaf_matches(const Node& node, const nlohmann::json* value) const {
  // Handled before the null check, because {"$exists": false} is the one comparison that a missing
  // value satisfies.
  if (node.op == Op::kExists) return (value != nullptr) == node.exists;
  // This makes $ne and $nin false for a missing value, although they are negations below.
  if (value == nullptr) return false;
  switch (node.op) {
    case Op::kEq:
      return operands_[node.operand].equals(*value);
    case Op::kNe:
      return !operands_[node.operand].equals(*value);
    case Op::kGt: {
      const auto order = operands_[node.operand].order(*value);
      // The sign tells how the document's value stands to the operand, positive when the value is
      // greater. No order, as between a string and a number, gives false here and in the three
      // cases below.
      return order && *order > 0;
    }
    case Op::kGte: {
      const auto order = operands_[node.operand].order(*value);
      return order && *order >= 0;
    }
    case Op::kLt: {
      const auto order = operands_[node.operand].order(*value);
      return order && *order < 0;
    }
    case Op::kLte: {
      const auto order = operands_[node.operand].order(*value);
      return order && *order <= 0;
    }
    case Op::kIn:
      return sets_[node.operand].contains(*value);
    case Op::kNin:
      return !sets_[node.operand].contains(*value);
    case Op::kContains: {
      const Operand& operand = operands_[node.operand];
      if (value->is_string()) {
        // The kind is tested first, since a number or boolean operand has no substring to look
        // for.
        return operand.kind == ValueKind::kString &&
               value->get_ref<const std::string&>().find(operand.string) != std::string::npos;
      }
      if (!value->is_array()) return false;
      // Looks at the direct elements by equality, so "ab" in an array does not match the operand
      // "a".
      for (const nlohmann::json& element : *value) {
        if (operand.equals(element)) return true;
      }
      return false;
    }
    default:
      return false;  // not a comparison
  }
}

bool Where::node_matches(std::uint32_t index, const nlohmann::json* metadata) const {
  const Node& node = nodes_[index];
  switch (node.op) {
    case Op::kTrue:
      return true;
    case Op::kAnd:
      // Stops at the first child that fails, as $or stops at the first that holds.
      for (std::uint32_t i = 0; i < node.count; ++i) {
        if (!node_matches(children_[node.first + i], metadata)) return false;
      }
      return true;
    case Op::kOr:
      for (std::uint32_t i = 0; i < node.count; ++i) {
        if (node_matches(children_[node.first + i], metadata)) return true;
      }
      return false;
    case Op::kNot:
      // Here first is the child's node index itself, not a position in children_. Negating the
      // whole result is what lets $not around $eq match a document without the key.
      return !node_matches(node.first, metadata);
    default:
      return leaf_matches(node, resolve(paths_[node.path], metadata));
  }
}

}  // namespace zorv::embedder::retrieval
