// ordalo-run --http: the endpoint texts in process, and the server of a real
// run in a child process, asked over loopback by cpp-httplib's client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run/http_formats.h"
#include "run/http_server.h"
#include "run_child.h"
#include "test_util.h"

// Metrics text is read by ParseExposition into an Exposition, whose problem list has to be empty
// before its values are looked up by name and labels. The in-process tests feed it the text made
// from a hand-filled snapshot, and the run tests feed it the body of /metrics. Each run test
// writes a small demo graph to a temporary directory and starts ordalo-run on it as a child. The
// serving tests let the system pick the port and learn it from the child's standard error before
// they connect. Exit code and report are read only once the child has been waited for, and live
// answers are then held against that final report.
extern char** environ;

namespace {

using ordalo::test::TempDir;
using ordalo::test::WaitFor;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// A strict reader of the Prometheus text format 0.0.4, as scrapers read it,
// with the conventions on top: one prefix, "_total" on counters, histograms
// whole. Every problem is one line of `problems`.

struct Series {
  std::string name;
  // Values are stored unescaped. The map keeps labels sorted by name, so two lines that list the
  // same labels in a different order end up equal.
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Filled by ParseExposition in the order of the text. A sample with a recoverable problem is still
// added to the series, so the values mean something only when the problem list is empty.
struct Exposition {
  std::map<std::string, std::string> types;  // family -> type
  std::vector<Series> series;
  std::vector<std::string> problems;

  // The value of the one series of `name` whose labels include `labels`; NaN
  // when there is none.
  double Value(const std::string& name, const std::map<std::string, std::string>& labels) const {
    // The first match in text order wins. Labels left out of the request are not compared, so
    // asking for module "work" alone also accepts a series that carries a stream label; a request
    // that fits several series returns the earliest.
    for (const Series& s : series) {
      if (s.name != name) continue;
      bool match = true;
      for (const auto& l : labels) {
        auto it = s.labels.find(l.first);
        // A requested label has to be present even when its wanted value is empty: {"label", ""}
        // matches label="" but not a series without that label.
        match = match && it != s.labels.end() && it->second == l.second;
      }
      if (match) return s.value;
    }
    // NaN fails every ==, > and >= comparison, so a missing series fails an expectation on its
    // value and keeps a polling loop waiting, with no separate check for presence.
    return std::nan("");
  }
  size_t Count(const std::string& name) const {
    size_t n = 0;
    for (const Series& s : series) n += s.name == name ? 1 : 0;
    return n;
  }
};

// [a-zA-Z_:][a-zA-Z0-9_:]* for metrics, without the colons for labels.
bool ValidName(const std::string& name, bool label) {
  // The casts to unsigned char matter because the character classification functions are undefined
  // for negative values, which a plain char can hold for bytes above 127.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && (label || c != ':')) {
      return false;
    }
  }
  return true;
}

