#include "core/log/log.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log/format.h"
#include "core/log/subscriber.h"
#include "core/text/utf8.h"

namespace merovane::core::telemetry {

namespace {

constexpr std::string_view kTelemetryTarget = "merovane_core::telemetry";

std::atomic<const Subscriber*> g_current{nullptr};
// Held for reading by every user of the current subscriber for as long as it uses it, and for
// writing by a swap, so a swap returns only once nothing still writes to the one it retires. A
// waiting swap goes before new readers: threads that log without pause cannot starve it. Readers
// never nest (a subscriber's write does not log), which that preference requires.
pthread_rwlock_t g_swap_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

class SubscriberInUse {
 public:
  SubscriberInUse() { pthread_rwlock_rdlock(&g_swap_lock); }
  ~SubscriberInUse() { pthread_rwlock_unlock(&g_swap_lock); }
  SubscriberInUse(const SubscriberInUse&) = delete;
  SubscriberInUse& operator=(const SubscriberInUse&) = delete;
};
std::atomic<bool> g_initialised{false};
std::terminate_handler g_prev_terminate = nullptr;

}  // namespace

namespace detail {

struct SpanData {
  SpanInfo info;
  Level level;
  std::string target;
  std::shared_ptr<SpanData> parent;

  std::mutex mu;
  int depth = 0;  // how many Entered guards are live
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::chrono::nanoseconds busy{0};
  std::chrono::nanoseconds idle{0};

  void on_enter() {
    std::lock_guard lk(mu);
    if (depth++ == 0) {
      auto now = std::chrono::steady_clock::now();
      idle += now - last;
      last = now;
    }
  }
  void on_exit() {
    std::lock_guard lk(mu);
    if (--depth == 0) {
      auto now = std::chrono::steady_clock::now();
      busy += now - last;
      last = now;
    }
  }
  ~SpanData();
};

}  // namespace detail

namespace {

thread_local std::shared_ptr<detail::SpanData> t_current;

void collect(FieldCollector& c, std::initializer_list<Field> fields) {
  for (const Field& f : fields) c.record(f.name, f.value);
}

void write_record(const Subscriber& sub, Record& rec,
                  const std::shared_ptr<detail::SpanData>& innermost) {
  for (const detail::SpanData* s = innermost.get(); s != nullptr; s = s->parent.get()) {
    rec.spans.push_back(&s->info);
  }
  std::reverse(rec.spans.begin(), rec.spans.end());
  auto now = sub.clock();
  std::string line = sub.json    ? format_json_line(rec, now)
                     : sub.color ? format_text_line(rec, now)
                                 : strip_styling(format_text_line(rec, now));
  if (sub.write) sub.write(line);
}

void emit_with(const std::shared_ptr<detail::SpanData>& innermost, Level level,
               std::string_view target, std::string_view message,
               std::initializer_list<Field> fields) {
  SubscriberInUse in_use;
  const Subscriber* sub = g_current.load(std::memory_order_acquire);
  if (sub == nullptr || !sub->filter.enabled(level, target)) return;
  FieldCollector c;
  if (!message.empty()) c.message = std::string(message);
  collect(c, fields);
  Record rec;
  rec.level = level;
  rec.target = target;
  rec.message = std::move(c.message);
  rec.fields = std::move(c.fields);
  try {
    write_record(*sub, rec, innermost);
  } catch (...) {
    // A line that cannot be built is dropped; logging must never take its caller down.
  }
}

}  // namespace

detail::SpanData::~SpanData() {
  SubscriberInUse in_use;
  const Subscriber* sub = g_current.load(std::memory_order_acquire);
  if (sub == nullptr || !sub->json) return;
  auto now = std::chrono::steady_clock::now();
  idle += now - last;
  Record rec;
  rec.level = level;
  rec.target = target;
  rec.message = "close";
  rec.fields.emplace_back("time.busy", Value::of_text(format_duration(busy)));
  rec.fields.emplace_back("time.idle", Value::of_text(format_duration(idle)));
  rec.spans.push_back(&info);
  try {
    auto line = format_json_line(rec, sub->clock());
    if (sub->write) sub->write(line);
  } catch (...) {
  }
}

Formatted hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += ']';
  return Formatted{std::move(out)};
}

std::string Field::int128_text(__int128 v) {
  if (v >= 0) return int128_text(static_cast<unsigned __int128>(v));
  return "-" + int128_text(static_cast<unsigned __int128>(-(v + 1)) + 1);
}

std::string Field::int128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

bool enabled(Level level, std::string_view target) {
  SubscriberInUse in_use;
  const Subscriber* sub = g_current.load(std::memory_order_acquire);
  return sub != nullptr && sub->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit_with(t_current, level, target, message, fields);
}

void emit_in(const Span& span, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) {
  emit_with(span.data_ ? span.data_ : t_current, level, target, message, fields);
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  auto d = std::make_shared<detail::SpanData>();
  d->info.name = std::string(name);
  FieldCollector c;
  collect(c, fields);
  // A span's "message" field stays an ordinary field.
  if (c.message) d->info.fields.emplace_back("message", Value::of_text(*c.message));
  for (auto& f : c.fields) d->info.fields.push_back(std::move(f));
  d->level = level;
  d->target = std::string(target);
  d->parent = t_current;
  data_ = std::move(d);
}

Span::Entered Span::enter() const { return Entered(data_); }

Span::Entered::Entered(std::shared_ptr<detail::SpanData> data) : data_(std::move(data)) {
  if (!data_) return;
  data_->on_enter();
  prev_ = std::exchange(t_current, data_);
}

