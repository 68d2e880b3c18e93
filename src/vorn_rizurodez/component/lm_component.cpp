/*
 * Builds and runs an LM component made of slots, each with a primary invoker, an ordered fallback
 * list and a prompt contract of required variables and default templates. _construct turns the
 * declaration and invoker arguments into per-slot maps and rejects unknown, missing or null
 * invokers. It then checks every invoker's prompt builder against its slot before attaching any
 * default builder, so a failed check changes no invoker. _invoke_lm tries the slot's primary and
 * fallbacks in order, moving on after invoker or timeout errors. The other functions read slot
 * specs from JSON, expose the single-slot accessors, and build invokers from configuration or from
 * deprecated request processors.
 */
#include "vorn_rizurodez/component/lm_component.hpp"

#include <algorithm>
#include <utility>

#include "pystyle/repr.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/build_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "vorn_rizurodez/observability/tracing.hpp"
#include "vorn_rizurodez/prompt_builder/prompt_builder.hpp"
#include "vorn_rizurodez/request_processor/lm_request_processor.hpp"
#include "vorn_rizurodez/utils/class_name.hpp"

namespace vorn_rizurodez::component {

namespace {

using exceptions::RizurodezValueError;

// Created on first use; the static cascade builders below log through it.
const vorn_core::Logger& lm_component_logger() {
  static const auto logger = vorn_core::LoggerManager().get_logger("vorn_rizurodez.component.lm_component");
  return *logger;
}

// ['a', 'b']: sorted, each name quoted.
std::string name_list(std::set<std::string> names) {
  // A std::set iterates in sorted order, and the separator is added only once the text holds more
  // than "[". For example, {"b","a"} gives ['a', 'b'].
  std::string text = "[";
  for (const auto& name : names) text += (text.size() > 1 ? ", " : "") + pystyle::repr(name);
  return text + "]";
}

std::string log_label(const lm_invoker::BaseLMInvoker& invoker) {
  return pystyle::repr(invoker.parsed_model_id().to_log_string());
}

}  // namespace

// Reads into a fresh slot and assigns only at the end, so a throw leaves the target unchanged. A
// key whose value has the wrong type is refused like an unknown key, so "prompt_vars": "query"
// fails because it is not an array. Missing keys keep LMComponentSlot's defaults.
void from_json(const Json& json, LMComponentSlot& slot) {
  if (!json.is_object()) throw RizurodezValueError("LMComponentSlot must be a mapping. Pass a JSON object and retry.");
  LMComponentSlot read;
  for (const auto& [key, value] : json.items()) {
    if (key == "prompt_vars" && value.is_array()) {
      for (const auto& name : value) {
        if (!name.is_string()) throw RizurodezValueError("LMComponentSlot.prompt_vars must hold texts. Fix it and retry.");
        read.prompt_vars.insert(name.get<std::string>());
      }
    } else if (key == "default_system_template" && value.is_string()) {
      read.default_system_template = value.get<std::string>();
    } else if (key == "default_user_template" && value.is_string()) {
      read.default_user_template = value.get<std::string>();
    } else {
      throw RizurodezValueError("LMComponentSlot has no field " + pystyle::repr(key) +
                                " of that type. Use prompt_vars, default_system_template and default_user_template and retry.");
    }
  }
  slot = std::move(read);
}

LMComponent::LMComponent(InvokerArg lm_invoker, FallbackArg fallback_lms) {
  // Inside this constructor, declaration() resolves to LMComponent's own, even when the object is
  // a subclass; subclasses pass theirs through the other constructor, as GenericLMComponent does.
  _construct(declaration(), std::move(lm_invoker), std::move(fallback_lms));
}

LMComponent::LMComponent(const LMComponentDeclaration& declaration, InvokerArg lm_invoker, FallbackArg fallback_lms) {
  _construct(declaration, std::move(lm_invoker), std::move(fallback_lms));
}

void LMComponent::_construct(const LMComponentDeclaration& declaration, InvokerArg lm_invoker, FallbackArg fallback_lms) {
  // Slots.
  has_named_slots_ = declaration.lm_slots.has_value();
  if (!has_named_slots_) {
    _slot_specs = LMSlots{{std::string(DEFAULT_SLOT),
                           LMComponentSlot{declaration.prompt_vars, declaration.default_system_template,
                                           declaration.default_user_template}}};
  } else if (declaration.lm_slots->empty()) {
    throw RizurodezValueError("'lm_slots' must not be empty. Provide at least one slot and retry.");
  } else {
    _slot_specs = LMSlots(*declaration.lm_slots);
  }
  // _valid_slots holds the keys of _slot_specs, and every later check and _invoke_lm test slot
  // names against it.
  for (const auto& [slot, spec] : _slot_specs) _valid_slots.insert(slot);

  // Primary invokers.
  InvokerMap invokers;
  // A single invoker is filed under the default slot name, so a component declared with other slot
  // names reports it as unknown below.
  if (auto* single = std::get_if<InvokerPtr>(&lm_invoker)) {
    invokers[std::string(DEFAULT_SLOT)] = std::move(*single);
  } else {
    invokers = std::move(std::get<InvokerMap>(lm_invoker));
  }
  // unknown is reused for the fallback check below; it is still empty there, because a non-empty
  // set has already thrown.
  std::set<std::string> unknown, missing;
  for (const auto& [slot, invoker] : invokers) {
    if (!_valid_slots.contains(slot)) unknown.insert(slot);
  }
  if (!unknown.empty()) {
    throw RizurodezValueError("LM invoker contains unknown slots: " + name_list(unknown) +
                              ". Use only valid slot names and retry.");
  }
  for (const auto& slot : _valid_slots) {
    if (invokers.find(slot) == invokers.end()) missing.insert(slot);
  }
  if (!missing.empty()) {
    throw RizurodezValueError("Missing LM invoker for required slots: " + name_list(missing) +
                              ". Provide an invoker for each required slot and retry.");
  }
  for (const auto& [slot, invoker] : invokers) {
    if (!invoker) throw RizurodezValueError("The LM invoker of slot " + pystyle::repr(slot) + " is null. Pass an invoker and retry.");
  }
  // Compares the count of builder-less invokers with the number of distinct pointers among them.
  // For example, slots a and b both holding invoker X with no builder give count 2 but set size 1,
  // and this throws, since one invoker can hold only one default builder.
  std::set<const lm_invoker::BaseLMInvoker*> promptless;
  std::size_t promptless_count = 0;
  for (const auto& [slot, invoker] : invokers) {
    if (invoker->prompt().prompt_builder) continue;
    ++promptless_count;
    promptless.insert(invoker.get());
  }
  if (promptless.size() < promptless_count) {
    throw RizurodezValueError(
        "The same invoker object cannot be shared across slots that require default prompt building. Please pass a "
        "separate invoker instance per slot.");
  }

  // Fallbacks.
  FallbackMap fallbacks;
  // A flat list goes to the default slot; any other alternative leaves every slot without
  // fallbacks.
  if (auto* list = std::get_if<std::vector<InvokerPtr>>(&fallback_lms)) {
    fallbacks[std::string(DEFAULT_SLOT)] = std::move(*list);
  } else if (auto* map = std::get_if<FallbackMap>(&fallback_lms)) {
    fallbacks = std::move(*map);
  }
  for (const auto& [slot, list] : fallbacks) {
    if (!_valid_slots.contains(slot)) unknown.insert(slot);
  }
  if (!unknown.empty()) {
    throw RizurodezValueError("Fallback invoker contains unknown slots: " + name_list(unknown) +
                              ". Use only valid slot names and retry.");
  }
  // Every slot gets an entry, possibly empty, so _invoke_lm's at() on the fallback map never
  // throws for a valid slot.
  for (const auto& [slot, spec] : _slot_specs) {
    if (fallbacks.find(slot) == fallbacks.end()) fallbacks[slot] = {};
  }
  for (const auto& [slot, list] : fallbacks) {
    for (const auto& invoker : list) {
      if (!invoker) throw RizurodezValueError("A fallback invoker of slot " + pystyle::repr(slot) + " is null. Pass an invoker and retry.");
    }
  }

  // Prompt contracts: every invoker is checked against the builder it has, or the one its
  // slot's defaults would give it, before any builder is attached, so a refusal leaves
  // the caller's invokers as they were. An invoker met again keeps the builder it got first.
  std::map<const lm_invoker::BaseLMInvoker*, std::shared_ptr<prompt_builder::PromptBuilder>> to_attach;
  const auto check = [&](const InvokerPtr& invoker, const std::string& slot) {
    const LMComponentSlot& spec = _slot_specs.at(slot);
    // keys stays null when the existing builder is not a PromptBuilder, and every required
    // variable then counts as absent.
    const std::set<std::string>* keys = nullptr;
    if (auto existing = invoker->prompt().prompt_builder) {
      auto* builder = dynamic_cast<const prompt_builder::PromptBuilder*>(existing.get());
      keys = builder ? &builder->prompt_key_set : nullptr;
    } else if (auto pending = to_attach.find(invoker.get()); pending != to_attach.end()) {
      keys = &pending->second->prompt_key_set;
    } else {
      // With both default templates empty there is nothing to build from, so a builder-less
      // invoker is refused.
      if (spec.default_system_template.empty() && spec.default_user_template.empty()) {
        throw RizurodezValueError(log_label(*invoker) + " requires a prompt builder. Provide a prompt builder and retry.");
      }
      auto made = std::make_shared<prompt_builder::PromptBuilder>(prompt_builder::PromptBuilder::Options{
          .system_template = spec.default_system_template, .user_template = spec.default_user_template});
      keys = &made->prompt_key_set;
      to_attach[invoker.get()] = std::move(made);
    }
    std::set<std::string> absent;
    // For example, prompt_vars {query, role} with a builder whose keys are {query} leaves {role}
    // absent, and the error names ['role'].
    for (const auto& name : spec.prompt_vars) {
      if (!keys || !keys->contains(name)) absent.insert(name);
    }
    if (!absent.empty()) {
      throw RizurodezValueError(log_label(*invoker) + " prompt builder missing prompt vars: " + name_list(absent) +
                                ". Add the missing variables to the prompt builder and retry.");
    }
  };
  for (const auto& [slot, invoker] : invokers) check(invoker, slot);
  for (const auto& [slot, list] : fallbacks) {
    for (const auto& invoker : list) check(invoker, slot);
  }
  // Skips invokers that already have a builder. A second visit to a shared invoker finds its
  // builder already set and returns without attaching again.
  const auto attach = [&](const InvokerPtr& invoker) {
    auto pending = to_attach.find(invoker.get());
    if (pending == to_attach.end() || invoker->prompt().prompt_builder) return;
    invoker->prompt().build(pending->second);
  };
  for (const auto& [slot, invoker] : invokers) attach(invoker);
  for (const auto& [slot, list] : fallbacks) {
    for (const auto& invoker : list) attach(invoker);
  }

  // The slot maps are assigned only after every check has passed.
  _lm_invokers_slot = std::move(invokers);
  _fallback_lms_slot = std::move(fallbacks);
}

const LMComponent::InvokerPtr& LMComponent::lm_invoker() const {
  auto found = _lm_invokers_slot.find(std::string(DEFAULT_SLOT));
  // has_named_slots_ is tested first, so a component with named slots refuses even if one of its
  // slots carries the default name.
  if (has_named_slots_ || found == _lm_invokers_slot.end()) {
    throw RizurodezValueError("This component has named slots. Use lm_invokers() and retry.");
  }
  return found->second;
}

const std::vector<LMComponent::InvokerPtr>& LMComponent::fallback_lms() const {
  auto found = _fallback_lms_slot.find(std::string(DEFAULT_SLOT));
  if (has_named_slots_ || found == _fallback_lms_slot.end()) {
    throw RizurodezValueError("This component has named slots. Use fallback_lms_by_slot() and retry.");
  }
  return found->second;
}

std::string LMComponent::_get_trace_component_name() const { return utils::dynamic_class_name(*this); }

boost::asio::awaitable<schema::LMOutput> LMComponent::_invoke_lm(InvokeOptions options) {
  if (!_valid_slots.contains(options.slot)) {
    throw RizurodezValueError("Unknown slot " + pystyle::repr(options.slot) + ". Known slots are: " +
                              name_list(_valid_slots) + ". Use one of the known slots and retry.");
  }
  // A non-object trace_attributes is dropped, and the component name overwrites any caller value
  // under that key.
  Json attributes = options.trace_attributes && options.trace_attributes->is_object() ? *options.trace_attributes
                                                                                       : Json::object();
  attributes[std::string(observability::SpanAttribute::COMPONENT_NAME)] = _get_trace_component_name();

  // The primary comes first, then the fallbacks in their given order.
  std::vector<InvokerPtr> candidates{_lm_invokers_slot.at(options.slot)};
  for (const auto& fallback : _fallback_lms_slot.at(options.slot)) candidates.push_back(fallback);

  // One options object serves every attempt in the loop below.
  lm_invoker::operations::PromptInvokeOptions call;
  call.history = std::move(options.history);
  call.extra_contents = std::move(options.extra_contents);
  call.hyperparameters = std::move(options.hyperparameters);
  call.event_emitter = std::move(options.event_emitter);
  call.max_calls = options.max_calls;
  call.trace_attributes = std::move(attributes);
  call.trace_config = std::move(options.trace_config);
  call.prompt_kwargs = std::move(options.prompt_kwargs);

  // Only invoker errors and timeouts move on to the next candidate; any other exception leaves the
  // loop at once and reaches the caller. When every candidate fails, the last candidate's error is
  // rethrown, not the first's.
  std::exception_ptr last_error;
  for (const auto& candidate : candidates) {
    try {
      co_return co_await candidate->prompt().invoke(call);
    } catch (const exceptions::BaseInvokerError&) {
      last_error = std::current_exception();
    } catch (const vorn_core::TimeoutErrorKind&) {
      last_error = std::current_exception();
    }
    _logger()->warning("Invoker " + log_label(*candidate) + " failed for slot " + pystyle::repr(options.slot) +
                       " with " + std::string(vorn_core::class_name_of(last_error)) +
                       ". Falling back to next invoker.");
  }
  std::rethrow_exception(last_error);
}

// Returns only a JSON object, either a raw JSON map or a record whose to_json is an object.
// Anything else, including no structured output, is logged (as None when absent) and yields
// nullopt.
std::optional<Json> LMComponent::_parse_structured_output(const schema::LMOutput& lm_output) const {
  auto structured = lm_output.structured_output();
  if (structured) {
    if (const Json* map = std::get_if<Json>(&*structured); map && map->is_object()) return *map;
    if (const auto* record = std::get_if<schema::StructuredRecord>(&*structured)) {
      Json fields = record->to_json();
      if (fields.is_object()) return fields;
    }
  }
  std::string shown = "None";
  if (structured) {
    if (const Json* json = std::get_if<Json>(&*structured)) {
      shown = pystyle::repr(*json);
    } else {
      shown = std::get<schema::StructuredRecord>(*structured).to_string();
    }
  }
  _logger()->warning("Failed to parse structured output: " + shown);
  return std::nullopt;
}

// ---- class-level constructors ----

LMComponent::InvokerPtr LMComponent::_build_configured_invoker(utils::ModelIdInput model_id,
                                                               const FromConfigOptions& options,
                                                               const LMComponentDeclaration& declared) {
  // A template given in options replaces only its own part; the other falls back to the
  // declaration's default. For example, setting only user_template keeps
  // declared.default_system_template as the system template.
  InvokerPtr invoker = lm_invoker::build_lm_invoker(std::move(model_id), options.credentials, options.config);
  // An empty object counts as no kwargs, so {} given without templates does not throw.
  const bool has_kwargs = options.prompt_builder_kwargs && options.prompt_builder_kwargs->is_object() &&
                          !options.prompt_builder_kwargs->empty();
  if (options.system_template || options.user_template) {
    invoker->prompt().build(
        std::nullopt,
        lm_invoker::operations::PromptTemplates{
            .system_template = options.system_template.value_or(declared.default_system_template),
            .user_template = options.user_template.value_or(declared.default_user_template),
            .prompt_builder_kwargs = prompt_builder::prompt_builder_kwargs_from_json(
                has_kwargs ? *options.prompt_builder_kwargs : Json::object())});
  } else if (has_kwargs) {
    throw RizurodezValueError(pystyle::repr(invoker->parsed_model_id().to_log_string()) +
                              ": Either system_template or user_template must be provided when prompt_builder_kwargs "
                              "is provided. Pass a prompt builder or remove prompt_builder_kwargs and retry.");
  }
  return invoker;
}

std::pair<LMComponent::InvokerPtr, std::vector<LMComponent::InvokerPtr>> LMComponent::_cascade_of(
    std::string_view method, std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder, InvokerPtr lm_invoker,
    std::vector<std::shared_ptr<request_processor::LMRequestProcessor>> fallback_lmrp) {
  // Logs the deprecation warning on every call, then converts the request-processor cascade into a
  // primary invoker and its fallback list.
  lm_component_logger().warning(std::string(method) + " is deprecated and will be removed in v0.8.");
  request_processor::FallbackLMRequestProcessor cascade(std::move(prompt_builder), std::move(lm_invoker),
                                                        std::move(fallback_lmrp));
  auto invokers = cascade.to_lm_invoker_cascade();
  return {invokers.lm_invoker, invokers.fallback_lms};
}

std::pair<LMComponent::InvokerPtr, std::vector<LMComponent::InvokerPtr>> LMComponent::_cascade_of_processor(
    const request_processor::LMRequestProcessor& processor,
    std::vector<std::shared_ptr<request_processor::LMRequestProcessor>> fallback_lmrp) {
  lm_component_logger().warning("from_lm_request_processor is deprecated and will be removed in v0.8.");
  // Builds the same kind of cascade as _cascade_of, taking the processor's own prompt builder and
  // invoker.
  request_processor::FallbackLMRequestProcessor cascade(processor.prompt_builder, processor.lm_invoker,
                                                        std::move(fallback_lmrp));
  auto invokers = cascade.to_lm_invoker_cascade();
  return {invokers.lm_invoker, invokers.fallback_lms};
}

}  // namespace vorn_rizurodez::component
