/*
 * Wraps FAISS inner-product indexes for single-query scans on one thread. make_faiss_scan picks
 * the index type, trains it if needed and hands it to the wrapper, after which the caller adds
 * vectors and searches.
 */
#include "faiss_scan.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>

#include <vector>

namespace zorv::bench {
namespace {

class FaissScanImpl final : public FaissScan {
 public:
  explicit FaissScanImpl(std::unique_ptr<faiss::Index> index) : index_(std::move(index)) {}

  void add(const float* vectors, std::size_t n) override {
    index_->add(static_cast<faiss::Index::idx_t>(n), vectors);
  }

  long search(const float* query, std::size_t k) override {
    // The result buffers are members, so repeated searches with the same k allocate nothing. They
    // also make one object unfit for concurrent searches.
    distances_.resize(k);
    labels_.resize(k);
    index_->search(1, query, static_cast<faiss::Index::idx_t>(k), distances_.data(),
                   labels_.data());
    // k must be at least 1 for this element to exist. FAISS fills missing results with -1, so an
    // empty index gives -1.
    return static_cast<long>(labels_[0]);
  }

 private:
  std::unique_ptr<faiss::Index> index_;
  std::vector<float> distances_;
  std::vector<faiss::Index::idx_t> labels_;
};

}  // namespace

std::string_view faiss_kind_name(FaissKind kind) {
  switch (kind) {
    case FaissKind::FlatIp:
      return "faiss_flat_ip";
    case FaissKind::Sq8:
      return "faiss_sq8";
    case FaissKind::SqFp16:
      return "faiss_sq_fp16";
  }
  return "faiss";
}

std::unique_ptr<FaissScan> make_faiss_scan(FaissKind kind, std::size_t dims, const float* train,
                                           std::size_t n_train) {
  omp_set_num_threads(1);
  const auto d = static_cast<faiss::Index::idx_t>(dims);
  std::unique_ptr<faiss::Index> index;
  switch (kind) {
    case FaissKind::FlatIp:
      index = std::make_unique<faiss::IndexFlatIP>(d);
      break;
    case FaissKind::Sq8:
      index = std::make_unique<faiss::IndexScalarQuantizer>(d, faiss::ScalarQuantizer::QT_8bit,
                                                            faiss::METRIC_INNER_PRODUCT);
      break;
    case FaissKind::SqFp16:
      index = std::make_unique<faiss::IndexScalarQuantizer>(d, faiss::ScalarQuantizer::QT_fp16,
                                                            faiss::METRIC_INNER_PRODUCT);
      break;
  }
  // An index that already counts as trained skips this step and leaves `train` unread. Training
  // has to come before the first add.
  if (!index->is_trained) index->train(static_cast<faiss::Index::idx_t>(n_train), train);
  return std::make_unique<FaissScanImpl>(std::move(index));
}

}  // namespace zorv::bench
