/*
 * Behaviour of the core records: invoking a Tool, the JSON forms of Tool, Chunk and ContextConfig,
 * a Component's entry point and lazily created logger, and rendering of ContextConfig. render
 * selects fields, and within metadata the chosen keys, from a data mapping. It then fills {name}
 * placeholders through fill_template, with a lookup over that selection.
 */
#include "vorn_core/tool.hpp"

#include "pystyle/json.hpp"
#include <algorithm>

#include "pystyle/repr.hpp"
#include "vorn_core/exceptions.hpp"

namespace vorn_core {

// Raises NotImplementedError when func is empty. Null arguments become an empty object, and any
// other non-object raises TypeError before func runs.
boost::asio::awaitable<Json> Tool::invoke(Json arguments) const {
  if (!func) throw NotImplementedError("Tool '" + name + "' has no function to invoke", Json{{"tool", name}});
  if (arguments.is_null()) arguments = Json::object();
  if (!arguments.is_object()) {
    throw TypeError("Tool '" + name + "' takes its arguments as a mapping, got " + std::string(arguments.type_name()),
                    Json{{"tool", name}});
  }
  co_return co_await func(std::move(arguments));
}

// An absent description is written as null; func is not written.
void to_json(Json& json, const Tool& tool) {
  json = Json{{"name", tool.name},
              {"description", tool.description ? Json(*tool.description) : Json(nullptr)},
              {"input_schema", tool.input_schema}};
}

namespace detail {

// Runs a synchronous function inside a coroutine so it can be awaited like an asynchronous tool.
// The shared_ptr keeps the function alive while the coroutine frame exists.
boost::asio::awaitable<Json> call_plain_tool(std::shared_ptr<std::function<Json(Json)>> function, Json arguments) {
  co_return (*function)(std::move(arguments));
}

}  // namespace detail

// An absent score is written as null.
void to_json(Json& json, const Chunk& chunk) {
  json = Json{{"id", chunk.id},
              {"content", chunk.content},
              {"metadata", chunk.metadata},
              {"score", chunk.score ? Json(*chunk.score) : Json(nullptr)}};
}

// Reads into a fresh Chunk and assigns only at the end, so a throw leaves `chunk` unchanged. A
// missing or null id keeps the default, and content is taken as any JSON value, null included.
void from_json(const Json& json, Chunk& chunk) {
  if (!json.is_object()) throw TypeError("Chunk expects a mapping, got " + std::string(json.type_name()));
  Chunk read;
  if (auto found = json.find("id"); found != json.end() && !found->is_null()) read.id = found->get<std::string>();
  if (auto found = json.find("content"); found != json.end()) read.content = *found;
  if (auto found = json.find("metadata"); found != json.end() && !found->is_null()) {
    if (!found->is_object()) throw TypeError("Chunk metadata must be a mapping");
    read.metadata = *found;
  }
  if (auto found = json.find("score"); found != json.end() && !found->is_null()) {
    if (!found->is_number()) throw TypeError("Chunk score must be a number");
    read.score = found->get<double>();
  }
  chunk = std::move(read);
}

boost::asio::awaitable<Json> Component::run(Json arguments) { co_return co_await main(std::move(arguments)); }

boost::asio::awaitable<Json> Component::main(Json) {
  throw NotImplementedError(std::string(component_name()) + " has no main entry point");
  // This unreachable co_return makes main a coroutine, so the NotImplementedError surfaces when
  // the result is awaited rather than when main is called.
  co_return Json();
}

const std::shared_ptr<Logger>& Component::_logger() const {
  // call_once creates the logger a single time even under concurrent calls; later calls return the
  // same pointer.
  std::call_once(logger_once_, [this] { logger_ = LoggerManager().get_logger(component_name()); });
  return logger_;
}

namespace {

// Only ASCII letters, digits and underscore can form a placeholder name.
bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Fills {name} placeholders; {{ and }} are literal braces; unknown names stay as written.
std::string fill_template(std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // A doubled brace emits one literal brace. "{{name}}" becomes "{name}" without any lookup,
    // because both pairs are consumed before a placeholder is sought.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      out.push_back(c);
      i += 2;
      continue;
    }
    if (c == '{') {
      std::size_t end = i + 1;
      while (end < text.size() && is_identifier_char(text[end])) ++end;
      // A placeholder needs at least one name character and a closing brace, so "{}" and "{a b}"
      // are copied as written. When lookup returns nothing, only the "{" is copied and scanning
      // goes on, so "{x}" stays "{x}".
      if (end < text.size() && text[end] == '}' && end > i + 1) {
        if (auto value = lookup(text.substr(i + 1, end - i - 1))) {
          out += *value;
          i = end + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Text values are inserted bare; other values are inserted as pystyle::dumps output.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : pystyle::dumps(value); }

}  // namespace

std::optional<std::string> ContextConfig::render(const Json& data) const {
  // Both early returns come before the data check, so non-mapping data is not refused when fields
  // or the template is empty.
  if (fields.empty()) return std::nullopt;
  if (template_.empty()) return std::string();
  if (!data.is_object()) throw TypeError("ContextConfig.render expects a mapping, got " + std::string(data.type_name()));

  Json context = Json::object();
  Json metadata = Json::object();
  for (const auto& field : fields) {
    auto found = data.find(field);
    // A field missing from `data` is skipped, so a placeholder naming it stays as written.
    if (found == data.end()) continue;
    // Metadata is filtered by metadata_keys when set, and absent metadata_keys keeps every key. A
    // non-object metadata value is copied as it is.
    if (field == "metadata" && found->is_object()) {
      for (const auto& [key, value] : found->items()) {
        const bool selected = !metadata_keys || std::find(metadata_keys->begin(), metadata_keys->end(), key) !=
                                                    metadata_keys->end();
        if (selected) metadata[key] = value;
      }
      context[field] = metadata;
    } else {
      context[field] = *found;
    }
  }
  return fill_template(template_, [&](std::string_view name) -> std::optional<std::string> {
    // These two names are checked before the selected fields, so a field named "context_json"
    // cannot be reached by its own placeholder. metadata_json is {} when no object metadata was
    // selected.
    if (name == "context_json") return pystyle::dumps(context);
    if (name == "metadata_json") return pystyle::dumps(metadata);
    if (auto found = context.find(std::string(name)); found != context.end()) return as_text(*found);
    return std::nullopt;
  });
}

// Absent metadata_keys is written as null.
void to_json(Json& json, const ContextConfig& config) {
  json = Json{{"fields", config.fields},
              {"metadata_keys", config.metadata_keys ? Json(*config.metadata_keys) : Json(nullptr)},
              {"template", config.template_}};
}

namespace {

// Every item must be a text. The first non-text stops the loop, the size then differs, and a
// TypeError is raised, as for a non-array.
std::vector<std::string> read_texts(const Json& value, const char* field) {
  std::vector<std::string> texts;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!item.is_string()) break;
      texts.push_back(item.get<std::string>());
    }
    if (texts.size() == value.size()) return texts;
  }
  throw TypeError(std::string("ContextConfig.") + field + " must be a list of texts, got " + value.dump(),
                  Json{{"field", field}});
}

}  // namespace

// Starts from defaults and assigns only at the end, so a throw leaves `config` unchanged. Unknown
// keys are ignored, and null metadata_keys leaves the key filter absent.
void from_json(const Json& json, ContextConfig& config) {
  if (!json.is_object()) throw TypeError("ContextConfig expects a mapping, got " + std::string(json.type_name()));
  ContextConfig read;
  for (const auto& [key, value] : json.items()) {
    if (key == "fields") {
      read.fields = read_texts(value, "fields");
    } else if (key == "metadata_keys") {
      if (!value.is_null()) read.metadata_keys = read_texts(value, "metadata_keys");
    } else if (key == "template") {
      if (!value.is_string()) throw TypeError("ContextConfig.template must be a text, got " + value.dump());
      read.template_ = value.get<std::string>();
    }
  }
  config = std::move(read);
}

}  // namespace vorn_core
