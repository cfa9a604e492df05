/*
 * Builds length-prefixed frames and cuts them back out of a byte stream. A frame is a 4-byte
 * big-endian length, a lane byte and the payload; the length counts the lane byte but not itself,
 * so a frame takes 4 + len bytes. In the decoder's buffer the bytes before `read_pos_` are
 * consumed and those from there to `size_` are unread. `push` is `prepare` plus `commit`, and
 * `next_frame` copies what `next_view` finds. Handing out a view postpones compaction, since
 * moving the bytes would spoil the view.
 */
#include "proto/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace merovane::proto {

namespace error {

FrameError FrameError::too_long(std::uint64_t len) {
  return {Kind::TooLong, len, frame::kMaxFrameLen, {}};
}

std::string FrameError::text() const {
  switch (kind) {
    case Kind::TooLong:
      return fmt::format("frame length {} exceeds MAX_FRAME_LEN {}", len, max);
    case Kind::LaneReserved:
      return "lane 255 is reserved";
    case Kind::ZeroLength:
      return "zero-length frame header";
    case Kind::Decode:
      return fmt::format("control decode failed: {}", detail);
  }
  return {};
}

}  // namespace error

namespace frame {

namespace {

/// The length field of the header at `h`: the lane byte and the payload, big-endian.
std::uint32_t length_at(const std::uint8_t* h) {
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
         std::uint32_t{h[3]};
}

}  // namespace

tl::expected<std::array<std::uint8_t, kHeaderLen>, FrameError> header(std::uint8_t lane,
                                                                      std::size_t payload_len) {
  if (lane == kReservedLane) return tl::unexpected(FrameError::lane_reserved());
  if (payload_len > kMaxPayload) {
    // The reported length includes the lane byte: a payload of 1048576 bytes is reported as
    // 1048577.
    return tl::unexpected(FrameError::too_long(std::uint64_t{payload_len} + 1));
  }
  // The check above keeps this within 32 bits. An empty payload gives length 1, so a zero length
  // is never written.
  const auto len = static_cast<std::uint32_t>(payload_len + 1);
  return std::array<std::uint8_t, kHeaderLen>{
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), lane};
}

tl::expected<void, FrameError> encode(std::uint8_t lane, std::span<const std::uint8_t> payload,
                                      std::vector<std::uint8_t>& out) {
  // The header is built before anything is appended, which is what leaves `out` untouched on
  // failure.
  auto head = header(lane, payload.size());
  if (!head) return tl::unexpected(std::move(head.error()));
  out.insert(out.end(), head->begin(), head->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

void FrameDecoder::reserve(std::size_t total) {
  if (total <= capacity_) return;
  // Growing at least twofold keeps the copying cheap over many small pushes. Consumed bytes are
  // copied too, so `read_pos_` stays correct.
  const std::size_t cap = std::max(total, capacity_ * 2);
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = cap;
}

void FrameDecoder::compact() {
  compact_due_ = false;
  // Moving the tail only once the consumed part passes half the buffer keeps the bytes moved
  // per frame bounded by the bytes consumed.
  if (read_pos_ > size_ / 2) {
    // With `size_` 100 and `read_pos_` 60, the last 40 bytes move to the front; with `read_pos_`
    // 50 nothing moves.
    const std::size_t rest = size_ - read_pos_;
    if (rest > 0) std::memmove(data_.get(), data_.get() + read_pos_, rest);
    size_ = rest;
    read_pos_ = 0;
  }
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t n) {
  // This comes before `reserve` because it can lower `size_`, and with it the capacity needed.
  if (compact_due_) compact();
  reserve(size_ + n);
  return {data_.get() + size_, n};
}

tl::expected<void, FrameError> FrameDecoder::commit(std::size_t k) {
  // The clamp keeps `size_` inside the allocation even if `k` exceeds the room left.
  size_ += std::min(k, capacity_ - size_);
  if (size_ - read_pos_ > 4) return check_header();
  return {};
}

// Needs at least five unread bytes, as it reads the lane at `h[4]`. Refusing a zero length also
// keeps `len - 1` in the callers from wrapping.
tl::expected<void, FrameError> FrameDecoder::check_header() const {
  const std::uint8_t* h = data_.get() + read_pos_;
  const std::uint32_t len = length_at(h);
  if (len == 0) return tl::unexpected(FrameError::zero_length());
  if (len > kMaxFrameLen) return tl::unexpected(FrameError::too_long(len));
  if (h[4] == kReservedLane) return tl::unexpected(FrameError::lane_reserved());
  return {};
}

tl::expected<void, FrameError> FrameDecoder::push(std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  return commit(bytes.size());
}

tl::expected<std::optional<FrameDecoder::View>, FrameError> FrameDecoder::next_view() {
  if (compact_due_) compact();
  const std::size_t unread = size_ - read_pos_;
  if (unread <= 4) return std::optional<View>{};
  if (auto ok = check_header(); !ok) return tl::unexpected(std::move(ok.error()));
  const std::uint8_t* h = data_.get() + read_pos_;
  const std::size_t len = length_at(h);
  if (unread < 4 + len) return std::optional<View>{};
  // For length 4 the header is bytes 0 to 4, the payload is the 3 bytes 5 to 7, and `read_pos_`
  // advances by 8.
  View view{h[4], {h + kHeaderLen, len - 1}};
  read_pos_ += 4 + len;
  compact_due_ = true;
  return std::optional<View>{view};
}

tl::expected<std::optional<Frame>, FrameError> FrameDecoder::next_frame() {
  auto view = next_view();
  if (!view) return tl::unexpected(std::move(view.error()));
  if (!*view) return std::optional<Frame>{};
  Frame frame;
  frame.lane = (*view)->lane;
  frame.payload.assign((*view)->payload.begin(), (*view)->payload.end());
  // The payload is already copied, so the view is no longer needed and the buffer can be compacted
  // now.
  compact();
  return std::optional<Frame>{std::move(frame)};
}

std::optional<FrameDecoder::Partial> FrameDecoder::partial() const {
  const std::size_t unread = size_ - read_pos_;
  // The size test must come first, because `check_header` reads five bytes.
  if (unread <= 4 || !check_header()) return std::nullopt;
  const std::uint8_t* h = data_.get() + read_pos_;
  const std::size_t len = length_at(h);
  if (unread >= 4 + len) return std::nullopt;
  return Partial{h[4], len - 1, {h + kHeaderLen, unread - kHeaderLen}};
}

std::size_t FrameDecoder::through_next_header() const {
  const std::size_t unread = size_ - read_pos_;
  // With 2 bytes unread the answer is 3: the current header has to be complete before its length
  // can be used.
  if (unread < kHeaderLen) return kHeaderLen - unread;
  const std::uint8_t* h = data_.get() + read_pos_;
  const std::size_t len = length_at(h);
  const std::size_t frame_end = 4 + len;
  if (unread >= frame_end) return kHeaderLen;
  // Length 10 makes a frame of 14 bytes; with 8 unread, 6 finish it and 5 more bring the next
  // header, so the result is 11.
  return frame_end - unread + kHeaderLen;
}

void FrameDecoder::drop_partial() {
  size_ = 0;
  read_pos_ = 0;
  compact_due_ = false;
}

}  // namespace frame
}  // namespace merovane::proto
