#pragma once
// The pipe server's connections in flight, each on a thread of its own, at most `limit` at
// once: a silent or slow client holds only its own worker.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc/pipe_transport.h"

namespace corvane::service {

class ConnectionWorkers {
 public:
  explicit ConnectionWorkers(std::size_t limit) : limit_(limit) {}
  ~ConnectionWorkers() { CancelAndJoin(); }
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  // Returns once fewer than `limit` connections are in flight, or once `giveUp` is true.
  void WaitForRoom(const std::function<bool()>& giveUp);
  // Runs `serve` on the connection on a new worker; false (the connection closed) when no
  // thread could be started.
  bool Serve(std::unique_ptr<ipc::PipeConnection> connection,
             std::function<void(ipc::PipeConnection&)> serve);
  // Makes every connection's I/O fail at once and waits for all workers to end.
  void CancelAndJoin();
  std::size_t InFlight();

 private:
  struct Worker {
    std::thread thread;
    ipc::PipeConnection* connection = nullptr;  // while it may still do I/O
    bool done = false;
  };
  void JoinFinished();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Worker> workers_;
};

}  // namespace corvane::service
