#include "vorn_rizurodez/tool_selector/dm_tool_selector.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "vorn_rizurodez/dm_invoker/dm_invoker.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/type_alias.hpp"

namespace vorn_rizurodez::tool_selector {

using exceptions::RizurodezTypeError;
using exceptions::RizurodezValueError;
using schema::DMContent;
using schema::DMQuestion;
using schema::DMValue;

namespace dm_tool_selector_detail {

std::string question_name(std::size_t position) {
  std::string name(Key::QUESTION_PREFIX);
  name += '_';
  name += std::to_string(position);
  return name;
}

// The position an answer name stands for: "tool_relevance_<i>" with i written as
// `question_name` writes it (no sign, no leading zero) and below `count`.
std::optional<std::size_t> position_of(std::string_view name, std::size_t count) {
  if (name.size() <= Key::QUESTION_PREFIX.size() + 1 || !name.starts_with(Key::QUESTION_PREFIX) ||
      name[Key::QUESTION_PREFIX.size()] != '_') {
    return std::nullopt;
  }
  std::string_view digits = name.substr(Key::QUESTION_PREFIX.size() + 1);
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::size_t position = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
  if (error != std::errc() || end != digits.data() + digits.size() || position >= count) return std::nullopt;
  return position;
}

// Criteria whose descriptions are shared values, so copying them into each question copies
// pointers, not texts.
std::optional<schema::DMCriteria> with_shared_descriptions(const std::optional<schema::DMCriteria>& criteria) {
  if (!criteria) return std::nullopt;
  if (const auto* mapping = std::get_if<schema::DMCriteriaMapping>(&*criteria)) {
    schema::DMCriteriaMapping shared;
    shared.reserve(mapping->size());
    for (const auto& [key, description] : *mapping) {
      shared.emplace_back(key, description ? std::optional<DMContent>(DMValue::shared(*description)) : std::nullopt);
    }
    return shared;
  }
  schema::DMCriteriaSequence shared;
  for (const auto& entry : std::get<schema::DMCriteriaSequence>(*criteria)) shared.push_back(DMValue::shared(entry));
  return shared;
}

// Whether two schemas convert to the same decision value: same kinds (an integer is not a
// float of the same size), same members in the same order, same bits. Walks both once and
// allocates nothing.
bool converts_alike(const nlohmann::ordered_json& left, const nlohmann::ordered_json& right) {
  using Json = nlohmann::ordered_json;
  if (left.type() != right.type()) return false;
  switch (left.type()) {
    case Json::value_t::object: {
      const auto& a = left.get_ref<const Json::object_t&>();
      const auto& b = right.get_ref<const Json::object_t&>();
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->first != y->first || !converts_alike(x->second, y->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      const auto& a = left.get_ref<const Json::array_t&>();
      const auto& b = right.get_ref<const Json::array_t&>();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!converts_alike(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::string:
      return left.get_ref<const std::string&>() == right.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return *left.get_ptr<const Json::boolean_t*>() == *right.get_ptr<const Json::boolean_t*>();
    case Json::value_t::number_integer:
      return *left.get_ptr<const Json::number_integer_t*>() == *right.get_ptr<const Json::number_integer_t*>();
    case Json::value_t::number_unsigned:
      return *left.get_ptr<const Json::number_unsigned_t*>() == *right.get_ptr<const Json::number_unsigned_t*>();
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(*left.get_ptr<const Json::number_float_t*>()) ==
             std::bit_cast<std::uint64_t>(*right.get_ptr<const Json::number_float_t*>());
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    default:
      return left == right;
  }
}

DMContent tool_entry(const vorn_core::Tool& tool) {
  DMValue::Mapping entry;
  entry.reserve(3);
  entry.emplace_back(std::string(Key::NAME), tool.name);
  entry.emplace_back(std::string(Key::DESCRIPTION), tool.description ? DMValue(*tool.description) : DMValue());
  entry.emplace_back(std::string(Key::INPUT_SCHEMA), schema::dm_value_from_json(tool.input_schema));
  return DMContent(std::move(entry));
}

}  // namespace dm_tool_selector_detail

class DMToolSelector::ToolEntryCache {
 public:
  // The shared state entry of `tool`, made now unless a current one is kept.
  DMContent entry_of(const ToolPtr& tool) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(tool.get());
    if (found != entries_.end()) {
      Entry& kept = found->second;
      // The same object (not a new one at a freed address) with the same content.
      if (!kept.tool.owner_before(tool) && !tool.owner_before(kept.tool) && !kept.tool.expired() &&
          kept.name == tool->name && kept.description == tool->description &&
          dm_tool_selector_detail::converts_alike(kept.schema, tool->input_schema)) {
        return kept.entry;
      }
    }
    if (found == entries_.end() && entries_.size() >= kPruneAt) drop_expired();
    Entry fresh{.tool = tool,
                .name = tool->name,
                .description = tool->description,
                .schema = tool->input_schema,
                .entry = DMValue::shared(dm_tool_selector_detail::tool_entry(*tool))};
    DMContent entry = fresh.entry;
    entries_.insert_or_assign(tool.get(), std::move(fresh));
    return entry;
  }

 private:
  // Entries of tools that are gone are dropped once the cache has grown this large.
  static constexpr std::size_t kPruneAt = 1024;

  struct Entry {
    std::weak_ptr<const vorn_core::Tool> tool;
    std::string name;
    std::optional<std::string> description;
    nlohmann::ordered_json schema;
    DMContent entry;
  };

  void drop_expired() {
    std::erase_if(entries_, [](const auto& item) { return item.second.tool.expired(); });
    // Still full of live tools: start over rather than grow without bound.
    if (entries_.size() >= kPruneAt) entries_.clear();
  }

  std::mutex mutex_;
  std::unordered_map<const vorn_core::Tool*, Entry> entries_;
};

const DMQuestion& default_relevance_question() {
  static const DMQuestion question = DMQuestion::noul(
      "Could this candidate tool be needed at any stage of fulfilling the request?",
      schema::DMCriteriaMapping{{std::string(Key::TRUE), DMContent("The candidate tool may be needed for the request.")},
                                {std::string(Key::FALSE), DMContent("The candidate tool is not needed for the request.")}});
  return question;
}

DMToolSelector::DMToolSelector(std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker, double threshold,
                               std::optional<DMQuestion> relevance_question)
    : BaseToolSelector("DMToolSelector"),
      dm_invoker_(std::move(dm_invoker)),
      threshold_(threshold),
      relevance_question_(relevance_question ? std::move(*relevance_question) : default_relevance_question()),
      shared_instructions_(DMValue::shared(relevance_question_.instructions)),
      shared_task_(DMValue::shared(DMContent(std::string(TARGET_TOOL_TASK)))),
      shared_criteria_(dm_tool_selector_detail::with_shared_descriptions(relevance_question_.criteria)),
      tool_entries_(std::make_shared<ToolEntryCache>()) {
  // A null invoker would fail only at the first selection, far from the mistake.
  if (!dm_invoker_) {
    throw RizurodezValueError("dm_invoker must not be null. Pass a decision model invoker and retry.");
  }
  if (!std::isfinite(threshold) || threshold < 0.0 || threshold > 1.0) {
    throw RizurodezValueError("threshold must be a finite number between 0 and 1. Set a value within that range.");
  }
  if (relevance_question_.type != schema::DMQuestionType::NOUL) {
    throw RizurodezValueError("relevance_question must be a `noul` question. Pass a `noul` question instead.");
  }
}

boost::asio::awaitable<std::vector<ToolPtr>> DMToolSelector::select(std::vector<schema::Message> messages,
                                                                    std::vector<ToolPtr> tools) {
  return select(std::move(messages), std::move(tools), std::nullopt);
}

boost::asio::awaitable<std::vector<ToolPtr>> DMToolSelector::select(std::vector<schema::Message> messages,
                                                                    std::vector<ToolPtr> tools,
                                                                    std::optional<std::int64_t> max_tools) {
  _validate_input(messages, tools, max_tools);
  if (tools.empty()) co_return std::vector<ToolPtr>{};

  DMContent state = _build_state(messages, tools, tool_entries_.get());
  schema::DMQuestions questions = _build_questions(tools);
  // The invoker is held for the call, so the selector's invoker may be replaced meanwhile.
  std::shared_ptr<dm_invoker::BaseDMInvoker> invoker = dm_invoker_;
  schema::DMOutput output = co_await invoker->invoke(std::move(state), std::move(questions));
  const std::vector<double> probabilities = _extract_probabilities(output, tools.size());

  std::vector<std::size_t> selected;
  selected.reserve(tools.size());
  for (std::size_t position = 0; position < probabilities.size(); ++position) {
    if (probabilities[position] >= threshold_) selected.push_back(position);
  }
  if (max_tools && selected.size() > static_cast<std::size_t>(*max_tools)) {
    // Most probable first; a stable sort keeps the earlier candidate ahead on a tie.
    std::stable_sort(selected.begin(), selected.end(), [&probabilities](std::size_t left, std::size_t right) {
      return probabilities[left] > probabilities[right];
    });
    selected.resize(static_cast<std::size_t>(*max_tools));
    std::sort(selected.begin(), selected.end());
  }
  std::vector<ToolPtr> result;
  result.reserve(selected.size());
  for (std::size_t position : selected) result.push_back(std::move(tools[position]));
  co_return result;
}

DMContent DMToolSelector::_build_state(const std::vector<schema::Message>& messages, const std::vector<ToolPtr>& tools,
                                       ToolEntryCache* cache) {
  DMValue::Sequence message_entries;
  message_entries.reserve(messages.size());
  for (const auto& message : messages) {
    DMValue::Sequence contents;
    contents.reserve(message.contents.size());
    for (const auto& content : message.contents) contents.emplace_back(_serialize_content(content));
    DMValue::Mapping entry;
    entry.reserve(2);
    entry.emplace_back(std::string(Key::ROLE), std::string(to_string(message.role)));
    entry.emplace_back(std::string(Key::CONTENTS), std::move(contents));
    message_entries.emplace_back(std::move(entry));
  }
  DMValue::Sequence tool_entries;
  tool_entries.reserve(tools.size());
  for (const auto& tool : tools) {
    tool_entries.push_back(cache ? cache->entry_of(tool) : dm_tool_selector_detail::tool_entry(*tool));
  }
  DMValue::Mapping state;
  state.reserve(2);
  state.emplace_back(std::string(Key::MESSAGES), std::move(message_entries));
  state.emplace_back(std::string(Key::TOOLS), std::move(tool_entries));
  return DMContent(std::move(state));
}

schema::DMQuestions DMToolSelector::_build_questions(const std::vector<ToolPtr>& tools) const {
  schema::DMQuestions questions;
  questions.reserve(tools.size());
  for (std::size_t position = 0; position < tools.size(); ++position) {
    DMValue::Mapping instructions;
    instructions.reserve(4);
    instructions.emplace_back(std::string(Key::QUESTION), shared_instructions_);
    instructions.emplace_back(std::string(Key::CANDIDATE_INDEX), static_cast<std::int64_t>(position));
    instructions.emplace_back(std::string(Key::CANDIDATE_NAME), tools[position]->name);
    instructions.emplace_back(std::string(Key::TASK), shared_task_);
    questions.emplace_back(dm_tool_selector_detail::question_name(position),
                           DMQuestion({.type = schema::DMQuestionType::NOUL,
                                       .instructions = DMContent(std::move(instructions)),
                                       .criteria = shared_criteria_}));
  }
  return questions;
}

std::string DMToolSelector::_serialize_content(const schema::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  if (const auto* tool_call = std::get_if<schema::ToolCall>(&content)) return "[tool call: " + tool_call->name + "]";
  if (std::holds_alternative<schema::ToolResult>(content)) return "[tool result omitted]";
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&content); attachment && *attachment) {
    return "[attachment omitted]";
  }
  if (std::holds_alternative<schema::Thinking>(content)) return "[reasoning omitted]";
  // An attachment slot holding no attachment is the one content of no kind.
  throw RizurodezTypeError("Unsupported message content type 'NoneType'. Provide canonical Message content and retry.");
}

std::vector<double> DMToolSelector::_extract_probabilities(const schema::DMOutput& output, std::size_t tool_count) {
  // Answers by position; a name that is no question asked, a repeated one or a missing
  // one means the answers do not match the questions.
  std::vector<const schema::DMAnswer*> by_position(tool_count, nullptr);
  bool matches = output.answers.size() == tool_count;
  for (const auto& [name, answer] : output.answers) {
    if (!matches) break;
    auto position = dm_tool_selector_detail::position_of(name, tool_count);
    if (!position || by_position[*position]) {
      matches = false;
      break;
    }
    by_position[*position] = &answer;
  }
  if (!matches) {
    throw RizurodezTypeError(
        "The answer keys do not match the requested tool relevance questions. Please retry the invocation.");
  }
  std::vector<double> probabilities;
  probabilities.reserve(tool_count);
  for (std::size_t position = 0; position < tool_count; ++position) {
    const auto* noul = std::get_if<schema::NoulAnswer>(by_position[position]);
    if (!noul) {
      throw RizurodezTypeError("The model didn't return a NoulAnswer for answer '" +
                               dm_tool_selector_detail::question_name(position) + "'. Please retry the invocation.");
    }
    probabilities.push_back(noul->noul);
  }
  return probabilities;
}

}  // namespace vorn_rizurodez::tool_selector
