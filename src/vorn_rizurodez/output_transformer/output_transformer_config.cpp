/*
 * Turns output transformer configurations into transformers. from_config normalizes a string, a
 * JSON value or a ready record into an OutputTransformerConfig holding a type and keyword
 * arguments. build looks that type up in OUTPUT_TRANSFORMER_TYPE_MAP, whose factories use
 * Arguments to check the arguments against each class's accepted names before constructing. The
 * deprecated build_output_transformer uses the same factories, but admits only the identity, JSON
 * and think-tag types and puts the emitter in as a keyword. The chain methods here build one
 * transformer per configuration and pass outputs and events through them in order.
 */
#include "vorn_rizurodez/output_transformer/output_transformer_config.hpp"

#include <stdexcept>

#include "pystyle/repr.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/output_transformer/build_output_transformer.hpp"
#include "vorn_rizurodez/output_transformer/event_filter_output_transformer.hpp"
#include "vorn_rizurodez/output_transformer/json_output_transformer.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/output_transformer/think_tag_output_transformer.hpp"
#include "vorn_rizurodez/output_transformer/validation_output_transformer.hpp"

namespace vorn_rizurodez::output_transformer {
namespace {

using EmitterPtr = std::shared_ptr<vorn_core::EventEmitter>;

// Binds keyword arguments to one class's parameters, refusing what it does not take.
class Arguments {
 public:
  // Any key outside `accepted` is refused here, so a factory can read arguments knowing none is
  // unexpected; empty kwargs pass.
  Arguments(std::string_view class_name, const OutputTransformerKwargs& kwargs, std::vector<std::string_view> accepted)
      : class_name_(class_name), kwargs_(kwargs) {
    for (const auto& [name, value] : kwargs) {
      if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) {
        throw std::invalid_argument(class_name_ + "() got an unexpected keyword argument " + pystyle::repr(name));
      }
    }
  }

  // A linear scan that returns the first matching key, so when a key appears twice the later value
  // is ignored.
  const OutputTransformerArgument* find(std::string_view name) const {
    for (const auto& [key, value] : kwargs_) {
      if (key == name) return &value;
    }
    return nullptr;
  }

  // An absent name and a present value that is not JSON, such as an emitter, both raise
  // std::invalid_argument.
  const Json& required_json(std::string_view name) const {
    const auto* value = find(name);
    if (!value) {
      throw std::invalid_argument(class_name_ + "() missing 1 required keyword argument: " + pystyle::repr(name));
    }
    return json(name, *value);
  }

  // An absent value or a JSON null means no emitter; an emitter value is returned as is; any other
  // JSON value is refused.
  EmitterPtr emitter() const {
    const auto* value = find(Key::EVENT_EMITTER);
    if (!value) return nullptr;
    if (const auto* emitter = std::get_if<EmitterPtr>(value)) return *emitter;
    if (std::get<Json>(*value).is_null()) return nullptr;
    throw std::invalid_argument(class_name_ + "() argument 'event_emitter' must be an event emitter or null");
  }

  const Json& json(std::string_view name, const OutputTransformerArgument& value) const {
    if (const auto* json = std::get_if<Json>(&value)) return *json;
    throw std::invalid_argument(class_name_ + "() argument " + pystyle::repr(name) + " must be a JSON value");
  }

 private:
  std::string class_name_;
  // Held by reference, so an Arguments must not outlive the kwargs it was built from; each factory
  // uses it only within its own call.
  const OutputTransformerKwargs& kwargs_;
};

// The factory for transformers whose only argument is event_emitter; error messages name the class
// by the type's kClassName.
template <class Transformer>
std::unique_ptr<BaseOutputTransformer> make_with_emitter(const OutputTransformerKwargs& kwargs) {
  Arguments arguments(Transformer::kClassName, kwargs, {Key::EVENT_EMITTER});
  return std::make_unique<Transformer>(arguments.emitter());
}

std::unique_ptr<BaseOutputTransformer> make_event_filter(const OutputTransformerKwargs& kwargs) {
  Arguments arguments("EventFilterOutputTransformer", kwargs, {Key::EVENT_TYPES});
  const Json& event_types = arguments.required_json(Key::EVENT_TYPES);
  // An empty array passes here and yields a filter with an empty allowed set, which drops every
  // event; blank entries are refused later, by the constructor.
  if (!event_types.is_array() || !std::all_of(event_types.begin(), event_types.end(), [](const Json& t) { return t.is_string(); })) {
    throw std::invalid_argument("EventFilterOutputTransformer() argument 'event_types' must be a list of strings");
  }
  return std::make_unique<EventFilterOutputTransformer>(event_types.get<std::vector<std::string>>());
}

std::unique_ptr<BaseOutputTransformer> make_validation(const OutputTransformerKwargs& kwargs) {
  Arguments arguments("ValidationOutputTransformer", kwargs, {Key::OUTPUT_TYPES, Key::MODE});
  const Json& output_types = arguments.required_json(Key::OUTPUT_TYPES);
  // The mode defaults to "all" when it is not given; a given mode that is not a string is refused,
  // with its repr in the message.
  std::string mode = "all";
  if (const auto* given = arguments.find(Key::MODE)) {
    const Json& value = arguments.json(Key::MODE, *given);
    if (!value.is_string()) throw std::invalid_argument(pystyle::repr(value) + " is not a valid ValidationOutputMode");
    mode = value.get<std::string>();
  }
  // Only the output types decoded by from_json are kept; the mode string is converted separately.
  auto types = ValidationOutputTransformer::from_json(output_types, mode).output_types;
  return std::make_unique<ValidationOutputTransformer>(std::move(types), pystyle::enum_from_value<ValidationOutputMode>(mode));
}

// A linear search over the map; it returns null when the type has no entry.
OutputTransformerFactory find_factory(OutputTransformerType type) {
  for (const auto& [key, factory] : OUTPUT_TRANSFORMER_TYPE_MAP) {
    if (key == type) return factory;
  }
  return nullptr;
}

}  // namespace

