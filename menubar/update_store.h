#pragma once
// The app's own picture of a waiting update (its text and whether the user has seen it), the
// text forms of offers and builds, and when updates are off. Plain logic over text, flags and
// the environment; the update driver changes the store, the tray reads it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace merovane::menubar {

class SettingsStore;

class UpdateStore {
 public:
  const std::optional<std::string>& available() const { return available_; }
  bool unseen() const { return unseen_; }
  /// Setting a value equal to the current one notifies nobody.
  void set_available(std::optional<std::string> value);
  void set_unseen(bool value);
  /// Stores the offer's text; `unseen` becomes true unless the same text was waiting already.
  void found(std::string_view version, std::string_view build);
  /// Called after every change of either field.
  std::function<void()> on_change;

 private:
  std::optional<std::string> available_;
  bool unseen_ = false;
};

/// "1.4.0" when both texts are equal, else "1.4.0 (57)".
std::string offer_text(std::string_view version, std::string_view build);
/// The number between the last "(" and the last ")", spaces and tabs trimmed; none unless it
/// is a signed decimal that fits 64 bits.
std::optional<std::int64_t> build_number(std::string_view text);
/// "<short version> (<build>)", "?" for a missing part.
std::string bundle_version_text(const std::optional<std::string>& short_version,
                                const std::optional<std::string>& build);
/// Whether the running build has already reached the waiting `offer`.
bool offer_spent(std::string_view offer, std::string_view running);
/// "updates.auto" stored as a flag; true otherwise.
bool update_schedule_automatic(SettingsStore& store);

/// The variable through which a unit-test runner names its test configuration; Linux has no
/// such runner, so nothing sets it and the app never counts as a unit-test host.
inline constexpr const char* kUnitTestRunnerVariable = nullptr;

/// Updates are off when MEROVANE_DISABLE_UPDATER or MEROVANE_UI_TESTING is exactly "1", when
/// the unit-test runner's variable is present, or when there is no public key.
bool updates_disabled(const std::map<std::string, std::string>& environment,
                      std::string_view public_key);
/// This process's environment as a map.
std::map<std::string, std::string> process_environment();

}  // namespace merovane::menubar
