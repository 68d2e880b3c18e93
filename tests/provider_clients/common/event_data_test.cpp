/*
 * Tests two fast readers of event data against nlohmann's general parser. parse_event_data builds
 * a whole object or declines, and read_event_fields reports only the "type" and "delta" members.
 * One shared table of texts states which texts the fast builder must take. Each acceptance must
 * match the general parser's value, member order and value kinds, and each refusal must leave the
 * output untouched. Further tests try every prefix and every one-byte change of those texts, so
 * that a cut or garbled stream is never accepted with a result the general parser would not give.
 * The field reader is then held to the fast builder, with one EventFields reused across reads.
 */
#include "provider_clients/common/event_data.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace provider_clients {
namespace {

using Json = nlohmann::ordered_json;

// What the fast reader must agree with: the general parser's object, or nothing.
void expect_same_as_general_parser(std::string_view text, const Json& fast) {
  // With exceptions off, a failed parse gives a discarded value. Since the fast reader accepted
  // this text, the general parser must accept it too.
  const Json general = Json::parse(text, nullptr, false);
  ASSERT_FALSE(general.is_discarded()) << text;
  // This equality compares numbers across kinds, so 5 equals 5.0; the loop below also checks each
  // member's key and type in order.
  EXPECT_EQ(fast, general) << text;
  // A fatal check, so that the paired walk below cannot step past the end of the general object.
  ASSERT_EQ(fast.size(), general.size()) << text;
  auto general_member = general.begin();
  // Both iterators advance together; ordered_json keeps members in written order, so this also
  // checks that the fast reader kept that order.
  for (auto member = fast.begin(); member != fast.end(); ++member, ++general_member) {
    EXPECT_EQ(member.key(), general_member.key()) << text;
    EXPECT_EQ(member->type(), general_member->type()) << text << " member " << member.key();
  }
}

// One row of the shared table: a label for traces, the event text, and whether parse_event_data
// must build it.
struct DataCase {
  std::string_view name;
  std::string text;
  bool is_read_fast;  // false: left to the general parser
};

// Built once and shared, so every table-driven test below runs over the same texts.
const std::vector<DataCase>& data_cases() {
  // Rows above the blank line are flat event shapes; rows below it probe nested values, numbers
  // and malformed text. Some texts the general parser accepts are still left to it: 17 levels of
  // nesting, a repeated key, integers of 19 or more digits, and numbers beyond the double. By
  // these rows, the fast reader takes at most 16 levels and integers of up to 18 digits.
  static const std::vector<DataCase> cases = {
      {"text delta",
       R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_0a1b2c3d4e5f6a7b","output_index":0,"content_index":0,"delta":" world"})",
       true},
      {"members in another order", R"({"delta":"hi","content_index":2,"type":"response.reasoning_summary_text.delta","output_index":1})",
       true},
      {"unknown members of every scalar kind",
       R"({"type":"response.output_text.delta","obfuscation":"xY","flag":true,"off":false,"none":null,"n":-12,"z":-0,"delta":"a"})",
       true},
      {"whitespace everywhere", " \t\r\n{ \"type\" :\n\"response.output_text.delta\" ,\t\"delta\"\r: \"a b\" , \"sequence_number\" : 7 }\n ",
       true},
      {"newline, quote, backslash, slash, control escapes", R"({"type":"t","delta":"a\nb\"c\\d\/e\bf\fg\rh\ti"})", true},
      {"unicode escapes", R"({"type":"t","delta":"\u00e9\u4e2D\u0041\u0000end"})", true},
      {"surrogate pair", R"({"type":"t","delta":"smile \ud83d\ude00!"})", true},
      {"raw UTF-8 of every length", "{\"type\":\"t\",\"delta\":\"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBF\xBF\"}", true},
      {"empty strings and empty key", R"({"":"","delta":""})", true},
      {"empty object", "{}", true},
      {"largest integer read fast", R"({"sequence_number":999999999999999999,"n":-999999999999999999})", true},
      {"function call arguments delta",
       R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":1,"delta":"{\"city\": \"Par"})", true},

      {"delta that is a number", R"({"type":"response.output_text.delta","delta":5})", true},
      {"delta that is an object", R"({"type":"response.output_text.delta","delta":{"text":"a"}})", true},
      {"delta that is a list", R"({"type":"response.output_text.delta","delta":["a"]})", true},
      {"empty logprobs list", R"({"type":"response.output_text.delta","delta":"a","logprobs":[]})", true},
      {"nested lists and objects",
       R"({"type":"t","logprobs":[{"token":"aé","bytes":[97,195,169],"top":[]},null,true,[ [ ] ]],"o":{ "k" : { } }})", true},
      {"nesting 16 levels deep (the object and 15 lists)", R"({"a":[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]})", true},
      {"nesting 17 levels deep", R"({"a":[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]})", false},
      {"fraction inside a list", R"({"type":"t","logprobs":[{"logprob":-0.25}]})", true},
      {"repeated key inside a nested object", R"({"type":"t","o":{"k":1,"k":2}})", false},
      {"unclosed list", R"({"type":"t","logprobs":[})", false},
      {"trailing comma in a list", R"({"type":"t","logprobs":[1,]})", false},
      {"list closed by a brace", R"({"type":"t","logprobs":[1}})", false},
      {"number with a fraction", R"({"type":"t","n":1.5})", true},
      {"number with an exponent", R"({"type":"t","n":1e3})", true},
      {"numbers of every written form",
       R"({"a":0.1,"b":-0.0,"c":1.0,"d":2.5E-3,"e":-7e+2,"f":123456789012345678901234567890.5,"g":1e308,"h":0.30000000000000004})",
       true},
      {"exponent beyond the double", R"({"type":"t","n":1e400})", false},
      {"fraction without digits", R"({"type":"t","n":1.})", false},
      {"fraction without a leading digit", R"({"type":"t","n":.5})", false},
      {"exponent without digits", R"({"type":"t","n":1e+})", false},
      {"leading zero before a fraction", R"({"type":"t","n":01.5})", false},
      {"integer of 19 digits", R"({"type":"t","n":1234567890123456789})", false},
      {"integer too large for any type", R"({"type":"t","n":123456789012345678901234567890})", false},
      {"repeated key", R"({"type":"a","delta":"x","type":"b"})", false},
      {"truncated object", R"({"type":"response.output_text.delta","delta":"ab)", false},
      {"truncated after a member", R"({"type":"response.output_text.delta","delta":"ab",)", false},
      {"trailing comma", R"({"type":"t",})", false},
      {"text after the object", R"({"type":"t"} x)", false},
      {"two objects", R"({"type":"t"}{"type":"u"})", false},
      {"not an object", R"("response.output_text.delta")", false},
      {"list", R"([{"type":"t"}])", false},
      {"single quotes", R"({'type':'t'})", false},
      {"unknown escape", R"({"type":"t","delta":"a\qb"})", false},
      {"short unicode escape", R"({"type":"t","delta":"\u12"})", false},
      {"bad hex digit", R"({"type":"t","delta":"\u12G4"})", false},
      {"lone high surrogate", R"({"type":"t","delta":"\ud83d!"})", false},
      {"high surrogate then a plain escape", R"({"type":"t","delta":"\ud83d\u0041"})", false},
      {"lone low surrogate", R"({"type":"t","delta":"\ude00"})", false},
      {"raw control character", "{\"type\":\"t\",\"delta\":\"a\tb\"}", false},
      {"overlong UTF-8", "{\"type\":\"t\",\"delta\":\"\xC0\xAF\"}", false},
      {"UTF-8 surrogate", "{\"type\":\"t\",\"delta\":\"\xED\xA0\x80\"}", false},
      {"UTF-8 beyond the last code point", "{\"type\":\"t\",\"delta\":\"\xF4\x90\x80\x80\"}", false},
      {"cut UTF-8 sequence", "{\"type\":\"t\",\"delta\":\"\xE4\xB8\"}", false},
      {"stray continuation byte", "{\"type\":\"t\",\"delta\":\"\x80\"}", false},
      {"leading zero", R"({"type":"t","n":01})", false},
      {"minus alone", R"({"type":"t","n":-})", false},
      {"misspelt literal", R"({"type":"t","ok":tru})", false},
      {"uppercase literal", R"({"type":"t","ok":True})", false},
      {"byte order mark", "\xEF\xBB\xBF{\"type\":\"t\"}", false},
      {"unquoted key", R"({type:"t"})", false},
      {"missing colon", R"({"type" "t"})", false},
  };
  return cases;
}

