/*
 * Builds the failure values of a connection and words them for display. from_ssh turns ssh's exit
 * code and error output into a TransportFault; a WireError carries such a fault, or a frame, codec
 * or I/O error, made by a factory that sets the kind and the members belonging to it.
 * WireError::text() then picks the member to show by that kind.
 */
#include "core/wire/wire_error.h"

#include <fmt/format.h>

#include "core/wire/ssh_words.h"

namespace merovane::core::wire {

TransportFault TransportFault::from_ssh(std::optional<std::int32_t> exit_code,
                                        std::string_view stderr_text) {
  // The class comes first because the choice of line depends on it.
  const std::uint8_t cls = classify_ssh_stderr(stderr_text);
  return TransportFault{cls, fault_line(cls, stderr_text), exit_code};
}

std::string_view TransportFault::class_name(std::uint8_t cls) {
  switch (cls) {
    case kRefused: return "ssh refused";
    case kKeyRefused: return "ssh key refused";
    case kHostKey: return "ssh host key not pinned or changed";
    case kUnreachable: return "ssh unreachable";
    case kMasterTimedOut: return "ssh master timed out";
    case kRelayExec: return "ssh relay exec failed";
    case kDaemonDown: return "daemon not reachable";
    case kMasterClosed: return "ssh master closed under this dial";
    default: return "ssh";
  }
}

std::string TransportFault::text() const {
  if (line.empty()) return std::string(class_name(cls));
  return fmt::format("{}: {}", class_name(cls), line);
}

// Members of other kinds keep their defaults, which counts for the defaulted ==, since it compares
// every member and not just those of the kind.
WireError WireError::from_frame(proto::error::FrameError e) {
  WireError w;
  w.kind = Kind::Frame;
  w.frame = std::move(e);
  return w;
}

WireError WireError::encode(std::string text) {
  WireError w;
  w.kind = Kind::Encode;
  w.detail = std::move(text);
  return w;
}

WireError WireError::decode(std::string text) {
  WireError w;
  w.kind = Kind::Decode;
  w.detail = std::move(text);
  return w;
}

// Relies on Closed being the default kind.
WireError WireError::closed() { return WireError{}; }

WireError WireError::transport(TransportFault fault) {
  WireError w;
  w.kind = Kind::Transport;
  w.fault = std::move(fault);
  return w;
}

WireError WireError::from_io(std::error_code ec) {
  WireError w;
  w.kind = Kind::Io;
  w.io = ec;
  // text() shows this copy of the message, while io keeps the code itself for comparison.
  w.detail = ec.message();
  return w;
}

std::string WireError::text() const {
  switch (kind) {
    case Kind::Frame: return fmt::format("frame error: {}", frame.text());
    case Kind::Encode: return fmt::format("control encode failed: {}", detail);
    case Kind::Decode: return fmt::format("control decode failed: {}", detail);
    case Kind::Closed: return "peer closed the connection";
    case Kind::Transport: return fault.text();
    case Kind::Io: return fmt::format("io: {}", detail);
  }
  // Reached only when kind holds a value outside the enum.
  return {};
}

}  // namespace merovane::core::wire