// The family a sample belongs to: its name, or the histogram it is part of.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    // The strict size comparison keeps the base name from being empty when a metric is called just
    // "_sum".
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      // The suffix is cut only if the base was already declared a histogram. A counter or gauge
      // whose own name ends in "_count" stays its own family, and so does a histogram sample that
      // comes before its TYPE line, which the caller then reports.
      if (it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

// Works in two passes: line by line for syntax, names and family blocks, then over the collected
// series for the histogram rules, which need all buckets of a group. Problems are collected
// instead of stopping at the first, so one failed test shows them all.
Exposition ParseExposition(const std::string& text) {
  Exposition e;
  auto problem = [&e](size_t line, const std::string& what) {
    e.problems.push_back("line " + std::to_string(line) + ": " + what);
  };
  if (text.empty() || text.back() != '\n') e.problems.push_back("does not end with a line feed");
  // These hold what must not occur twice: a HELP line per family, a family block once it was left,
  // and a series with the same name and labels.
  std::set<std::string> helped, done_families, seen_series;
  std::string current_family;
  std::istringstream lines(text);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    ++n;
    if (line.empty()) {
      problem(n, "empty line");
      continue;
    }
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, keyword, name;
      words >> hash >> keyword >> name;
      // For "# TYPE x gauge" the three words are "#", "TYPE" and "x". Free comments are refused
      // too, although the format allows them, because the second word has to be HELP or TYPE.
      if (hash != "#" || (keyword != "HELP" && keyword != "TYPE") || !ValidName(name, false)) {
        problem(n, "bad comment: " + line);
        continue;
      }
      // A family is closed as soon as a comment names another one. With blocks A, B, A, the second
      // comment for B puts A among the closed families, and the next comment for A is reported
      // here.
      if (done_families.count(name) != 0) problem(n, "family " + name + " comes back");
      if (current_family != name && !current_family.empty()) {
        done_families.insert(current_family);
      }
      current_family = name;
      if (keyword == "HELP") {
        if (!helped.insert(name).second) problem(n, "second HELP for " + name);
        // The help text itself is free and is not read.
        continue;
      }
      std::string type, extra;
      // Reading goes on in the same stream, right after the family name, so the next word is the
      // type and one more word is too many.
      words >> type >> extra;
      if (!extra.empty()) problem(n, "words after the type");
      static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                   "untyped"};
      if (kTypes.count(type) == 0) problem(n, "unknown type " + type);
      // On a second TYPE the first type stays in the map, and later samples are judged by that
      // one.
      if (!e.types.emplace(name, type).second) problem(n, "second TYPE for " + name);
      continue;
    }
    // name{label="value",...} value
    Series s;
    size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    s.name = line.substr(0, at);
    if (!ValidName(s.name, false)) problem(n, "bad metric name " + s.name);
    // Worked example, a{le="10"} 2: the label name starts at 2, the equals sign is at 4, the value
    // starts at 6 and its closing quote is at 8, so reading goes on at 9, the closing brace. The
    // space is then at 10 and the number at 11.
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        const size_t eq = line.find('=', at);
        // The bound is tested before the character after the equals sign is looked at, so a line
        // that ends in "=" is a bad label and not a read past the text.
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          problem(n, "bad label");
          break;
        }
        const std::string label = line.substr(at, eq - at);
        // Names that begin with two underscores are reserved for Prometheus itself, so an exporter
        // must not use them.
        if (!ValidName(label, true) || label.rfind("__", 0) == 0) {
          problem(n, "bad label name " + label);
        }
        std::string value;
        size_t i = eq + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\') {
            // Only a backslash, a double quote and the letter n may follow a backslash. A
            // backslash at the end of the line is caught first, before the next character is read.
            if (i + 1 >= line.size() ||
                std::string("\\\"n").find(line[i + 1]) == std::string::npos) {
              problem(n, "bad escape in a label value");
              break;
            }
            value += line[i + 1] == 'n' ? '\n' : line[i + 1];
            // Skips the escaped character, so that an escaped quote does not end the value.
            ++i;
          } else {
            value += line[i];
          }
        }
        // The loop ran off the line without a closing quote. The position still stands at the
        // label's start, so the check after the loop also reports the braces as unterminated and
        // drops the sample.
        if (i >= line.size()) {
          problem(n, "unterminated label value");
          break;
        }
        if (!s.labels.emplace(label, value).second) problem(n, "label " + label + " twice");
        at = i + 1;
        // The comma is optional here, so a trailing one before the closing brace passes, as the
        // text format permits.
        if (at < line.size() && line[at] == ',') ++at;
      }
      if (at >= line.size() || line[at] != '}') {
        problem(n, "unterminated labels");
        continue;
      }
      ++at;
    }
    if (at >= line.size() || line[at] != ' ') {
      problem(n, "no value");
      continue;
    }
    const std::string value = line.substr(at + 1);
    char* end = nullptr;
    s.value = std::strtod(value.c_str(), &end);
    // The number has to use up the rest of the line. A sample followed by a timestamp, such as "1
    // 1700", is therefore reported, while strtod's own spellings of infinity and NaN are accepted.
    if (value.empty() || *end != '\0') problem(n, "bad value '" + value + "'");
    const std::string family = FamilyOf(s.name, e.types);
    // The types read so far decide the family, so a bucket line counts as part of its histogram's
    // block, while a sample under another family's comments is reported.
    if (family != current_family) problem(n, s.name + " outside its family's block");
    auto type = e.types.find(family);
    if (type == e.types.end()) {
      problem(n, "no TYPE before " + s.name);
    } else if (type->second == "counter") {
      // The length test comes first, since the subtraction would wrap around for names shorter
      // than the suffix.
      if (s.name.size() < 6 || s.name.compare(s.name.size() - 6, 6, "_total") != 0) {
        problem(n, "counter " + s.name + " does not end in _total");
      }
      if (s.value < 0) problem(n, "negative counter");
    }
    if (s.name.rfind("ordalo_", 0) != 0) problem(n, s.name + " lacks the ordalo_ prefix");
    // Built from the sorted labels, so a{x="1",y="2"} and a{y="2",x="1"} both give "a,x=1,y=2" and
    // count as one series.
    std::string key = s.name;
    for (const auto& l : s.labels) key += "," + l.first + "=" + l.second;
    if (!seen_series.insert(key).second) problem(n, "series twice: " + key);
    e.series.push_back(std::move(s));
  }
  // Histograms: cumulative buckets in increasing order, +Inf equal to _count.
  for (const auto& family : e.types) {
    if (family.second != "histogram") continue;
    // One histogram family can hold several histograms, for example one per module. Buckets are
    // grouped by every label except le, and within a group they keep the order of the text, which
    // the checks below rely on.
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;  // by the other labels
    for (const Series& s : e.series) {
      if (s.name != family.first + "_bucket") continue;
      auto le = s.labels.find("le");
      if (le == s.labels.end()) {
        e.problems.push_back(s.name + " without le");
        continue;
      }
      std::string rest;
      for (const auto& l : s.labels) {
        if (l.first != "le") rest += l.first + "=" + l.second + ",";
      }
      buckets[rest].emplace_back(le->second == "+Inf" ? INFINITY : std::stod(le->second), s.value);
    }
    for (const auto& group : buckets) {
      const auto& b = group.second;
      for (size_t i = 1; i < b.size(); ++i) {
        // Written as a negated "greater", so that equal bounds and NaN are reported as well as
        // falling ones.
        if (!(b[i].first > b[i - 1].first)) e.problems.push_back(family.first + ": le not rising");
        if (b[i].second < b[i - 1].second) e.problems.push_back(family.first + ": not cumulative");
      }
      // Since the bounds have to rise, an infinite bound can only be the last, and looking at the
      // last one is enough.
      if (b.empty() || !std::isinf(b.back().first)) {
        e.problems.push_back(family.first + ": no +Inf bucket");
      }
    }
  }
  return e;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// promtool's verdict on `text`, when Debian's prometheus package is
