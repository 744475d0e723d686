/*
 * Follows records from the logging statement to standard error and the registered sinks, checking
 * their header, length limit, filtering and delivery order. A typical test swaps a descriptor for
 * a temporary file, logs, and compares the captured text with a header rebuilt from the time a
 * recording sink received for the same record, so no clock has to be faked. Tests in this process
 * share the flags, which the fixture restores, and the filter, which the first record settles.
 * Behaviour that depends on being the first record is checked in child processes, by their exit
 * status and standard error.
 */
#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_logging_flags.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ordalo_log_destination.h"
#include "ordalo_logging_internal.h"
#include "test_util.h"

namespace ordalo {
namespace {

using ::ordalo::test::CapturingLogSink;

// Redirects a file descriptor into a temporary file until Finish().
class FdCapture {
 public:
  // The swap is made on the descriptor, so output that bypasses stdio is caught too. Flushing
  // first sends text already buffered to the old target instead of into the capture.
  FdCapture(int fd, FILE* stream) : fd_(fd), stream_(stream) {
    fflush(stream_);
    file_ = tmpfile();
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  // Puts the descriptor back when a failed ASSERT leaves the test before it calls Finish().
  ~FdCapture() { Finish(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the descriptor and returns what was written to it.
  std::string Finish() {
    // A negative saved_ marks a finished capture, so a further call, such as the destructor's,
    // returns the same text and touches no descriptor.
    if (saved_ < 0) return text_;
    // Must come before the descriptor is restored, or text still in the stream's buffer would go
    // to the real output and be missing from the capture.
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    // The duplicated descriptor shares its file offset with file_, and the captured writes left
    // that at the end.
    rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file_)) > 0) text_.append(chunk, n);
    fclose(file_);
    return text_;
  }

 private:
  int fd_;
  FILE* stream_;
  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// Holds copies of what Send was given, so a test can look at a record after its logging statement
// has ended.
struct Record {
  LogSeverity severity;
  std::string category;
  std::string file;
  int line;
  struct tm local_time;
  int microseconds;
  std::string message;
};

// Keeps every argument of Send, and the order of Send and WaitSent calls
// under a name, so that several sinks can share one event list.
class RecordingSink : public LogSink {
 public:
  // Give events and events_mutex together: AddEvent locks the mutex whenever there is a list.
  // Without a list the sink keeps records only.
  explicit RecordingSink(std::string name = "", std::vector<std::string>* events = nullptr,
                         std::mutex* events_mutex = nullptr)
      : name_(std::move(name)), events_(events), events_mutex_(events_mutex) {}

  void Send(LogSeverity severity, const char* category, const char* file_basename, int line,
            const struct tm* local_time, int microseconds, const char* message,
            size_t message_len) override {
    // Built from the given length instead of a terminator, so the test sees exactly the characters
    // the sink was told about.
    std::string text(message, message_len);
    // The event is added before mutex_ is taken, so the sink does not hold its own lock and the
    // shared one at the same time.
    AddEvent(name_ + " send " + text);
    std::lock_guard<std::mutex> lk(mutex_);
    records_.push_back(
        {severity, category, file_basename, line, *local_time, microseconds, std::move(text)});
  }
  void WaitSent() override { AddEvent(name_ + " wait"); }

  // Returns a copy made under the lock, which stays valid while other threads go on logging.
  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return records_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lk(mutex_);
    std::vector<std::string> out;
    for (const Record& r : records_) out.push_back(r.message);
    return out;
  }

 private:
  void AddEvent(const std::string& event) {
    if (events_ == nullptr) return;
    std::lock_guard<std::mutex> lk(*events_mutex_);
    events_->push_back(event);
  }

