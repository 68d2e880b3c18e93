/*
 * Tests how error extractors are built, how they resolve errors, how they are registered, and how
 * the invoker translator uses them. make_provider_extractor turns a list of strategy classes into
 * an extractor class named after the first one, adding the common strategy at the end unless a
 * class derived from it is already listed. Each instance asks its strategies in order and falls
 * back to InvokerRuntimeError. The global EXTRACTOR_MAP maps provider keys to such classes and
 * gives the common extractor for any key it lacks. Tests reset the shared Acme counter before
 * counting and remove any keys they add to the map.
 */
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "extractor_strategy/strategy_test_support.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/common_extractor.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor.hpp"
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor_registry.hpp"
#include "vorn_rizurodez/exceptions/error_translator.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/common_strategy.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {
namespace {

using extractor_strategy::CommonExtractionStrategy;
using extractor_strategy::ErrorTable;
using extractor_strategy::error_factory;

using extractor_strategy::testing::raw;

// Resolves "acme.*" names only; counts how often it was asked.
class AcmeExtractionStrategy : public BaseExtractionStrategy {
 public:
  // The strategy's class_name(), which the tests check, is this class's own name, as the expected
  // lists show.
  VORN_EXTRACTION_STRATEGY(AcmeExtractionStrategy)
  static inline std::atomic<int> asked{0};
  // Counts each call, then defers to the base parse. As the acme.Busy case shows, the base parse
  // resolves by looking the raw type name up in exception_mapping.
  std::exception_ptr parse(const RaisedError& error, const std::string& class_name) const override {
    ++asked;
    return BaseExtractionStrategy::parse(error, class_name);
  }
  const ErrorTable& exception_mapping() const override {
    // The common strategy also resolves httpx.ReadTimeout, to APITimeoutError, so mapping it here
    // to ProviderInternalError reveals which strategy answered.
    static const ErrorTable table{{"acme.Busy", error_factory<ProviderOverloadedError>()},
                                  {"httpx.ReadTimeout", error_factory<ProviderInternalError>()}};
    return table;
  }
};

// Throws from parse instead of returning a result, showing that a strategy's exception leaves
// resolve at once.
class ThrowingExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(ThrowingExtractionStrategy)
  std::exception_ptr parse(const RaisedError&, const std::string&) const override {
    throw std::logic_error("strategy failed");
  }
};

// Derives from the common strategy unchanged, so listing it counts as the common strategy and no
// second one is appended.
class LoudCommonExtractionStrategy : public CommonExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(LoudCommonExtractionStrategy)
};

class NeedsArgumentsExtractionStrategy : public BaseExtractionStrategy {
 public:
  VORN_EXTRACTION_STRATEGY(NeedsArgumentsExtractionStrategy)
};

// Returns the class names of an instance's strategies in the order the instance holds them.
std::vector<std::string_view> strategy_names(const BaseErrorExtractor& extractor) {
  std::vector<std::string_view> names;
  for (const auto& strategy : extractor.strategies()) names.push_back(strategy->class_name());
  return names;
}

