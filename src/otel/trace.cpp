/*
 * Implements the tracing layer. A tracer builds SpanData with random hex ids and hands it to a
 * Span, which collects attributes, events and status under its own mutex. When a span first ends,
 * its data is moved out under that lock and passed to the provider. The provider copies its
 * exporter list under its own mutex and calls each exporter outside it. A span whose tracer finds
 * no provider gets a null provider and ignores every change.
 */
#include "otel/trace.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>

namespace otel {
namespace {

// Produces 2*bytes lower-case hex digits, taking 16 from each 64-bit draw, low nibble first. For
// example, bytes 8 uses one draw and bytes 16 uses two. The engine is thread_local, so concurrent
// callers need no lock.
std::string random_hex(std::size_t bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::string text;
  text.reserve(bytes * 2);
  while (text.size() < bytes * 2) {
    std::uint64_t word = engine();
    for (int i = 0; i < 16 && text.size() < bytes * 2; ++i, word >>= 4) text.push_back(digits[word & 0xF]);
  }
  // An all-zero id is invalid by convention; it is astronomically unlikely, but cheap to avoid.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; })) text.back() = '1';
  return text;
}

// Guards global_provider. Both get and set lock it, so the provider can be replaced while spans
// start on other threads.
std::mutex global_mutex;
std::shared_ptr<TracerProvider> global_provider;

}  // namespace

// Goes through set, so a repeated key keeps its first position and its last value. For example,
// {{"a",1},{"b",2},{"a",3}} holds a=3 then b=2.
Attributes::Attributes(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

// A linear search keeps keys in first-set order; each set costs O(n) in the number of keys.
void Attributes::set(std::string_view key, AttributeValue value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

// The pointer is into entries_, so a later set that appends can invalidate it.
const AttributeValue* Attributes::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

bool Attributes::contains(std::string_view key) const { return find(key) != nullptr; }

const AttributeValue& Attributes::at(std::string_view key) const {
  if (const auto* value = find(key)) return *value;
  throw std::out_of_range("span attribute not set: " + std::string(key));
}

// The trailing return covers a value outside the enumerators, such as one cast from an integer.
std::string_view to_string(SpanKind kind) {
  switch (kind) {
    case SpanKind::internal: return "internal";
    case SpanKind::server: return "server";
    case SpanKind::client: return "client";
    case SpanKind::producer: return "producer";
    case SpanKind::consumer: return "consumer";
  }
  return "internal";
}

std::string_view to_string(StatusCode code) {
  switch (code) {
    case StatusCode::unset: return "unset";
    case StatusCode::ok: return "ok";
    case StatusCode::error: return "error";
  }
  return "unset";
}

// Each span is copied in under the lock, so spans may end on several threads at once.
void InMemorySpanExporter::export_span(const SpanData& span) {
  std::lock_guard lock(mutex_);
  spans_.push_back(span);
}

std::vector<SpanData> InMemorySpanExporter::finished_spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

void InMemorySpanExporter::clear() {
  std::lock_guard lock(mutex_);
  spans_.clear();
}

// context_ is declared before data_, so it is copied before data is moved. It stays readable after
// end moves data_ out.
Span::Span(std::shared_ptr<TracerProvider> provider, SpanData data)
    : provider_(std::move(provider)), context_(data.context), data_(std::move(data)) {}

// Ending on destruction exports a span the caller never ended; end makes a repeated call a no-op.
Span::~Span() { end(); }

bool Span::is_recording() const {
  std::lock_guard lock(mutex_);
  return provider_ != nullptr && !has_ended_;
}

void Span::set_attribute_value(std::string_view key, AttributeValue value) {
  std::lock_guard lock(mutex_);
  if (!provider_ || has_ended_) return;
  data_.attributes.set(key, std::move(value));
}

void Span::add_event(std::string_view name, Attributes attributes) {
  std::lock_guard lock(mutex_);
  if (!provider_ || has_ended_) return;
  data_.events.push_back({std::string(name), std::chrono::system_clock::now(), std::move(attributes)});
}

// Caller attributes are merged after the two exception keys, so a caller's exception.type or
// exception.message replaces them in place.
void Span::record_exception(std::string_view exception_type, std::string_view message,
                            Attributes attributes) {
  Attributes event_attributes{{"exception.type", std::string(exception_type)},
                              {"exception.message", std::string(message)}};
  for (const auto& [key, value] : attributes) event_attributes.set(key, value);
  add_event("exception", std::move(event_attributes));
}

void Span::set_status(StatusCode code, std::string_view description) {
  std::lock_guard lock(mutex_);
  if (!provider_ || has_ended_) return;
  // Once a span is marked ok, later changes are ignored; unset never overrides a status.
  if (data_.status.code == StatusCode::ok || code == StatusCode::unset) return;
  // The description is kept only for error. For example, set_status(error, "x") then
  // set_status(ok) ends as ok with an empty description, and an error set after that is ignored.
  data_.status = {code, code == StatusCode::error ? std::string(description) : std::string()};
}

void Span::update_name(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!provider_ || has_ended_) return;
  data_.name = std::string(name);
}

void Span::end(std::optional<TimePoint> end_time) {
  SpanData finished;
  std::shared_ptr<TracerProvider> provider;
  {
    std::lock_guard lock(mutex_);
    if (has_ended_) return;
    // Set even for a non-recording span, so later calls return early; only a recording span
    // reaches the provider.
    has_ended_ = true;
    if (!provider_) return;
    data_.end_time = end_time.value_or(std::chrono::system_clock::now());
    // data_ is not read again after this move, because every mutator checks has_ended_ first.
    finished = std::move(data_);
    provider = provider_;
  }
  // Exporters run outside the span's lock, so they may read other spans freely.
  provider->on_end(finished);
}

Tracer::Tracer(InstrumentationScope scope, std::weak_ptr<TracerProvider> provider, bool follows_global)
    : scope_(std::move(scope)), provider_(std::move(provider)), follows_global_(follows_global) {}

std::shared_ptr<Span> Tracer::start_span(std::string_view name, SpanStartOptions options) {
  // A global tracer uses whichever provider is installed now. A provider-made tracer locks its
  // weak pointer, so a destroyed provider yields non-recording spans.
  auto provider = follows_global_ ? get_tracer_provider() : provider_.lock();
  SpanData data;
  if (!provider) {
    // Nothing will record it: no ids, name or attributes to make. The parent's context
    // passes on, so spans opened under it still join the caller's trace.
    data.context = options.parent;
    return std::shared_ptr<Span>(new Span(nullptr, std::move(data)));
  }
  data.name = std::string(name);
  data.kind = options.kind;
  data.scope = scope_;
  // A valid parent lends its trace id and becomes the parent span; otherwise a new 32-digit trace
  // id starts a root.
  if (options.parent.is_valid()) {
    data.context.trace_id = options.parent.trace_id;
    data.parent_span_id = options.parent.span_id;
  } else {
    data.context.trace_id = random_hex(16);
  }
  data.context.span_id = random_hex(8);
  data.attributes = std::move(options.attributes);
  data.start_time = options.start_time.value_or(std::chrono::system_clock::now());
  return std::shared_ptr<Span>(new Span(std::move(provider), std::move(data)));
}

void TracerProvider::add_exporter(std::shared_ptr<SpanExporter> exporter) {
  if (!exporter) throw std::invalid_argument("span exporter must not be null");
  std::lock_guard lock(mutex_);
  exporters_.push_back(std::move(exporter));
}

// Tracers are cached for the provider's lifetime and matched exactly on name and version, so "lib"
// with "" and "lib" with "1.0" are distinct. weak_from_this is empty unless a shared_ptr owns the
// provider, and then these spans never record.
std::shared_ptr<Tracer> TracerProvider::get_tracer(std::string_view name, std::string_view version) {
  std::lock_guard lock(mutex_);
  for (const auto& tracer : tracers_) {
    if (tracer->scope().name == name && tracer->scope().version == version) return tracer;
  }
  auto tracer = std::make_shared<Tracer>(InstrumentationScope{std::string(name), std::string(version)},
                                         weak_from_this(), false);
  tracers_.push_back(tracer);
  return tracer;
}

void TracerProvider::shutdown() {
  std::vector<std::shared_ptr<SpanExporter>> exporters;
  {
    std::lock_guard lock(mutex_);
    // Repeated shutdowns return here.
    if (is_shut_down_) return;
    is_shut_down_ = true;
    // Swapping the list out empties it, so later on_end calls find no exporters; each exporter's
    // shutdown then runs outside the lock.
    exporters.swap(exporters_);
  }
  for (const auto& exporter : exporters) exporter->shutdown();
}

void TracerProvider::on_end(const SpanData& span) {
  std::vector<std::shared_ptr<SpanExporter>> exporters;
  {
    std::lock_guard lock(mutex_);
    if (is_shut_down_) return;
    // The list is copied and used outside the lock, so an exporter may end spans or add exporters
    // without deadlock. An exporter added meanwhile misses this span.
    exporters = exporters_;
  }
  for (const auto& exporter : exporters) exporter->export_span(span);
}

void set_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(global_mutex);
  global_provider = std::move(provider);
}

std::shared_ptr<TracerProvider> get_tracer_provider() {
  std::lock_guard lock(global_mutex);
  return global_provider;
}

std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version) {
  // A new tracer each call, not cached. The empty weak pointer with follows_global true makes
  // start_span consult get_tracer_provider.
  return std::make_shared<Tracer>(InstrumentationScope{std::string(name), std::string(version)},
                                  std::weak_ptr<TracerProvider>(), true);
}

}  // namespace otel
