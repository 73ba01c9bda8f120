// Structured logging facade used by every part of the code base.
//
// An event has a level, a target (the module path of the emitting code, parts
// joined by "::", e.g. "zodazive_zu::workers::storager"), a message and named
// fields. Events may be emitted inside spans: named scopes with fields of their
// own. Spans are explicit values carried by the code that opens them (a handler,
// a worker loop); there is no thread-local span stack, because coroutines resume
// on other threads.
//
// Until a receiver is installed (logging::setup_default_global_logging, or a
// logging::Capture in tests) nothing is enabled and emitting costs one atomic
// load. Hot paths check `enabled` before formatting anything.
//
//   logging::Span span("zodazive_zu::connection", logging::Level::Info, "open_serial",
//                      {{"port", logging::debug_str(port)}});
//   if (!ok) span.error("", {{"error", err.message()}});
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

// Most severe first: a filter at level L admits L and everything before it.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Span;

struct Field {
  std::string name;
  std::string value;  // already rendered (plain, or a debug form from the helpers below)
};
using Fields = std::vector<Field>;

// Debug forms: text and paths as double-quoted strings with escapes.
std::string debug_str(std::string_view text);
std::string debug_path(const std::filesystem::path& path);

// The data a span carries; shared by copies of a Span and by child spans.
struct SpanData {
  std::string target;
  Level level;
  std::string name;
  Fields fields;
  std::shared_ptr<const SpanData> parent;
};

// One emitted event, as receivers see it.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  const Fields* fields;
  const SpanData* span;  // innermost enabled span, or null
  std::source_location location;
  std::uint64_t thread_id;
};

// True when an installed receiver admits events of this target and level.
bool enabled(std::string_view target, Level level);

// Emits one event. `span` (may be null) is the scope the event happens in.
void event(std::string_view target, Level level, std::string_view message, Fields fields = {},
           const Span* span = nullptr,
           std::source_location location = std::source_location::current());

// Fields rendered only when first needed: when an event is emitted in the
// span, a child span opens or a field is recorded. For spans whose fields cost
// more to render than the span is usually used (a request handler's state).
// The function may refer to what outlives the Span object.
struct LazyFields {
  template <class F>
  explicit LazyFields(F f) : render(std::move(f)) {}
  std::move_only_function<Fields()> render;
};

// A named scope. A default-constructed span, or one its receiver filters out,
// is a no-op scope: events emitted through it are still logged, just without it.
// A Span is used by one task at a time.
struct Span {
  Span() = default;
  Span(std::string_view target, Level level, std::string_view name, Fields fields = {},
       const Span* parent = nullptr);
  Span(std::string_view target, Level level, std::string_view name, LazyFields fields,
       const Span* parent = nullptr);
  // A copy renders the source's lazy fields first and shares its data; it may
  // then be used by another task than the source.
  Span(const Span& other)
      : target_(other.target_), data_((other.resolve(), other.data_)), parent_(other.parent_) {}
  Span& operator=(const Span& other) {
    if (this != &other) *this = Span(other);
    return *this;
  }
  Span(Span&&) = default;
  Span& operator=(Span&&) = default;

  bool enabled() const { return data_ != nullptr; }
  const SpanData* data() const {
    resolve();
    return data_.get();
  }
  std::string_view target() const { return target_; }

  // Adds a field to the span (seen by events emitted after the call).
  void record(std::string_view name, std::string value);

  // Events inside this span, with the span's target.
  void log(Level level, std::string_view message, Fields fields = {},
           std::source_location location = std::source_location::current()) const;
  void error(std::string_view message, Fields fields = {},
             std::source_location location = std::source_location::current()) const {
    log(Level::Error, message, std::move(fields), location);
  }
  void warn(std::string_view message, Fields fields = {},
            std::source_location location = std::source_location::current()) const {
    log(Level::Warn, message, std::move(fields), location);
  }
  void info(std::string_view message, Fields fields = {},
            std::source_location location = std::source_location::current()) const {
    log(Level::Info, message, std::move(fields), location);
  }
  void debug(std::string_view message, Fields fields = {},
             std::source_location location = std::source_location::current()) const {
    log(Level::Debug, message, std::move(fields), location);
  }

 private:
  // Renders lazy fields, if any are pending, into the span's data.
  void resolve() const;

  std::string target_;
  mutable std::shared_ptr<const SpanData> data_;
  std::shared_ptr<const SpanData> parent_;  // kept for spans that are themselves disabled
  mutable std::move_only_function<Fields()> pending_;
  friend void event(std::string_view, Level, std::string_view, Fields, const Span*,
                    std::source_location);
};

// Renders the span chain "outer{a=1}:inner{b=2}" (empty without spans).
std::string render_spans(const SpanData* span);
// Renders the fields "a=1 b=2" (empty without fields).
std::string render_fields(const Fields& fields);

// A receiver of records; installed process-wide by the set-up or by a Capture.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void receive(const Record& record) = 0;
};

// Installs `receiver` as the process-wide receiver when none is installed.
// Returns false (and leaves the installed one in place) otherwise.
bool set_global_receiver(std::shared_ptr<Receiver> receiver);

// Test helper: while alive, records every event whose target begins with
// `target_prefix` at `level` or more severe, replacing any installed receiver
// (and restoring it afterwards). Not for use beside a real installation.
class Capture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
    Fields fields;
    std::vector<std::string> spans;  // span names, outermost first
    std::string span_fields;         // rendered chain, as the file output shows it
  };
  explicit Capture(std::string target_prefix = "", Level level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  // Lines whose message contains `text`.
  std::vector<Line> find(std::string_view text) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Receiver> previous_;
};

}  // namespace logging
