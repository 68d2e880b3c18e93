#include "vorn_rizurodez/tool_selector/dm_tool_selector.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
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

template <class Word>
Word load_word(const char* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Whether two texts hold the same bytes. Schemas are checked on every selection and their
// texts are mostly keys of a few bytes, for which a call of memcmp costs more than the
// comparison itself: whole words are compared, the last one overlapping the one before.
inline bool same_text(std::string_view left, std::string_view right) {
  const std::size_t size = left.size();
  if (size != right.size()) return false;
  const char* a = left.data();
  const char* b = right.data();
  if (size >= 8) {
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      if (load_word<std::uint64_t>(a + at) != load_word<std::uint64_t>(b + at)) return false;
    }
    return load_word<std::uint64_t>(a + size - 8) == load_word<std::uint64_t>(b + size - 8);
  }
  if (size >= 4) {
    return load_word<std::uint32_t>(a) == load_word<std::uint32_t>(b) &&
           load_word<std::uint32_t>(a + size - 4) == load_word<std::uint32_t>(b + size - 4);
  }
  for (std::size_t at = 0; at < size; ++at) {
    if (a[at] != b[at]) return false;
  }
  return true;
}

// What a tool's state entry is made from (name, description, input schema), written flat
// into one block, so that telling whether a tool still holds it walks the tool once and
// reads the block front to back. A value is written as its kind, then a text as its size
// and bytes, a number as its bits (an integer is not a float of the same size), an object
// as its size and each key and value, an array as its size and each item.
class ToolSnapshot {
 public:
  ToolSnapshot() = default;
  explicit ToolSnapshot(const vorn_core::Tool& tool) {
    write_text(tool.name);
    bytes_ += static_cast<char>(tool.description.has_value());
    if (tool.description) write_text(*tool.description);
    write(tool.input_schema);
  }

  // Whether `tool` holds what this was written from. Reads only as far as both agree, so
  // every read stays within what was written.
  bool matches(const vorn_core::Tool& tool) const {
    if (bytes_.empty()) return false;
    const char* at = bytes_.data();
    if (!read_text(tool.name, at)) return false;
    if (*at++ != static_cast<char>(tool.description.has_value())) return false;
    if (tool.description && !read_text(*tool.description, at)) return false;
    return read(tool.input_schema, at);
  }

 private:
  using Json = nlohmann::ordered_json;

  void write_size(std::size_t size) { bytes_.append(reinterpret_cast<const char*>(&size), sizeof size); }
  void write_text(std::string_view text) {
    write_size(text.size());
    bytes_ += text;
  }
  template <class Number>
  void write_bits(Number number) {
    bytes_.append(reinterpret_cast<const char*>(&number), sizeof number);
  }

  void write(const Json& value) {
    bytes_ += static_cast<char>(value.type());
    switch (value.type()) {
      case Json::value_t::object:
        write_size(value.size());
        for (const auto& [key, member] : *value.get_ptr<const Json::object_t*>()) {
          write_text(key);
          write(member);
        }
        break;
      case Json::value_t::array:
        write_size(value.size());
        for (const auto& item : *value.get_ptr<const Json::array_t*>()) write(item);
        break;
      case Json::value_t::string:
        write_text(*value.get_ptr<const Json::string_t*>());
        break;
      case Json::value_t::boolean:
        bytes_ += static_cast<char>(*value.get_ptr<const Json::boolean_t*>());
        break;
      case Json::value_t::number_integer:
        write_bits(*value.get_ptr<const Json::number_integer_t*>());
        break;
      case Json::value_t::number_unsigned:
        write_bits(*value.get_ptr<const Json::number_unsigned_t*>());
        break;
      case Json::value_t::number_float:
        write_bits(*value.get_ptr<const Json::number_float_t*>());
        break;
      default:  // null and discarded hold nothing; binary values never match (they convert to nothing)
        break;
    }
  }

  static std::size_t read_size(const char*& at) {
    const auto size = load_word<std::size_t>(at);
    at += sizeof size;
    return size;
  }
  static bool read_text(std::string_view text, const char*& at) {
    const std::size_t size = read_size(at);
    if (!same_text(text, std::string_view(at, size))) return false;
    at += size;
    return true;
  }
  template <class Number>
  static bool read_bits(Number number, const char*& at) {
    const bool same = std::memcmp(&number, at, sizeof number) == 0;
    at += sizeof number;
    return same;
  }

