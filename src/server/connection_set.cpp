/*
 * Keeps track of open connections through guards that add a member when built and remove it when
 * destroyed. The mutex covers the map and the crowd counters, while a member's own flags are left
 * to its event loop, which drain reaches by posting. Callbacks and posts happen after the lock is
 * released.
 */
#include "server/connection_set.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

namespace zorv::server {

ConnectionSet::Registration::Registration(ConnectionSet& set, std::shared_ptr<Member> member)
    : set_(set), member_(std::move(member)) {
  MutexLock lock(set_.mutex_);
  id_ = set_.next_id_++;
  set_.members_.emplace(id_, member_);
  set_.peak_ = std::max(set_.peak_, set_.members_.size());
  if (set_.peak_ >= kShrinkFloor) set_.crowd_ = true;
}

ConnectionSet::Registration::~Registration() {
  // Set before removal, so that a drain handler already posted for this member finds it ended and
  // leaves its read alone.
  member_->ended = true;
  bool shrunk = false;
  {
    MutexLock lock(set_.mutex_);
    set_.members_.erase(id_);
    const auto open = set_.members_.size();
    // With a peak of 1000, the report comes at 500 open, which becomes the new peak, and again at
    // 250. A peak of 250 is below the floor, so only `crowd_` brings the last report, at 0.
    if (set_.peak_ >= kShrinkFloor && open * 2 <= set_.peak_) {
      set_.peak_ = open;
      set_.crowd_ = open > 0;
      shrunk = true;
    } else if (open == 0 && set_.crowd_) {
      set_.crowd_ = false;
      shrunk = true;
    }
  }
  // Called without the lock, so the callback may use size() without deadlock.
  if (shrunk && set_.on_shrunk_) set_.on_shrunk_();
}

void ConnectionSet::drain() {
  // Set before the members are copied, so a connection that registers too late for the copy can
  // still see it through draining().
  draining_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Member>> open;
  {
    MutexLock lock(mutex_);
    for (auto& [id, member] : members_) open.push_back(member);
  }
  for (auto& member : open) {
    // The captured pointer keeps the member alive until the handler runs. The flags are read there
    // and not here, because the connection may have taken a request or ended in the meantime.
    boost::asio::post(member->executor, [member] {
      if (member->idle && !member->ended) member->cancel_read();
    });
  }
}

std::size_t ConnectionSet::size() const {
  MutexLock lock(mutex_);
  return members_.size();
}

}  // namespace zorv::server