// installed; empty and `*ran` false otherwise.
std::string PromtoolProblems(const std::string& text, bool* ran) {
  *ran = access("/usr/bin/promtool", X_OK) == 0;
  // Without promtool the result is empty, the same as a pass, so the callers' expectation holds on
  // machines that lack it and only ParseExposition judges the text there.
  if (!*ran) return "";
  TempDir dir;
  const std::string input = dir.Write("metrics.txt", text);
  // Both output streams go to one file, so that promtool's complaints can be shown in the failure
  // message.
  const std::string command =
      "/usr/bin/promtool check metrics < '" + input + "' > '" + dir.path() + "/out' 2>&1";
  const int status = std::system(command.c_str());
  if (status == 0) return "";
  return "promtool exit status " + std::to_string(status) + ":\n" +
         ordalo::test::ReadWholeFile(dir.path() + "/out");
}

// ---------------------------------------------------------------------------
// The texts in process.

TEST(HttpEndpoint, ReadsAddressesAndPortsAndRefusesTheRest) {
  // Error texts are matched by part only. For accepted inputs the host is expected without the
  // brackets of an IPv6 address, and a bare port gets the loopback address.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* error_part;
  };
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080, ""},
      {"0", true, "127.0.0.1", 0, ""},
      {"0.0.0.0:9100", true, "0.0.0.0", 9100, ""},
      {"localhost:80", true, "localhost", 80, ""},
      {"[::1]:8080", true, "::1", 8080, ""},
      {"65536", false, "", 0, "is not a port number"},
      {"127.0.0.1:", false, "", 0, "is not a port number"},
      {"127.0.0.1:http", false, "", 0, "is not a port number"},
      {"999.1.1.1:80", false, "", 0, "'999.1.1.1' is not an IP address"},
      {"example.org:80", false, "", 0, "is not an IP address"},
      {"[::1:80", false, "", 0, "takes [ADDR:]PORT"},
  };
  for (const Case& c : cases) {
    ordalo::run::HttpEndpoint endpoint;
    std::string error;
    EXPECT_EQ(ordalo::run::ParseHttpEndpoint(c.text, &endpoint, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(endpoint.host, c.host) << c.text;
      EXPECT_EQ(endpoint.port, c.port) << c.text;
    } else {
      EXPECT_TRUE(Contains(error, c.error_part)) << c.text << ": " << error;
    }
  }
}

