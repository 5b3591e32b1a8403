/*
 * Turns a Where tree into a list of steps bound to the current columns, then runs them over blocks
 * of positions to fill masks of 0 and 1 bytes. The constructor compiles from the root down,
 * folding whatever the columns already settle into constants. decide and refine cut the range into
 * blocks and call evaluate, which combines child masks and goes to a document's JSON only where
 * the arrays cannot answer. Steps keep raw pointers into the column arrays and tables sized by the
 * dictionaries, so a plan must not be used after the columns change.
 */
#include "embedder/retrieval/where_plan.h"

#include <algorithm>
#include <string_view>

namespace zorv::embedder::retrieval {

namespace {

using Op = Where::Op;

// WhereColumns caps its ids below this value.
constexpr std::uint32_t kNoStringMatch = 0xFFFF'FFFFu;  // never a string id
// Sets up to this size are searched one by one (faster than a binary search).
constexpr std::size_t kLinearSetSize = 8;

// Serves both as an index into by_kind and as a bit number in the 8-bit per_document_kinds, so
// kinds must stay below 8.
std::size_t index_of(ValueKind kind) {
  return static_cast<std::size_t>(kind);
}

bool in_set(const std::vector<double>& set, double x) {
  if (set.size() <= kLinearSetSize) {
    bool found = false;
    for (const double v : set) found |= v == x;
    return found;
  }
  // Needs the set in ascending order; the short loop above does not.
  return std::binary_search(set.begin(), set.end(), x);
}

// Whether the result on an array or object value (`kind`) depends on its contents.
bool depends_on_contents(const Where& where, const Where::Node& node, ValueKind kind) {
  // Equality needs the contents only when both sides are of the same kind, as an array never
  // equals an object. $contains looks inside arrays but not objects. For the operators under
  // default, the kind is enough.
  switch (node.op) {
    case Op::kEq:
    case Op::kNe:
      return where.operands()[node.operand].kind == kind;
    case Op::kIn:
    case Op::kNin:
      return !where.sets()[node.operand].composites.empty();
    case Op::kContains:
      return kind == ValueKind::kArray;
    default:
      return false;
  }
}

bool any_set(const std::uint8_t* mask, std::size_t n) {
  std::uint8_t any = 0;
  for (std::size_t r = 0; r < n; ++r) any |= mask[r];
  return any != 0;
}

// Adding the bytes up works only because masks hold exactly 0 or 1; the xor in the kNot step
// relies on the same rule.
std::size_t count_set(const std::uint8_t* mask, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t r = 0; r < n; ++r) count += mask[r];
  return count;
}

}  // namespace

WherePlan::WherePlan(const WhereColumns& columns, const Where& where) : where_(where) {
  root_ = compile(columns, where.root());
}

// Looking at the root is enough because constants are folded upwards during compilation. False
// does not promise that some position passes, only that the columns alone could not rule it out.
bool WherePlan::passes_nothing() const {
  return steps_[root_].kind == Kind::kConstant && !steps_[root_].value;
}

bool WherePlan::passes_everything() const {
  return steps_[root_].kind == Kind::kConstant && steps_[root_].value;
}

// Callers keep the index rather than a reference, since later additions may move the steps.
std::uint32_t WherePlan::add(Step step) {
  steps_.push_back(std::move(step));
  return static_cast<std::uint32_t>(steps_.size() - 1);
}

std::uint32_t WherePlan::constant(bool value) {
  Step step;
  step.value = value;
  return add(std::move(step));
}

std::uint32_t WherePlan::compile(const WhereColumns& columns, std::uint32_t index) {
  const Where::Node& node = where_.nodes()[index];
  switch (node.op) {
    case Op::kTrue:
      return constant(true);
    case Op::kAnd:
    case Op::kOr:
    case Op::kNot:
      return compile_logical(columns, node);
    default:
      return compile_comparison(columns, node);
  }
}

std::uint32_t WherePlan::compile_logical(const WhereColumns& columns, const Where::Node& node) {
  if (node.op == Op::kNot) {
    const std::uint32_t child = compile(columns, node.first);
    if (steps_[child].kind == Kind::kConstant) return constant(!steps_[child].value);
    Step step;
    step.kind = Kind::kNot;
    step.first = child;
    step.cost = steps_[child].cost;
    return add(std::move(step));
  }
  // A constant child equal to `settles` decides the whole; the other constant adds nothing.
  const bool settles = node.op == Op::kOr;
  std::vector<std::uint32_t> children;
  for (std::uint32_t i = 0; i < node.count; ++i) {
    const std::uint32_t child = compile(columns, where_.children()[node.first + i]);
    if (steps_[child].kind != Kind::kConstant) {
      // Example for $and: a comparison that folds to true is left out, while one that folds to
      // false makes the whole step false at once. Steps already compiled for its siblings then
      // stay in steps_ unused.
      children.push_back(child);
    } else if (steps_[child].value == settles) {
      return constant(settles);
    }
  }
  if (children.empty()) return constant(!settles);
  // A lone survivor stands for the whole, so no combining step is needed.
  if (children.size() == 1) return children[0];
  // Cheap children first: the costly ones then only look at positions still undecided.
  std::stable_sort(children.begin(), children.end(), [&](std::uint32_t a, std::uint32_t b) {
    // Costs are 1 for a comparison answered from arrays, 2 when some kinds need the document and 3
    // when every position does. The stable sort keeps equal costs in the order of the expression.
    return steps_[a].cost < steps_[b].cost;
  });
  Step step;
  step.kind = node.op == Op::kAnd ? Kind::kAnd : Kind::kOr;
  step.first = static_cast<std::uint32_t>(children_.size());
  step.count = static_cast<std::uint32_t>(children.size());
  // After the sort the last child is the most expensive one, so this is the maximum.
  step.cost = steps_[children.back()].cost;
  children_.insert(children_.end(), children.begin(), children.end());
  return add(std::move(step));
}

std::uint32_t WherePlan::compile_comparison(const WhereColumns& columns, const Where::Node& node) {
  const Where::Path& path = where_.paths()[node.path];
  // The parser and the columns both build their keys with append_path_segment, so equal paths
  // compare equal as strings.
  const WhereColumns::Column* column = columns.find(path.key);
  Step step;
  step.node = &node;
  if (column == nullptr) {
    // No document holds a value here, so the answer for a missing value holds for all positions
    // and becomes a constant.
    if (!columns.may_hold(path.key)) return constant(where_.leaf_matches(node, nullptr));
    step.kind = Kind::kPerDocument;
    step.cost = 3;
    return add(std::move(step));
  }
  step.kind = Kind::kColumn;
  step.cost = 1;
  step.kinds = column->kinds.data();
  // What a kind alone decides, from the reference on one value of that kind; the tests below
  // replace it for the kinds whose values matter.
  const nlohmann::json null_value = nullptr;
  const nlohmann::json false_value = false;
  const nlohmann::json true_value = true;
  const nlohmann::json number_value = 0.0;
  const nlohmann::json string_value = "";
  const nlohmann::json array_value = nlohmann::json::array();
  const nlohmann::json object_value = nlohmann::json::object();
  // A missing value is passed as a null pointer, distinct from a JSON null, which has its own
  // entry below.
  step.by_kind[index_of(ValueKind::kMissing)] = where_.leaf_matches(node, nullptr) ? 1 : 0;
  const std::pair<ValueKind, const nlohmann::json*> representatives[] = {
      {ValueKind::kNull, &null_value},     {ValueKind::kFalse, &false_value},
      {ValueKind::kTrue, &true_value},     {ValueKind::kNumber, &number_value},
      {ValueKind::kString, &string_value}, {ValueKind::kArray, &array_value},
      {ValueKind::kObject, &object_value},
  };
  for (const auto& [kind, value] : representatives) {
    step.by_kind[index_of(kind)] = where_.leaf_matches(node, value) ? 1 : 0;
  }
  for (const ValueKind kind : {ValueKind::kArray, ValueKind::kObject}) {
    if (!depends_on_contents(where_, node, kind)) continue;
    // The representative was empty, so its answer says nothing about real contents. The entry is
    // zeroed and the bit makes evaluate_column ask the document.
    step.by_kind[index_of(kind)] = 0;
    step.per_document_kinds |= static_cast<std::uint8_t>(1u << index_of(kind));
  }
  // Without the array no position has held a number, so the entry for numbers is never looked up.
  if (column->has_numbers) {
    step.numbers = column->numbers.data();
    compile_numbers(node, step);
  }
  if (column->has_strings) compile_strings(*column, node, step);
  // Has to follow compile_strings, which may add the string bit.
  if (step.per_document_kinds != 0) step.cost = 2;
  return add(std::move(step));
}

