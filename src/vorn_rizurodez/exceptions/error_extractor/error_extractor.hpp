#pragma once
// The error extractor: the one object through which a raw provider error becomes an invoker
// error. It asks its extraction strategies in order and keeps the first answer; an invoker
// error passes through untouched, and an error no strategy recognises becomes
// InvokerRuntimeError. `resolve` returns the error, it never throws it.
//
//   auto extractor_class = make_provider_extractor({strategy_class<AcmeExtractionStrategy>()});
//   extractor_class->name();                          // "AcmeErrorExtractor"
//   std::unique_ptr<BaseErrorExtractor> extractor = (*extractor_class)();
//   std::exception_ptr error = extractor->resolve(raw, "AcmeLMInvoker");
//
// Extractor "classes" are objects (`ExtractorClass`), since the registry hands out classes
// that callers instantiate once: identity is the object, and every call of
// make_provider_extractor makes a new one.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_rizurodez/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace vorn_rizurodez::exceptions::error_extractor {

using extractor_strategy::BaseExtractionStrategy;
using StrategyList = std::vector<std::shared_ptr<const BaseExtractionStrategy>>;

class BaseErrorExtractor {
 public:
  explicit BaseErrorExtractor(StrategyList provider_strategy) : extractors_(std::move(provider_strategy)) {}
  BaseErrorExtractor(const BaseErrorExtractor&) = delete;
  BaseErrorExtractor& operator=(const BaseErrorExtractor&) = delete;
  virtual ~BaseErrorExtractor() = default;

  virtual std::string_view class_name() const noexcept { return "BaseErrorExtractor"; }

  // `error` itself when it is an invoker error (or a cancellation, which no translation may
  // touch); else the first strategy's answer; else a new InvokerRuntimeError for
  // `class_name`. An exception thrown by a strategy propagates.
  std::exception_ptr resolve(const std::exception_ptr& error, const std::string& class_name) const;

  // The strategies in the order `resolve` asks them.
  const StrategyList& strategies() const noexcept { return extractors_; }

 private:
  StrategyList extractors_;
};

// A strategy class: its name and how to make an instance with no arguments. A class whose
// constructor throws an error of the type kind counts as needing arguments.
struct StrategyClass {
  std::string name;
  std::function<std::unique_ptr<BaseExtractionStrategy>()> make;
};

template <class Strategy>
StrategyClass strategy_class() {
  return {std::string(Strategy::strategy_name), [] { return std::make_unique<Strategy>(); }};
}

// An extractor class: a name and a constructor without arguments.
class ExtractorClass {
 public:
  using Constructor = std::function<std::unique_ptr<BaseErrorExtractor>()>;
  ExtractorClass(std::string name, Constructor constructor, std::vector<StrategyClass> strategy_classes = {})
      : name_(std::move(name)), constructor_(std::move(constructor)), strategy_classes_(std::move(strategy_classes)) {}

  const std::string& name() const noexcept { return name_; }
  std::unique_ptr<BaseErrorExtractor> operator()() const { return constructor_(); }
  // The strategy classes a made class builds its instances from (empty for hand-written ones).
  const std::vector<StrategyClass>& strategy_classes() const noexcept { return strategy_classes_; }

 private:
  std::string name_;
  Constructor constructor_;
  std::vector<StrategyClass> strategy_classes_;
};

using ExtractorClassPtr = std::shared_ptr<const ExtractorClass>;

// Makes a new extractor class from strategy classes: checks them, puts
// CommonExtractionStrategy last unless one (or a subclass) is already there, and names the
// class after the first strategy with every "ExtractionStrategy" replaced by
// "ErrorExtractor". Each instance gets fresh strategy instances.
//
// Throws RizurodezValueError for an empty list or a first name without the suffix, and
// RizurodezTypeError for an entry that is not a usable strategy class.
ExtractorClassPtr make_provider_extractor(std::vector<StrategyClass> strategy_classes);
ExtractorClassPtr make_provider_extractor(StrategyClass strategy_class);

}  // namespace vorn_rizurodez::exceptions::error_extractor