// A snapshot with every family filled, awkward label values included.
ordalo::run::LiveSnapshot FullSnapshot() {
  ordalo::run::LiveSnapshot s;
  s.pipeline = "p";
  s.state = "running";
  s.uptime_seconds = 1.5;
  s.profiling = true;
  ordalo::run::LiveModule source;
  source.name = "p/src";
  source.display_name = "src";
  source.root = true;
  source.frames.out = 10;
  // The value holds a double quote, a backslash and a line feed, the three characters that the
  // text format escapes in label values. It has to come back from the parser unchanged.
  source.streams["cam \"a\"\\1\n"].out = 10;
  ordalo::run::LiveModule worker;
  worker.name = "p/work";
  worker.display_name = "work";
  worker.queue_capacity = 40;
  worker.queue_depth = 3;
  worker.has_latency = true;
  // Counts are per bucket, not cumulative, and add up to the samples: 2 + 5 + 1 = 8. The last slot
  // is for latencies above the highest finite bound, so it shows only in the +Inf bucket.
  worker.latency.counts[0] = 2;
  worker.latency.counts[4] = 5;
  worker.latency.counts[ordalo::kLatencyBucketCount - 1] = 1;
  worker.latency.samples = 8;
  worker.latency.total_ms = 12345.5;
  // Frames in, out, dropped and failed. The four figures differ, so a swapped pair in the output
  // would be noticed, and 7 + 2 + 1 accounts for the 10 that came in.
  worker.streams["cam \"a\"\\1\n"] = {10, 7, 2, 1};
  s.modules = {source, worker};
  ordalo::run::LiveStream stream;
  stream.id = "cam \"a\"\\1\n";
  stream.state = "reconnecting";
  stream.reconnects = 2;
  s.streams = {stream};
  ordalo::run::ModuleDeliveries delivered;
  delivered.module = "p/work";
  // The unit, then 5 delivered, 1 lost and 2 pending, each read back from its own family.
  delivered.deliveries = {"messages", 5, 1, 2};
  s.summary.deliveries = {delivered};
  ordalo::run::ModuleCounts counted;
  counted.module = "p/work";
  // The negative occupancy rules out the counter type for this family, since the parser reports
  // negative counters. The empty label still has to be written out to be found.
  counted.counts = {{"cam", "door", "in", "", 4}, {"cam", "door", "occupancy", "person", -1}};
  s.summary.module_counts = {counted};
  return s;
}

