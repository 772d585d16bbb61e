/*
 * Moves a child record by swapping all its fields with the other record, so a newly built record
 * leaves the source empty.
 */
#include "core/process/child_process.h"

#include <utility>

namespace corvane {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { Swap(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process this record held is killed first; swapping alone would hand it to the moved-from
    // record.
    Terminate();
    Swap(other);
  }
  return *this;
}

void ChildProcess::Swap(ChildProcess& other) noexcept {
  std::swap(process_, other.process_);
  std::swap(thread_, other.thread_);
  std::swap(pid_, other.pid_);
  std::swap(reaped_, other.reaped_);
  std::swap(exitCode_, other.exitCode_);
  std::swap(stdout_, other.stdout_);
  std::swap(stderr_, other.stderr_);
  std::swap(job_, other.job_);
  std::swap(held_, other.held_);
  std::swap(ownGroup_, other.ownGroup_);
  std::swap(hold_, other.hold_);
  std::swap(execStatus_, other.execStatus_);
}

}  // namespace corvane