void WherePlan::compile_numbers(const Where::Node& node, Step& step) const {
  NumberTest test = NumberTest::kNone;
  switch (node.op) {
    case Op::kIn:
    case Op::kNin:
      // With no numbers in the set all numbers get the same answer, already in by_kind from the
      // representative. The same goes below for an operand that is not a number.
      if (where_.sets()[node.operand].numbers.empty()) return;
      step.number_set = &where_.sets()[node.operand].numbers;
      test = node.op == Op::kIn ? NumberTest::kIn : NumberTest::kNin;
      break;
    case Op::kEq:
    case Op::kNe:
    case Op::kGt:
    case Op::kGte:
    case Op::kLt:
    case Op::kLte: {
      const Operand& operand = where_.operands()[node.operand];
      if (operand.kind != ValueKind::kNumber) return;
      step.number = operand.number;
      constexpr NumberTest kTests[] = {NumberTest::kEq,  NumberTest::kNe, NumberTest::kGt,
                                       NumberTest::kGte, NumberTest::kLt, NumberTest::kLte};
      // Depends on Where::Op listing kEq, kNe, kGt, kGte, kLt and kLte consecutively in this
      // order; inserting or moving one would pick the wrong test.
      test = kTests[static_cast<std::size_t>(node.op) - static_cast<std::size_t>(Op::kEq)];
      break;
    }
    default:
      return;  // the kind decides
  }
  step.number_test = test;
  // evaluate_column ORs the test's results into the mask, so a 1 left here would let every number
  // pass.
  step.by_kind[index_of(ValueKind::kNumber)] = 0;
}

// Prepares the string test so that the scan compares only ids. An early return leaves the answer
// in by_kind, as it holds for all strings alike.
void WherePlan::compile_strings(const WhereColumns::Column& column, const Where::Node& node,
                                Step& step) const {
  const Operand* operand = nullptr;
  const ValueSet* set = nullptr;
  switch (node.op) {
    case Op::kIn:
    case Op::kNin:
      set = &where_.sets()[node.operand];
      if (set->strings.empty()) return;
      break;
    case Op::kEq:
    case Op::kNe:
    case Op::kGt:
    case Op::kGte:
    case Op::kLt:
    case Op::kLte:
    case Op::kContains:
      operand = &where_.operands()[node.operand];
      if (operand->kind != ValueKind::kString) return;
      break;
    default:
      return;  // the kind decides
  }
  step.by_kind[index_of(ValueKind::kString)] = 0;
  if (column.strings_dropped) {
    // The kinds are still kept, so only positions that hold a string go to their documents.
    step.per_document_kinds |= static_cast<std::uint8_t>(1u << index_of(ValueKind::kString));
    return;
  }
  step.strings = column.strings.data();
  const auto id_of = [&](std::string_view s) {
    const auto it = column.string_ids.find(s);
    return it == column.string_ids.end() ? kNoStringMatch : it->second;
  };
  if (node.op == Op::kEq || node.op == Op::kNe) {
    step.string_test = node.op == Op::kEq ? StringTest::kEqualId : StringTest::kOtherId;
    // An operand missing from the dictionary gets kNoStringMatch: $eq then matches no position and
    // $ne matches every string.
    step.string_id = id_of(operand->string);
    return;
  }
  // A result per string id; id 0 (no string) stays 0.
  step.string_test = StringTest::kTable;
  step.table.assign(column.string_ids.size() + 1, 0);
  if (set != nullptr) {
    const bool in = node.op == Op::kIn;
    // Example: with ids a=1 and b=2, $nin ["b"] fills the table to 0, 1, 1 and then clears entry
    // 2, giving 0, 1, 0. Set strings that no document has used have no id and are skipped.
    if (!in) std::fill(step.table.begin() + 1, step.table.end(), std::uint8_t{1});
    for (const std::string& s : set->strings) {
      const std::uint32_t id = id_of(s);
      if (id != kNoStringMatch) step.table[id] = in ? 1 : 0;
    }
    return;
  }
  const std::string_view wanted = operand->string;
  // Each distinct string is compared once here, however many positions hold it. The order is
  // bytewise, so "10" comes before "9".
  for (const auto& [s, id] : column.string_ids) {
    const std::string_view value = s;
    bool match = false;
    switch (node.op) {
      case Op::kGt:
        match = value > wanted;
        break;
      case Op::kGte:
        match = value >= wanted;
        break;
      case Op::kLt:
        match = value < wanted;
        break;
      case Op::kLte:
        match = value <= wanted;
        break;
      default:  // kContains
        match = value.find(wanted) != std::string_view::npos;
        break;
    }
    step.table[id] = match ? 1 : 0;
  }
}