TEST(HttpMetrics, EveryFamilyIsWellFormedAndSaysWhatTheSnapshotHolds) {
  const std::string text = ordalo::run::FormatMetrics(FullSnapshot());
  const Exposition e = ParseExposition(text);
  // Stops here on malformed text, because the lookups below would only add misleading failures.
  ASSERT_TRUE(e.problems.empty()) << Joined(e.problems) << text;
  bool ran = false;
  EXPECT_EQ(PromtoolProblems(text, &ran), "") << text;

  const std::string cam = "cam \"a\"\\1\n";  // read back unescaped
  EXPECT_EQ(e.Value("ordalo_module_frames_in_total", {{"module", "work"}, {"stream", cam}}), 10);
  EXPECT_EQ(e.Value("ordalo_module_frames_out_total", {{"module", "work"}}), 7);
  EXPECT_EQ(e.Value("ordalo_module_frames_dropped_total", {{"module", "work"}}), 2);
  EXPECT_EQ(e.Value("ordalo_module_frames_failed_total", {{"module", "work"}}), 1);
  EXPECT_EQ(e.Value("ordalo_module_queue_depth", {{"module", "work"}}), 3);
  EXPECT_EQ(e.Value("ordalo_module_queue_capacity", {{"module", "work"}}), 40);
  // Roots have no queue and no process latency.
  EXPECT_TRUE(std::isnan(e.Value("ordalo_module_queue_depth", {{"module", "src"}})));
  // Exactly one series: the worker has latency figures, the root module has none and must not
  // appear with zeros.
  EXPECT_EQ(e.Count("ordalo_module_process_latency_seconds_count"), 1u);
  // Buckets in seconds and cumulative; the sum in seconds.
  EXPECT_EQ(e.Value("ordalo_module_process_latency_seconds_bucket", {{"le", "0.0001"}}), 2);
  // The 2 of the first bucket plus the 5 of this one make 7. The bucket for 10 seconds stays at 7,
  // and only +Inf adds the last sample to reach 8.
  EXPECT_EQ(e.Value("ordalo_module_process_latency_seconds_bucket", {{"le", "0.0025"}}), 7);
  EXPECT_EQ(e.Value("ordalo_module_process_latency_seconds_bucket", {{"le", "10"}}), 7);
  EXPECT_EQ(e.Value("ordalo_module_process_latency_seconds_bucket", {{"le", "+Inf"}}), 8);
  EXPECT_EQ(e.Value("ordalo_module_process_latency_seconds_count", {}), 8);
  // 12345.5 ms divided by 1000. The comparison allows for the rounding of that division.
  EXPECT_DOUBLE_EQ(e.Value("ordalo_module_process_latency_seconds_sum", {}), 12.3455);
  EXPECT_EQ(e.Value("ordalo_stream_state", {{"stream", cam}, {"state", "reconnecting"}}), 1);
  // The state is spread over one series per possible state: 1 for the current one and 0 for the
  // others, which are present and not left out.
  EXPECT_EQ(e.Value("ordalo_stream_state", {{"stream", cam}, {"state", "running"}}), 0);
  EXPECT_EQ(e.Value("ordalo_stream_reconnects_total", {{"stream", cam}}), 2);
  EXPECT_EQ(e.Value("ordalo_module_delivered_total", {{"module", "work"}, {"unit", "messages"}}),
            5);
  EXPECT_EQ(e.Value("ordalo_module_lost_total", {{"module", "work"}}), 1);
  EXPECT_EQ(e.Value("ordalo_module_pending", {{"module", "work"}}), 2);
  EXPECT_EQ(e.Value("ordalo_region_value", {{"region", "door"}, {"count", "in"}, {"label", ""}}),
            4);
  EXPECT_EQ(e.Value("ordalo_region_value", {{"count", "occupancy"}, {"label", "person"}}), -1);
}

TEST(HttpMetrics, WithoutProfilingOnlyThePipelineAndStreamFamiliesAppear) {
  ordalo::run::LiveSnapshot s = FullSnapshot();
  s.profiling = false;
  const Exposition e = ParseExposition(ordalo::run::FormatMetrics(s));
  ASSERT_TRUE(e.problems.empty()) << Joined(e.problems);
  EXPECT_EQ(e.types.count("ordalo_module_frames_out_total"), 0u);
  // The snapshot has one stream, so these are its four possible states.
  EXPECT_EQ(e.Count("ordalo_stream_state"), 4u);
}

TEST(HttpPage, IsSelfContained) {
  // The name holds a character that is special in HTML, and the title has to show it escaped.
  const std::string page = ordalo::run::FormatPage("a<b", 2);
  EXPECT_TRUE(Contains(page, "<title>ordalo-run: a&lt;b</title>"));
  // Nothing is fetched from elsewhere: the only absolute URL names SVG's
  // namespace.
  for (size_t at = page.find("://"); at != std::string::npos; at = page.find("://", at + 3)) {
    // Goes back to the quote, bracket or space before the URL. If there is none, npos + 1 wraps to
    // 0, the start of the page.
    const size_t scheme = page.find_last_of("\"'( ", at) + 1;
    size_t end = at + 3;
    while (end < page.size() && (std::isalnum(static_cast<unsigned char>(page[end])) ||
                                 page[end] == '.' || page[end] == '-')) {
      ++end;
    }
    const std::string url = page.substr(scheme, end - scheme);
    EXPECT_EQ(url, "http://www.w3.org") << "the page refers to " << url;
  }
  // These also cover addresses that start with "//" and so have no scheme, which the search for
  // "://" above cannot find.
  for (const char* outside :
       {"<link", "src=\"//", "url(http", "url(//", "@import", "<script src"}) {
    EXPECT_FALSE(Contains(page, outside)) << outside;
  }
}

