#pragma once
// Typed named tables of the table store.
//
// A table is declared once in code as a TableDef with a key kind and a value kind:
//   constexpr tstore::TableDef<tstore::Text, tstore::Bytes> kVectors{"vectors"};
// Key kinds: Text (UTF-8, ordered byte-wise), U64 (ordered numerically), Bytes (ordered
// byte-wise). Value kinds: Text, Bytes, U64. A table handle is obtained from a transaction and is
// valid only while that transaction lives; it must not be used by two threads at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct sqlite3_stmt;

namespace zorv::tstore {
namespace detail {

class Connection;

enum class Kind : std::uint8_t { Text, Bytes, U64 };

// One key or value as it crosses into the engine: bytes for Text and Bytes, number for U64.
struct Cell {
  std::string_view bytes;
  std::uint64_t number = 0;
};

// The untyped operations behind ReadTable and WriteTable.
class TableCore {
 public:
  TableCore(Connection* conn, std::string name, Kind key, Kind value)
      : conn_(conn), name_(std::move(name)), key_(key), value_(value) {}

  // Calls `found` with the value when the key exists; returns whether it did.
  Result<bool> get(Cell key, const std::function<void(Cell)>& found);
  // Calls `row` for each row in key order, starting at `from` when given, until it returns false.
  Status scan(const Cell* from, const std::function<bool(Cell, Cell)>& row);
  // Calls `key` for each key in key order from `from` until it returns false, reading the key
  // index alone (values, which may be large, are never read).
  Status scan_keys(Cell from, const std::function<bool(Cell)>& key);
  Result<std::uint64_t> count();
  Status insert(Cell key, Cell value);
  Result<bool> remove(Cell key);
  Result<std::uint64_t> remove_all();
  // Calls `row` for at most `limit` rows, oldest first (in the order they were first inserted;
  // replacing a value keeps a row's place), until it returns false.
  Status scan_oldest(std::size_t limit, const std::function<bool(Cell, Cell)>& row);

  const std::string& name() const { return name_; }

 private:
  Result<sqlite3_stmt*> statement(sqlite3_stmt*& slot, const char* pattern);
  Status check_writable() const;

  Connection* conn_;
  std::string name_;
  Kind key_;
  Kind value_;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
  sqlite3_stmt* scan_from_ = nullptr;
  sqlite3_stmt* scan_keys_from_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* remove_all_ = nullptr;
  sqlite3_stmt* scan_oldest_ = nullptr;
};

}  // namespace detail

// Kinds of keys and values. `Arg` is what operations take and what scans hand out (views stay
// valid only during the callback); `Owned` is what look-ups return.
struct Text {
  using Arg = std::string_view;
  using Owned = std::string;
  static constexpr detail::Kind kind = detail::Kind::Text;
};
struct Bytes {
  using Arg = std::string_view;
  using Owned = std::string;
  static constexpr detail::Kind kind = detail::Kind::Bytes;
};
struct U64 {
  using Arg = std::uint64_t;
  using Owned = std::uint64_t;
  static constexpr detail::Kind kind = detail::Kind::U64;
};

// A table's name and kinds. Names are fixed strings of the code: ASCII letters, digits and "_".
template <class K, class V>
struct TableDef {
  std::string_view name;
};

namespace detail {
template <class T>
Cell to_cell(typename T::Arg arg) {
  if constexpr (T::kind == Kind::U64) {
    return Cell{{}, arg};
  } else {
    return Cell{arg, 0};
  }
}
template <class T>
typename T::Arg from_cell(Cell cell) {
  if constexpr (T::kind == Kind::U64) {
    return cell.number;
  } else {
    return cell.bytes;
  }
}
}  // namespace detail

template <class K, class V>
class ReadTable {
 public:
  explicit ReadTable(detail::TableCore core) : core_(std::move(core)) {}

  // The value stored under `key`, or nullopt.
  Result<std::optional<typename V::Owned>> get(typename K::Arg key) {
    std::optional<typename V::Owned> out;
    auto found = core_.get(detail::to_cell<K>(key), [&](detail::Cell cell) {
      out.emplace(typename V::Owned(detail::from_cell<V>(cell)));
    });
    if (!found) return std::unexpected(found.error());
    return out;
  }

  // Calls fn(key, value) for every row in key order.
  template <class F>
  Status scan(F&& fn) {
    return core_.scan(nullptr, [&](detail::Cell k, detail::Cell v) {
      fn(detail::from_cell<K>(k), detail::from_cell<V>(v));
      return true;
    });
  }

  // Calls fn(key, value) for the rows with keys >= start in key order while fn returns true.
  template <class F>
  Status scan_from(typename K::Arg start, F&& fn) {
    detail::Cell from = detail::to_cell<K>(start);
    return core_.scan(&from, [&](detail::Cell k, detail::Cell v) {
      return static_cast<bool>(fn(detail::from_cell<K>(k), detail::from_cell<V>(v)));
    });
  }

  // Calls fn(key) for the keys >= start in key order while fn returns true. Values are not read,
  // so this costs the same whatever their size.
  template <class F>
  Status scan_keys_from(typename K::Arg start, F&& fn) {
    return core_.scan_keys(detail::to_cell<K>(start), [&](detail::Cell k) {
      return static_cast<bool>(fn(detail::from_cell<K>(k)));
    });
  }

  Result<std::uint64_t> count() { return core_.count(); }

 protected:
  detail::TableCore core_;
};

template <class K, class V>
class WriteTable : public ReadTable<K, V> {
 public:
  using ReadTable<K, V>::ReadTable;

  // Stores `value` under `key`, replacing an earlier value.
  Status insert(typename K::Arg key, typename V::Arg value) {
    return this->core_.insert(detail::to_cell<K>(key), detail::to_cell<V>(value));
  }

  // Removes `key`; returns whether it was present.
  Result<bool> remove(typename K::Arg key) { return this->core_.remove(detail::to_cell<K>(key)); }

  // Removes every row; returns how many there were.
  Result<std::uint64_t> remove_all() { return this->core_.remove_all(); }

  // Calls fn(key, value) for at most `limit` rows, oldest first: in the order of their first
  // insertion (a removed and inserted again row is the newest), while fn returns true.
  template <class F>
  Status scan_oldest(std::size_t limit, F&& fn) {
    return this->core_.scan_oldest(limit, [&](detail::Cell k, detail::Cell v) {
      return fn(detail::from_cell<K>(k), detail::from_cell<V>(v));
    });
  }
};

}  // namespace zorv::tstore