  // One value. Texts, numbers and booleans (most of a schema) are read in place; only
  // objects and arrays call out, so a member costs no call of its own.
  static bool read(const Json& value, const char*& at) {
    const Json::value_t kind = value.type();
    if (*at++ != static_cast<char>(kind)) return false;
    switch (kind) {
      case Json::value_t::string:
        return read_text(*value.get_ptr<const Json::string_t*>(), at);
      case Json::value_t::object:
        return read_object(*value.get_ptr<const Json::object_t*>(), at);
      case Json::value_t::array:
        return read_array(*value.get_ptr<const Json::array_t*>(), at);
      case Json::value_t::boolean:
        return *at++ == static_cast<char>(*value.get_ptr<const Json::boolean_t*>());
      case Json::value_t::number_integer:
        return read_bits(*value.get_ptr<const Json::number_integer_t*>(), at);
      case Json::value_t::number_unsigned:
        return read_bits(*value.get_ptr<const Json::number_unsigned_t*>(), at);
      case Json::value_t::number_float:
        return read_bits(*value.get_ptr<const Json::number_float_t*>(), at);
      case Json::value_t::null:
      case Json::value_t::discarded:
        return true;
      default:
        return false;
    }
  }
  [[gnu::noinline]] static bool read_object(const Json::object_t& members, const char*& at) {
    if (read_size(at) != members.size()) return false;
    for (const auto& [key, member] : members) {
      if (!read_text(key, at) || !read(member, at)) return false;
    }
    return true;
  }
  [[gnu::noinline]] static bool read_array(const Json::array_t& items, const char*& at) {
    if (read_size(at) != items.size()) return false;
    for (const auto& item : items) {
      if (!read(item, at)) return false;
    }
    return true;
  }

  std::string bytes_;
};