  const std::string name_;
  std::vector<std::string>* const events_ ORDALO_PT_GUARDED_BY(*events_mutex_);
  std::mutex* const events_mutex_;
  mutable std::mutex mutex_;
  std::vector<Record> records_ ORDALO_GUARDED_BY(mutex_);
};

// The attribute makes the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  // Results longer than 255 characters are cut, so use this for short texts such as headers.
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  return buf;
}

// The header the library writes in front of a record's message.
std::string ExpectedHeader(const char* category, char letter, const Record& r, uint32_t tid) {
  // tm_mon counts from 0. Category CORE, letter I, 5 March 07:08:09, 42 microseconds and thread
  // 123 give "ORDALO CORE I0305 07:08:09.000042   123] ", with the thread id padded to five
  // places.
  const struct tm& t = r.local_time;
  return Format("ORDALO %s %c%02d%02d %02d:%02d:%02d.%06d %5u] ", category, letter, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, r.microseconds, tid);
}

// Tests in this process share one category filter, fixed by the first record:
// it must be the empty one. Tests that need another filter run in a child.
class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a filter set in the environment
    // leads to skips instead of misleading failures.
    if (!FLAGS_log_filter.empty()) GTEST_SKIP() << "needs an empty ORDALO_log_filter";
    FLAGS_min_log_level = SEVERITY_INFO;
    FLAGS_log_to_file = false;
    // The first record of the process carries the one-time warning on
    // standard error; keep it out of the captures.
    static const bool warned = [] {
      // A static initialiser runs once per process. Standard error is off here to hide the warm-up
      // record itself, and is switched on for the tests only afterwards.
      FLAGS_log_to_stderr = false;
      LOGI(CORE) << "logging test warm-up";
      return true;
    }();
    (void)warned;
    FLAGS_log_to_stderr = true;
  }

  // Takes the flag values when the fixture is constructed, before SetUp changes them, and restores
  // them when it is destroyed.
  gflags::FlagSaver flag_saver_;
};

// --- the line and its destinations ----------------------------------------------------------

TEST_F(LoggingTest, StderrLineHasTheHeaderOfTheRecord) {
  RecordingSink sink;
  AddLogSink(&sink);
  FdCapture err(STDERR_FILENO, stderr);
  // The logging statement must stay on the very next line, or the expected line number is wrong.
  const int line = __LINE__ + 1;
  LOGI(PROFILER) << "header check " << 42;
  const std::string text = err.Finish();
  // The sink lives on this stack frame, so it is removed before the first ASSERT that could return
  // from the test.
  RemoveLogSink(&sink);

  const std::vector<Record> records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(r.severity, SEVERITY_INFO);
  EXPECT_EQ(r.category, "PROFILER");
  EXPECT_EQ(r.file, "logging_test.cpp");
  EXPECT_EQ(r.line, line);
  EXPECT_EQ(r.message, "header check 42");
  EXPECT_GE(r.microseconds, 0);
  EXPECT_LE(r.microseconds, 999999);
  EXPECT_EQ(text, ExpectedHeader("PROFILER", 'I', r, GetTID()) + "header check 42\n");
  // Checks the shape without ExpectedHeader, so a mistake in that helper cannot hide one in the
  // header. The thread id takes at least five characters, padding included.
  EXPECT_THAT(text, testing::MatchesRegex("ORDALO PROFILER I[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                          "\\.[0-9]{6} [ 0-9]{4}[0-9]+] header check 42\n"));
}

TEST_F(LoggingTest, MicrosecondsArePaddedToSixDigits) {
  RecordingSink sink;
  AddLogSink(&sink);
  std::string text;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Log right after a whole second of the wall clock, when the fraction has
    // leading zeros; a preempted attempt is simply repeated.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Sleeps to one microsecond past the next second: at 999,400,000 ns the wait is 601,000 ns.
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec + 1000));
    FdCapture err(STDERR_FILENO, stderr);
    LOGI(CORE) << "padded";
    text = err.Finish();
    // Any value below 100000 needs a leading zero in six digits, which is what the test is after.
    if (sink.Records().back().microseconds < 100000) break;
  }
  RemoveLogSink(&sink);
  const Record r = sink.Records().back();
  ASSERT_LT(r.microseconds, 100000);
  EXPECT_EQ(text, ExpectedHeader("CORE", 'I', r, GetTID()) + "padded\n");
  // Spells the padding out apart from ExpectedHeader: 1234 microseconds must appear as ".001234 ".
  EXPECT_NE(text.find(Format(".0%05d ", r.microseconds)), std::string::npos) << text;
}

TEST_F(LoggingTest, StderrIsColouredBySeverity) {
  struct Case {
    LogSeverity severity;
    char letter;
    const char* before;
    const char* after;
  };
  // SEVERITY_FATAL has no row because such a record ends the process; a death test below checks
  // its colour.
  const Case cases[] = {
      {SEVERITY_ERROR, 'E', "\033[0;31m", "\033[m"},
      {SEVERITY_WARNING, 'W', "\033[0;33m", "\033[m"},
      {SEVERITY_INFO, 'I', "", ""},
      {SEVERITY_DEBUG, 'D', "", ""},
      {SEVERITY_TRACE, 'T', "", ""},
  };
  FLAGS_min_log_level = SEVERITY_ALL;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    RecordingSink sink;
    AddLogSink(&sink);
    FdCapture err(STDERR_FILENO, stderr);
    // Builds the record directly because the severity is a run-time value here, while the macros
    // carry it in their names.
    LogMessage("CORE", __FILE__, __LINE__, c.severity).stream() << "coloured";
    const std::string text = err.Finish();
    RemoveLogSink(&sink);
    ASSERT_EQ(sink.Records().size(), 1u);
    const Record r = sink.Records()[0];
    // The reset sequence is expected after the newline, not before it.
    EXPECT_EQ(text,
              c.before + ExpectedHeader("CORE", c.letter, r, GetTID()) + "coloured\n" + c.after);
  }
}