// Writes the mask for positions begin to begin + n - 1 into `pass`, whose earlier contents are
// ignored, and gives the number that pass.
std::size_t WherePlan::decide(std::size_t begin, std::size_t n, MetadataList metadata,
                              std::uint8_t* pass) const {
  std::uint8_t all[kBlock];
  std::fill(all, all + kBlock, std::uint8_t{1});
  std::size_t passing = 0;
  for (std::size_t done = 0; done < n; done += kBlock) {
    const std::size_t m = std::min(kBlock, n - done);
    evaluate(root_, begin + done, m, metadata, all, pass + done);
    passing += count_set(pass + done, m);
  }
  return passing;
}

// Narrows an existing mask: positions at 0 stay 0, and those at 1 stay only if the expression
// holds.
std::size_t WherePlan::refine(std::size_t begin, std::size_t n, MetadataList metadata,
                              std::uint8_t* pass) const {
  std::uint8_t result[kBlock];
  std::size_t passing = 0;
  for (std::size_t done = 0; done < n; done += kBlock) {
    const std::size_t m = std::min(kBlock, n - done);
    std::uint8_t* block = pass + done;
    // The block adds nothing to the count and its documents are not touched.
    if (!any_set(block, m)) continue;
    // The result needs its own buffer: `block` is read as the care mask throughout, and results
    // outside that mask are arbitrary until the AND below removes them.
    evaluate(root_, begin + done, m, metadata, block, result);
    for (std::size_t r = 0; r < m; ++r) block[r] &= result[r];
    passing += count_set(block, m);
  }
  return passing;
}

// Results count only where `care` is 1; elsewhere `out` may hold either value, and the caller must
// mask it. `n` must not exceed kBlock, the size of the local buffers, and `out` must not overlap
// `care`, which is read again after the first child has written.
void WherePlan::evaluate(std::uint32_t index, std::size_t begin, std::size_t n,
                         MetadataList metadata, const std::uint8_t* care, std::uint8_t* out) const {
  const Step& step = steps_[index];
  switch (step.kind) {
    case Kind::kConstant:
      std::fill(out, out + n, static_cast<std::uint8_t>(step.value));
      return;
    case Kind::kColumn:
      evaluate_column(step, begin, n, metadata, care, out);
      return;
    case Kind::kPerDocument:
      for (std::size_t r = 0; r < n; ++r) {
        out[r] = care[r] != 0 && document_matches(step, begin + r, metadata) ? 1 : 0;
      }
      return;
    case Kind::kNot:
      evaluate(step.first, begin, n, metadata, care, out);
      // Also flips positions outside `care`, which is harmless because their values are ignored.
      for (std::size_t r = 0; r < n; ++r) out[r] ^= 1;
      return;
    case Kind::kAnd:
    case Kind::kOr: {
      // Each further child only matters where the mask so far is 1 (and) or 0 (or).
      const std::uint8_t flip = step.kind == Kind::kAnd ? 0 : 1;
      evaluate(children_[step.first], begin, n, metadata, care, out);
      std::uint8_t child_care[kBlock];
      std::uint8_t result[kBlock];
      for (std::uint32_t i = 1; i < step.count; ++i) {
        for (std::size_t r = 0; r < n; ++r) {
          // Example with care 1, 1, 0 and out 1, 0, 1: for $and the next child looks at 1, 0, 0,
          // for $or at 0, 1, 0.
          child_care[r] = static_cast<std::uint8_t>(care[r] & (out[r] ^ flip));
        }
        // No position is still undecided, so the remaining, costlier children cannot change a
        // result that counts.
        if (!any_set(child_care, n)) return;
        evaluate(children_[step.first + i], begin, n, metadata, child_care, result);
        if (flip == 0) {
          // Where the child was not asked, `out` is already 0, or 1 in the $or case below, so an
          // arbitrary result cannot change it; the other positions lie outside `care`.
          for (std::size_t r = 0; r < n; ++r) out[r] &= result[r];
        } else {
          for (std::size_t r = 0; r < n; ++r) out[r] |= result[r];
        }
      }
      return;
    }
  }
}

