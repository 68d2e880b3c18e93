// The vector fusers: their arithmetic, their input checks and the factory.

#include "vorn_rizurodez/em_invoker/vector_fuser.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/error_message.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vorn_rizurodez::em_invoker::vector_fuser::AverageVectorFuser;
using vorn_rizurodez::em_invoker::vector_fuser::BaseVectorFuser;
using vorn_rizurodez::em_invoker::vector_fuser::build_vector_fuser;
using vorn_rizurodez::em_invoker::vector_fuser::SumVectorFuser;
using vorn_rizurodez::exceptions::RizurodezTypeError;
using vorn_rizurodez::exceptions::RizurodezValueError;
using vorn_rizurodez::schema::Vector;
using vorn_rizurodez::schema::VectorFuserType;

// Drives the fuser's coroutine to completion on the test runner and hands the vectors over by
// move.
Vector fuse(const BaseVectorFuser& fuser, std::vector<Vector> vectors) {
  return vorn_test::run(fuser.fuse(std::move(vectors)));
}

// Returns the text of the RizurodezValueError that the fuse call raises, so tests can compare the
// exact wording.
std::string fuse_error(const BaseVectorFuser& fuser, std::vector<Vector> vectors) {
  return vorn_test::message_of<RizurodezValueError>([&] { fuse(fuser, std::move(vectors)); });
}

// One row of the arithmetic table. The fuser is held through the base class so sum and average
// rows can share one list.
struct FusionCase {
  const char* name;
  std::shared_ptr<BaseVectorFuser> fuser;
  std::vector<Vector> vectors;
  Vector expected;
};

// Worked rows: the sum of three is 0.5+0.25+1 = 1.75 and -1+2+4 = 5. With weights 3 and 1:
// (3·{1,2} + 1·{3,4}) / 4 = {6,10} / 4 = {1.5,2.5}. With weights 2 and 1: {6,0} + {0,3} = {6,3},
// divided by 3 gives {2,1}. With weights 2 and -1: {2-3, 2-1} / 1 = {-1,1}, so a negative weight
// is accepted as long as the sum is not zero.
TEST(VectorFusers, ComputeSumMeanAndWeightedMean) {
  const std::vector<FusionCase> cases = {
      {"sum of one", std::make_shared<SumVectorFuser>(), {{1, 2}}, {1, 2}},
      {"sum of two", std::make_shared<SumVectorFuser>(), {{1, 2}, {3, 4}}, {4, 6}},
      {"sum of three", std::make_shared<SumVectorFuser>(), {{0.5f, -1}, {0.25f, 2}, {1, 4}}, {1.75f, 5}},
      {"mean of one", std::make_shared<AverageVectorFuser>(), {{1, 2}}, {1, 2}},
      {"mean of two", std::make_shared<AverageVectorFuser>(), {{1, 2}, {3, 4}}, {2, 3}},
      {"single weight",
       std::make_shared<AverageVectorFuser>(AverageVectorFuser::Options{.weights = {{2}}}),
       {{1, 2}},
       {1, 2}},
      {"weights 3 and 1",
       std::make_shared<AverageVectorFuser>(AverageVectorFuser::Options{.weights = {{3, 1}}}),
       {{1, 2}, {3, 4}},
       {1.5f, 2.5f}},
      {"weights normalised by their sum",
       std::make_shared<AverageVectorFuser>(AverageVectorFuser::Options{.weights = {{2, 1}}}),
       {{3, 0}, {0, 3}},
       {2, 1}},
      {"negative weight",
       std::make_shared<AverageVectorFuser>(AverageVectorFuser::Options{.weights = {{2, -1}}}),
       {{1, 1}, {3, 1}},
       {-1, 1}},
  };
  // EXPECT_EQ compares floats exactly. Every expected value here is exactly representable, so only
  // the arithmetic itself can make a row fail.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(fuse(*test.fuser, test.vectors), test.expected);
  }
}