TEST_F(LoggingTest, StderrCanBeSwitchedOffWhileSinksStillReceive) {
  CapturingLogSink sink;
  // The sink must still get the record, so this flag may silence one destination but not drop the
  // record.
  FLAGS_log_to_stderr = false;
  FdCapture err(STDERR_FILENO, stderr);
  LOGE(CORE) << "quiet";
  EXPECT_EQ(err.Finish(), "");
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "quiet"));
}

TEST(LogSinkTest, ToStringHasYearFileAndLineButNoNewline) {
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 5 March 2024 and print as
  // 20240305.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  const char message[] = "hello world";
  // The length 5 takes only "hello" from "hello world": the length decides where the message ends,
  // not the terminator.
  EXPECT_EQ(LogSink::ToString(SEVERITY_WARNING, "CORE", "file.cpp", 17, &t, 42, message, 5),
            Format("ORDALO CORE W20240305 07:08:09.000042 %5u file.cpp:17] hello", GetTID()));
  EXPECT_EQ(LogSink::ToString(SEVERITY_TRACE, "X", "f", 0, &t, 999999, "", 0),
            Format("ORDALO X T20240305 07:08:09.999999 %5u f:0] ", GetTID()));
}

TEST_F(LoggingTest, LongMessagesAreCutAt1022CharactersPlusNewline) {
  // Message lengths are counted from the end of the header, whose length
  // depends on the width of the thread id.
  RecordingSink probe;
  AddLogSink(&probe);
  FdCapture probe_err(STDERR_FILENO, stderr);
  LOGI(CORE) << "x";
  // The captured line is the header, "x" and a newline, so two characters come off. The cases
  // below log the same category from the same thread, which keeps this length valid for them.
  const size_t header = probe_err.Finish().size() - 2;
  RemoveLogSink(&probe);
  // With a five-digit thread id the CORE header has 41 characters, leaving 981 for the message;
  // with the newline the longest line is 1023.
  const size_t room = 1022 - header;

  struct Case {
    std::string message;
    std::string line_body;  // what follows the header on standard error
  };
  // The lengths sit around the limit: far over it, exactly on it and one below, with and without a
  // newline of their own. One trailing newline in the message serves as the line's newline, so
  // "two\n\n" gets no third one.
  const Case cases[] = {
      {std::string(2000, 'a'), std::string(room, 'a') + "\n"},
      {std::string(room, 'b'), std::string(room, 'b') + "\n"},
      {std::string(room - 1, 'c'), std::string(room - 1, 'c') + "\n"},
      {std::string(room - 1, 'd') + "\n", std::string(room - 1, 'd') + "\n"},
      // The message's own newline is cut off: one newline all the same.
      {std::string(room, 'e') + "\n", std::string(room, 'e') + "\n"},
      {"ends\n", "ends\n"},
      {"two\n\n", "two\n\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    RecordingSink sink;
    AddLogSink(&sink);
    FdCapture err(STDERR_FILENO, stderr);
    LOGI(CORE) << c.message;
    const std::string text = err.Finish();
    RemoveLogSink(&sink);
    // Guarantees at least one character after the header, which both the substr below and the
    // removal of the final newline rely on.
    ASSERT_GT(text.size(), header);
    EXPECT_LE(text.size(), 1023u);
    EXPECT_EQ(text.substr(header), c.line_body);
    // The sink gets the message without its final newline.
    EXPECT_EQ(sink.Messages(),
              std::vector<std::string>{c.line_body.substr(0, c.line_body.size() - 1)});
  }
}

TEST(LogStreamTest, FullBufferDropsCharactersWithoutFailing) {
  char buf[10];
  LogStream stream(buf, sizeof(buf));
  // Of the 10 bytes, streamed text can use 8: six letters and then the first two digits of the
  // number. The rest is dropped and the stream stays good, so later operands go through in the
  // same way.
  stream << "abcdef" << 1234567 << std::flush;
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(stream.pcount(), 8u);
  EXPECT_EQ(std::string(buf, 8), "abcdef12");
  stream << 'z';
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(stream.pcount(), 8u);
}

// --- severities and the filter ----------------------------------------------------------------

TEST_F(LoggingTest, WithoutFilterMinLogLevelIsTheThreshold) {
  const LogSeverity severities[] = {SEVERITY_FATAL, SEVERITY_ERROR, SEVERITY_WARNING,
                                    SEVERITY_INFO,  SEVERITY_DEBUG, SEVERITY_TRACE};
  // The severities run from 0 for fatal to 5 for trace. Level -1 therefore rejects even fatal
  // records, 1 passes fatal and error, and 6 lies beyond the last severity.
  for (int level : {-1, 0, 1, 3, 5, 6}) {
    FLAGS_min_log_level = level;
    for (LogSeverity s : severities) {
      for (const char* category : {"CORE", "PROFILER", "anything"}) {
        EXPECT_EQ(CategoryActivated(category, s), s <= level)
            << "level " << level << " severity " << s << " category " << category;
      }
    }
  }
}

TEST_F(LoggingTest, RecordsBelowTheThresholdReachNoDestination) {
  CapturingLogSink sink;
  FdCapture err(STDERR_FILENO, stderr);
  LOGI(CORE) << "info passes";
  LOGD(CORE) << "debug stays";
  // The new threshold applies from the next statement on, so the error still passes and the
  // warning does not.
  FLAGS_min_log_level = SEVERITY_ERROR;
  LOGW(COLLECTION) << "warning stays";
  LOGE(COLLECTION) << "error passes";
  const std::string text = err.Finish();
  std::vector<std::string> messages;
  for (const auto& l : sink.Logs()) messages.push_back(l.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"info passes", "error passes"}));
  EXPECT_EQ(text.find("stays"), std::string::npos) << text;
}

