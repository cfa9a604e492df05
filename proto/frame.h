#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace merovane::proto {

namespace error {

/// Why a byte stream can no longer be cut into frames (or why a frame cannot be built).
struct FrameError {
  enum class Kind : std::uint8_t { TooLong, LaneReserved, ZeroLength, Decode };

  Kind kind = Kind::ZeroLength;
  std::uint64_t len = 0;  ///< TooLong: the length asked for
  std::uint32_t max = 0;  ///< TooLong: always kMaxFrameLen
  std::string detail;     ///< Decode: the decoder's words

  static FrameError too_long(std::uint64_t len);
  static FrameError lane_reserved() { return {Kind::LaneReserved, 0, 0, {}}; }
  static FrameError zero_length() { return {Kind::ZeroLength, 0, 0, {}}; }
  static FrameError decode(std::string text) { return {Kind::Decode, 0, 0, std::move(text)}; }

  /// "frame length 1048577 exceeds MAX_FRAME_LEN 1048576", "lane 255 is reserved",
  /// "zero-length frame header", "control decode failed: ...".
  std::string text() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

}  // namespace error

namespace frame {

using error::FrameError;

/// The largest valid length field: the lane byte plus at most 0xFFFFF payload bytes.
inline constexpr std::uint32_t kMaxFrameLen = 0x100000;
/// The largest payload of one frame.
inline constexpr std::size_t kMaxPayload = kMaxFrameLen - 1;
/// Length field plus lane byte.
inline constexpr std::size_t kHeaderLen = 5;
/// Lane 0 carries control messages; 255 is reserved everywhere.
inline constexpr std::uint8_t kControlLane = 0;
inline constexpr std::uint8_t kReservedLane = 255;

/// One frame cut out of a byte stream; the payload is the caller's own copy.
struct Frame {
  std::uint8_t lane = 0;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const Frame&, const Frame&) = default;
};

/// The five header bytes of a frame of `payload_len` bytes on `lane`, or the error `encode`
/// would give.
tl::expected<std::array<std::uint8_t, kHeaderLen>, FrameError> header(std::uint8_t lane,
                                                                      std::size_t payload_len);

/// Appends one whole frame (length, lane, payload) to `out`, which may already hold other bytes.
/// Fails with LaneReserved for lane 255 (tested first), TooLong for a payload over 0xFFFFF bytes;
/// on failure `out` is untouched.
tl::expected<void, FrameError> encode(std::uint8_t lane, std::span<const std::uint8_t> payload,
                                      std::vector<std::uint8_t>& out);

/// Cuts frames out of a byte stream that arrives in pieces of any size. Owned by one reader.
///
/// The header of the frame at the read position is checked as soon as its five bytes are
/// buffered, so an oversized length is refused before any of its payload is held. An error is
/// final: the read position never moves past a bad header, and every later call reports it again.
class FrameDecoder {
 public:
  /// Appends `bytes`, then checks the header at the read position if it is complete.
  tl::expected<void, FrameError> push(std::span<const std::uint8_t> bytes);

  /// The next whole frame; nullopt when more bytes are needed; or the header's error.
  tl::expected<std::optional<Frame>, FrameError> next_frame();

  /// For a reader that reads straight into the decoder instead of pushing a copy: room for `n`
  /// more bytes at the end of the buffer, valid until the next call; `commit(k)` then takes the
  /// first k of them exactly as push would.
  std::span<std::uint8_t> prepare(std::size_t n);
  tl::expected<void, FrameError> commit(std::size_t k);

  /// A frame seen where it lies in the decoder's buffer.
  struct View {
    std::uint8_t lane = 0;
    std::span<const std::uint8_t> payload;
  };
  /// `next_frame` without the copy: the payload stays valid until the next call of a non-const
  /// member. The compaction that `next_frame` does at once waits for that call.
  tl::expected<std::optional<View>, FrameError> next_view();

  /// The frame at the read position when its header is buffered and checked but its payload is
  /// not all there: its lane, its payload length and the payload bytes buffered so far.
  struct Partial {
    std::uint8_t lane = 0;
    std::size_t payload_len = 0;
    std::span<const std::uint8_t> have;
  };
  std::optional<Partial> partial() const;
  /// Forgets the partial frame and everything buffered: the caller takes the rest of its payload
  /// straight from the stream, and the next byte pushed starts the next frame.
  void drop_partial();

  /// How many more bytes complete the frame at the read position and the header after it: for a
  /// reader that wants its read to stop there (the next payload then can go straight to its own
  /// bytes). Call it when no whole frame is buffered; at least 1.
  std::size_t through_next_header() const;

  /// Bytes held, consumed or not (for tests of compaction).
  std::size_t buffered() const { return size_; }
  /// Index of the first unconsumed byte.
  std::size_t read_position() const { return read_pos_; }

 private:
  tl::expected<void, FrameError> check_header() const;
  void reserve(std::size_t total);
  /// Moves the unread bytes to the front once the consumed part passes half the buffer.
  void compact();

  // A plain byte buffer: growing it never zero-fills, and its capacity never shrinks.
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t read_pos_ = 0;
  bool compact_due_ = false;  ///< a view was handed out: compact before the buffer changes
};

}  // namespace frame
}  // namespace merovane::proto