TEST(EventData, ReadsEventDataExactlyAsTheGeneralParserAndLeavesTheRestToIt) {
  for (const DataCase& data_case : data_cases()) {
    SCOPED_TRACE(std::string(data_case.name));
    // Seeded with a marker list, so a refusal that wrote anything into the output shows up as a
    // changed value.
    Json fast = Json::array({"untouched"});
    const bool is_read = parse_event_data(data_case.text, fast);
    // The fast reader must take exactly the rows marked, neither more nor fewer.
    EXPECT_EQ(is_read, data_case.is_read_fast);
    if (is_read) {
      expect_same_as_general_parser(data_case.text, fast);
    } else {
      EXPECT_EQ(fast, Json::array({"untouched"}));
    }
  }
}

// Every prefix of every case (as a stream cut anywhere would deliver it): whatever the fast
// reader accepts, the general parser accepts with the same result.
TEST(EventData, NoPrefixIsAcceptedThatTheGeneralParserWouldRejectOrReadDifferently) {
  for (const DataCase& data_case : data_cases()) {
    // Lengths run from 0 to the full size inclusive, so both the empty text and the whole text are
    // tried.
    for (std::size_t length = 0; length <= data_case.text.size(); ++length) {
      const std::string_view prefix = std::string_view(data_case.text).substr(0, length);
      Json fast;
      // Only acceptances are checked here: refusing a prefix is always allowed, since the general
      // parser is left to handle it.
      if (parse_event_data(prefix, fast)) {
        SCOPED_TRACE(std::string(data_case.name) + ", first " + std::to_string(length) + " bytes");
        expect_same_as_general_parser(prefix, fast);
      }
    }
  }
}

