#pragma once
// Texts that peers stored (a reason, a client id, a command's first word) travel again inside
// replies, heartbeats and lists, each of which must fit one frame. Long ones are cut visibly
// rather than letting the message fail to encode, which would end the connection.

#include <cstddef>
#include <string>
#include <string_view>

namespace merovane::core::text {

/// `text` itself when it holds at most `max` bytes. Otherwise its head, cut before a UTF-8
/// character that would be split, followed by the marker "... [N bytes cut]", the whole at most
/// `max` bytes (for `max` below the marker's length, the head alone).
std::string clip_text(std::string_view text, std::size_t max);

/// Whether clip_text would change `text`.
inline bool needs_clip(std::string_view text, std::size_t max) { return text.size() > max; }

}  // namespace merovane::core::text
