#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "proto/frame.h"

namespace merovane::core::wire {

/// Why an ssh dial or relay failed, as the coordinator reads it. The class numbers are fixed: the
/// mirror service maps each to the kind of link end it shows.
struct TransportFault {
  enum Class : std::uint8_t {
    kRefused = 0,         ///< "ssh refused": the ssh handshake was cut or refused
    kKeyRefused = 1,      ///< "ssh key refused"
    kHostKey = 2,         ///< "ssh host key not pinned or changed"
    kUnreachable = 3,     ///< "ssh unreachable"
    kMasterTimedOut = 4,  ///< "ssh master timed out"
    kRelayExec = 5,       ///< "ssh relay exec failed"
    kDaemonDown = 6,      ///< "daemon not reachable"
    kMasterClosed = 7,    ///< "ssh master closed under this dial"
    kOther = 8,           ///< "ssh"
  };

  std::uint8_t cls = kOther;          ///< 0 to 8
  /// The last non-blank line of ssh's error output, <= 300 chars; after a word that the key
  /// changed when it did (`fault_line`).
  std::string line;
  std::optional<std::int32_t> exit_code;  ///< ssh's exit code when it exited normally

  /// A fault classified from ssh's error output (`classify_ssh_stderr`, `last_line`).
  static TransportFault from_ssh(std::optional<std::int32_t> exit_code, std::string_view stderr_text);

  /// The class's name for 0..8 ("ssh" for anything else).
  static std::string_view class_name(std::uint8_t cls);

  /// The class name alone when `line` is empty, else "{name}: {line}".
  std::string text() const;

  friend bool operator==(const TransportFault&, const TransportFault&) = default;
};

/// The failure of a connection: framing, encoding or decoding a control message, the peer
/// closing, a transport fault, an operating-system I/O error.
struct WireError {
  enum class Kind : std::uint8_t { Frame, Encode, Decode, Closed, Transport, Io };

  Kind kind = Kind::Closed;
  proto::error::FrameError frame;  ///< Frame
  std::string detail;              ///< Encode, Decode: the codec's words; Io: the error's text
  TransportFault fault;            ///< Transport
  std::error_code io;              ///< Io

  static WireError from_frame(proto::error::FrameError e);
  static WireError encode(std::string text);
  static WireError decode(std::string text);
  static WireError closed();
  static WireError transport(TransportFault fault);
  /// An I/O error shown with the error code's own message.
  static WireError from_io(std::error_code ec);

  /// "frame error: {}", "control encode failed: {}", "control decode failed: {}",
  /// "peer closed the connection", the fault's own text, "io: {}".
  std::string text() const;

  friend bool operator==(const WireError&, const WireError&) = default;
};

}  // namespace merovane::core::wire
