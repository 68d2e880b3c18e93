/*
 * Tests VORN_STRING_ENUM, which declares an enum whose members each carry a string value, and
 * pystyle::enum_traits, which gives names, values, lookups in both directions and iteration. The
 * enum is declared inside a nested namespace, and a second enum has 40 members. The tests cover
 * comparison with strings, stream output, repr, compile-time lookup and conversion to and from
 * JSON.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "pystyle/enumeration.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"

namespace some::deep::place {
// Declared in a nested namespace to show that class_name is the bare enum name and that
// unqualified to_string is found.
VORN_STRING_ENUM(BatchStatus, (CANCELING, "canceling"), (COMPLETED, "completed"), (IN_PROGRESS, "in_progress"))
}  // namespace some::deep::place

// Forty members check that iteration and lookups scale. The last value holds a single quote, so
// repr switches to double quotes.
VORN_STRING_ENUM(Wide, (M00, "m00"), (M01, "m01"), (M02, "m02"), (M03, "m03"), (M04, "m04"), (M05, "m05"),
                 (M06, "m06"), (M07, "m07"), (M08, "m08"), (M09, "m09"), (M10, "m10"), (M11, "m11"),
                 (M12, "m12"), (M13, "m13"), (M14, "m14"), (M15, "m15"), (M16, "m16"), (M17, "m17"),
                 (M18, "m18"), (M19, "m19"), (M20, "m20"), (M21, "m21"), (M22, "m22"), (M23, "m23"),
                 (M24, "m24"), (M25, "m25"), (M26, "m26"), (M27, "m27"), (M28, "m28"), (M29, "m29"),
                 (M30, "m30"), (M31, "m31"), (M32, "m32"), (M33, "m33"), (M34, "m34"), (M35, "m35"),
                 (M36, "m36"), (M37, "m37"), (M38, "m38"), (M39, "it's"))

using some::deep::place::BatchStatus;
using Traits = pystyle::enum_traits<BatchStatus>;

TEST(StringEnum, TextFormsAndLookups) {
  EXPECT_EQ(to_string(BatchStatus::IN_PROGRESS), "in_progress");
  EXPECT_EQ(Traits::name(BatchStatus::IN_PROGRESS), "IN_PROGRESS");
  EXPECT_EQ(Traits::class_name, "BatchStatus");
  EXPECT_EQ(Traits::from_value("completed"), BatchStatus::COMPLETED);
  // from_value matches only values and from_name matches only member names, case-sensitively, so
  // each misses the other's spelling.
  EXPECT_EQ(Traits::from_value("COMPLETED"), std::nullopt);
  EXPECT_EQ(Traits::from_name("COMPLETED"), BatchStatus::COMPLETED);
  EXPECT_EQ(Traits::from_name("completed"), std::nullopt);
  EXPECT_TRUE(BatchStatus::CANCELING == "canceling");
  EXPECT_TRUE("canceling" == BatchStatus::CANCELING);
  EXPECT_TRUE(BatchStatus::CANCELING != std::string("completed"));
  std::ostringstream out;
  out << BatchStatus::COMPLETED;
  EXPECT_EQ(out.str(), "completed");
  EXPECT_EQ(pystyle::repr(BatchStatus::CANCELING), "<BatchStatus.CANCELING: 'canceling'>");
  EXPECT_EQ(pystyle::repr(Wide::M39), "<Wide.M39: \"it's\">");
  // from_value must be usable in a constant expression.
  static_assert(pystyle::enum_traits<BatchStatus>::from_value("in_progress") == BatchStatus::IN_PROGRESS);
}

TEST(StringEnum, IteratesInDeclarationOrder) {
  std::vector<std::string> values;
  for (BatchStatus s : Traits::members()) values.emplace_back(to_string(s));
  EXPECT_EQ(values, (std::vector<std::string>{"canceling", "completed", "in_progress"}));
  EXPECT_EQ(Traits::values(), (std::vector<std::string_view>{"canceling", "completed", "in_progress"}));
  EXPECT_EQ(Traits::names(), (std::vector<std::string_view>{"CANCELING", "COMPLETED", "IN_PROGRESS"}));
  std::size_t count = 0;
  for (Wide w : pystyle::enum_traits<Wide>::members()) {
    EXPECT_EQ(pystyle::enum_traits<Wide>::from_name(pystyle::enum_traits<Wide>::name(w)), w);
    ++count;
  }
  EXPECT_EQ(count, 40u);
  EXPECT_EQ(to_string(Wide::M38), "m38");
}

TEST(StringEnum, JsonUsesValuesAndRejectsUnknown) {
  pystyle::Json j = {{"status", BatchStatus::COMPLETED}};
  // JSON stores the value string, not the member name; dumps puts a space after colons.
  EXPECT_EQ(pystyle::dumps(j), R"({"status": "completed"})");
  EXPECT_EQ(j["status"].get<BatchStatus>(), BatchStatus::COMPLETED);
  // Conversion also works with plain nlohmann::json, not just pystyle::Json.
  nlohmann::json plain = BatchStatus::CANCELING;
  EXPECT_EQ(plain.get<BatchStatus>(), BatchStatus::CANCELING);
  try {
    (void)pystyle::Json("done").get<BatchStatus>();
    FAIL() << "unknown value accepted";
  } catch (const std::invalid_argument& e) {
    // An unknown string is refused with the value quoted and the class name.
    EXPECT_STREQ(e.what(), "'done' is not a valid BatchStatus");
  }
  // A non-string JSON value is refused with the same exception type.
  EXPECT_THROW((void)pystyle::Json(3).get<BatchStatus>(), std::invalid_argument);
  // enum_from_value looks up by value, so a member name is refused.
  EXPECT_THROW((void)pystyle::enum_from_value<BatchStatus>("CANCELING"), std::invalid_argument);
}
