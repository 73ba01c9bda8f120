/*
 * Builds the process's logging set-up: a filter parsed from directives, a receiver that formats
 * each record into a console line and a file line, and two NonBlockingWriters that take those
 * lines to standard output and a rolling file. LogHandler::install creates the writers. Then,
 * under g_handler_mutex, it installs the receiver and keeps a heap copy of the handler for
 * handler() to return. Only the first successful install takes effect; later ones fail with
 * SetGlobalDefault. An atexit hook gives both queues a bounded time to drain.
 */
#include "src/logging/setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/logging/rolling_file.hpp"

namespace logging {
namespace {

zz::base::Mutex g_handler_mutex;
LogHandler* g_handler GUARDED_BY(g_handler_mutex) = nullptr;  // HANDLER: filled once, never freed

// Case-insensitive: "WARN", "Warn" and "warn" give Level::Warn; anything else, "warning" included,
// gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
  std::string t(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "error") return Level::Error;
  if (t == "warn") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Appends "2026-12-13T08:29:05.335346Z". The part to the second is formatted
// once per second on each thread: lines come many to the second.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  // Plain data, so that a line logged while the thread ends finds it intact.
  thread_local std::time_t cached_secs = -1;
  thread_local char cached[32] = {};
  thread_local std::size_t cached_size = 0;
  // cached_size == 0 covers a cache never filled on this thread.
  if (secs != cached_secs || cached_size == 0) {
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    const auto r = fmt::format_to_n(cached, sizeof cached, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                    tm.tm_min, tm.tm_sec);
    // format_to_n reports the full length even when the output was cut off, so the size is clamped
    // to the buffer.
    cached_size = std::min(r.size, sizeof cached);
    cached_secs = secs;
  }
  out.append(cached, cached_size);
  char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  auto rest = us % 1'000'000;
  // Fills microsecond digits from the right and stops once the rest is zero, keeping the preset
  // zeros: 335346 gives .335346Z, and 42 gives .000042Z.
  for (int i = 6; i >= 1 && rest > 0; --i, rest /= 10)
    fraction[i] = static_cast<char>('0' + rest % 10);
  out.append(fraction, sizeof fraction);
}

// "<timestamp> <level right-aligned in 5> ".
void append_head(std::string& out, std::chrono::system_clock::time_point t,
                 std::string_view level) {
  append_timestamp(out, t);
  out += ' ';
  // Right-aligns to five columns: WARN gets one leading space, ERROR none.
  out.append(level.size() < 5 ? 5 - level.size() : 0, ' ');
  out += level;
  out += ' ';
}

// Message and fields as one text: "message a=1 b=2".
std::string body(const Record& r) {
  std::string out(r.message);
  std::string fields = render_fields(*r.fields);
  if (!fields.empty()) {
    // No separating space when the message is empty, so an event with only fields renders as just
    // a=1.
    if (!out.empty()) out += ' ';
    out += fields;
  }
  return out;
}

// "<timestamp>  WARN <what>: <n> lines dropped ..." for a writer's output.
NonBlockingWriter::DropNotice drop_notice(std::string what) {
  return [what = std::move(what)](std::uint64_t count) {
    // The two spaces before WARN match append_head's padding for that level.
    return fmt::format("{}  WARN {}: {} log lines dropped: the output did not keep up\n",
                       timestamp(std::chrono::system_clock::now()), what, count);
  };
}

class GlobalReceiver : public Receiver {
 public:
  GlobalReceiver(EnvFilter filter, bool console_details, std::shared_ptr<NonBlockingWriter> console,
                 std::shared_ptr<NonBlockingWriter> file)
      : filter_(std::move(filter)),
        details_(console_details),
        console_(std::move(console)),
        file_(std::move(file)) {}

  bool enabled(std::string_view target, Level level) const override {
    return filter_.enabled(target, level);
  }

  void receive(const Record& r) override {
    const std::string spans = render_spans(r.span);
    const std::string text = body(r);
    const std::string_view level = level_name(r.level);
    // The 40 covers the head: 27 for the timestamp, 7 for the padded level and its spaces, and
    // some slack.
    const std::size_t size = 40 + spans.size() + text.size();

    // Console: compact, no target. Each line is built in one allocation of
    // its final size, freed on this thread; the writers copy it into their
    // queues.
    std::string console;
    console.reserve(size + 64);
    append_head(console, r.time, level);
    if (details_) {
      fmt::format_to(std::back_inserter(console), "ThreadId({:02}) {}:{}: ", r.thread_id,
                     r.location.file_name(), r.location.line());
    }
    if (!spans.empty()) {
      console += spans;
      console += ": ";
    }
    console += text;
    console += '\n';
    // push copies the line. A full queue drops it, and the drop notice reports the loss later.
    console_->push(console);

    // File: full format with spans, target, message and fields.
    if (file_) {
      std::string line;
      line.reserve(size + r.target.size());
      append_head(line, r.time, level);
      if (!spans.empty()) {
        line += spans;
        line += ": ";
      }
      line += r.target;
      line += ": ";
      line += text;
      line += '\n';
      file_->push(line);
    }
  }

