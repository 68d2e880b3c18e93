// The decision component: every call names the component in the trace attributes the
// invoker receives, and reaches the span end to end.

#include <gtest/gtest.h>

#include "otel/trace.hpp"
#include "support/error_message.hpp"
#include "support/run_coroutine.hpp"
#include "support/scripted_dm_invoker.hpp"
#include "support/span_capture.hpp"
#include "vorn_rizurodez/component.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::component::DMComponent;
using vorn_rizurodez::dm_invoker::DMInvokeOptions;
using vorn_test::ScriptedDMInvoker;
using namespace vorn_rizurodez::schema;

// A component with an operation of its own, as applications write them.
class TicketTriage : public DMComponent {
 public:
  using DMComponent::DMComponent;

  // Asks one yes/no-style noul question about the ticket and returns its numeric answer. The
  // caller's trace attributes are forwarded through the invoke options.
  boost::asio::awaitable<double> urgency(std::string ticket, std::optional<Json> trace_attributes) {
    DMQuestions questions{{"urgent", DMQuestion::noul("Is the ticket urgent?")}};
    DMInvokeOptions options;
    options.trace_attributes = std::move(trace_attributes);
    DMContent state = DMValue::Mapping{{"ticket", ticket}};  // named: no braced temporary inside co_await
    // _invoke_dm is where the component name is written into the attributes the invoker receives.
    DMOutput output = co_await _invoke_dm(std::move(state), std::move(questions), std::move(options));
    // std::get throws if the "urgent" answer is not a NoulAnswer.
    co_return std::get<NoulAnswer>(output.answer("urgent")).noul;
  }

  // Passes an empty question map, which the later test expects _invoke_dm to reject.
  boost::asio::awaitable<DMOutput> ask_nothing() { return _invoke_dm("state", {}); }
};

class PlainComponent : public DMComponent {
 public:
  using DMComponent::DMComponent;
  // Uses a single question with the default invoke options, so no caller attributes are supplied.
  boost::asio::awaitable<DMOutput> ask() { return _invoke_dm("state", {{"q", DMQuestion::noul("Q?")}}); }
};

// Answers every question it receives with noul 0.8, whatever the question names are.
std::shared_ptr<ScriptedDMInvoker> answering_invoker() {
  auto invoker = ScriptedDMInvoker::make();
  invoker->respond_with = [](const DMInput& input) {
    Json answers = Json::object();
    for (const auto& [name, question] : input.questions) answers[name] = {{"type", "noul"}, {"noul", 0.8}};
    return Json{{"answers", answers}};
  };
  return invoker;
}

TEST(DMComponentCalls, TheComponentNameReplacesTheCallersAndTheCallersMapIsKept) {
  // The exporter is optional so it can be reset part-way through. Spans from the second call are
  // therefore not captured or checked.
  auto exporter = std::make_optional<vorn_test::SpanCapture>();

  auto invoker = answering_invoker();
  TicketTriage triage(invoker);
  Json caller{{"vorn.component.name", "someone else"}, {"tenant", "acme"}};
  EXPECT_DOUBLE_EQ(vorn_test::run(triage.urgency("Checkout is down", caller)), 0.8);
  // The component's class name replaces the caller's "vorn.component.name", while the caller's
  // other keys, such as "tenant", are kept.
  EXPECT_EQ(*invoker->attempts.at(0).trace_attributes, Json({{"vorn.component.name", "TicketTriage"}, {"tenant", "acme"}}));
  // The caller's own map is left unchanged, so the override is applied to a separate object.
  EXPECT_EQ(caller["vorn.component.name"], "someone else");

  auto spans = exporter->finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(std::get<std::string>(spans[0].attributes.at("vorn.component.name")), "TicketTriage");
  EXPECT_EQ(spans[0].name, "decisions dm-test");
  exporter.reset();

  // With no caller attributes at all, the invoker still receives a map holding just the component
  // name.
  vorn_test::run(triage.urgency("again", std::nullopt));
  EXPECT_EQ(*invoker->attempts.at(1).trace_attributes, Json({{"vorn.component.name", "TicketTriage"}}));
}

TEST(DMComponentCalls, EachClassReportsItsOwnNameAndInvokerErrorsPass) {
  auto invoker = answering_invoker();
  PlainComponent plain(invoker);
  // The reported name follows the most-derived class, and a plain DMComponent reports its own
  // name.
  EXPECT_EQ(plain._get_trace_component_name(), "PlainComponent");
  vorn_test::run(plain.ask());
  EXPECT_EQ(*invoker->attempts.at(0).trace_attributes, Json({{"vorn.component.name", "PlainComponent"}}));
  EXPECT_EQ(DMComponent(invoker)._get_trace_component_name(), "DMComponent");
  EXPECT_EQ(plain.dm_invoker, invoker);

  // The constructor accepts a null invoker. The error appears only when a call is made.
  PlainComponent without_invoker(nullptr);
  EXPECT_EQ(vorn_test::message_of<vorn_rizurodez::exceptions::RizurodezValueError>(
                [&] { vorn_test::run(without_invoker.ask()); }),
            "dm_invoker must not be null. Pass a decision model invoker and retry.");

  TicketTriage triage(invoker);
  // The empty-question check produces its own value error, separate from the null-invoker one.
  EXPECT_EQ(vorn_test::message_of<vorn_rizurodez::exceptions::RizurodezValueError>(
                [&] { vorn_test::run(triage.ask_nothing()); }),
            "`questions` must contain at least one question. Provide at least one question and retry.");
}

}  // namespace