// The single registry of types. Its order sets the order of options in the invalid-type message,
// and a new type needs an entry here and a larger array size.
const std::array<std::pair<OutputTransformerType, OutputTransformerFactory>, 5> OUTPUT_TRANSFORMER_TYPE_MAP = {{
    {OutputTransformerType::EVENT_FILTER, &make_event_filter},
    {OutputTransformerType::IDENTITY, &make_with_emitter<IdentityOutputTransformer>},
    {OutputTransformerType::JSON, &make_with_emitter<JSONOutputTransformer>},
    {OutputTransformerType::THINK_TAG, &make_with_emitter<ThinkTagOutputTransformer>},
    {OutputTransformerType::VALIDATION, &make_validation},
}};

std::string invalid_output_transformer_type_message(std::string_view type_repr) {
  std::string options;
  for (const auto& [key, factory] : OUTPUT_TRANSFORMER_TYPE_MAP) {
    options += (options.empty() ? "" : ", ") + pystyle::repr(key);
  }
  return "Invalid output transformer type: " + std::string(type_repr) + ". Valid options: {" + options +
         "}. Use one of the valid options and retry.";
}

OutputTransformerConfig OutputTransformerConfig::event_filter(const std::vector<std::string>& event_types) {
  // Records the arguments without checking them; they are validated only when build() runs a
  // factory.
  return {OutputTransformerType::EVENT_FILTER, {{std::string(Key::EVENT_TYPES), Json(event_types)}}};
}

OutputTransformerConfig OutputTransformerConfig::validation(const std::set<std::string>& output_types,
                                                            ValidationOutputMode mode) {
  return {OutputTransformerType::VALIDATION,
          {{std::string(Key::OUTPUT_TYPES), Json(output_types)}, {std::string(Key::MODE), Json(to_string(mode))}}};
}

OutputTransformerConfig OutputTransformerConfig::from_config(const OutputTransformer& config) {
  if (const auto* record = std::get_if<OutputTransformerConfig>(&config)) return *record;
  Json map = std::holds_alternative<std::string>(config) ? Json{{Key::TYPE, std::get<std::string>(config)}}
                                                         : std::get<Json>(config);
  // A JSON string is treated like the plain string form: a mapping that holds only the type.
  if (map.is_string()) map = Json{{Key::TYPE, map}};
  if (!map.is_object()) throw std::invalid_argument("An output transformer configuration must be a string or a mapping.");
  auto found = map.find(Key::TYPE);
  if (found == map.end()) {
    throw exceptions::RizurodezValueError("Missing the " + pystyle::repr(Key::TYPE) +
                                          " key in the output transformer configuration. Add the 'type' key and retry.");
  }
  vorn_core::validate_enum<OutputTransformerType>(*found);
  const auto type = pystyle::enum_from_json<OutputTransformerType>(*found);
  OutputTransformerKwargs kwargs;
  // Every key other than the type becomes a keyword argument, moved out of the local copy `map`;
  // these are checked only when build() runs.
  for (auto& [key, value] : map.items()) {
    if (key != Key::TYPE) kwargs.emplace_back(key, std::move(value));
  }
  return OutputTransformerConfig{type, std::move(kwargs)};
}

// Each call runs the factory again, so every call returns a new transformer; a type that has no
// entry in the map is reported as "<unknown>".
std::unique_ptr<BaseOutputTransformer> OutputTransformerConfig::build() const {
  auto factory = find_factory(type);
  if (!factory) throw exceptions::RizurodezValueError(invalid_output_transformer_type_message("<unknown>"));
  return factory(kwargs);
}

