#pragma once
// FAISS's flat indexes behind a small interface, so that only faiss_scan.cpp sees FAISS headers.

#include <cstddef>
#include <memory>
#include <string_view>

namespace zorv::bench {

enum class FaissKind { FlatIp, Sq8, SqFp16 };

std::string_view faiss_kind_name(FaissKind kind);

class FaissScan {
 public:
  virtual ~FaissScan() = default;
  // Adds n vectors of the index's dimensions.
  virtual void add(const float* vectors, std::size_t n) = 0;
  // The best k by inner product for one query; returns the best id (keeps the call observable).
  virtual long search(const float* query, std::size_t k) = 0;
};

// An empty index; the scalar quantizers are trained on `train` (n_train vectors) first. FAISS
// runs on one thread.
std::unique_ptr<FaissScan> make_faiss_scan(FaissKind kind, std::size_t dims, const float* train,
                                           std::size_t n_train);

}  // namespace zorv::bench
