#pragma once
// A client's rendered job environment as the worker remembers it. The text holds secrets (tokens,
// passwords), so every copy overwrites its bytes with zeros before its memory is given back.

#include <cstdint>
#include <string>
#include <string_view>

namespace merovane::agent::workspace {

/// Overwrites the whole buffer of `s` with zeros and empties it.
void wipe_string(std::string& s) noexcept;

/// A text whose buffer is zeroed when it is dropped or replaced.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }

 private:
  void wipe() noexcept { wipe_string(text_); }
  std::string text_;
};

/// One env render a pool received.
struct RenderRecord {
  std::string digest;              ///< the env digest of `env`
  std::uint64_t applied_at_ms = 0; ///< wall-clock Unix milliseconds of the apply
  SecretText env;                  ///< the render as the client sent it, tokens unexpanded
};

}  // namespace merovane::agent::workspace