// min_log_level is the level an entry gets when its own cannot be parsed. null differs from empty
// entries: "core" yields a filter that exists but names no category.
struct FilterCase {
  const char* filter;
  int min_log_level;
  bool null;  // no filter at all
  LogFilterMap entries;
  std::string stdout_text;
};

TEST_F(LoggingTest, FilterParserTable) {
  // The rows show that spaces are dropped, names are upper-cased and the first entry for a name
  // wins. A name runs up to its ':', so "A,B:2" is one category called "A,B", while a tail without
  // ':' is ignored. A level is read as far as its digits go, so "4abc" is 4.
  const FilterCase cases[] = {
      {"", 3, true, {}, ""},
      {"   ", 3, true, {}, ""},
      {"core:4,profiler:2",
       3,
       false,
       {{"CORE", SEVERITY_DEBUG}, {"PROFILER", SEVERITY_WARNING}},
       ""},
      {" core : 4 , Profiler :1 ",
       3,
       false,
       {{"CORE", SEVERITY_DEBUG}, {"PROFILER", SEVERITY_ERROR}},
       ""},
      {"CORE:1,CORE:4", 3, false, {{"CORE", SEVERITY_ERROR}}, ""},
      {"core:1,Core:4", 3, false, {{"CORE", SEVERITY_ERROR}}, ""},
      {"A,B:2", 3, false, {{"A,B", SEVERITY_WARNING}}, ""},
      {"a:1,b,c:2", 3, false, {{"A", SEVERITY_ERROR}, {"B,C", SEVERITY_WARNING}}, ""},
      {"a:1,b", 3, false, {{"A", SEVERITY_ERROR}}, ""},
      {"core:4abc,profiler:0",
       3,
       false,
       {{"CORE", SEVERITY_DEBUG}, {"PROFILER", SEVERITY_FATAL}},
       ""},
      {"core:4,", 3, false, {{"CORE", SEVERITY_DEBUG}}, ""},
      {"core", 3, false, {}, ""},
      {":2", 3, false, {{"", SEVERITY_WARNING}}, ""},
      {"core:+5", 3, false, {{"CORE", SEVERITY_TRACE}}, ""},
      {"CORE:x",
       3,
       false,
       {{"CORE", SEVERITY_INFO}},
       "Parse CORE log level failed, will set to 3\n"},
      {"core:x",
       5,
       false,
       {{"CORE", SEVERITY_TRACE}},
       "Parse CORE log level failed, will set to 5\n"},
      {"core:,profiler:-",
       2,
       false,
       {{"CORE", SEVERITY_WARNING}, {"PROFILER", SEVERITY_WARNING}},
       "Parse CORE log level failed, will set to 2\n"
       "Parse PROFILER log level failed, will set to 2\n"},
      // Only spaces are removed: the level must follow the ':' directly.
      {"core:\t4",
       3,
       false,
       {{"CORE", SEVERITY_INFO}},
       "Parse CORE log level failed, will set to 3\n"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(std::string("filter \"") + c.filter + "\"");
    FLAGS_log_filter = c.filter;
    FLAGS_min_log_level = c.min_log_level;
    // The parser's complaints go to standard output, so that is captured here instead of standard
    // error.
    FdCapture out(STDOUT_FILENO, stdout);
    // Called directly because the filter that records go through was settled by the first record
    // and would not follow the flag.
    const std::shared_ptr<LogFilterMap> map = CreateFilterMaps();
    const std::string printed = out.Finish();
    FLAGS_log_filter = "";
    EXPECT_EQ(map == nullptr, c.null);
    if (map != nullptr) {
      EXPECT_EQ(*map, c.entries);
    }
    EXPECT_EQ(printed, c.stdout_text);
  }
}

// --- sinks ----------------------------------------------------------------------------------

class LogSinkListTest : public LoggingTest {
 protected:
  void SetUp() override {
    // The base SetUp turns standard error on, so it has to run before the flag is cleared.
    LoggingTest::SetUp();
    FLAGS_log_to_stderr = false;
  }
  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> lk(events_mutex_);
    std::vector<std::string> out;
    // The swap empties the list, so a further call returns only events that came later.
    out.swap(events_);
    return out;
  }

  // Declared before the sinks, which keep pointers to the mutex and the list, so these outlive
  // them on destruction.
  std::mutex events_mutex_;
  std::vector<std::string> events_ ORDALO_GUARDED_BY(events_mutex_);
  RecordingSink a_{"a", &events_, &events_mutex_};
  RecordingSink b_{"b", &events_, &events_mutex_};
  RecordingSink c_{"c", &events_, &events_mutex_};
};