TEST(MakeProviderExtractor, NamesTheClassAndAppendsTheCommonStrategyOnce) {
  struct Case {
    std::string label;
    std::vector<StrategyClass> strategies;
    std::string expected_name;
    std::vector<std::string_view> expected_strategies;
  };
  // The extractor name is the first label with every "ExtractionStrategy" replaced by
  // "ErrorExtractor": "ExtractionStrategyAcmeExtractionStrategy" becomes
  // "ErrorExtractorAcmeErrorExtractor". The strategy list comes from the built objects, so that
  // case shows BaseExtractionStrategy whatever the label says. Duplicates stay in place.
  const Case cases[] = {
      {"one class", {strategy_class<AcmeExtractionStrategy>()}, "AcmeErrorExtractor",
       {"AcmeExtractionStrategy", "CommonExtractionStrategy"}},
      {"common alone", {strategy_class<CommonExtractionStrategy>()}, "CommonErrorExtractor",
       {"CommonExtractionStrategy"}},
      {"common subclass anywhere", {strategy_class<AcmeExtractionStrategy>(), strategy_class<LoudCommonExtractionStrategy>()},
       "AcmeErrorExtractor", {"AcmeExtractionStrategy", "LoudCommonExtractionStrategy"}},
      {"duplicates kept", {strategy_class<AcmeExtractionStrategy>(), strategy_class<AcmeExtractionStrategy>()},
       "AcmeErrorExtractor", {"AcmeExtractionStrategy", "AcmeExtractionStrategy", "CommonExtractionStrategy"}},
      {"the base itself", {strategy_class<BaseExtractionStrategy>()}, "BaseErrorExtractor",
       {"BaseExtractionStrategy", "CommonExtractionStrategy"}},
      {"every occurrence replaced", {{"ExtractionStrategyAcmeExtractionStrategy", [] { return std::make_unique<BaseExtractionStrategy>(); }}},
       "ErrorExtractorAcmeErrorExtractor", {"BaseExtractionStrategy", "CommonExtractionStrategy"}},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    const ExtractorClassPtr made = make_provider_extractor(test_case.strategies);
    EXPECT_EQ(made->name(), test_case.expected_name);
    const auto first = (*made)();
    const auto second = (*made)();
    // The class's name() and each instance's class_name() must agree.
    EXPECT_EQ(first->class_name(), test_case.expected_name);
    EXPECT_EQ(strategy_names(*first), test_case.expected_strategies);
    // Every instance gets strategy objects of its own.
    for (std::size_t i = 0; i < first->strategies().size(); ++i) {
      EXPECT_NE(first->strategies()[i], second->strategies()[i]);
    }
  }
  // Classes are compared by pointer, and each call makes a new one. Even a list holding only the
  // common strategy does not give back the registry's common class, and two calls with the same
  // list differ.
  EXPECT_NE(make_provider_extractor(strategy_class<CommonExtractionStrategy>()), CommonErrorExtractor::extractor_class());
  EXPECT_NE(make_provider_extractor(strategy_class<AcmeExtractionStrategy>()),
            make_provider_extractor(strategy_class<AcmeExtractionStrategy>()));
}

TEST(MakeProviderExtractor, RefusesUnusableStrategyClassesWithTheirMessages) {
  // An entry with no factory counts as not a class, and the message quotes its label verbatim.
  const StrategyClass not_a_class{"(<class 'A'>, <class 'B'>)", nullptr};
  const StrategyClass not_a_strategy{"AcmeExtractionStrategy", [] { return std::unique_ptr<BaseExtractionStrategy>(); }};
  // A RizurodezTypeError from the factory is read as a required constructor argument and rewrapped
  // with a fixed message. Other exceptions pass through unchanged.
  const StrategyClass needs_arguments{"NeedsArgumentsExtractionStrategy",
                                     []() -> std::unique_ptr<BaseExtractionStrategy> {
                                       throw RizurodezTypeError("missing 1 required argument: 'region'");
                                     }};
  const StrategyClass throws_other{"BrokenExtractionStrategy", []() -> std::unique_ptr<BaseExtractionStrategy> {
                                     throw std::logic_error("broken constructor");
                                   }};
  struct Case {
    std::string label;
    std::vector<StrategyClass> strategies;
    std::string_view expected_class;
    std::string expected_message;
  };
  // Checks run in a fixed order: the empty list first, then every element for being a usable
  // class, and only then the first label's suffix. So in the third case the second element's error
  // wins over the first element's bad name.
  const Case cases[] = {
      {"empty", {}, "RizurodezValueError",
       "strategy_classes cannot be empty. Provide at least one strategy class and retry."},
      {"not a class", {not_a_class}, "RizurodezTypeError",
       "(<class 'A'>, <class 'B'>) must be a class. Pass a class and retry."},
      {"second element checked before the first name", {{"Badly", [] { return std::make_unique<BaseExtractionStrategy>(); }}, not_a_class},
       "RizurodezTypeError", "(<class 'A'>, <class 'B'>) must be a class. Pass a class and retry."},
      {"not a strategy", {not_a_strategy}, "RizurodezTypeError",
       "Each strategy class must inherit from BaseExtractionStrategy. Use a subclass of BaseExtractionStrategy and retry."},
      {"needs arguments", {needs_arguments}, "RizurodezTypeError",
       "Each strategy class must be instantiable with no arguments. Remove required constructor arguments and retry."},
      {"primary name without the suffix", {{"AcmeStrategy", [] { return std::make_unique<BaseExtractionStrategy>(); }}, strategy_class<AcmeExtractionStrategy>()},
       "RizurodezValueError",
       "The primary strategy class name must end with 'ExtractionStrategy'. Rename the strategy class and retry."},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    try {
      make_provider_extractor(test_case.strategies);
      // Reaching this line means the list was accepted.
      ADD_FAILURE() << "no error";
    } catch (const BaseRizurodezError& error) {
      EXPECT_EQ(error.class_name(), test_case.expected_class);
      EXPECT_EQ(error.message(), test_case.expected_message);
    }
  }
  // A later element may have any name; a constructor's other failures propagate as they are.
  EXPECT_NO_THROW(make_provider_extractor({strategy_class<AcmeExtractionStrategy>(),
                                           {"Whatever", [] { return std::make_unique<BaseExtractionStrategy>(); }}}));
  EXPECT_THROW(make_provider_extractor(throws_other), std::logic_error);
  try {
    make_provider_extractor(needs_arguments);
  } catch (const RizurodezTypeError& error) {
    // The rewrapped error keeps the constructor's message under original_message and the
    // constructor's exception as its cause.
    EXPECT_EQ(error.debug_info()["error_type"], "RizurodezTypeError");
    EXPECT_EQ(error.debug_info()["original_message"], "missing 1 required argument: 'region'");
    EXPECT_NE(error.cause(), nullptr);
  }
}

