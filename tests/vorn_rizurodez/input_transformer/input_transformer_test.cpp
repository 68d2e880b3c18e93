#include <gtest/gtest.h>

#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/input_transformer.hpp"
#include "support/error_message.hpp"

namespace input = vorn_rizurodez::input_transformer;
namespace schema = vorn_rizurodez::schema;
using input::InputTransformerConfig;
using input::InputTransformerType;
using schema::Message;
using Json = nlohmann::ordered_json;
using vorn_rizurodez::exceptions::RizurodezValueError;

namespace {

TEST(FilterEmptyInputTransformer, DropsBlankTextsKeepsEverythingElseAndLeavesTheInputAlone) {
  auto image = std::make_shared<schema::Attachment>(schema::Attachment::Options{.mime_type = "image/png"});
  std::vector<Message> messages{
      Message::user({"", "   ", "\t\u00a0\u3000\u2028\x1c", "hi"}, Json{{"k", 1}}),
      Message::assistant(" keep my blanks "),
      Message::user(image),
      Message::assistant(schema::ToolCall({.id = "c", .name = "f"})),
      Message::user(schema::ToolResult{.id = "c", .output = ""}),
      Message::assistant(schema::Thinking{}),
      Message::user("\u200b\ufeff"),  // zero-width characters are not whitespace
  };
  const auto before = messages;
  auto result = input::FilterEmptyInputTransformer().transform(messages);
  EXPECT_EQ(messages, before);
  ASSERT_EQ(result.size(), messages.size());
  EXPECT_EQ(result[0], Message::user("hi", Json{{"k", 1}}));
  for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_EQ(result[i], messages[i]);
  EXPECT_TRUE(input::FilterEmptyInputTransformer().transform({}).empty());
}

TEST(FilterEmptyInputTransformer, AMessageLeftEmptyFailsTheWholeCall) {
  struct Case {
    Message message;
    std::string shown;
  };
  const Case cases[] = {
      {Message::system("\n"), "role=<MessageRole.SYSTEM: 'system'> contents=['\\n'] metadata={}"},
      {Message(Message::Options{.role = schema::MessageRole::USER}), "role=<MessageRole.USER: 'user'> contents=[] metadata={}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn_test::message_of([&] { input::FilterEmptyInputTransformer().transform({Message::user("ok"), c.message}); }),
              "Message must have at least one non-empty content. Invalid message: " + c.shown +
                  ". Add content to the message and retry.");
  }
}

TEST(InputTransformerConfig, AcceptedFormsAndTheirErrors) {
  EXPECT_EQ(InputTransformerConfig::from_config("filter_empty").type, InputTransformerType::FILTER_EMPTY);
  Json map{{"type", "identity"}};
  auto record = InputTransformerConfig::from_config(map);
  EXPECT_EQ(record.type, InputTransformerType::IDENTITY);
  EXPECT_EQ(record.kwargs, Json::object());
  EXPECT_EQ(map, (Json{{"type", "identity"}}));  // the caller's map keeps its type

  const std::string missing =
      "Missing the 'type' key in the input transformer configuration. Add the 'type' key and retry.";
  EXPECT_EQ(vorn_test::message_of([] { InputTransformerConfig::from_config(Json{{"kind", "identity"}}); }), missing);
  EXPECT_EQ(vorn_test::message_of([] { InputTransformerConfig::from_config(Json::object()); }), missing);
  EXPECT_THROW(InputTransformerConfig::from_config("summary"), std::invalid_argument);

  auto with_argument = InputTransformerConfig::from_config(Json{{"type", "identity"}, {"x", 1}});
  EXPECT_EQ(with_argument.kwargs, (Json{{"x", 1}}));
  EXPECT_THROW(with_argument.build(), std::invalid_argument);
}

TEST(InputTransformerConfig, BuildMakesANewTransformerOfTheNamedClass) {
  auto config = InputTransformerConfig::filter_empty();
  auto first = config.build();
  EXPECT_NE(dynamic_cast<input::FilterEmptyInputTransformer*>(first.get()), nullptr);
  EXPECT_NE(first.get(), config.build().get());
  EXPECT_EQ(first->logger()->name(), "FilterEmptyInputTransformer");
  EXPECT_NE(dynamic_cast<input::IdentityInputTransformer*>(InputTransformerConfig::identity().build().get()), nullptr);
  EXPECT_NE(dynamic_cast<input::IdentityInputTransformer*>(input::build_input_transformer("identity").get()), nullptr);
  auto error = vorn_test::message_of([] { input::build_input_transformer("summary"); });
  EXPECT_EQ(error,
            "Invalid input transformer type: 'summary'. Valid options: {<InputTransformerType.FILTER_EMPTY: "
            "'filter_empty'>, <InputTransformerType.IDENTITY: 'identity'>}. Use one of the valid options and retry.");
}

TEST(InputTransformerChain, RunsInOrderAndStopsAtTheFirstFailure) {
  auto chain = input::InputTransformerChain::from_configs(
      {InputTransformerConfig::filter_empty(), InputTransformerConfig::identity()});
  EXPECT_EQ(chain.transform({Message::user({"", "a"})}), (std::vector<Message>{Message::user("a")}));
  EXPECT_THROW(chain.transform({Message::user(" ")}), RizurodezValueError);
  std::vector<Message> untouched{Message::user(" ")};
  EXPECT_EQ(input::InputTransformerChain::from_configs({}).transform(untouched), untouched);
}

TEST(BaseInputTransformer, CallingUpToTheBaseIsNotImplemented) {
  struct CallsUp : input::BaseInputTransformer {
    CallsUp() : BaseInputTransformer("CallsUp") {}
    std::vector<Message> transform(std::vector<Message> messages) const override {
      return BaseInputTransformer::transform(std::move(messages));
    }
  };
  EXPECT_EQ(vorn_test::message_of([] { CallsUp().transform({}); }), "This functionality is not implemented. Override it in a subclass.");
}

}  // namespace
