/*
 * Turns a cancel signal into the platform's signal number, with SIGTERM for values outside the
 * enum.
 */
#include "proto/job_values.h"

#include <csignal>

namespace merovane::proto::jobs {

int signal_number(CancelSignal signal) {
  switch (signal) {
    case CancelSignal::interrupt: return SIGINT;
    case CancelSignal::term: return SIGTERM;
    case CancelSignal::kill: return SIGKILL;
  }
  return SIGTERM;
}

}  // namespace merovane::proto::jobs
