/*
 * Maps the generic component's two entry points onto the base class's _invoke_lm. invoke copies a
 * typed Request field by field. main reads a loose JSON object, picks out the reserved keys and
 * treats every other key as a prompt variable. It then turns the LMOutput into a JSON answer with
 * the text and, when present, the structured output.
 */
#include "vorn_rizurodez/component/generic_lm_component.hpp"

#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace vorn_rizurodez::component {

boost::asio::awaitable<schema::LMOutput> GenericLMComponent::invoke(Request request) {
  InvokeOptions options;
  options.history = std::move(request.history);
  options.extra_contents = std::move(request.extra_contents);
  options.hyperparameters = std::move(request.hyperparameters);
  options.event_emitter = std::move(request.event_emitter);
  options.max_calls = request.max_calls;
  options.trace_attributes = std::move(request.trace_attributes);
  // The query is written first, so a "query" key inside request.prompt_kwargs overwrites it; a
  // non-object prompt_kwargs is ignored entirely.
  options.prompt_kwargs = Json::object();
  options.prompt_kwargs["query"] = std::move(request.query);
  if (request.prompt_kwargs.is_object()) {
    for (const auto& [key, value] : request.prompt_kwargs.items()) options.prompt_kwargs[key] = value;
  }
  co_return co_await _invoke_lm(std::move(options));
}

boost::asio::awaitable<Json> GenericLMComponent::main(Json arguments) {
  // Only a string query is accepted, so {"query": 5} fails here with the same message as a missing
  // query.
  if (!arguments.is_object() || !arguments.contains("query") || !arguments["query"].is_string()) {
    throw exceptions::RizurodezTypeError("invoke() missing 1 required argument: 'query'");
  }
  InvokeOptions options;
  options.prompt_kwargs = Json::object();
  for (const auto& [key, value] : arguments.items()) {
    if (key == "history") {
      options.history = value.get<std::vector<schema::Message>>();
    } else if (key == "hyperparameters") {
      // A null hyperparameters or trace_attributes leaves the option unset rather than passing
      // JSON null along.
      if (!value.is_null()) options.hyperparameters = value;
    } else if (key == "max_calls") {
      options.max_calls = value.get<int>();
    } else if (key == "trace_attributes") {
      if (!value.is_null()) options.trace_attributes = value;
    } else if (key == "slot") {
      options.slot = value.get<std::string>();
    } else {
      // This branch also takes "query" itself, which is how the slot's {query} template gets its
      // value.
      options.prompt_kwargs[key] = value;
    }
  }
  const schema::LMOutput output = co_await _invoke_lm(std::move(options));
  Json answer{{"text", output.text()}};
  if (auto structured = output.structured_output()) {
    // Structured output is either raw JSON, copied as it is, or a StructuredRecord converted with
    // to_json.
    const Json* json = std::get_if<Json>(&*structured);
    answer["structured_output"] = json ? *json : std::get<schema::StructuredRecord>(*structured).to_json();
  }
  co_return answer;
}

}  // namespace vorn_rizurodez::component
