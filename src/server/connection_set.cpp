#include "server/connection_set.h"

#include <boost/asio/post.hpp>
#include <vector>

namespace zorv::server {

ConnectionSet::Registration::Registration(ConnectionSet& set, std::shared_ptr<Member> member)
    : set_(set), member_(std::move(member)) {
  std::lock_guard lock(set_.mutex_);
  id_ = set_.next_id_++;
  set_.members_.emplace(id_, member_);
}

ConnectionSet::Registration::~Registration() {
  member_->ended = true;
  std::lock_guard lock(set_.mutex_);
  set_.members_.erase(id_);
}

void ConnectionSet::drain() {
  draining_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Member>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, member] : members_) open.push_back(member);
  }
  for (auto& member : open) {
    boost::asio::post(member->executor, [member] {
      if (member->idle && !member->ended) member->cancel_read();
    });
  }
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

}  // namespace zorv::server
