#pragma once
// The threads that copy children's output, owned by the engine that started the children.
// They are joined when the children stop, so none runs on after its engine (or the library
// that holds its code) is gone.
#include <chrono>
#include <memory>
#include <string>

#include "core/process/pipe_end.h"

namespace corvane {

// A reader-thread body: reads the pipe end until end of file, then closes it.
using OutputPump = void (*)(PipeEnd, const std::string&);

class OutputReaders {
 public:
  // How long a stop waits for readers to see the end of their pipes.
  static constexpr std::chrono::milliseconds kJoinLimit{3000};

  OutputReaders();
  // Joins as JoinAll(kJoinLimit).
  ~OutputReaders();
  OutputReaders(const OutputReaders&) = delete;
  OutputReaders& operator=(const OutputReaders&) = delete;

  // Runs pump(end, stream) on a new thread. Throws as std::thread does when none can be made.
  void Start(OutputPump pump, PipeEnd end, const std::string& stream);
  // Waits up to `limit` for every reader started so far to return, joining each one that
  // did. A reader still blocked past the limit (its pipe held open by another process) is
  // let go and touches nothing of this object. True when none was let go.
  bool JoinAll(std::chrono::milliseconds limit = kJoinLimit);

  // Reader threads of the whole process that have not returned yet (for checks).
  static int Running();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane
