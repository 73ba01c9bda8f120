/*
 * Holds the one process-wide receiver that every event goes through, and builds the spans and
 * records it sees. Readers load the receiver pointer without a lock. Installers
 * (set_global_receiver, Capture) hold g_receivers_mutex and keep every receiver they install in
 * all_receivers, so a pointer a reader loaded stays valid. Span data is not changed once shared:
 * resolve and record replace data_ with a new copy, so copies and children holding the old data
 * never see it change.
 */
#include "src/logging/log.hpp"

#include "src/base/hex.hpp"
#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

#include <atomic>
#include <mutex>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace logging {
namespace {

// The installed receiver. Receivers are never freed once installed (a reader
// may still be inside one), so they are also kept in `all_receivers`.
std::atomic<Receiver*> g_receiver{nullptr};
// Taken inside the handler set-up's lock (setup.cpp), never the other way round.
zz::base::Mutex g_receivers_mutex;
// Allocated once and never destroyed, so the receivers in it outlive static destruction and any
// thread still logging at exit.
std::vector<std::shared_ptr<Receiver>>& all_receivers() REQUIRES(g_receivers_mutex) {
  static auto* v = new std::vector<std::shared_ptr<Receiver>>();
  return *v;
}

std::uint64_t current_thread_id() {
  thread_local std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return id;
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += zz::base::hex_digit(c >> 4);
          out += zz::base::hex_digit(c);
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

std::string debug_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text);
  out += '"';
  return out;
}

std::string debug_path(const std::filesystem::path& path) { return debug_str(path.native()); }

bool enabled(std::string_view target, Level level) {
  // The acquire load pairs with the release store in set_global_receiver, so a receiver seen here
  // is fully constructed.
  Receiver* r = g_receiver.load(std::memory_order_acquire);
  return r != nullptr && r->enabled(target, level);
}

bool set_global_receiver(std::shared_ptr<Receiver> receiver) {
  zz::base::MutexLock lock(g_receivers_mutex);
  if (g_receiver.load() != nullptr) return false;
  // Kept in all_receivers before it is published, so it is never freed while a reader may still
  // hold the raw pointer.
  all_receivers().push_back(receiver);
  g_receiver.store(receiver.get(), std::memory_order_release);
  return true;
}

void event(std::string_view target, Level level, std::string_view message, Fields fields,
           const Span* span, std::source_location location) {
  Receiver* r = g_receiver.load(std::memory_order_acquire);
  if (r == nullptr || !r->enabled(target, level)) return;
  const SpanData* sd = nullptr;
  if (span != nullptr) {
    span->resolve();
    // A disabled span contributes its nearest enabled ancestor instead, so the event still shows
    // the outer scopes.
    sd = span->data_ ? span->data_.get() : span->parent_.get();
  }
  // The record points at the local fields and the caller's strings; a receiver that keeps anything
  // must copy it during receive.
  Record rec{std::chrono::system_clock::now(),
             level,
             target,
             message,
             &fields,
             sd,
             location,
             current_thread_id()};
  r->receive(rec);
}

Span::Span(std::string_view target, Level level, std::string_view name, Fields fields,
           const Span* parent)
    : target_(target) {
  if (parent != nullptr) {
    parent->resolve();
    // The parent is resolved first so this span shares its rendered fields. parent_ is set even
    // when this span ends up disabled, which lets its children and events skip over it to the
    // enabled ancestor.
    parent_ = parent->data_ ? parent->data_ : parent->parent_;
  }
  if (logging::enabled(target, level)) {
    data_ = std::make_shared<SpanData>(
        SpanData{std::string(target), level, std::string(name), std::move(fields), parent_});
  }
}

Span::Span(std::string_view target, Level level, std::string_view name, LazyFields fields,
           const Span* parent)
    : Span(target, level, name, Fields{}, parent) {
  if (data_) pending_ = std::move(fields.render);
}

void Span::resolve() const {
  if (!pending_) return;
  auto render = std::move(pending_);
  pending_ = nullptr;
  // Copy-on-write: data_ may be shared with copies and children, and they keep the unrendered data
  // they already hold.
  auto filled = std::make_shared<SpanData>(*data_);
  filled->fields = render();
  data_ = std::move(filled);
}

void Span::record(std::string_view name, std::string value) {
  resolve();
  if (!data_) return;
  // Replaced rather than changed in place, so child spans opened before this call keep the old
  // fields and never see the new one.
  auto copy = std::make_shared<SpanData>(*data_);
  copy->fields.push_back(Field{std::string(name), std::move(value)});
  data_ = std::move(copy);
}

void Span::log(Level level, std::string_view message, Fields fields,
               std::source_location location) const {
  event(target_, level, message, std::move(fields), this, location);
}

std::string render_fields(const Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

std::string render_spans(const SpanData* span) {
  std::vector<const SpanData*> chain;
  // Walks from the innermost span outward, then emits in reverse so the outermost comes first:
  // outer{a=1}:inner{b=2}.
  for (const SpanData* s = span; s != nullptr; s = s->parent.get()) chain.push_back(s);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += ':';
    out += (*it)->name;
    if (!(*it)->fields.empty()) {
      out += '{';
      out += render_fields((*it)->fields);
      out += '}';
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Capture

struct Capture::Impl : Receiver {
  std::string prefix;
  Level level;
  mutable zz::base::Mutex mutex;
  std::vector<Line> lines GUARDED_BY(mutex);
  std::atomic<bool> active{true};

  bool enabled(std::string_view target, Level l) const override {
    // An empty prefix matches every target; l <= level admits the set level and anything more
    // severe.
    return active.load() && target.starts_with(prefix) && l <= level;
  }
  void receive(const Record& r) override {
    Line line{r.level, std::string(r.target), std::string(r.message), *r.fields,
              {},      render_spans(r.span)};
    std::vector<std::string> names;
    for (const SpanData* s = r.span; s != nullptr; s = s->parent.get()) names.push_back(s->name);
    line.spans.assign(names.rbegin(), names.rend());
    zz::base::MutexLock lock(mutex);
    lines.push_back(std::move(line));
  }
};

Capture::Capture(std::string target_prefix, Level level) : impl_(std::make_shared<Impl>()) {
  impl_->prefix = std::move(target_prefix);
  impl_->level = level;
  zz::base::MutexLock lock(g_receivers_mutex);
  all_receivers().push_back(impl_);
  Receiver* prev = g_receiver.exchange(impl_.get());
  // The previous receiver is looked up among the kept ones to hold a shared owner for restoring
  // it; when none was installed, previous_ stays null.
  for (auto& r : all_receivers())
    if (r.get() == prev) previous_ = r;
}

Capture::~Capture() {
  // Threads that already loaded this receiver's pointer find it inactive from here on, while
  // all_receivers keeps the object itself alive.
  impl_->active.store(false);
  zz::base::MutexLock lock(g_receivers_mutex);
  g_receiver.store(previous_.get());
}

std::vector<Capture::Line> Capture::lines() const {
  zz::base::MutexLock lock(impl_->mutex);
  return impl_->lines;
}

std::vector<Capture::Line> Capture::find(std::string_view text) const {
  std::vector<Line> out;
  for (auto& l : lines())
    if (l.message.find(text) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace logging
