#pragma once
// Logging for every program of the system: levelled records with a target, a message, named
// fields and enclosing spans, filtered per component and written to standard output as one line
// per record (styled text, or JSON lines when LOG_FORMAT is exactly "json").
//
// Usage:
//   #include "core/log/log.h"
//   namespace tel = merovane::core::telemetry;
//   constexpr std::string_view kTarget = "merovaned::serve";   // module path of the code
//
//   int main() { tel::init_tracing(); ... }                   // once, first thing (serve only)
//
//   MV_INFO(kTarget, "loaded");
//   MV_WARN(kTarget, "accept failed", {{"error", err.text()}, {"attempt", 3}});
//   MV_DEBUG(kTarget, fmt::format("job {} started", id), {{"pid", pid}});
//   MV_ERROR(kTarget, "", {{"code", 70}});                     // "" = no message
//
// Field values: text (anything convertible to std::string_view, std::string, paths), signed and
// unsigned integers, floating point, bool; tel::display(x) records any fmt-formattable value in
// its formatted form; tel::hex_bytes(bytes) writes "[de ad be ef]". A field named "message"
// replaces the message. Arguments are evaluated only when the record passes the filter.
//
// Spans (a name with fields that every record inside carries):
//   tel::Span conn(tel::Level::Info, kTarget, "conn", {{"peer", peer_id}});
//   { auto entered = conn.enter(); MV_INFO(kTarget, "hello"); }   // synchronous code
//   MV_INFO_IN(conn, kTarget, "hello");        // explicit span: use this across co_await
// An entered span is per thread: never hold `enter()` across a co_await. A span created while
// another is entered on the thread becomes its child. In JSON mode the end of a span (its last
// copy destroyed) is logged as a "close" line with "time.busy" and "time.idle".
//
// Tasks that throw ("panics"): a throw that escapes a task is logged as an ERROR record
// "PANIC caught (one job lost; process survives)" with `location` and `payload`, and the
// process goes on:
//   asio::co_spawn(ex, session->run(), tel::log_panics());          // completion handler
//   std::thread t([] { tel::run_guarded([] { work(); }); });          // plain threads
//
// The filter comes from MEROVANE_LOG when it is set, UTF-8 and parses ("info,merovane_core=debug":
// bare level = default level, target=level for every target that begins with the text, the
// longest matching target wins), else from kDefaultFilter. Without init_tracing every record is
// dropped. Tests capture records with core/log/capture.h.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace merovane::core::telemetry {

/// Severity of a record; a larger value is more verbose.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// The environment variable holding the filter text.
inline constexpr const char* kFilterEnv = "MEROVANE_LOG";
/// The filter used when MEROVANE_LOG is unset, not UTF-8 or does not parse. The programs' own
/// targets ("merovaned::…", "merovane_coordinator::…") are at info: their debug lines (each
/// redial of a link, say) are for one who asks for them.
inline constexpr std::string_view kDefaultFilter =
    "info,merovane_proto=info,merovane_core=debug,merovane_agent=debug,merovane_cli=debug";

/// One collected field value.
struct Value {
  enum class Kind : std::uint8_t { Text, Formatted, Signed, Unsigned, Float, Flag };
  Kind kind = Kind::Text;
  std::string text;  ///< Text and Formatted
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;

  static Value of_text(std::string s) { return Value{Kind::Text, std::move(s)}; }
  static Value of_formatted(std::string s) { return Value{Kind::Formatted, std::move(s)}; }
  static Value of_signed(std::int64_t v) { Value x; x.kind = Kind::Signed; x.i = v; return x; }
  static Value of_unsigned(std::uint64_t v) { Value x; x.kind = Kind::Unsigned; x.u = v; return x; }
  static Value of_float(double v) { Value x; x.kind = Kind::Float; x.f = v; return x; }
  static Value of_flag(bool v) { Value x; x.kind = Kind::Flag; x.b = v; return x; }
};

/// A value recorded in its formatted form (see display()).
struct Formatted {
  std::string text;
};

/// Records any fmt-formattable value in its formatted form.
template <class T>
Formatted display(const T& value) {
  return Formatted{fmt::format("{}", value)};
}
/// Bytes as "[de ad be ef]".
Formatted hex_bytes(std::span<const std::uint8_t> bytes);

/// One named field of a record or span.
struct Field {
  std::string_view name;
  Value value;

  template <class T>
  Field(std::string_view field_name, const T& v) : name(field_name), value(convert(v)) {}