// What the field reader says of a member, from the object the general parser builds.
EventMember member_of(const Json& object, std::string_view key) {
  // Maps the general parser's member to the four EventMember outcomes; a number, a list, an object
  // or a boolean all count as other.
  const auto found = object.find(key);
  if (found == object.end()) return EventMember::absent;
  if (found->is_null()) return EventMember::null;
  return found->is_string() ? EventMember::text : EventMember::other;
}

void expect_fields_of(std::string_view text, const EventFields& fields) {
  Json built;
  // The fast builder must take any text the field reader took, so field reading never accepts more
  // than the strict reader does.
  ASSERT_TRUE(parse_event_data(text, built)) << text;
  expect_same_as_general_parser(text, built);
  EXPECT_EQ(fields.type, member_of(built, "type")) << text;
  EXPECT_EQ(fields.delta, member_of(built, "delta")) << text;
  // type_text is compared only when type is text. Since one EventFields is reused across reads, it
  // may still hold an earlier text when the outcome is something else.
  if (fields.type == EventMember::text) {
    EXPECT_EQ(fields.type_text, built["type"].get<std::string>()) << text;
  }
  if (fields.delta == EventMember::text) {
    EXPECT_EQ(fields.delta_text, built["delta"].get<std::string>()) << text;
  }
}

// The field reader takes a text only when the strict reader does, and then agrees with the
// object it builds; one EventFields is read into throughout, as a stream does.
TEST(EventData, FieldsAreReadOnlyFromDataTheStrictReaderTakesAndAgreeWithIt) {
  // Declared outside the loops, so each read starts from whatever the previous read left, as it
  // would in a stream.
  EventFields fields;
  for (const DataCase& data_case : data_cases()) {
    for (std::size_t length = 0; length <= data_case.text.size(); ++length) {
      const std::string_view prefix = std::string_view(data_case.text).substr(0, length);
      if (read_event_fields(prefix, fields)) {
        SCOPED_TRACE(std::string(data_case.name) + ", first " + std::to_string(length) + " bytes");
        expect_fields_of(prefix, fields);
      }
    }
  }
}