TEST(ErrorExtractor, AsksStrategiesInOrderAndFallsBackToInvokerRuntimeError) {
  const auto extractor = (*make_provider_extractor(strategy_class<AcmeExtractionStrategy>()))();

  // Reset because the counter is shared with every test that builds an Acme strategy.
  AcmeExtractionStrategy::asked = 0;
  const auto by_acme = extractor->resolve(raw({.type_name = "acme.Busy"}), "AcmeLMInvoker");
  EXPECT_EQ(package_error_of(by_acme)->class_name(), "ProviderOverloadedError");
  // The first strategy answers for a name both know; the common one is not asked.
  const auto first_answer = extractor->resolve(raw({.type_name = "httpx.ReadTimeout"}), "AcmeLMInvoker");
  EXPECT_EQ(package_error_of(first_answer)->class_name(), "ProviderInternalError");
  // The second answers when the first has nothing.
  const auto by_common = extractor->resolve(raw({.type_name = "httpx.HTTPStatusError", .status_code = 404}), "AcmeLMInvoker");
  EXPECT_EQ(package_error_of(by_common)->class_name(), "ModelNotFoundError");
  // Acme is asked on every resolve, including the one the common strategy answered: acme.Busy,
  // httpx.ReadTimeout and the 404 make three.
  EXPECT_EQ(AcmeExtractionStrategy::asked, 3);

  const auto foreign = std::make_exception_ptr(std::runtime_error("socket exploded"));
  const auto fallback = extractor->resolve(foreign, "AcmeLMInvoker");
  const auto* runtime = dynamic_cast<const InvokerRuntimeError*>(package_error_of(fallback));
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->invoker_class_name(), "AcmeLMInvoker");
  // An error no strategy reads becomes an InvokerRuntimeError whose message is the default message
  // prefixed with "[AcmeLMInvoker] ". Its debug info records the foreign type as "Exception" and
  // keeps the what() text.
  EXPECT_EQ(runtime->message(), "[AcmeLMInvoker] " + std::string(InvokerRuntimeError::info.default_message));
  EXPECT_EQ(runtime->debug_info(), Json({{"class_name", "AcmeLMInvoker"},
                                         {"error_type", "Exception"},
                                         {"original_message", "socket exploded"}}));
}

TEST(ErrorExtractor, InvokerErrorsAndCancellationPassUntouchedEvenWithoutStrategies) {
  const BaseErrorExtractor empty{StrategyList{}};
  const auto invoker_error = std::make_exception_ptr(ProviderRateLimitError({.class_name = "X"}));
  // With no strategies at all, an invoker error and a cancellation (a boost system_error carrying
  // operation_aborted) still come back as the same exception_ptr.
  EXPECT_EQ(empty.resolve(invoker_error, "Y"), invoker_error);
  const auto cancelled = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  EXPECT_EQ(empty.resolve(cancelled, "Y"), cancelled);
  // Mirrors are not invoker errors: the extractor resolves them like any foreign error.
  const auto mirror = empty.resolve(std::make_exception_ptr(RizurodezValueError("bad")), "Y");
  EXPECT_EQ(package_error_of(mirror)->class_name(), "InvokerRuntimeError");
}

