// Records the filter discards are decided on when they are created: they
// build nothing, yet their operands run, and they leave no trace on the
// thread's other records.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>

#include <iomanip>
#include <ostream>
#include <string>

#include "test_util.h"

namespace ordalo {
namespace {

using ::ordalo::test::CapturingLogSink;

class LoggingDiscardTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = FLAGS_min_log_level;
    saved_stderr_ = FLAGS_log_to_stderr;
    FLAGS_min_log_level = SEVERITY_INFO;
    FLAGS_log_to_stderr = false;
  }
  void TearDown() override {
    FLAGS_min_log_level = saved_level_;
    FLAGS_log_to_stderr = saved_stderr_;
  }

  CapturingLogSink sink_;

 private:
  int saved_level_ = SEVERITY_INFO;
  bool saved_stderr_ = true;
};

// Records, when it is formatted, whether the stream it was given would format.
struct StreamState {
  bool* good;
};
std::ostream& operator<<(std::ostream& os, const StreamState& probe) {
  *probe.good = os.good();
  return os << "probed";
}

TEST_F(LoggingDiscardTest, DiscardedOperandsAreEvaluatedButNotFormatted) {
  int calls = 0;
  bool good = true;
  LOGD(CORE) << "count " << ++calls << StreamState{&good} << 2.5 << std::string(" text");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(good);
  EXPECT_TRUE(sink_.Logs().empty());

  LOGI(CORE) << "count " << ++calls << " " << StreamState{&good};
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(good);
  EXPECT_TRUE(sink_.Has(SEVERITY_INFO, "count 2 probed"));
}

TEST_F(LoggingDiscardTest, ManipulatorsOnADiscardedRecordDoNotReachTheNextRecord) {
  LOGD(CORE) << std::hex << std::setw(12) << std::setfill('*') << 255;
  LOGI(CORE) << 255 << " " << 1.5;
  EXPECT_EQ(sink_.Messages(SEVERITY_INFO, "CORE"), std::vector<std::string>{"255 1.5"});
}

int LogsDiscardedAndReturns(int value) {
  LOGD(CORE) << "inner discarded " << value;
  return value;
}

int LogsPassingAndReturns(int value) {
  LOGW(CORE) << "inner passing " << value;
  return value;
}

TEST_F(LoggingDiscardTest, NestedStatementsKeepTheirOwnDecision) {
  LOGI(CORE) << "outer " << LogsDiscardedAndReturns(7);
  LOGD(CORE) << "outer discarded " << LogsPassingAndReturns(8);
  const auto logs = sink_.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].message, "outer 7");
  EXPECT_EQ(logs[1].message, "inner passing 8");
  EXPECT_EQ(logs[1].severity, SEVERITY_WARNING);
}

int RaiseTheLevel() {
  FLAGS_min_log_level = SEVERITY_DEBUG;
  return 1;
}

// The decision is taken when the statement begins: an operand that changes
// the level affects the records after it, not its own.
TEST_F(LoggingDiscardTest, TheFilterDecidesWhenTheStatementBegins) {
  LOGD(CORE) << "raised " << RaiseTheLevel();
  LOGD(CORE) << "after";
  const auto logs = sink_.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "after");
}

TEST_F(LoggingDiscardTest, DiscardedFatalRecordLetsTheProgramGoOn) {
  FLAGS_min_log_level = -1;
  int calls = 0;
  LOGF(CORE) << "not fatal " << ++calls;
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sink_.Logs().empty());
}

}  // namespace
}  // namespace ordalo