TEST(VectorFusers, AddUpInDoubleAndRoundOnce) {
  // 1e8 + 1 - 1e8 loses the 1 in single precision, not in double.
  EXPECT_EQ(fuse(SumVectorFuser(), {{1e8f}, {1}, {-1e8f}}), (Vector{1}));
  // A mean of many equal values stays that value.
  std::vector<Vector> many(1000, Vector{0.1f, 3.3f});
  // Summing 1000 copies of 0.1f step by step in float drifts away from 0.1f. Exact equality holds
  // only if the accumulation is done in double and rounded once at the end.
  EXPECT_EQ(fuse(AverageVectorFuser(), many), (Vector{0.1f, 3.3f}));
}

// Non-finite elements are neither rejected nor masked: NaN+1 stays NaN, inf+1 stays inf, and the
// finite column still adds to 2.
TEST(VectorFusers, NonFiniteElementsTakePartInTheArithmetic) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Vector fused = fuse(SumVectorFuser(), {{nan, inf, 1}, {1, 1, 1}});
  EXPECT_TRUE(std::isnan(fused[0]));
  EXPECT_EQ(fused[1], inf);
  EXPECT_EQ(fused[2], 2);
}

// The emptiness check looks at the first vector. {{}, {1}} is reported as empty, while {{1}, {}}
// is a dimension mismatch because each later vector is compared with the first.
TEST(VectorFusers, RejectEmptyAndUnequalInputWithTheirMessages) {
  const std::string empty = "Vectors cannot be empty. Provide at least one vector and retry.";
  const std::string unequal =
      "All vectors must have the same dimension. Provide vectors with equal dimensions and retry.";
  // Each element is converted to shared_ptr<BaseVectorFuser> explicitly so the braced list has a
  // single element type for the range-for.
  for (const std::shared_ptr<BaseVectorFuser>& fuser :
       {std::shared_ptr<BaseVectorFuser>(std::make_shared<SumVectorFuser>()),
        std::shared_ptr<BaseVectorFuser>(std::make_shared<AverageVectorFuser>())}) {
    EXPECT_EQ(fuse_error(*fuser, {}), empty);
    EXPECT_EQ(fuse_error(*fuser, {{}}), empty);
    EXPECT_EQ(fuse_error(*fuser, {{}, {1}}), empty);
    EXPECT_EQ(fuse_error(*fuser, {{1}, {}}), unequal);
    EXPECT_EQ(fuse_error(*fuser, {{1, 2}, {1}}), unequal);
    EXPECT_EQ(fuse_error(*fuser, {{1, 2}, {1, 2}, {1, 2, 3}}), unequal);
  }
}

// An empty weights list counts as zero weights and fails the count check. That is distinct from
// leaving weights unset, which gives a plain mean.
TEST(VectorFusers, CheckWeightsAfterTheVectors) {
  auto weighted = [](std::vector<double> weights) {
    return AverageVectorFuser(AverageVectorFuser::Options{.weights = std::move(weights)});
  };
  // Two weights for three vectors report both counts.
  EXPECT_EQ(fuse_error(weighted({0.7, 0.3}), {{1}, {2}, {3}}),
            "Number of weights (2) must match number of vectors (3). Provide one weight per vector and retry.");
  EXPECT_EQ(fuse_error(weighted({}), {{1}, {2}}),
            "Number of weights (0) must match number of vectors (2). Provide one weight per vector and retry.");
  // A fault in the vectors is reported before the weights are looked at.
  EXPECT_EQ(fuse_error(weighted({0.7, 0.3, 0.1}), {{1}, {2, 3}}),
            "All vectors must have the same dimension. Provide vectors with equal dimensions and retry.");
  // Weights of 1 and -1 add to zero. So does a single 0 weight, which is refused on its own just
  // the same.
  EXPECT_EQ(fuse_error(weighted({1, -1}), {{1}, {2}}),
            "Weights must not add up to zero. Provide weights with a non-zero sum and retry.");
  EXPECT_EQ(fuse_error(weighted({0}), {{1}}),
            "Weights must not add up to zero. Provide weights with a non-zero sum and retry.");
  // NaN and infinity in the weights get the finiteness message rather than the zero-sum one.
  EXPECT_EQ(fuse_error(weighted({1, std::numeric_limits<double>::quiet_NaN()}), {{1}, {2}}),
            "Weights must be finite numbers. Provide finite weights and retry.");
  EXPECT_EQ(fuse_error(weighted({1, std::numeric_limits<double>::infinity()}), {{1}, {2}}),
            "Weights must be finite numbers. Provide finite weights and retry.");
}