 private:
  template <class T>
  static Value convert(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return Value::of_flag(v);
    } else if constexpr (std::is_same_v<U, Value>) {
      return v;
    } else if constexpr (std::is_same_v<U, Formatted>) {
      return Value::of_formatted(v.text);
    } else if constexpr (std::is_same_v<U, __int128> || std::is_same_v<U, unsigned __int128>) {
      return Value::of_formatted(int128_text(v));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      return Value::of_signed(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<U>) {
      return Value::of_unsigned(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
      return Value::of_float(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return Value::of_text(std::string(std::string_view(v)));
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
      return Value::of_text(v.string());
    } else {
      return Value::of_formatted(fmt::format("{}", v));
    }
  }
  static std::string int128_text(__int128 v);
  static std::string int128_text(unsigned __int128 v);
};

/// True when a record of `level` for `target` would be written. Cheap: callers (and the macros)
/// test it before building anything.
bool enabled(Level level, std::string_view target);

class Span;

/// Writes one record (the macros call this after enabled()). An empty message means none.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
/// The same, inside `span` (and its parents) instead of this thread's entered span.
void emit_in(const Span& span, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields = {});

namespace detail {
struct SpanData;
}

/// A named context with fields. Copies share one span; it closes when the last copy is gone.
/// A span whose level and target the filter refuses is inert and shows nowhere.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});

  /// Makes this span the current one of this thread until the guard is destroyed.
  class Entered {
   public:
    Entered(Entered&& other) noexcept : data_(std::exchange(other.data_, nullptr)), prev_(other.prev_) {}
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    friend class Span;
    Entered(std::shared_ptr<detail::SpanData> data);
    std::shared_ptr<detail::SpanData> data_;
    std::shared_ptr<detail::SpanData> prev_;
  };

  [[nodiscard]] Entered enter() const;
  /// False for an inert span.
  bool is_enabled() const { return data_ != nullptr; }

 private:
  friend void emit_in(const Span&, Level, std::string_view, std::string_view,
                      std::initializer_list<Field>);
  std::shared_ptr<detail::SpanData> data_;
};

/// Sets up logging for the process: filter from MEROVANE_LOG or the default, text or JSON lines
/// by LOG_FORMAT, output to standard output, and the panic hook for uncaught exceptions. Call
/// once; a second call stops the program with "failed to set global default subscriber".
void init_tracing();

/// The default bound of write_output_apart: about four thousand lines.
inline constexpr std::size_t kOutputQueueBytes = std::size_t{1} << 20;

/// From now on, lines for standard output are handed to a writer thread of their own, so that a
/// log call never waits on the output: one whose reader stopped reading (a full pipe, a stopped
/// terminal, a stalled journal) costs the lines, not the caller. Up to `max_queued_bytes` of
/// lines wait for the writer; a line beyond that is dropped and counted, and once the output
/// takes the waiting lines again a WARN "log lines dropped while standard output was full"
/// (field `dropped`) says how many. For daemons, after init_tracing; call once. A normal exit
/// waits up to a second for the lines still waiting.
void write_output_apart(std::size_t max_queued_bytes = kOutputQueueBytes);

/// Waits until every line handed to the writer has been written, at most `bound`; true when
/// they were (at once without write_output_apart). For an exit that must not lose its last lines
/// nor wait on its output for long.
bool flush_output(std::chrono::milliseconds bound);

/// Logs `error` (a throw that escaped a task) as the PANIC record, then writes the panic to
/// standard error the way an unhandled throw would be reported. Never throws.
void report_panic(std::exception_ptr error, std::string_view location);

/// Where a call was written. libstdc++'s std::source_location needs a compiler builtin that clang
/// gained only in version 15, and the sanitizer and fuzz build uses clang 14: there the same three
/// fields come from the builtins it has, which name the outermost call site the same way.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr std::uint_least32_t line() const { return line_; }
  constexpr std::uint_least32_t column() const { return column_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

/// "file:line:column" of a source location.
std::string location_text(const SourceLocation& loc);

/// A completion handler for co_spawn that reports a throw out of the task (location: where the
/// handler was made, i.e. the spawn site) and otherwise does nothing.
struct PanicLogger {
  std::string location;
  template <class... Results>
  void operator()(std::exception_ptr error, Results&&...) const {
    if (error) report_panic(error, location);
  }
};
inline PanicLogger log_panics(SourceLocation loc = SourceLocation::current()) {
  return PanicLogger{location_text(loc)};
}

/// Runs `fn`; a throw out of it is reported as a panic and swallowed. Returns true when `fn`
/// returned normally.
template <class Fn>
bool run_guarded(Fn&& fn, SourceLocation loc = SourceLocation::current()) {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (...) {
    report_panic(std::current_exception(), location_text(loc));
    return false;
  }
}

}  // namespace merovane::core::telemetry

#define MV_LOG(level, target, ...)                                          \
  do {                                                                      \
    if (::merovane::core::telemetry::enabled((level), (target)))            \
      ::merovane::core::telemetry::emit((level), (target), __VA_ARGS__);    \
  } while (0)
#define MV_LOG_IN(span, level, target, ...)                                       \
  do {                                                                            \
    if (::merovane::core::telemetry::enabled((level), (target)))                  \
      ::merovane::core::telemetry::emit_in((span), (level), (target), __VA_ARGS__); \
  } while (0)

#define MV_TRACE(target, ...) MV_LOG(::merovane::core::telemetry::Level::Trace, target, __VA_ARGS__)
#define MV_DEBUG(target, ...) MV_LOG(::merovane::core::telemetry::Level::Debug, target, __VA_ARGS__)
#define MV_INFO(target, ...) MV_LOG(::merovane::core::telemetry::Level::Info, target, __VA_ARGS__)
#define MV_WARN(target, ...) MV_LOG(::merovane::core::telemetry::Level::Warn, target, __VA_ARGS__)
#define MV_ERROR(target, ...) MV_LOG(::merovane::core::telemetry::Level::Error, target, __VA_ARGS__)
#define MV_TRACE_IN(span, target, ...) \
  MV_LOG_IN(span, ::merovane::core::telemetry::Level::Trace, target, __VA_ARGS__)
#define MV_DEBUG_IN(span, target, ...) \
  MV_LOG_IN(span, ::merovane::core::telemetry::Level::Debug, target, __VA_ARGS__)
#define MV_INFO_IN(span, target, ...) \
  MV_LOG_IN(span, ::merovane::core::telemetry::Level::Info, target, __VA_ARGS__)
#define MV_WARN_IN(span, target, ...) \
  MV_LOG_IN(span, ::merovane::core::telemetry::Level::Warn, target, __VA_ARGS__)
#define MV_ERROR_IN(span, target, ...) \
  MV_LOG_IN(span, ::merovane::core::telemetry::Level::Error, target, __VA_ARGS__)