 private:
  EnvFilter filter_;
  bool details_;
  std::shared_ptr<NonBlockingWriter> console_;
  std::shared_ptr<NonBlockingWriter> file_;
};

// At exit, what is still queued gets a moment to reach its output.
void flush_at_exit() {
  // Each writer gets at most 500 ms, so exit is not held up by a console nobody reads.
  LogHandler* h = handler();
  if (h == nullptr) return;
  if (h->console) (void)h->console->flush_for(std::chrono::milliseconds(500));
  if (h->guard) (void)h->guard->flush_for(std::chrono::milliseconds(500));
}

}  // namespace

std::string timestamp(std::chrono::system_clock::time_point t) {
  std::string out;
  append_timestamp(out, t);
  return out;
}

std::string_view Error::message() const {
  switch (kind_) {
    case Kind::SetGlobalDefault:
      return "failed to set global default subscriber";
    case Kind::CreateLogDirectory:
      return "failed to create log directory";
    case Kind::NoDefaultDirectory:
      return "could not determine default directory";
  }
  return "";
}

EnvFilter EnvFilter::parse(std::string_view directives) {
  EnvFilter f;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view d = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    // Empty pieces, as in "a,,b" or after a trailing comma, are skipped.
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A bare level becomes a directive with an empty target, which matches every target.
      if (auto l = parse_level(d)) f.directives_.emplace_back("", *l);
      continue;
    }
    // A directive whose level does not parse is ignored as a whole.
    if (auto l = parse_level(trim(d.substr(eq + 1)))) {
      f.directives_.emplace_back(std::string(trim(d.substr(0, eq))), *l);
    }
  }
  return f;
}

bool EnvFilter::enabled(std::string_view target, Level level) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& d : directives_) {
    // The longest matching prefix wins, and at equal length the later directive. With
    // "a=info,a::b=trace", target a::b::c takes trace, and a target no directive matches is
    // disabled. Matching is by plain prefix, so "a" also matches "ab".
    if (target.starts_with(d.first) && (best == nullptr || d.first.size() >= best->first.size())) {
      best = &d;
    }
  }
  return best != nullptr && level <= best->second;
}

std::optional<std::filesystem::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
    std::filesystem::path p(xdg);
    // A relative XDG_DATA_HOME is ignored, and so is an empty one.
    if (p.is_absolute()) return p;
  }
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return home / ".local" / "share";
}

LogHandler* handler() {
  zz::base::MutexLock lock(g_handler_mutex);
  return g_handler;
}

void LogHandler::flush() const {
  if (console) console->flush();
  if (guard) guard->flush();
}

std::expected<LogHandler*, Error> LogHandler::install(LogHandler h) {
  std::string directive = std::string("zodazive_zu=") + (h.debug ? "debug" : "info");
  ::setenv("_LOG_LEVEL", directive.c_str(), 1);
  const char* env = std::getenv("_LOG_LEVEL");
  EnvFilter filter = EnvFilter::parse(env != nullptr ? env : "");

  std::string prefix = "proc " + std::to_string(::getpid());
  auto file = RollingFileWriter::open(h.directory, prefix, h.rotate_daily);
  if (!file) return std::unexpected(Error(Error::Kind::CreateLogDirectory, file.error()));
  auto writer = std::make_shared<NonBlockingWriter>(
      std::move(*file), NonBlockingWriter::kDefaultCapacity, drop_notice("logging: file"));
  h.guard = writer;
  h.console = std::make_shared<NonBlockingWriter>(std::make_unique<ConsoleWriter>(STDOUT_FILENO),
                                                  LogHandler::kConsoleCapacity,
                                                  drop_notice("logging: console"));

  auto receiver =
      std::make_shared<GlobalReceiver>(std::move(filter), h.console_details, h.console, writer);
  LogHandler* installed = nullptr;
  {
    zz::base::MutexLock lock(g_handler_mutex);
    // Both checks run under g_handler_mutex, so two concurrent installs cannot both succeed;
    // set_global_receiver also refuses when a Capture or another receiver is in place.
    if (g_handler != nullptr || !set_global_receiver(receiver)) {
      return std::unexpected(Error(Error::Kind::SetGlobalDefault));
    }
    // The heap copy is never freed, so the pointer handler() returns stays valid for the rest of
    // the process.
    installed = g_handler = new LogHandler(std::move(h));
  }
  // Registered only after a successful install, which can happen once, so the hook is added at
  // most once.
  std::atexit(flush_at_exit);
  return installed;
}

[[nodiscard]] std::expected<void, Error> setup_default_global_logging() {
  auto base = user_data_dir();
  if (!base) return std::unexpected(Error(Error::Kind::NoDefaultDirectory));
  LogHandler h;
  h.directory = *base / "Ridiv Ezevidozud" / "logs";
  // Hourly files, debug-level filtering, and thread, file and line details on the console.
  h.rotate_daily = false;
  h.debug = true;
  h.console_details = true;
  auto r = LogHandler::install(std::move(h));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace logging