// Works in layers: the kind's own answer, then number and string results ORed in, then document
// answers written over. The first layers ignore `care`, since plain array reads are cheap; only
// the last one checks it.
void WherePlan::evaluate_column(const Step& step, std::size_t begin, std::size_t n,
                                MetadataList metadata, const std::uint8_t* care,
                                std::uint8_t* out) const {
  const ValueKind* kinds = step.kinds + begin;
  for (std::size_t r = 0; r < n; ++r) out[r] = step.by_kind[index_of(kinds[r])];

  if (step.number_test != NumberTest::kNone) {
    const double* x = step.numbers + begin;
    const double a = step.number;
    const auto apply = [&](auto test) {
      for (std::size_t r = 0; r < n; ++r) {
        // The kind test is essential: other positions hold 0.0 or a leftover. A position
        // reassigned from 7 to a string keeps the 7, which must not satisfy $gt 5.
        out[r] |= static_cast<std::uint8_t>((kinds[r] == ValueKind::kNumber) & test(x[r]));
      }
    };
    switch (step.number_test) {
      case NumberTest::kEq:
        apply([a](double v) { return v == a; });
        break;
      case NumberTest::kNe:
        apply([a](double v) { return v != a; });
        break;
      case NumberTest::kGt:
        apply([a](double v) { return v > a; });
        break;
      case NumberTest::kGte:
        apply([a](double v) { return v >= a; });
        break;
      case NumberTest::kLt:
        apply([a](double v) { return v < a; });
        break;
      case NumberTest::kLte:
        apply([a](double v) { return v <= a; });
        break;
      case NumberTest::kIn:
        apply([&](double v) { return in_set(*step.number_set, v); });
        break;
      case NumberTest::kNin:
        apply([&](double v) { return !in_set(*step.number_set, v); });
        break;
      case NumberTest::kNone:
        break;
    }
  }

  // Positions without a string hold id 0 (kNoString), which the table maps to 0 and no operand
  // id equals; only kOtherId must look at the kind.
  if (step.string_test != StringTest::kNone) {
    const std::uint32_t* ids = step.strings + begin;
    const std::uint32_t id = step.string_id;
    switch (step.string_test) {
      case StringTest::kEqualId:
        for (std::size_t r = 0; r < n; ++r) out[r] |= static_cast<std::uint8_t>(ids[r] == id);
        break;
      case StringTest::kOtherId:
        for (std::size_t r = 0; r < n; ++r) {
          out[r] |= static_cast<std::uint8_t>((kinds[r] == ValueKind::kString) & (ids[r] != id));
        }
        break;
      case StringTest::kTable:
        // In range because the table has one entry more than the dictionary had strings at compile
        // time.
        for (std::size_t r = 0; r < n; ++r) out[r] |= step.table[ids[r]];
        break;
      case StringTest::kNone:
        break;
    }
  }

  if (step.per_document_kinds == 0) return;
  for (std::size_t r = 0; r < n; ++r) {
    // `care` is tested first, so documents that cannot affect the outcome are not read.
    if (care[r] != 0 && ((step.per_document_kinds >> index_of(kinds[r])) & 1u) != 0) {
      out[r] = document_matches(step, begin + r, metadata) ? 1 : 0;
    }
  }
}

// Positions beyond the end of `metadata`, like null entries, count as documents without metadata.
// It uses the same leaf_matches that filled by_kind, so both routes follow one definition of each
// operator.
bool WherePlan::document_matches(const Step& step, std::size_t position,
                                 MetadataList metadata) const {
  const nlohmann::json* document = position < metadata.size() ? metadata[position].get() : nullptr;
  return where_.leaf_matches(*step.node, Where::resolve(where_.paths()[step.node->path], document));
}

}  // namespace zorv::embedder::retrieval
