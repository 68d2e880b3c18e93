#pragma once
// Tools a model may call, citation chunks, components and context rendering.
//
//   auto weather = vorn_core::Tool::from_function(
//       "get_weather", "Current weather of a city",
//       Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}},
//       [](Json arguments) -> Json { return {{"city", arguments["city"]}, {"sky", "clear"}}; });
//   Json arguments = {{"city", "Oslo"}};               // named: not a temporary inside co_await
//   Json result = co_await weather.invoke(std::move(arguments));
//
//   vorn_core::Chunk citation{.content = "Oslo is in Norway", .metadata = {{"url", "https://..."}}};
//
//   vorn_core::ContextConfig context{.fields = {"filename", "metadata"}, .metadata_keys = {{"author"}}};
//   std::optional<std::string> text = context.render(data);   // "{context_json}" filled

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn_core/clock.hpp"
#include "vorn_core/json.hpp"
#include "vorn_core/logging.hpp"

namespace vorn_core {

// The callable behind a tool: takes the call's arguments (a mapping of names to values).
using ToolFunction = std::function<boost::asio::awaitable<Json>(Json arguments)>;

struct Tool {
  std::string name;
  std::optional<std::string> description;
  // JSON schema of the arguments mapping.
  Json input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  ToolFunction func;

  // Runs the tool with the call's arguments (a mapping). A tool without a function raises
  // NotImplementedError; arguments that are not a mapping raise TypeError.
  boost::asio::awaitable<Json> invoke(Json arguments) const;

  // Makes a tool from a coroutine function (Json -> awaitable<Json>) or from a plain
  // function (Json -> Json), which then runs inline, on the caller's thread.
  template <class Function>
  static Tool from_function(std::string name, std::optional<std::string> description, Json input_schema,
                            Function function);
};

// {"name", "description", "input_schema"}; the function is not written.
void to_json(Json& json, const Tool& tool);

namespace detail {
boost::asio::awaitable<Json> call_plain_tool(std::shared_ptr<std::function<Json(Json)>> function, Json arguments);
}  // namespace detail

template <class Function>
Tool Tool::from_function(std::string name, std::optional<std::string> description, Json input_schema,
                         Function function) {
  Tool tool{std::move(name), std::move(description), std::move(input_schema), {}};
  if constexpr (std::is_convertible_v<std::invoke_result_t<Function&, Json>, boost::asio::awaitable<Json>>) {
    tool.func = std::move(function);
  } else {
    auto plain = std::make_shared<std::function<Json(Json)>>(std::move(function));
    tool.func = [plain](Json arguments) { return detail::call_plain_tool(plain, std::move(arguments)); };
  }
  return tool;
}

// A piece of retrieved content (a citation, a search hit).
struct Chunk {
  std::string id = system_random().uuid4();
  // Text, or bytes as a JSON binary value.
  Json content = "";
  Json metadata = Json::object();
  std::optional<double> score;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// {"id", "content", "metadata", "score"}.
void to_json(Json& json, const Chunk& chunk);
void from_json(const Json& json, Chunk& chunk);

// Base of the system's components. `run` reaches the component's entry point, `main`,
// which a component overrides; the base's own `main` raises NotImplementedError.
class Component {
 public:
  Component() = default;
  virtual ~Component() = default;

  boost::asio::awaitable<Json> run(Json arguments);

  // A logger named after the component (`component_name()`), made on first use.
  const std::shared_ptr<Logger>& _logger() const;

 protected:
  virtual boost::asio::awaitable<Json> main(Json arguments);
  virtual std::string_view component_name() const { return "Component"; }

 private:
  mutable std::once_flag logger_once_;
  mutable std::shared_ptr<Logger> logger_;
};

// Which fields of a record, and which metadata keys, go into a context text, and the
// template of that text.
//
// `render(data)` takes a mapping from field name to value and fills the template:
//   {context_json}   the selected fields (in `fields` order, absent ones skipped) as JSON
//                    in the host's form; a "metadata" mapping among them keeps only
//                    `metadata_keys` (all keys when absent)
//   {metadata_json}  that filtered metadata mapping alone ({} when there is none)
//   {<field>}        the field's value as text (texts as they are, others as JSON)
//   {{ and }}        literal braces
// Unknown placeholders stay as written. No fields selected gives std::nullopt; an empty
// template gives the empty text.
struct ContextConfig {
  std::vector<std::string> fields;
  std::optional<std::vector<std::string>> metadata_keys;
  std::string template_ = "{context_json}";

  std::optional<std::string> render(const Json& data) const;
};

void to_json(Json& json, const ContextConfig& config);
void from_json(const Json& json, ContextConfig& config);

}  // namespace vorn_core