// Each case with one byte replaced by a byte that matters to the grammar, or dropped: the
// field reader takes a text only when the strict reader takes it, agrees with it then, and
// takes every flat text (no object inside, no escape) that the strict reader takes.
TEST(EventData, FieldsOfEveryOneByteChangeAgreeWithTheStrictReader) {
  // Bytes the grammar cares about: quote, backslash, separators, brackets, space and tab, the
  // characters 0, - and 9, e, . and +, the first letters of literals and the u of escapes, a stray
  // continuation byte, two UTF-8 lead bytes, a control byte and NUL. NUL is appended separately
  // because a string literal would end at it.
  const std::string replacements = std::string("\"\\,:{}[] \t0-9e.+ntfu") + "\x80\xC3\xE4\x01" + std::string(1, '\0');
  EventFields fields;
  // Counts the field reader's acceptances; without it, a reader that refused everything would pass
  // with nothing checked.
  std::size_t read_count = 0;
  for (const DataCase& data_case : data_cases()) {
    for (std::size_t position = 0; position < data_case.text.size(); ++position) {
      std::vector<std::string> changed;
      for (const char replacement : replacements) {
        std::string text = data_case.text;
        text[position] = replacement;
        changed.push_back(std::move(text));
      }
      // Besides each replacement, the variant with the byte dropped altogether.
      changed.push_back(std::string(data_case.text).erase(position, 1));
      for (const std::string& text : changed) {
        Json built;
        // The builder's verdict is kept so that the field reader's refusals can be judged against
        // it.
        const bool is_built = parse_event_data(text, built);
        if (read_event_fields(text, fields)) {
          ++read_count;
          SCOPED_TRACE(std::string(data_case.name) + ", changed at byte " + std::to_string(position));
          expect_fields_of(text, fields);
        } else if (is_built) {
          // Flat means no second '{' after the first, that is no object nested inside a member. A
          // flat text with no backslash that the builder takes must also be taken by the field
          // reader.
          const bool is_flat = text.find('{', text.find('{') + 1) == std::string::npos;
          EXPECT_FALSE(is_flat && text.find('\\') == std::string::npos) << "a flat text left to the builder: " << text;
        }
      }
    }
  }
  // Requires more than a thousand changed texts to be read, so the agreement checks above actually
  // ran.
  EXPECT_GT(read_count, 1000u);
}

TEST(EventData, FieldsAreReadFromFlatEventsAndLeftToTheBuilderOtherwise) {
  struct FieldsCase {
    std::string_view name;
    std::string text;
    bool is_read;
  };
  // These rows are judged by the field reader alone. Escaped keys, objects as members or inside
  // lists, repeated keys and numbers beyond the double are refused. Nulls, lists of lists,
  // fractions, raw UTF-8 keys and long texts are read.
  const std::vector<FieldsCase> cases = {
      {"text delta with an empty logprobs list",
       R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_0a1b","output_index":0,"content_index":0,"delta":" w\u00f6rld \"x\"","logprobs":[]})",
       true},
      {"null delta, type after it", R"({"delta":null,"type":"response.output_text.delta"})", true},
      {"no type", R"({"delta":"a"})", true},
      {"type that is no text, delta a list of lists", R"({"type":7,"delta":[[1,"a"],[]]})", true},
      {"key with raw UTF-8", "{\"t\xC3\xA9\":1,\"type\":\"t\"}", true},
      {"long texts", "{\"type\":\"t\",\"item_id\":\"" + std::string(300, 'x') + "\",\"delta\":\"" + std::string(100, 'y') + "\"}", true},
      {"escaped key (read by the builder)", R"({"\u0074ype":"t","delta":"a"})", false},
      {"repeated key written two ways", R"({"type":"a","\u0074ype":"b"})", false},
      {"member that is an object", R"({"type":"response.created","response":{"id":"r"}})", false},
      {"object inside a list", R"({"type":"t","logprobs":[{"token":"a"}]})", false},
      {"repeated key", R"({"delta":"a","delta":"b"})", false},
      {"fraction", R"({"type":"t","delta":"a","n":0.5,"e":-1.5e-3})", true},
      {"number beyond the double", R"({"type":"t","delta":"a","n":1e999})", false},
  };
  // Reused across rows, so a read must not depend on what the previous row left in it.
  EventFields fields;
  for (const FieldsCase& fields_case : cases) {
    SCOPED_TRACE(std::string(fields_case.name));
    const bool is_read = read_event_fields(fields_case.text, fields);
    EXPECT_EQ(is_read, fields_case.is_read);
    // Fields are checked only when the text is accepted.
    if (is_read) expect_fields_of(fields_case.text, fields);
  }
}

}  // namespace
}  // namespace provider_clients