namespace {

// `shown_type` is the type as the caller gave it, in its repr: a member's repr, or the
// text a caller passed by value.
std::unique_ptr<BaseOutputTransformer> build_legacy(OutputTransformerType type, EmitterPtr event_emitter,
                                                    OutputTransformerKwargs kwargs, const std::string& shown_type) {
  // Only the three older types are accepted; the event filter and validation types are refused,
  // with a pointer to from_config.
  if (type != OutputTransformerType::IDENTITY && type != OutputTransformerType::JSON &&
      type != OutputTransformerType::THINK_TAG) {
    throw exceptions::RizurodezValueError("Newer output transformer type " + shown_type +
                                          " is not supported by `build_output_transformer()`. Please use "
                                          "`OutputTransformerConfig.from_config()` instead.");
  }
  // The emitter is put in first. Because Arguments::find returns the first match, it takes
  // precedence over any event_emitter key already in kwargs.
  kwargs.insert(kwargs.begin(), {std::string(Key::EVENT_EMITTER), std::move(event_emitter)});
  // This cannot be null, because all three types admitted above have entries in the map.
  return find_factory(type)(kwargs);
}

// Every legacy build goes through the wrapper from vorn_core::deprecated, which is made once at
// namespace scope.
const auto deprecated_build = vorn_core::deprecated(
    {.deprecated_in = "0.6", .removed_in = "0.7", .details = "Use `OutputTransformerConfig.from_config()` instead."},
    "build_output_transformer", &build_legacy);

}  // namespace

std::unique_ptr<BaseOutputTransformer> build_output_transformer(OutputTransformerType type, EmitterPtr event_emitter,
                                                                const OutputTransformerKwargs& kwargs) {
  return deprecated_build(type, std::move(event_emitter), kwargs, pystyle::repr(type));
}

std::unique_ptr<BaseOutputTransformer> build_output_transformer(std::string_view type, EmitterPtr event_emitter,
                                                                const OutputTransformerKwargs& kwargs) {
  // Unknown text is refused here, with the invalid-type message, before the deprecation wrapper is
  // reached.
  auto member = pystyle::enum_traits<OutputTransformerType>::from_value(type);
  if (!member) throw exceptions::RizurodezValueError(invalid_output_transformer_type_message(pystyle::repr(type)));
  return deprecated_build(*member, std::move(event_emitter), kwargs, pystyle::repr(type));
}

OutputTransformerChain OutputTransformerChain::from_configs(const std::vector<OutputTransformerConfig>& configs,
                                                            EmitterPtr event_emitter,
                                                            std::function<void()> first_chunk_callback) {
  std::vector<std::unique_ptr<BaseOutputTransformer>> transformers;
  transformers.reserve(configs.size());
  // If one build throws, the transformers already made are destroyed along with the vector.
  for (const auto& config : configs) transformers.push_back(config.build());
  return OutputTransformerChain(std::move(transformers), std::move(event_emitter), std::move(first_chunk_callback));
}

schema::LMOutput OutputTransformerChain::transform(schema::LMOutput output) {
  // Each transformer receives the whole output that the previous one returned.
  for (const auto& transformer : transformers) output = transformer->transform(std::move(output));
  return output;
}

boost::asio::awaitable<void> OutputTransformerChain::emit(EventPtr event) {
  // No transformer: the emitter's own coroutine is the whole work (no frame of ours, no batch).
  if (event_emitter && transformers.empty()) return event_emitter->emit(std::move(event));
  // Also reached when no emitter is set, so that emit_transformed raises the missing-emitter
  // error.
  return emit_transformed(std::move(event));
}

boost::asio::awaitable<void> OutputTransformerChain::emit_transformed(EventPtr event) {
  if (!event_emitter) throw exceptions::RizurodezValueError(std::string(NO_EVENT_EMITTER_MESSAGE));
  std::vector<EventPtr> batch{std::move(event)};
  for (const auto& transformer : transformers) {
    // Once a transformer drops everything, the later transformers are skipped and nothing is
    // emitted.
    if (batch.empty()) break;
    std::vector<EventPtr> next;
    for (const auto& current : batch) {
      // Example: one event that transformer A turns into two, and that B then turns into none and
      // one, ends as one emitted event.
      for (auto& made : transformer->transform_event(current)) next.push_back(std::move(made));
    }
    batch = std::move(next);
  }
  // Each event is awaited before the next one is emitted, which keeps their order.
  for (auto& final_event : batch) co_await event_emitter->emit(std::move(final_event));
}

void OutputTransformerChain::mark_first_chunk() {
  if (!first_chunk_callback_) return;
  // The callback is cleared before it runs, so a callback that throws or calls back in cannot run
  // twice.
  auto callback = std::exchange(first_chunk_callback_, nullptr);
  callback();
}

}  // namespace vorn_rizurodez::output_transformer