TEST(ErrorExtractor, AStrategyThatThrowsEndsTheResolution) {
  AcmeExtractionStrategy::asked = 0;
  const auto extractor = (*make_provider_extractor(
      {strategy_class<ThrowingExtractionStrategy>(), strategy_class<AcmeExtractionStrategy>()}))();
  // The throwing strategy comes first, so the exception leaves resolve before Acme is asked, and
  // the counter stays 0.
  EXPECT_THROW(extractor->resolve(raw({.type_name = "acme.Busy"}), "X"), std::logic_error);
  EXPECT_EQ(AcmeExtractionStrategy::asked, 0);
}

TEST(CommonErrorExtractor, HoldsOnlyTheCommonStrategyAndStatusComesFromTheResponse) {
  const CommonErrorExtractor first;
  const CommonErrorExtractor second;
  EXPECT_EQ(strategy_names(first), std::vector<std::string_view>{"CommonExtractionStrategy"});
  // Two instances hold separate strategy objects.
  EXPECT_NE(first.strategies()[0], second.strategies()[0]);
  // A status_code given only as an attribute is not read as a status, so this error falls through
  // to InvokerRuntimeError. The same 429 in the status_code field gives ProviderRateLimitError.
  const auto attribute_only = first.resolve(raw({.type_name = "acme.X", .attributes = {{"status_code", 429}}}), "X");
  EXPECT_EQ(package_error_of(attribute_only)->class_name(), "InvokerRuntimeError");
  const auto with_response = first.resolve(raw({.type_name = "acme.X", .status_code = 429}), "X");
  EXPECT_EQ(package_error_of(with_response)->class_name(), "ProviderRateLimitError");
}

TEST(ExtractorRegistry, ProvidersWithoutAnEntryGetTheCommonExtractor) {
  const ExtractorClassPtr& common = CommonErrorExtractor::extractor_class();
  // An enum value without an entry, an empty optional and an unknown string all give the same
  // class pointer.
  EXPECT_EQ(get_error_extractor(ModelProvider::GROQ), common);
  EXPECT_EQ(get_error_extractor(std::optional<ModelProvider>()), common);
  EXPECT_EQ(get_error_extractor("no-such-provider"), common);
  EXPECT_EQ(get_error_extractor(ModelProvider::GROQ)->name(), "CommonErrorExtractor");
  EXPECT_EQ((*common)()->class_name(), "CommonErrorExtractor");
}

TEST(ExtractorRegistry, EntriesAddedReplacedAndRemovedApplyToLaterLookups) {
  ExtractorMap& map = EXTRACTOR_MAP();
  const std::size_t before = map.size();
  const ExtractorClassPtr acme = make_provider_extractor(strategy_class<AcmeExtractionStrategy>());
  // The map is global, so the entry added here is erased below to leave the map as it was.
  map.set(ModelProvider::ZAI, acme);
  EXPECT_EQ(get_error_extractor(ModelProvider::ZAI), acme);
  // The enum value and its string key reach the same entry.
  EXPECT_EQ(get_error_extractor("zai"), acme);
  const auto all = get_all_provider_extractors();
  ASSERT_EQ(all.size(), before + 1);
  // get_all_provider_extractors builds one instance per entry, with the newest entry last.
  EXPECT_EQ(all.back()->class_name(), "AcmeErrorExtractor");
  EXPECT_NE(get_all_provider_extractors().back(), nullptr);

  // erase returns true when it removes an entry, and later lookups then fall back to the common
  // class.
  EXPECT_TRUE(map.erase(ModelProvider::ZAI));
  EXPECT_EQ(get_error_extractor(ModelProvider::ZAI), CommonErrorExtractor::extractor_class());
  EXPECT_EQ(map.size(), before);
  // A null extractor class is refused with a type error instead of being stored.
  EXPECT_THROW(map.set(ModelProvider::ZAI, nullptr), RizurodezTypeError);
}