// ---------------------------------------------------------------------------
// The server of a real run.

// The port of the "serving http://127.0.0.1:PORT/" line; 0 when the run
// ended or a minute passed without one.
int ServedPort(ordalo::test::Tool* run) {
  static const std::string kServing = "serving http://127.0.0.1:";
  int port = 0;
  WaitFor(
      [&] {
        const std::string text = run->err();
        const size_t at = text.find(kServing);
        // atoi stops at the slash after the port number.
        if (at != std::string::npos) port = std::atoi(text.c_str() + at + kServing.size());
        // The zero wait only asks whether the child has ended, so a run that fails at once is
        // noticed without using up the full minute.
        return port != 0 || run->Wait(std::chrono::milliseconds(0));
      },
      std::chrono::seconds(60));
  return port;
}

// The synthetic demo (a source of 4 streams, a downscaler, a detector and
// a histogram side by side, a sink) at `frames` small frames per stream and
// `fps`, written beside its subgraph file.
std::string WriteDemo(const TempDir& dir, int frames, double fps) {
  const std::string graphs = ORDALO_RUN_GRAPHS_DIR;
  rapidjson::Document doc;
  // The flag lets the graph file contain comments, which plain JSON forbids. The copy written
  // below has none, since only the parsed values are put out again.
  doc.Parse<rapidjson::kParseCommentsFlag>(
      ordalo::test::ReadWholeFile(graphs + "/demo_synthetic.json").c_str());
  EXPECT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError());
  rapidjson::Value& params = doc["source"]["custom_params"];
  // The settings are changed in place, so each of these keys has to exist in the demo graph;
  // RapidJSON asserts on a missing member.
  params["frames_per_stream"].SetInt(frames);
  params["width"].SetInt(160);
  params["height"].SetInt(120);
  params["square_size"].SetInt(12);
  params["fps"].SetDouble(fps);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  doc.Accept(writer);
  dir.Write("demo_analysis.json", ordalo::test::ReadWholeFile(graphs + "/demo_analysis.json"));
  return dir.Write("demo.json", text.GetString());
}

// Has to agree with the number of streams in the demo graph's source, since the expected frame
// totals are this times the frames per stream.
constexpr int kStreams = 4;

rapidjson::Document ParseJson(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  // A parse error fails the test but does not end it. The document is returned all the same, so a
  // caller has to check it before it looks up members.
  EXPECT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError()) << "\n"
                                    << text;
  return doc;
}

// The report of --json: the last line of standard output that opens an object.
rapidjson::Document ReportOf(const std::string& out) {
  // Takes everything from the first opening brace to the end, so other text after the report would
  // be a parse error. Output without a brace makes substr throw, which fails the test.
  return ParseJson(out.substr(out.find('{')));
}

