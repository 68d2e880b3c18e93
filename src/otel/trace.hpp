#pragma once
// A small tracing layer: a tracer provider hands out versioned tracers, a tracer opens
// spans, and each finished span is handed to the provider's exporters.
//
//   auto exporter = std::make_shared<otel::InMemorySpanExporter>();
//   auto provider = std::make_shared<otel::TracerProvider>();
//   provider->add_exporter(exporter);
//   otel::set_tracer_provider(provider);
//
//   auto tracer = otel::get_tracer("my-library", "1.2.0");
//   {
//     auto span = tracer->start_span("chat gpt-5", {.kind = otel::SpanKind::client});
//     span->set_attribute("gen_ai.request.model", "gpt-5");
//     span->set_attribute("gen_ai.usage.input_tokens", 12);
//   }                                               // ends when the last owner lets go
//   exporter->finished_spans()[0].attributes.at("gen_ai.request.model");
//
// A tracer taken from `get_tracer` before any provider is installed follows the provider
// installed later; while none is installed its spans record nothing and cost little.
// Parents are passed explicitly (`SpanStartOptions::parent`): there is no ambient
// "current span", so concurrent coroutines on one thread never see each other's spans.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace otel {

// One attribute value: a scalar or a homogeneous array of scalars.
using AttributeValue = std::variant<std::string, bool, std::int64_t, double, std::vector<std::string>,
                                    std::vector<bool>, std::vector<std::int64_t>, std::vector<double>>;

// Attributes in the order their keys were first set; setting a key again replaces its
// value in place.
class Attributes {
 public:
  using Entry = std::pair<std::string, AttributeValue>;

  Attributes() = default;
  Attributes(std::initializer_list<Entry> entries);

  void set(std::string_view key, AttributeValue value);
  bool contains(std::string_view key) const;
  // Throws std::out_of_range naming the key when it is absent.
  const AttributeValue& at(std::string_view key) const;
  const AttributeValue* find(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const Attributes&, const Attributes&) = default;

 private:
  std::vector<Entry> entries_;
};

// Converts what callers naturally write (string literals, any integer, float) into an
// AttributeValue without surprises: a string literal never becomes a bool.
template <typename T>
AttributeValue to_attribute_value(T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, AttributeValue>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<D, bool>) {
    return AttributeValue(std::in_place_type<bool>, value);
  } else if constexpr (std::is_integral_v<D>) {
    return AttributeValue(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<D>) {
    return AttributeValue(std::in_place_type<double>, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return AttributeValue(std::in_place_type<std::string>, std::string(std::string_view(value)));
  } else {
    return AttributeValue(std::forward<T>(value));
  }
}

enum class SpanKind { internal, server, client, producer, consumer };
std::string_view to_string(SpanKind kind);

enum class StatusCode { unset, ok, error };
std::string_view to_string(StatusCode code);

struct Status {
  StatusCode code = StatusCode::unset;
  std::string description;  // kept only for StatusCode::error
  friend bool operator==(const Status&, const Status&) = default;
};

// Identity of a span: 32 and 16 lower-case hex digits. A default-made context is invalid
// and, given as a parent, starts a new trace.
struct SpanContext {
  std::string trace_id;
  std::string span_id;
  bool is_valid() const { return trace_id.size() == 32 && span_id.size() == 16; }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

using TimePoint = std::chrono::system_clock::time_point;

struct SpanEvent {
  std::string name;
  TimePoint timestamp;
  Attributes attributes;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
  friend bool operator==(const InstrumentationScope&, const InstrumentationScope&) = default;
};

// A finished span as exporters receive it.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::internal;
  SpanContext context;
  std::string parent_span_id;  // empty for a root span
  InstrumentationScope scope;
  Attributes attributes;
  std::vector<SpanEvent> events;
  Status status;
  TimePoint start_time;
  TimePoint end_time;
};

// Receives every finished span of the providers it is added to. Called synchronously on
// the thread that ended the span; implementations that do I/O should queue.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual void export_span(const SpanData& span) = 0;
  virtual void shutdown() {}
};

// Keeps finished spans in memory, in the order they ended.
class InMemorySpanExporter : public SpanExporter {
 public:
  void export_span(const SpanData& span) override;
  std::vector<SpanData> finished_spans() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<SpanData> spans_;
};

class TracerProvider;

struct SpanStartOptions {
  SpanKind kind = SpanKind::internal;
  SpanContext parent;  // invalid: a root span
  Attributes attributes;
  std::optional<TimePoint> start_time;
};

// One operation being traced. Thread-safe. It ends at `end()` or, failing that, when its
// last owner releases it; after the end every change is ignored.
class Span {
 public:
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  template <typename T>
  void set_attribute(std::string_view key, T&& value) {
    set_attribute_value(key, to_attribute_value(std::forward<T>(value)));
  }
  void set_attribute_value(std::string_view key, AttributeValue value);
  void add_event(std::string_view name, Attributes attributes = {});
  // Adds an "exception" event with "exception.type" and "exception.message"; the status
  // is left to the caller.
  void record_exception(std::string_view exception_type, std::string_view message,
                        Attributes attributes = {});
  void set_status(StatusCode code, std::string_view description = {});
  void update_name(std::string_view name);
  void end(std::optional<TimePoint> end_time = std::nullopt);

  // False for spans of a tracer with no provider behind it, and after the end.
  bool is_recording() const;
  // A span that records nothing carries its parent's context (none for a root).
  const SpanContext& context() const { return context_; }

 private:
  friend class Tracer;
  Span(std::shared_ptr<TracerProvider> provider, SpanData data);

  std::shared_ptr<TracerProvider> provider_;  // null: not recording
  SpanContext context_;
  mutable std::mutex mutex_;
  SpanData data_;
  bool has_ended_ = false;
};

// Opens spans under one instrumentation scope (name and version).
class Tracer {
 public:
  // `provider` null: spans go to whichever provider is installed globally at their start.
  Tracer(InstrumentationScope scope, std::weak_ptr<TracerProvider> provider, bool follows_global);

  std::shared_ptr<Span> start_span(std::string_view name, SpanStartOptions options = {});
  const InstrumentationScope& scope() const { return scope_; }

 private:
  InstrumentationScope scope_;
  std::weak_ptr<TracerProvider> provider_;
  bool follows_global_;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider() = default;

  void add_exporter(std::shared_ptr<SpanExporter> exporter);
  // Returns the same tracer for the same name and version.
  std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version = {});
  // Shuts every exporter down; spans that end afterwards are dropped.
  void shutdown();

  // Called by spans when they end.
  void on_end(const SpanData& span);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<SpanExporter>> exporters_;
  std::vector<std::shared_ptr<Tracer>> tracers_;
  bool is_shut_down_ = false;
};

// The process-wide provider. None is installed at start.
void set_tracer_provider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> get_tracer_provider();

// A tracer that follows the global provider: spans started while none is installed do
// not record, spans started after `set_tracer_provider` go to that provider.
std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version = {});

}  // namespace otel
