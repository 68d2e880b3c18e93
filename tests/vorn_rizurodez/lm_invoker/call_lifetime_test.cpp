// A call keeps its invoker alive from the moment it is made until it ends, so a caller may
// drop its pointer while the call is pending or under way (a spawned call, an operation in
// a parallel group).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "support/scripted_invoker.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/operations/prompt_operations/prompt_operations.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::exceptions::RizurodezNotImplementedError;
using vorn_rizurodez::lm_invoker::operations::PromptInvokeOptions;
using vorn_test::ScriptedInvoker;

template <class T>
boost::asio::awaitable<void> discard(boost::asio::awaitable<T> call) {
  co_await std::move(call);
}

struct LifetimeCase {
  const char* name;
  // Makes the call, and whatever else happens before the caller lets go of the invoker.
  std::function<boost::asio::awaitable<void>(ScriptedInvoker&)> make_call;
  bool raises_not_implemented;  // the scripted provider has no token counting or context window
};

TEST(CallLifetime, APendingCallOwnsItsInvokerUntilItEnds) {
  const std::vector<LifetimeCase> cases = {
      {"invoke", [](ScriptedInvoker& invoker) { return discard(invoker.invoke(std::string("hi"))); }, false},
      {"invoke with options",
       [](ScriptedInvoker& invoker) {
         vorn_rizurodez::lm_invoker::InvokeOptions options;
         options.max_calls = 2;
         return discard(invoker.invoke(std::string("hi"), std::move(options)));
       },
       false},
      {"count_input_tokens",
       [](ScriptedInvoker& invoker) { return discard(invoker.count_input_tokens(std::string("hi"))); }, true},
      {"get_context_window", [](ScriptedInvoker& invoker) { return discard(invoker.get_context_window()); }, true},
      // The prompt namespace belongs to the invoker; its call also keeps the builder it was
      // made with, so clearing the prompt afterwards changes nothing for it.
      {"prompt().invoke",
       [](ScriptedInvoker& invoker) {
         invoker.prompt().build(std::nullopt, {.user_template = "Q: {q}"});
         PromptInvokeOptions options;
         options.prompt_kwargs = Json{{"q", "why"}};
         auto call = invoker.prompt().invoke(std::move(options));
         invoker.prompt().clear();
         return discard(std::move(call));
       },
       false},
  };
  for (const auto& entry : cases) {
    auto invoker = ScriptedInvoker::make();
    std::weak_ptr<ScriptedInvoker> watch = invoker;
    boost::asio::awaitable<void> pending = entry.make_call(*invoker);
    invoker.reset();
    EXPECT_FALSE(watch.expired()) << entry.name;
    if (entry.raises_not_implemented) {
      // The refusal names the model: the call read its invoker after the caller let go.
      try {
        vorn_test::run(std::move(pending));
        ADD_FAILURE() << entry.name << ": no error";
      } catch (const RizurodezNotImplementedError& error) {
        EXPECT_NE(std::string(error.what()).find("'openai/gpt-test'"), std::string::npos) << error.what();
      }
    } else {
      EXPECT_NO_THROW(vorn_test::run(std::move(pending))) << entry.name;
    }
    EXPECT_TRUE(watch.expired()) << entry.name << ": the finished call still holds its invoker";
  }
}

TEST(CallLifetime, AnInvokerNoSharedPointerOwnsIsCalledAsUsual) {
  ScriptedInvoker invoker(vorn_rizurodez::schema::ModelId::from_string("openai/gpt-test"),
                          ScriptedInvoker::default_traits(), {});
  invoker.initialize();
  EXPECT_EQ(vorn_test::run(invoker.invoke(std::string("hi"))).text(), "ok");
  ASSERT_EQ(invoker.attempts.size(), 1u);
}

}  // namespace
