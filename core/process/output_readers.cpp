/*
 * Starts one thread per pipe end that runs a pump function and then marks itself done under the
 * shared mutex, and JoinAll waits up to a time limit for all of them. Finished threads are joined
 * and unfinished ones detached; each thread holds its own pointer to the shared state, so that
 * state outlives this object for a detached thread. The running count is global across all
 * instances.
 */
#include "core/process/output_readers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

namespace {
std::atomic<int> g_running{0};
}  // namespace

struct OutputReaders::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  struct Reader {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by mutex
  };
  std::vector<Reader> readers;
};

OutputReaders::OutputReaders() : shared_(std::make_shared<Shared>()) {}

OutputReaders::~OutputReaders() { JoinAll(kJoinLimit); }

void OutputReaders::Start(OutputPump pump, PipeEnd end, const std::string& stream) {
  auto done = std::make_shared<bool>(false);
  // The lock is held until the reader is in the list, and the thread takes the same mutex before
  // setting done, so done cannot turn true first.
  std::lock_guard<std::mutex> lock(shared_->mutex);
  ++g_running;
  try {
    std::thread thread([shared = shared_, done, pump, end = std::move(end), stream]() mutable {
      pump(std::move(end), stream);
      {
        std::lock_guard<std::mutex> doneLock(shared->mutex);
        *done = true;
        --g_running;
      }
      shared->ended.notify_all();
    });
    shared_->readers.push_back({std::move(thread), std::move(done)});
  } catch (...) {
    --g_running;
    throw;
  }
}

bool OutputReaders::JoinAll(std::chrono::milliseconds limit) {
  std::vector<Shared::Reader> readers;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ended.wait_for(lock, limit, [this] {
      for (const auto& reader : shared_->readers)
        if (!*reader.done) return false;
      return true;
    });
    readers = std::exchange(shared_->readers, {});
  }
  bool all = true;
  for (auto& reader : readers) {
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      done = *reader.done;
    }
    if (done) {
      reader.thread.join();
    } else {
      reader.thread.detach();
      all = false;
    }
  }
  return all;
}

int OutputReaders::Running() { return g_running.load(); }

}  // namespace corvane