// The pointer overload reads vectors the caller still owns, and after fusion those vectors are
// unchanged.
TEST(VectorFusers, ReadTheCallersVectorsInPlace) {
  std::vector<Vector> provider_reply = {{1, 2}, {3, 4}};
  std::vector<const Vector*> parts = {&provider_reply[0], &provider_reply[1]};
  EXPECT_EQ(vorn_test::run(SumVectorFuser().fuse(parts)), (Vector{4, 6}));
  EXPECT_EQ(provider_reply, (std::vector<Vector>{{1, 2}, {3, 4}}));
}

// The factory accepts the enum or its lower-case JSON string, and takes arguments as a JSON
// object. Unweighted, the weights field is empty. Two builds of the same type yield distinct
// objects, compared here by pointer.
TEST(BuildVectorFuser, BuildsByTypeOrValueWithArguments) {
  EXPECT_NE(std::dynamic_pointer_cast<SumVectorFuser>(build_vector_fuser(VectorFuserType::SUM)), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SumVectorFuser>(build_vector_fuser(Json("sum"))), nullptr);
  auto plain = std::dynamic_pointer_cast<AverageVectorFuser>(build_vector_fuser(VectorFuserType::AVERAGE));
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->weights);
  auto weighted =
      std::dynamic_pointer_cast<AverageVectorFuser>(build_vector_fuser(Json("average"), Json{{"weights", {0.7, 0.3}}}));
  ASSERT_NE(weighted, nullptr);
  EXPECT_EQ(weighted->weights, (std::vector<double>{0.7, 0.3}));
  EXPECT_NE(build_vector_fuser(VectorFuserType::SUM), build_vector_fuser(VectorFuserType::SUM));
}

// Type names are matched case-sensitively, so "SUM" is unknown. A null type is shown as None. Each
// unknown argument names the fuser class and the key, and a non-numeric weight is quoted in the
// message.
TEST(BuildVectorFuser, RejectsUnknownTypesAndArguments) {
  const std::string options = "{<VectorFuserType.AVERAGE: 'average'>, <VectorFuserType.SUM: 'sum'>}";
  EXPECT_EQ(
      vorn_test::message_of<RizurodezValueError>([] { build_vector_fuser(Json("SUM")); }),
      "Invalid vector fuser type: 'SUM'. Valid options: " + options + ". Use one of the valid options and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezValueError>([] { build_vector_fuser(Json(nullptr)); }),
            "Invalid vector fuser type: None. Valid options: " + options + ". Use one of the valid options and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezTypeError>([] {
              build_vector_fuser(VectorFuserType::SUM, Json{{"weights", {1, 2}}});
            }),
            "SumVectorFuser got an unexpected argument 'weights'. Remove the argument and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezTypeError>([] {
              build_vector_fuser(VectorFuserType::AVERAGE, Json{{"weight", {1, 2}}});
            }),
            "AverageVectorFuser got an unexpected argument 'weight'. Remove the argument and retry.");
  EXPECT_EQ(vorn_test::message_of<RizurodezTypeError>([] {
              build_vector_fuser(VectorFuserType::AVERAGE, Json{{"weights", {1, "2"}}});
            }),
            "`weights` must be a list of numbers. Invalid weight: '2'. Pass a list of numbers and retry.");
}

}  // namespace