TEST_F(LogSinkListTest, SinksGetRecordsFromLastRegisteredToFirst) {
  AddLogSink(&a_);
  AddLogSink(&b_);
  AddLogSink(&c_);
  // The list is [a, b, c] and is served from the back: c, b, a. A sink's WaitSent comes before the
  // next sink's Send.
  LOGI(CORE) << "r1";
  // Removing moves the last registration into the freed place: [c, b].
  RemoveLogSink(&a_);
  // Served from the back, [c, b] gives b first and then c, the reverse of what plain registration
  // order would suggest.
  LOGI(CORE) << "r2";
  RemoveLogSink(&b_);
  RemoveLogSink(&c_);
  LOGI(CORE) << "r3";
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"c send r1", "c wait", "b send r1", "b wait", "a send r1",
                                      "a wait", "b send r2", "b wait", "c send r2", "c wait"}));
}

TEST_F(LogSinkListTest, AddedSinkReceivesOnlyWhileRegistered) {
  LOGI(CORE) << "before";
  AddLogSink(&a_);
  LOGI(CORE) << "during";
  RemoveLogSink(&a_);
  LOGI(CORE) << "after";
  EXPECT_EQ(a_.Messages(), std::vector<std::string>{"during"});
}

TEST_F(LogSinkListTest, SinkAddedTwiceReceivesTwiceUntilRemovedTwice) {
  AddLogSink(&a_);
  AddLogSink(&a_);
  LOGI(CORE) << "twice";
  // One call takes away one registration, so the sink is still listed once for the next record.
  RemoveLogSink(&a_);
  LOGI(CORE) << "once";
  RemoveLogSink(&a_);
  RemoveLogSink(&a_);  // absent: nothing happens
  RemoveLogSink(&b_);
  LOGI(CORE) << "none";
  EXPECT_EQ(a_.Messages(), (std::vector<std::string>{"twice", "twice", "once"}));
}

class ThrowingSink : public LogSink {
 public:
  void Send(LogSeverity, const char*, const char*, int, const struct tm*, int, const char*,
            size_t) override {
    throw std::runtime_error("sink failure");
  }
};

TEST_F(LogSinkListTest, ThrowingSinkLosesTheRecordAndTheOthersGetIt) {
  ThrowingSink thrower;
  // The last registered sink is served first, so a_ gets the record only if the exception was
  // stopped before it reached the rest of the list.
  AddLogSink(&a_);
  AddLogSink(&thrower);  // called first
  FdCapture err(STDERR_FILENO, stderr);
  LOGE(CORE) << "survives";
  const std::string text = err.Finish();
  RemoveLogSink(&thrower);
  RemoveLogSink(&a_);
  EXPECT_EQ(a_.Messages(), std::vector<std::string>{"survives"});
  // Records are off standard error in this fixture, so the notice is the only text there.
  EXPECT_EQ(text, "Log sink threw an exception; the record was not delivered to it.\n");
}