TEST(HttpRun, ServesEveryEndpointWhileThePipelineRuns) {
  TempDir dir;
  // 25 frames a second for 4 s: long enough to ask everything twice.
  const std::string graph = WriteDemo(dir, 100, 25);
  const std::string dot = dir.path() + "/graph.dot";
  // Port 0 leaves the choice to the system, so parallel runs do not collide. The real port is
  // known only from the line that ServedPort waits for.
  ordalo::test::Tool run({graph, "--http", "127.0.0.1:0", "--json", "--dot", dot, "--noprogress"});
  const int port = ServedPort(&run);
  ASSERT_NE(port, 0) << run.err();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);

  // Figures that move: wait for frames out of every module, twice apart, so
  // that the rates are known.
  std::string metrics;
  Exposition e;
  ASSERT_TRUE(WaitFor([&] {
    auto res = client.Get("/metrics");
    if (!res || res->status != 200) return false;
    metrics = res->body;
    e = ParseExposition(metrics);
    // At least 40 of the 400 frames. While the family is still missing the value is NaN, the
    // comparison is false and the polling goes on.
    return e.Value("ordalo_frames_out_total", {}) >= kStreams * 10;
  })) << metrics;
  ASSERT_TRUE(e.problems.empty()) << Joined(e.problems) << metrics;
  bool ran = false;
  EXPECT_EQ(PromtoolProblems(metrics, &ran), "") << metrics;
  for (const char* module :
       {"source", "preprocess", "analysis/detector", "analysis/stats", "sink"}) {
    // A missing series gives NaN, which is not greater than 0, so this also checks that each
    // module, those of the subgraph included, appears under this name.
    EXPECT_GT(e.Value("ordalo_module_frames_out_total", {{"module", module}, {"stream", "video0"}}),
              0)
        << module;
  }
  EXPECT_EQ(e.Value("ordalo_module_queue_capacity", {{"module", "preprocess"}}), 2 * 20);
  EXPECT_GT(e.Value("ordalo_module_process_latency_seconds_count", {{"module", "sink"}}), 0);
  EXPECT_EQ(e.Value("ordalo_stream_state", {{"stream", "video3"}, {"state", "running"}}), 1);

  auto res = client.Get("/graph");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The endpoint has to give the same text, byte for byte, as the file written by --dot.
  EXPECT_EQ(res->body, ordalo::test::ReadWholeFile(dot));

  res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(Contains(res->get_header_value("Content-Type"), "text/html"));
  EXPECT_TRUE(Contains(res->body, "<title>ordalo-run: demo</title>"));

  // A picture: kept from the first request on.
  std::string jpeg;
  ASSERT_TRUE(WaitFor([&] {
    auto picture = client.Get("/stream/video1.jpg");
    if (!picture || picture->status != 200) return false;
    jpeg = picture->body;
    return true;
  }));
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 3), std::string("\xFF\xD8\xFF"));  // a JPEG's start of image
  res = client.Get("/stream/nosuch.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  // The status: its own fields, with rates, and the report as it stands.
  rapidjson::Document status;
  ASSERT_TRUE(WaitFor([&] {
    auto s = client.Get("/status");
    if (!s || s->status != 200) return false;
    status = ParseJson(s->body);
    // The parse check comes first, because a member lookup in a broken document would assert.
    // Until a rate is known, fps is not a number and the status is asked for again.
    return !status.HasParseError() && status["fps"].IsNumber();
  }));
  EXPECT_STREQ(status["pipeline"].GetString(), "demo");
  EXPECT_STREQ(status["state"].GetString(), "running");
  EXPECT_GT(status["uptime_seconds"].GetDouble(), 0);
  EXPECT_TRUE(status["previews"].GetBool());
  ASSERT_EQ(status["streams"].Size(), static_cast<unsigned>(kStreams));
  for (const auto& stream : status["streams"].GetArray()) {
    EXPECT_STREQ(stream["state"].GetString(), "running");
    EXPECT_TRUE(stream["last_error"].IsNull());
    EXPECT_EQ(stream["reconnects"].GetUint64(), 0u);
  }
  std::vector<std::string> live_modules;
  for (const auto& module : status["modules"].GetArray()) {
    live_modules.push_back(module["name"].GetString());
    EXPECT_GE(module["frames_in"].GetUint64(), module["frames_out"].GetUint64());
  }

  ASSERT_TRUE(run.Wait());
  ASSERT_EQ(run.exit_code(), 0) << run.err();
  // The server stopped with the pipeline.
  client.set_connection_timeout(2, 0);
  // The result is false when no response came at all, which is what a closed port gives. A
  // response with an error status would count as true and fail here.
  EXPECT_FALSE(client.Get("/status"));

  // The live report has the final report's shape, and figures that only grew since.
  const rapidjson::Document final_report = ReportOf(run.out());
  // A reference into the status document, which therefore has to stay alive and unchanged for the
  // rest of the test.
  const rapidjson::Value& live = status["report"];
  ASSERT_TRUE(live.IsObject());
  for (const auto& member : final_report.GetObject()) {
    const std::string name = member.name.GetString();
    const bool ending = name == "stopped_by" || name == "signal" || name == "exit_code";
    // Exactly one of the two has to be true: a member is in the live report, or it describes the
    // ending. "frames_out" must be there, and "exit_code" must not be there yet.
    EXPECT_NE(live.HasMember(member.name), ending) << name;
  }
  EXPECT_EQ(std::string(live["graph"].GetString()), final_report["graph"].GetString());
  EXPECT_EQ(live["streams"]["started"].GetUint64(), static_cast<uint64_t>(kStreams));
  EXPECT_LE(live["frames_out"].GetUint64(), final_report["frames_out"].GetUint64());
  // Both figures come from one response, so they have to agree exactly even though the pipeline
  // was still running.
  EXPECT_EQ(status["frames_out"].GetUint64(), live["frames_out"].GetUint64());
  EXPECT_EQ(final_report["frames_out"].GetUint64(), static_cast<uint64_t>(kStreams * 100));
  const rapidjson::Value& live_rows = live["modules"];
  const rapidjson::Value& final_rows = final_report["modules"];
  ASSERT_TRUE(live_rows.IsArray() && final_rows.IsArray());
  ASSERT_EQ(live_rows.Size(), final_rows.Size());
  for (unsigned i = 0; i < final_rows.Size(); ++i) {
    EXPECT_STREQ(live_rows[i]["name"].GetString(), final_rows[i]["name"].GetString());
  }
  std::vector<std::string> report_modules;
  for (const auto& row : final_rows.GetArray()) {
    const std::string name = row["name"].GetString();
    // The report can have several rows with the same module name. Only the first is kept, so that
    // the count can be compared with the status, which is expected to list each module once.
    if (std::find(report_modules.begin(), report_modules.end(), name) == report_modules.end()) {
      report_modules.push_back(name);
    }
  }
  EXPECT_EQ(live_modules.size(), report_modules.size());
}