TEST(ExtractorRegistry, ConcurrentLookupsAndChangesAreSafe) {
  ExtractorMap& map = EXTRACTOR_MAP();
  const ExtractorClassPtr acme = make_provider_extractor(strategy_class<AcmeExtractionStrategy>());
  std::atomic<bool> wrong_class{false};
  std::vector<std::thread> threads;
  // Threads 0 and 2 set and erase their own keys, "acme-0" and "acme-2". Threads 1 and 3 look up
  // "acme-0" and list every extractor; each lookup must see either acme or the common fallback.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          // Even i sets the key and odd i erases it. The last i is 1999, so both keys end up
          // absent.
          if (i % 2 == 0) map.set("acme-" + std::to_string(t), acme); else map.erase("acme-" + std::to_string(t));
        } else {
          const ExtractorClassPtr found = get_error_extractor("acme-0");
          if (found != acme && found != CommonErrorExtractor::extractor_class()) wrong_class = true;
          (void)get_all_provider_extractors();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong_class);
  // get on the map returns null for a missing key, unlike get_error_extractor, which falls back.
  EXPECT_EQ(map.get("acme-0"), nullptr);
  EXPECT_EQ(map.get("acme-2"), nullptr);
}

TEST(InvokerErrorTranslator, PackageErrorsComeBackAsTheVeryObject) {
  // GROQ has no map entry, so this translator uses the common extractor.
  const InvokerErrorTranslator translator(ModelProvider::GROQ, "GroqLMInvoker");
  ProviderRateLimitError limited({.class_name = "GroqLMInvoker"});
  limited.set_recovery({{"retryable", true}, {"retry_after_seconds", 4}});
  const std::exception_ptr package_errors[] = {
      std::make_exception_ptr(limited),
      std::make_exception_ptr(RizurodezValueError("bad value")),
      std::make_exception_ptr(RizurodezNotImplementedError()),
  };
  for (const auto& error : package_errors) {
    const std::exception_ptr translated = translator(error);
    // Package errors come back as the same exception_ptr and the same object, so recovery data set
    // before translation survives.
    EXPECT_EQ(translated, error);
    EXPECT_EQ(package_error_of(translated), package_error_of(error));
  }
  EXPECT_EQ(package_error_of(translator(package_errors[0]))->recovery(),
            Json({{"retryable", true}, {"retry_after_seconds", 4}}));
}

TEST(InvokerErrorTranslator, ResolvesForeignErrorsThroughItsProvidersExtractor) {
  const InvokerErrorTranslator translator(ModelProvider::GROQ, "GroqLMInvoker");
  EXPECT_EQ(translator.extractor().class_name(), "CommonErrorExtractor");

  const auto timeout = translator(raw({.type_name = "httpx.ReadTimeout", .message = "timed out"}));
  EXPECT_EQ(package_error_of(timeout)->class_name(), "APITimeoutError");

  const auto unknown = translator(std::make_exception_ptr(std::runtime_error("?")));
  const auto* runtime = dynamic_cast<const InvokerRuntimeError*>(package_error_of(unknown));
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->invoker_class_name(), "GroqLMInvoker");
  // Translating an already translated error returns it unchanged.
  EXPECT_EQ(translator(unknown), unknown);

  const auto core_timeout = translator(std::make_exception_ptr(vorn_core::TimeoutError("attempt timed out")));
  // A core TimeoutError is resolved like any foreign error, not as a timeout: it becomes
  // InvokerRuntimeError with "TimeoutError" kept as error_type.
  EXPECT_EQ(package_error_of(core_timeout)->class_name(), "InvokerRuntimeError");
  EXPECT_EQ(package_error_of(core_timeout)->debug_info()["error_type"], "TimeoutError");

  const auto cancelled = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  EXPECT_EQ(translator(cancelled), cancelled);

  const InvokerErrorTranslator other(ModelProvider::GROQ, "GroqLMInvoker");
  // Each translator builds its own extractor instance, even for the same provider and invoker
  // name.
  EXPECT_NE(&translator.extractor(), &other.extractor());
}

}  // namespace
}  // namespace vorn_rizurodez::exceptions::error_extractor