Span::Entered::~Entered() {
  if (!data_) return;
  data_->on_exit();
  t_current = std::move(prev_);
}

const Subscriber* swap_subscriber(const Subscriber* sub) {
  pthread_rwlock_wrlock(&g_swap_lock);
  const Subscriber* prev = g_current.exchange(sub, std::memory_order_acq_rel);
  pthread_rwlock_unlock(&g_swap_lock);
  return prev;
}

void write_line_to_fd(int fd, std::string_view line) {
  static std::mutex write_mu;
  std::lock_guard lk(write_mu);
  // Block SIGPIPE around the write so a closed reader costs the line, not the process; a
  // SIGPIPE raised by this write is taken back before the mask is restored.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool broke = false;
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broke = errno == EPIPE;
      break;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broke && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

std::string location_text(const SourceLocation& loc) {
  return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

namespace {

std::string payload_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s == nullptr ? "non-string panic payload" : s;
  } catch (...) {
    return "non-string panic payload";
  }
}

void on_terminate() {
  if (auto error = std::current_exception()) report_panic(error, "<unknown>");
  (void)flush_output(std::chrono::seconds(1));
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

/// The lines waiting for standard output and the thread that writes them (write_output_apart).
/// Never destroyed: the writer may still be in a write when the process ends.
class OutputQueue {
 public:
  OutputQueue(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}

  /// Queues `line`, or drops and counts it when the queue is full. Never waits on the output.
  void push(std::string_view line) {
    std::lock_guard lock(mu_);
    if (queued_bytes_ + line.size() > max_bytes_) {
      ++dropped_;
      return;
    }
    lines_.emplace_back(line);
    queued_bytes_ += line.size();
    wake_.notify_one();
  }

  bool flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, bound, [this] { return lines_.empty() && !writing_; });
  }

  [[noreturn]] void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return !lines_.empty(); });
        line = std::move(lines_.front());
        lines_.pop_front();
        queued_bytes_ -= line.size();
        writing_ = true;
      }
      write_line_to_fd(fd_, line);
      std::uint64_t dropped = 0;
      {
        std::lock_guard lock(mu_);
        writing_ = false;
        // Said once the output took everything that waited: a reader that came back.
        if (lines_.empty()) {
          dropped = std::exchange(dropped_, 0);
          idle_.notify_all();
        }
      }
      if (dropped > 0 && enabled(Level::Warn, kTelemetryTarget)) {
        emit(Level::Warn, kTelemetryTarget, "log lines dropped while standard output was full",
             {{"dropped", dropped}});
      }
    }
  }

 private:
  const int fd_;
  const std::size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> lines_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
};

std::atomic<OutputQueue*> g_output_queue{nullptr};

void write_stdout(std::string_view line) {
  if (OutputQueue* queue = g_output_queue.load(std::memory_order_acquire)) {
    queue->push(line);
    return;
  }
  write_line_to_fd(STDOUT_FILENO, line);
}

/// The last lines of a process that returns from main or calls exit.
void flush_output_at_exit() { (void)flush_output(std::chrono::seconds(1)); }

}  // namespace

void report_panic(std::exception_ptr error, std::string_view location) {
  try {
    std::string payload = payload_text(error);
    if (enabled(Level::Error, kTelemetryTarget)) {
      emit(Level::Error, kTelemetryTarget, "PANIC caught (one job lost; process survives)",
           {{"location", Formatted{std::string(location)}}, {"payload", Formatted{payload}}});
    }
    // What an unhandled throw would have printed, so standard error keeps the trace.
    std::string text = fmt::format("task panicked at {}:\n{}\n", location, payload);
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
  } catch (...) {
  }
}

void write_output_apart(std::size_t max_queued_bytes) {
  if (g_output_queue.load(std::memory_order_acquire) != nullptr) return;
  auto* queue = new OutputQueue(STDOUT_FILENO, max_queued_bytes);
  // Signals are the other threads' to take (a daemon waits for SIGTERM on a thread of its own,
  // and one delivered here would end the process). The writer is made with every signal already
  // blocked, as it inherits the mask: blocking them once it runs leaves a window in which a stop
  // sent at start-up takes the default action.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread([queue] { queue->run(); }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    delete queue;  // no thread: lines go on being written by their callers
    return;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_output_queue.store(queue, std::memory_order_release);
  std::atexit(flush_output_at_exit);
}

bool flush_output(std::chrono::milliseconds bound) {
  OutputQueue* queue = g_output_queue.load(std::memory_order_acquire);
  return queue == nullptr || queue->flush(bound);
}

bool color_wanted(int fd, const char* no_color) {
  return no_color == nullptr && ::isatty(fd) == 1;
}

void init_tracing() {
  if (g_initialised.exchange(true)) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  auto* sub = new Subscriber();  // lives for the whole process
  const char* filter_env = std::getenv(kFilterEnv);
  if (filter_env != nullptr && text::is_valid_utf8(filter_env)) {
    if (auto parsed = Filter::parse(filter_env)) sub->filter = std::move(*parsed);
  }
  const char* format = std::getenv("LOG_FORMAT");
  sub->json = format != nullptr && std::string_view(format) == "json";
  sub->color = color_wanted(STDOUT_FILENO, std::getenv("NO_COLOR"));
  sub->write = write_stdout;
  if (swap_subscriber(sub) != nullptr) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  g_prev_terminate = std::set_terminate(on_terminate);
}

}  // namespace merovane::core::telemetry