// A socket that connected and sent half a request, or asked and never read.
int StuckClient(int port, const std::string& sent) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int small = 1;  // the smallest receive buffer the system grants
  // Set before connecting, because the window offered to the server is settled from then on. With
  // so little room, an answer that is never read soon blocks the sender.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    // The caller keeps the -1 in its list and reports it after the run. A valid descriptor belongs
    // to the caller, which has to close it.
    return -1;
  }
  EXPECT_EQ(send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  return fd;
}

// More stuck clients than the server has threads, for the whole run: the
// pipeline still delivers every frame, and the run still ends.
TEST(HttpRun, StuckClientsNeitherStallThePipelineNorKeepItFromEnding) {
  TempDir dir;
  const std::string graph = WriteDemo(dir, 60, 30);
  ordalo::test::Tool run({graph, "--http", "127.0.0.1:0", "--json", "--noprogress"});
  const int port = ServedPort(&run);
  ASSERT_NE(port, 0) << run.err();
  std::vector<int> stuck;
  for (int i = 0; i < ordalo::run::HttpServer::kThreads + 2; ++i) {
    // Even clients stop in the middle of the request line, odd ones after it, without the blank
    // line that ends the headers. Both leave the server waiting for more.
    stuck.push_back(StuckClient(port, i % 2 == 0 ? "GET /metr" : "GET /status HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 2; ++i) {
    // These two send complete requests, two on one connection, and never read the answers, so they
    // can hold up the server's writing and not its reading.
    stuck.push_back(StuckClient(port,
                                "GET /stream/video0.jpg HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.exit_code(), 0) << run.err();
  const rapidjson::Document report = ReportOf(run.out());
  EXPECT_EQ(report["frames_out"].GetUint64(), static_cast<uint64_t>(kStreams * 60));
  // The sockets are closed only now, after the run has ended. Closing them earlier would let the
  // server's threads go and the test would prove nothing.
  for (int fd : stuck) {
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
}

TEST(HttpRun, APortThatIsTakenIsAUsageError) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system picks a free one. getsockname below
  // overwrites the address with the port chosen.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  TempDir dir;
  const std::string graph = WriteDemo(dir, 5, 0);
  ordalo::test::Tool run({graph, "--http", "127.0.0.1:" + std::to_string(port), "--noprogress"});
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.exit_code(), 2);
  EXPECT_TRUE(Contains(run.err(), "ordalo-run: cannot serve HTTP on 127.0.0.1:" +
                                      std::to_string(port) + ": Address already in use\n"))
      << run.err();
  EXPECT_TRUE(run.out().empty()) << run.out();  // nothing ran, so no report
  // The socket has to listen until the child has ended, or the child could get the port after all.
  close(taken);

  // Here the address itself is refused, with the same message that ParseHttpEndpoint gives in the
  // table above, and the exit code is again 2.
  ordalo::test::Tool bad({graph, "--http", "300.0.0.1:8080"});
  ASSERT_TRUE(bad.Wait());
  EXPECT_EQ(bad.exit_code(), 2);
  EXPECT_TRUE(Contains(bad.err(), "--http: '300.0.0.1' is not an IP address")) << bad.err();
}

}  // namespace