// A streamed value whose output operator logs on its own.
struct Noisy {
  int depth;
};

// At a depth above 0 this opens another record while the caller's is unfinished, and that record
// streams a Noisy one level lower. Depth 0 only prints, which ends the recursion.
std::ostream& operator<<(std::ostream& os, const Noisy& n) {
  if (n.depth > 0) LOGW(COLLECTION) << "inner " << n.depth << ' ' << Noisy{n.depth - 1} << " end";
  return os << "noisy" << n.depth;
}

TEST_F(LoggingTest, NestedStatementDoesNotDisturbTheOuterRecord) {
  RecordingSink sink;
  AddLogSink(&sink);
  FdCapture err(STDERR_FILENO, stderr);
  // Three statements are open at once on this thread: the outer one, "inner 2" and "inner 1". They
  // finish from the inside out, so "inner 1" is delivered first and the outer record third.
  LOGI(CORE) << "outer begin " << Noisy{2} << " outer end";
  LOGI(CORE) << "next";
  const std::string text = err.Finish();
  RemoveLogSink(&sink);

  const std::vector<Record> records = sink.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(sink.Messages(), (std::vector<std::string>{"inner 1 noisy0 end", "inner 2 noisy1 end",
                                                       "outer begin noisy2 outer end", "next"}));
  EXPECT_EQ(records[0].category, "COLLECTION");
  EXPECT_EQ(records[2].category, "CORE");
  const uint32_t tid = GetTID();
  // The captured text shows that colours, headers and messages of nested records are not mixed,
  // even though they were built at the same time.
  EXPECT_EQ(text, "\033[0;33m" + ExpectedHeader("COLLECTION", 'W', records[0], tid) +
                      "inner 1 noisy0 end\n\033[m" + "\033[0;33m" +
                      ExpectedHeader("COLLECTION", 'W', records[1], tid) +
                      "inner 2 noisy1 end\n\033[m" + ExpectedHeader("CORE", 'I', records[2], tid) +
                      "outer begin noisy2 outer end\n" +
                      ExpectedHeader("CORE", 'I', records[3], tid) + "next\n");
}

TEST_F(LogSinkListTest, ConcurrentLoggersAndSinkChanges) {
  CapturingLogSink all;
  constexpr int kThreads = 4;
  constexpr int kRecords = 250;
  std::atomic<bool> done{false};
  // Keeps changing the sink list while records are being delivered; the sink that stays must not
  // miss or repeat one because of it.
  std::thread churn([&] {
    while (!done.load()) {
      AddLogSink(&b_);
      RemoveLogSink(&b_);
    }
  });
  std::vector<std::thread> loggers;
  // Sized in advance, so the threads write to separate elements and the vector does not move under
  // them.
  std::vector<uint32_t> tids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t, &tids] {
      tids[t] = GetTID();
      for (int i = 0; i < kRecords; ++i) LOGI(CORE) << "thread " << t << " record " << i;
    });
  }
  for (auto& th : loggers) th.join();
  // Set after the loggers have finished, so the list keeps changing for as long as they log.
  done.store(true);
  churn.join();

  const auto logs = all.Logs();
  ASSERT_EQ(logs.size(), static_cast<size_t>(kThreads * kRecords));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : logs) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(sscanf(l.message.c_str(), "thread %d record %d", &t, &i), 2) << l.message;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // The comparison is exact, so a lost record fails as well as a repeated or reordered one.
    // Records of different threads may interleave freely.
    EXPECT_EQ(i, next[t]++) << "records of one thread arrive in order";
  }
  for (int t = 1; t < kThreads; ++t) EXPECT_NE(tids[t], tids[0]);
}

// --- fresh processes ------------------------------------------------------------------------
//
// The filter, the one-time warning and the flag defaults belong to the whole
// process. These tests run their statements in a child process started from
// scratch (death tests in the "threadsafe" style re-execute this binary), so
// nothing here may log before the statement.

