#include "vorn_core/logging.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "support/recording_log_sink.hpp"

namespace {

using vorn_core::LoggerManager;
using vorn_core::LogLevel;

TEST(LoggerManager, SameNameGivesTheSameLoggerAcrossManagersAndThreads) {
  auto first = LoggerManager().get_logger("vorn_core.tests.shared");
  std::vector<std::shared_ptr<vorn_core::Logger>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = LoggerManager().get_logger("vorn_core.tests.shared"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& logger : seen) EXPECT_EQ(logger, first);
  EXPECT_NE(LoggerManager().get_logger("vorn_core.tests.other"), first);
  EXPECT_EQ(first->name(), "vorn_core.tests.shared");
}

TEST(LoggerManager, CaptureRecordsLevelLoggerAndMessageAboveTheLevel) {
  auto logger = LoggerManager().get_logger("Catalog");
  {
    vorn_test::LogCapture logs(LogLevel::INFO);
    logger->debug("hidden");
    logger->info("loaded {} rows", 3);
    logger->warning("plain {text} with braces");
    logger->error("failed");
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, LogLevel::INFO);
    EXPECT_EQ(records[0].logger, "Catalog");
    EXPECT_EQ(records[0].message, "loaded 3 rows");
    EXPECT_EQ(logs.messages(LogLevel::WARNING), std::vector<std::string>{"plain {text} with braces"});
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "fail"));
  }
  vorn_test::LogCapture after;
  logger->info("only the new capture sees this");
  EXPECT_EQ(after.records().size(), 1u);
}

TEST(SecretString, MasksEveryTextFormButKeepsTheValue) {
  vorn_core::SecretString key("sk-live-123");
  std::ostringstream out;
  out << key;
  EXPECT_EQ(out.str(), "**********");
  EXPECT_EQ(key.to_string(), "**********");
  EXPECT_EQ(vorn_core::Json(key).dump(), "\"**********\"");
  EXPECT_EQ(vorn_core::repr(key), "SecretString('**********')");
  EXPECT_EQ(fmt::format("key={}", key), "key=**********");
  EXPECT_EQ(key.get_secret_value(), "sk-live-123");
  EXPECT_EQ(key, vorn_core::SecretString("sk-live-123"));
  EXPECT_FALSE(key == vorn_core::SecretString("sk-live-124"));
  EXPECT_EQ(vorn_core::Json("abc").get<vorn_core::SecretString>().get_secret_value(), "abc");

  vorn_test::LogCapture logs;
  LoggerManager().get_logger("vorn_core.tests.secret")->info("using {}", key);
  EXPECT_EQ(logs.messages(LogLevel::INFO), std::vector<std::string>{"using **********"});
}

}  // namespace
