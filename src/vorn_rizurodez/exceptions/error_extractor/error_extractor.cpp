/*
 * Turns raw provider errors into invoker errors and builds extractor classes at run time.
 * `make_provider_extractor` checks each strategy class by instantiating it, derives the class name
 * from the first one, appends the common strategy when none is present, and returns an
 * ExtractorClass whose constructor makes a MadeErrorExtractor with fresh strategies. `resolve`
 * then asks those strategies in order.
 */
#include "vorn_rizurodez/exceptions/error_extractor/error_extractor.hpp"

#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/extractor_strategy/common_strategy.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {
namespace {

constexpr std::string_view kStrategySuffix = "ExtractionStrategy";
constexpr std::string_view kExtractorSuffix = "ErrorExtractor";

// An extractor class made at run time: its instances report the made class's name.
class MadeErrorExtractor : public BaseErrorExtractor {
 public:
  MadeErrorExtractor(std::string name, StrategyList strategies)
      : BaseErrorExtractor(std::move(strategies)), name_(std::move(name)) {}
  std::string_view class_name() const noexcept override { return name_; }

 private:
  std::string name_;
};

// Resumes after the inserted text, so a replacement that contains `from` is not scanned again;
// e.g. "AcmeExtractionStrategy" becomes "AcmeErrorExtractor".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t position = 0;
  while ((position = text.find(from, position)) != std::string::npos) {
    text.replace(position, from.size(), to);
    position += to.size();
  }
  return text;
}

std::unique_ptr<BaseExtractionStrategy> instantiate_checked(const StrategyClass& strategy_class) {
  // An empty `make` stands for an entry that is not a class at all.
  if (!strategy_class.make) {
    throw RizurodezTypeError(strategy_class.name + " must be a class. Pass a class and retry.");
  }
  std::unique_ptr<BaseExtractionStrategy> instance;
  try {
    instance = strategy_class.make();
  } catch (const vorn_core::TypeErrorKind&) {
    auto cause = std::current_exception();
    throw vorn_core::with_cause(
        RizurodezTypeError(
            "Each strategy class must be instantiable with no arguments. Remove required constructor arguments and "
            "retry.",
            nullptr, cause),
        cause);
  }
  // A null instance is reported as a class that is not a strategy.
  if (!instance) {
    throw RizurodezTypeError(
        "Each strategy class must inherit from BaseExtractionStrategy. Use a subclass of BaseExtractionStrategy and "
        "retry.");
  }
  return instance;
}

}  // namespace

std::exception_ptr BaseErrorExtractor::resolve(const std::exception_ptr& error, const std::string& class_name) const {
  const RaisedError raised(error);
  // Cancellations and existing invoker errors come back unchanged, so an error that was resolved
  // once is returned as it is.
  if (raised.is_cancellation()) return error;
  if (raised.package_error() != nullptr && dynamic_cast<const BaseInvokerError*>(raised.package_error()) != nullptr) {
    return error;
  }
  for (const auto& strategy : extractors_) {
    // The resolved error leads back to the provider's own failure through its cause.
    if (auto resolved = strategy->parse(raised, class_name)) {
      // The first strategy to answer wins, and later ones are not asked.
      return vorn_core::with_cause_if_unset(std::move(resolved), error);
    }
  }
  // When no strategy recognises the error, the fallback keeps the raw error both as a field and as
  // the cause.
  return std::make_exception_ptr(
      vorn_core::with_cause(InvokerRuntimeError({.class_name = class_name, .error = error}), error));
}

ExtractorClassPtr make_provider_extractor(StrategyClass strategy_class) {
  return make_provider_extractor(std::vector<StrategyClass>{std::move(strategy_class)});
}

ExtractorClassPtr make_provider_extractor(std::vector<StrategyClass> strategy_classes) {
  if (strategy_classes.empty()) {
    throw RizurodezValueError("strategy_classes cannot be empty. Provide at least one strategy class and retry.");
  }
  // Every class is instantiated once and discarded, so a bad entry anywhere fails before the name
  // check.
  for (const StrategyClass& strategy_class : strategy_classes) instantiate_checked(strategy_class);

  const std::string& primary = strategy_classes.front().name;
  if (primary.size() < kStrategySuffix.size() || !primary.ends_with(kStrategySuffix)) {
    throw RizurodezValueError(
        "The primary strategy class name must end with 'ExtractionStrategy'. Rename the strategy class and retry.");
  }
  std::string name = replace_all(primary, kStrategySuffix, kExtractorSuffix);

  bool has_common = false;
  for (const StrategyClass& strategy_class : strategy_classes) {
    auto instance = strategy_class.make();
    // The dynamic_cast also accepts a subclass of CommonExtractionStrategy, in any position of the
    // list.
    if (dynamic_cast<const extractor_strategy::CommonExtractionStrategy*>(instance.get()) != nullptr) {
      has_common = true;
      break;
    }
  }
  if (!has_common) {
    strategy_classes.push_back(error_extractor::strategy_class<extractor_strategy::CommonExtractionStrategy>());
  }

  // Captures copies of `name` and of the list before both are moved into the class object below.
  auto constructor = [name, strategy_classes]() -> std::unique_ptr<BaseErrorExtractor> {
    StrategyList strategies;
    strategies.reserve(strategy_classes.size());
    for (const StrategyClass& strategy_class : strategy_classes) strategies.push_back(strategy_class.make());
    return std::make_unique<MadeErrorExtractor>(name, std::move(strategies));
  };
  return std::make_shared<const ExtractorClass>(std::move(name), std::move(constructor), std::move(strategy_classes));
}

}  // namespace vorn_rizurodez::exceptions::error_extractor