// Each candidate's positive-outcome probability into `probabilities` (one per candidate,
// in candidate order). A name that is no question asked, a repeated one or a missing one
// means the answers do not match the questions; then an answer that is not a NoulAnswer is
// reported, the first in candidate order.
void read_probabilities(const schema::DMOutput& output, std::vector<double>& probabilities) {
  const std::size_t tool_count = probabilities.size();
  enum class Answered : std::uint8_t { NOT_YET, NOUL, OTHER };
  std::vector<Answered> answered(tool_count, Answered::NOT_YET);
  bool matches = output.answers.size() == tool_count;
  for (const auto& [name, answer] : output.answers) {
    if (!matches) break;
    auto position = position_of(name, tool_count);
    if (!position || answered[*position] != Answered::NOT_YET) {
      matches = false;
      break;
    }
    if (const auto* noul = std::get_if<schema::NoulAnswer>(&answer)) {
      answered[*position] = Answered::NOUL;
      probabilities[*position] = noul->noul;
    } else {
      answered[*position] = Answered::OTHER;
    }
  }
  if (!matches) {
    throw RizurodezTypeError(
        "The answer keys do not match the requested tool relevance questions. Please retry the invocation.");
  }
  for (std::size_t position = 0; position < tool_count; ++position) {
    if (answered[position] == Answered::OTHER) {
      throw RizurodezTypeError("The model didn't return a NoulAnswer for answer '" + question_name(position) +
                               "'. Please retry the invocation.");
    }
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
  // The catalogue of the state, one entry per tool in order. Kept entries serve tools that
  // have not changed since; when every tool is the one kept at the same place by the last
  // call, unchanged, the catalogue made then is shared again.
  DMContent catalogue_of(const std::vector<ToolPtr>& tools) {
    std::lock_guard lock(mutex_);
    if (last_catalogue_ && last_order_.size() == tools.size() &&
        std::equal(tools.begin(), tools.end(), last_order_.begin(),
                   [](const ToolPtr& tool, const Entry* kept) { return kept->made_from(tool); })) {
      return *last_catalogue_;
    }
    // Forgotten first: should a conversion below fail, entries already remade no longer
    // match the last catalogue.
    last_catalogue_.reset();
    last_order_.clear();
    if (entries_.size() >= kPruneAt) drop_expired();
    DMValue::Sequence catalogue;
    catalogue.reserve(tools.size());
    std::vector<const Entry*> order;
    order.reserve(tools.size());
    for (const auto& tool : tools) {
      const Entry& kept = entry_of(tool);
      catalogue.push_back(kept.entry);
      order.push_back(&kept);
    }
    last_catalogue_ = DMValue::shared(DMContent(std::move(catalogue)));
    last_order_ = std::move(order);
    return *last_catalogue_;
  }

 private:
  // Entries of tools that are gone are dropped once the cache has grown this large.
  static constexpr std::size_t kPruneAt = 1024;

  struct Entry {
    std::weak_ptr<const vorn_core::Tool> tool;
    const vorn_core::Tool* address = nullptr;
    dm_tool_selector_detail::ToolSnapshot content;
    DMContent entry;

    // The same object (not a new one at a freed address) with the same content.
    bool made_from(const ToolPtr& current) const {
      return address == current.get() && !tool.owner_before(current) && !current.owner_before(tool) &&
             content.matches(*current);
    }
  };

  // The kept entry of `tool`, made now unless a current one is kept.
  const Entry& entry_of(const ToolPtr& tool) {
    auto [found, is_new] = entries_.try_emplace(tool.get());
    Entry& kept = found->second;
    if (!is_new && kept.made_from(tool)) return kept;
    kept = Entry{.tool = tool,
                 .address = tool.get(),
                 .content = dm_tool_selector_detail::ToolSnapshot(*tool),
                 .entry = DMValue::shared(dm_tool_selector_detail::tool_entry(*tool))};
    return kept;
  }

  void drop_expired() {
    std::erase_if(entries_, [](const auto& item) { return item.second.tool.expired(); });
    // Still full of live tools: start over rather than grow without bound.
    if (entries_.size() >= kPruneAt) entries_.clear();
  }

  std::mutex mutex_;
  // Node-based, so an entry stays where it is while others come and go.
  std::unordered_map<const vorn_core::Tool*, Entry> entries_;
  std::vector<const Entry*> last_order_;
  std::optional<DMContent> last_catalogue_;
};

class DMToolSelector::QuestionCache {
 public:
  // One question per tool, in order, named after its position. `make(position, tool_name)`
  // makes a question; the one kept for a position is copied again while that position's
  // tool has the same name.
  template <class Make>
  schema::DMQuestions questions_for(const std::vector<ToolPtr>& tools, const Make& make) {
    using dm_tool_selector_detail::question_name;
    schema::DMQuestions questions;
    questions.reserve(tools.size());
    std::lock_guard lock(mutex_);
    for (std::size_t position = 0; position < tools.size(); ++position) {
      const std::string& tool_name = tools[position]->name;
      if (position >= kMaxKept) {
        questions.emplace_back(question_name(position), make(position, tool_name));
        continue;
      }
      if (position == kept_.size()) {
        kept_.push_back(Kept{.tool_name = tool_name, .question = {question_name(position), make(position, tool_name)}});
      } else if (!dm_tool_selector_detail::same_text(kept_[position].tool_name, tool_name)) {
        DMQuestion remade = make(position, tool_name);
        kept_[position].question.second = std::move(remade);
        kept_[position].tool_name = tool_name;
      }
      questions.push_back(kept_[position].question);
    }
    return questions;
  }

 private:
  // Positions past this many are made anew on every call.
  static constexpr std::size_t kMaxKept = 1024;

  struct Kept {
    std::string tool_name;
    std::pair<std::string, DMQuestion> question;
  };

  std::mutex mutex_;
  std::vector<Kept> kept_;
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
      tool_entries_(std::make_shared<ToolEntryCache>()),
      kept_questions_(std::make_shared<QuestionCache>()) {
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
  // The working arrays of reading the answers are made before the request: a large block
  // asked for right after the invoker has freed the request makes the allocator merge every
  // small block it just freed, and the next request's small blocks must be carved anew.
  std::vector<double> probabilities(tools.size());
  std::vector<std::size_t> selected;
  selected.reserve(tools.size());
  schema::DMOutput output = co_await invoker->invoke(std::move(state), std::move(questions));
  dm_tool_selector_detail::read_probabilities(output, probabilities);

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
  // The kept tools move to the front of the caller's list, in order, which is the result.
  std::size_t kept = 0;
  for (std::size_t position : selected) {
    if (position != kept) tools[kept] = std::move(tools[position]);
    ++kept;
  }
  tools.resize(kept);
  co_return std::move(tools);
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
  DMContent catalogue;
  if (cache) {
    catalogue = cache->catalogue_of(tools);
  } else {
    DMValue::Sequence entries;
    entries.reserve(tools.size());
    for (const auto& tool : tools) entries.push_back(dm_tool_selector_detail::tool_entry(*tool));
    catalogue = DMContent(std::move(entries));
  }
  DMValue::Mapping state;
  state.reserve(2);
  state.emplace_back(std::string(Key::MESSAGES), std::move(message_entries));
  state.emplace_back(std::string(Key::TOOLS), std::move(catalogue));
  return DMContent(std::move(state));
}

schema::DMQuestions DMToolSelector::_build_questions(const std::vector<ToolPtr>& tools) const {
  auto make = [this](std::size_t position, const std::string& tool_name) {
    DMValue::Mapping instructions;
    instructions.reserve(4);
    instructions.emplace_back(std::string(Key::QUESTION), shared_instructions_);
    instructions.emplace_back(std::string(Key::CANDIDATE_INDEX), static_cast<std::int64_t>(position));
    instructions.emplace_back(std::string(Key::CANDIDATE_NAME), tool_name);
    instructions.emplace_back(std::string(Key::TASK), shared_task_);
    return DMQuestion({.type = schema::DMQuestionType::NOUL,
                       .instructions = DMValue::shared(DMContent(std::move(instructions))),
                       .criteria = shared_criteria_});
  };
  return kept_questions_->questions_for(tools, make);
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
  std::vector<double> probabilities(tool_count);
  dm_tool_selector_detail::read_probabilities(output, probabilities);
  return probabilities;
}

}  // namespace vorn_rizurodez::tool_selector
