/*
 * Sends the daemon one request to open admission and turns the outcome into a DaemonOpen.
 * `ask_local` feeds incoming messages to a judge that records the verdict in `out`, and the switch
 * then fills in the cases where no verdict came.
 */
#include "agent/verbs/open_client.h"

#include <variant>

#include "agent/verbs/local_connection.h"
#include "proto/control/control.h"

namespace merovane::agent::verbs {

DaemonOpen ask_daemon_to_open(const std::filesystem::path& socket, const std::string& reason,
                              std::chrono::milliseconds limit, LocalConnect* missed,
                              std::optional<pid_t> daemon) {
  namespace ctl = proto::control;
  ctl::SetAdmission open;
  open.mode = ctl::Admission::open;
  open.reason = reason;
  DaemonOpen out;
  // The first answer to the request decides.
  auto judge = [&out](const ctl::Control& message) {
    if (std::holds_alternative<ctl::AdmissionChanged>(message)) {
      out.kind = DaemonOpen::Kind::kOpened;
      return true;
    }
    if (const auto* error = std::get_if<ctl::Error>(&message)) {
      out.kind = DaemonOpen::Kind::kRefused;
      out.message = error->message;
      return true;
    }
    // Heartbeats and other messages decide nothing, so the wait goes on.
    return false;
  };
  switch (ask_local(socket, local_client_id("merovaned-resume"), ctl::Control(std::move(open)),
                    judge, limit, missed, daemon)) {
    case LocalAnswer::kNoDaemon: out.kind = DaemonOpen::Kind::kNoDaemon; break;
    case LocalAnswer::kNoAnswer: out.kind = DaemonOpen::Kind::kNoAnswer; break;
    // The judge has already set kOpened or kRefused, so the kind must be left as it is.
    case LocalAnswer::kAnswered: break;
  }
  return out;
}

}  // namespace merovane::agent::verbs