// Escapes `text` for the extended regular expressions of death tests.
std::string Literal(const std::string& text) {
  // "min=3" stays as it is, while "[x:1]" becomes "\[x:1\]" and is matched as text instead of as a
  // set of characters.
  std::string out;
  for (char c : text) {
    if (strchr(".[]{}()\\*+?^$|", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// Already a regular expression with its parentheses escaped, so it is joined to patterns without
// going through Literal().
const char kBeforeInit[] = "WARNING: Logging before InitOrdaloLogging\\(\\) is written to STDERR\n";

TEST(LoggingChildDeathTest, BeforeInitWarningIsWrittenOnceWithTheFirstRecord) {
  // The debug record is filtered out and must not use up the warning. The anchors make the pattern
  // cover the child's whole standard error, so a second warning or a stray line fails the test.
  EXPECT_EXIT(
      {
        FLAGS_log_to_stderr = true;
        FLAGS_min_log_level = SEVERITY_INFO;
        LOGD(CORE) << "filtered out";
        LOGI(CORE) << "one";
        LOGI(CORE) << "two";
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      std::string("^") + kBeforeInit +
          "ORDALO CORE I[0-9]{4} [^\n]*] one\nORDALO CORE I[0-9]{4} [^\n]*] two\n$");
}

TEST(LoggingChildDeathTest, BeforeInitWarningIgnoresLogToStderr) {
  // With the flag off the records stay hidden, yet the warning is still written, and only once for
  // the two of them.
  EXPECT_EXIT(
      {
        FLAGS_log_to_stderr = false;
        LOGE(CORE) << "hidden";
        LOGE(CORE) << "hidden too";
        std::exit(0);
      },
      testing::ExitedWithCode(0), std::string("^") + kBeforeInit + "$");
}

TEST(LoggingChildDeathTest, NoWarningWhileInitialisedAndOnceAfterShutdown) {
  // No record is logged before initialisation, so the warning is still unused when logging shuts
  // down. It then appears ahead of the first record after the shutdown and not again.
  EXPECT_EXIT(
      {
        FLAGS_log_to_stderr = true;
        FLAGS_log_to_file = false;
        InitOrdaloLogging(nullptr);
        const bool initialised = IsInitOrdaloLogging();
        LOGI(CORE) << "while initialised " << initialised;
        ShutdownOrdaloLogging();
        LOGI(CORE) << "after shutdown " << IsInitOrdaloLogging();
        LOGI(CORE) << "later";
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      std::string("^ORDALO CORE I[^\n]*] while initialised 1\n") + kBeforeInit +
          "ORDALO CORE I[^\n]*] after shutdown 0\nORDALO CORE I[^\n]*] later\n$");
}

TEST(LoggingChildDeathTest, FilterIsFixedByTheFirstRecordAndSuppressesFatal) {
  // With "core : 4" the debug record passes although the threshold is info, while trace, at 5,
  // does not. Categories the filter does not name are dropped at every severity tried here, and a
  // dropped fatal record does not abort. The category "core" is not matched either, because the
  // parser stores "CORE". Clearing the flag afterwards changes nothing.
  EXPECT_EXIT(
      {
        FLAGS_log_to_stderr = true;
        FLAGS_min_log_level = SEVERITY_INFO;
        FLAGS_log_filter = "core : 4";
        LOGD(CORE) << "core debug";
        LOGT(CORE) << "core trace";
        LOGI(PROFILER) << "profiler info";
        LOGF(PROFILER) << "profiler fatal";
        LOGF(COLLECTION) << "collection fatal";
        LOGI(core) << "lower-case category";
        FLAGS_log_filter = "";
        LOGI(PROFILER) << "profiler after the change";
        std::fprintf(stderr, "survived\n");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      std::string("^") + kBeforeInit + "ORDALO CORE D[0-9]{4} [^\n]*] core debug\nsurvived\n$");
}

TEST(LoggingChildDeathTest, FatalAbortsAfterTheRecordReachedStderrAndSinks) {
  // Writes to standard error so that its calls and the record itself land in one text, where their
  // order can be matched.
  class StderrSink : public LogSink {
   public:
    void Send(LogSeverity, const char*, const char*, int, const struct tm*, int,
              const char* message, size_t len) override {
      std::fprintf(stderr, "sink got: %.*s\n", static_cast<int>(len), message);
    }
    void WaitSent() override { std::fprintf(stderr, "sink waited\n"); }
  };
  // The expected order is the coloured line, Send, WaitSent and then the abort. Waiting first
  // gives a sink that works in the background the chance to finish before the process dies.
  EXPECT_EXIT(
      {
        FLAGS_log_to_stderr = true;
        StderrSink sink;
        AddLogSink(&sink);
        LOGF(CORE) << "fatal " << 7;
        std::fprintf(stderr, "not reached\n");
        std::exit(0);
      },
      testing::KilledBySignal(SIGABRT),
      std::string("^") + kBeforeInit +
          "\033\\[0;31mORDALO CORE F[0-9]{4} [^\n]*] fatal 7\n\033\\[msink got: fatal 7\n"
          "sink waited\n$");
}

struct EnvCase {
  // Values of ORDALO_log_filter, ORDALO_min_log_level, ORDALO_flush_log_file_secs,
  // ORDALO_log_to_stderr and ORDALO_log_to_file; null leaves the variable unset.
  const char* env[5];
  // The flags as the child prints them.
  const char* flags;
};

// The order must match EnvCase::env, since both are used with the same index.
const char* const kEnvNames[5] = {"ORDALO_log_filter", "ORDALO_min_log_level",
                                  "ORDALO_flush_log_file_secs", "ORDALO_log_to_stderr",
                                  "ORDALO_log_to_file"};

// Prints to standard error because that is the stream a death test compares.
void PrintFlagsAndExit() {
  std::fprintf(stderr, "filter=[%s] min=%d flush=%d stderr=%d file=%d\n", FLAGS_log_filter.c_str(),
               FLAGS_min_log_level, FLAGS_flush_log_file_secs, FLAGS_log_to_stderr ? 1 : 0,
               FLAGS_log_to_file ? 1 : 0);
  std::exit(0);
}

TEST(LoggingChildDeathTest, FlagDefaultsComeFromTheEnvironment) {
  // An unset variable keeps the default, but an empty one does not: it reads as 0 for a number and
  // as true for a switch. Numbers are read as far as their digits go, so "7x" is 7 and "abc" is 0,
  // and values out of range stop at the limits of int. Of the switch values tried, "0", "false",
  // "no" and "n" turn a flag off.
  const EnvCase cases[] = {
      {{nullptr, nullptr, nullptr, nullptr, nullptr}, "filter=[] min=3 flush=30 stderr=1 file=0"},
      {{"core : 4,x:1", "5", "12", "0", ""},
       "filter=[core : 4,x:1] min=5 flush=12 stderr=0 file=1"},
      {{"", "abc", "", "", "0"}, "filter=[] min=0 flush=0 stderr=1 file=0"},
      {{nullptr, "7x", " 9", "false", "false"}, "filter=[] min=7 flush=9 stderr=0 file=0"},
      {{nullptr, "-2", "99999999999", "yes", "yes"},
       "filter=[] min=-2 flush=2147483647 stderr=1 file=1"},
      {{nullptr, "-99999999999", nullptr, "T", "1"},
       "filter=[] min=-2147483648 flush=30 stderr=1 file=1"},
      {{nullptr, nullptr, nullptr, "no", "Y"}, "filter=[] min=3 flush=30 stderr=0 file=1"},
      {{nullptr, nullptr, nullptr, "1", "n"}, "filter=[] min=3 flush=30 stderr=1 file=0"},
  };
  // had keeps unset apart from empty, since the two give different flag values and must be
  // restored differently.
  std::string saved[5];
  bool had[5];
  for (int i = 0; i < 5; ++i) {
    const char* v = getenv(kEnvNames[i]);
    had[i] = v != nullptr;
    if (had[i]) saved[i] = v;
  }
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.flags);
    for (int i = 0; i < 5; ++i) {
      // The null entries are removed explicitly, or a value from the previous case or the caller's
      // environment would reach the child.
      if (c.env[i] != nullptr) {
        setenv(kEnvNames[i], c.env[i], 1);
      } else {
        unsetenv(kEnvNames[i]);
      }
    }
    // The child inherits the environment and reads it when the library loads.
    EXPECT_EXIT(PrintFlagsAndExit(), testing::ExitedWithCode(0), "^" + Literal(c.flags) + "\n$");
  }
  for (int i = 0; i < 5; ++i) {
    if (had[i]) {
      setenv(kEnvNames[i], saved[i].c_str(), 1);
    } else {
      unsetenv(kEnvNames[i]);
    }
  }
}

// A child made by fork() alone has a new thread id; the records it writes
// must carry it, not the parent's.
TEST(LoggingChildDeathTest, ThreadIdIsTheCallersAfterFork) {
  // The "fast" style forks without starting the binary again, so the child keeps the parent's
  // memory, including a thread id that may have been remembered there.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Asking before the fork gives a remembered id the chance to exist, and so to be wrong in the
  // child.
  const uint32_t parent_tid = GetTID();
  EXPECT_EQ(parent_tid, static_cast<uint32_t>(syscall(SYS_gettid)));
  // The child has a single thread, whose id equals its process id. The result is passed back as
  // the exit code, because a failed expectation in the child would not reach the parent.
  EXPECT_EXIT(
      {
        const bool ok = GetTID() == static_cast<uint32_t>(getpid()) && GetTID() != parent_tid;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ordalo
