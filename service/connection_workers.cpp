/*
 * Keeps one record per pipe connection in a list. Each record holds its thread, the connection
 * while I/O may still happen, and a done flag the thread sets at its very end. Serve, InFlight and
 * WaitForRoom first join the records already done. WaitForRoom counts only unfinished workers
 * against the limit. CancelAndJoin cancels every live connection and joins the threads front to
 * back.
 */
#include "service/connection_workers.h"

#include <chrono>
#include <system_error>
#include <vector>

namespace corvane::service {

void ConnectionWorkers::JoinFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    }
  }
  // Joined after the lock is released. Each of these threads has already set done, so none is left
  // waiting on mutex_.
  for (auto& thread : finished) thread.join();
}

std::size_t ConnectionWorkers::InFlight() {
  JoinFinished();
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

void ConnectionWorkers::WaitForRoom(const std::function<bool()>& giveUp) {
  JoinFinished();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::size_t busy = 0;
    for (const auto& worker : workers_) busy += worker.done ? 0 : 1;
    // giveUp is checked on every wake, while the lock is held.
    if (busy < limit_ || giveUp()) return;
    // The stop flag is not ours to be told about: look at it now and then.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

bool ConnectionWorkers::Serve(std::unique_ptr<ipc::PipeConnection> connection,
                              std::function<void(ipc::PipeConnection&)> serve) {
  JoinFinished();
  std::shared_ptr<ipc::PipeConnection> owned(std::move(connection));
  std::unique_lock<std::mutex> lock(mutex_);
  workers_.emplace_back();
  // std::list iterators stay valid when other records are erased, so the thread may keep self.
  auto self = std::prev(workers_.end());
  // Set before the thread starts, so CancelAndJoin can reach a connection from its first moment.
  self->connection = owned.get();
  try {
    self->thread = std::thread([this, self, owned, serve = std::move(serve)] {
      serve(*owned);
      {
        std::lock_guard<std::mutex> done(mutex_);
        // Cleared before Close, so CancelAndJoin never cancels a connection that is already
        // closed.
        self->connection = nullptr;
      }
      owned->Close();
      std::lock_guard<std::mutex> done(mutex_);
      // done is set last, after Close, so JoinFinished only joins threads whose I/O has ended.
      self->done = true;
      changed_.notify_all();
    });
  } catch (const std::system_error&) {
    // The thread never started, so the record is removed here. The connection is closed outside
    // the lock.
    workers_.erase(self);
    lock.unlock();
    owned->Close();
    return false;
  }
  return true;
}

void ConnectionWorkers::CancelAndJoin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& worker : workers_)
      if (worker.connection) worker.connection->Cancel();
  }
  // Workers in a controller call finish it; their I/O then fails at once.
  // A worker's record stays until its thread has been joined: the thread writes to it.
  for (;;) {
    std::thread* thread = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (workers_.empty()) return;
      // The pointer is taken under the lock. The record stays until pop_front below.
      thread = &workers_.front().thread;
    }
    // Joined without the lock, because the thread itself takes mutex_ on its way out.
    if (thread->joinable()) thread->join();
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.pop_front();
  }
}

}  // namespace corvane::service
