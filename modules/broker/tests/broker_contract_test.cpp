// What the two result sinks declare: the keys a graph must give them, that
// they are sinks, and their parameters with the defaults and ranges that
// `--inspect` prints and Open applies.
#include <gtest/gtest.h>
#include <ordalo/broker/json_lines_sink.h>
#include <ordalo/broker/mqtt_publisher.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/events.h>
#include <ordalo/frames/frame_time.h>

#include <memory>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace {

using frames::KeyUse;
using frames::ParamKind;

// The cast is to a reference, so a module that does not derive from HasContract throws
// std::bad_cast and fails the test, where a pointer cast would yield a null to follow.
const frames::Contract& ContractOf(const Module& module) {
  return dynamic_cast<const frames::HasContract&>(module).GetContract();
}

// Both sinks run through the same checks, and each key declaration is read by its position, so the
// order in which a sink declares its keys counts here as much as their number.
TEST(BrokerContractTest, BothSinksNeedDetectionsAndTakeTheFrameTimeAndEventsWhenThere) {
  std::vector<std::unique_ptr<Module>> modules;
  modules.emplace_back(new broker::JsonLinesSink("J"));
  modules.emplace_back(new broker::MqttPublisher("P"));
  for (const auto& module : modules) {
    // Names the module in each failure, as the two share every line of the loop body.
    SCOPED_TRACE(module->GetName());
    const frames::Contract& contract = ContractOf(*module);
    EXPECT_TRUE(contract.is_sink());
    EXPECT_FALSE(contract.is_source());
    EXPECT_FALSE(contract.description().empty());
    EXPECT_STREQ(contract.log_category(), "BROKER");
    // An ASSERT, because the lines below index entries 0 to 2 and must not run on a shorter list.
    ASSERT_EQ(contract.keys().size(), 3u);
    const frames::KeyDecl& reads = contract.keys()[0];
    EXPECT_EQ(reads.use, KeyUse::kReads);
    // The tracked boxes first, when a tracker ran.
    ASSERT_EQ(reads.keys.size(), 2u);
    EXPECT_EQ(reads.keys[0], frames::kTracks.Info());
    EXPECT_EQ(reads.keys[1], frames::kDetections.Info());
    const frames::KeyDecl& time = contract.keys()[1];
    EXPECT_EQ(time.use, KeyUse::kReadsIfPresent);
    ASSERT_EQ(time.keys.size(), 1u);
    EXPECT_EQ(time.keys[0], frames::kFrameTime.Info());
    const frames::KeyDecl& events = contract.keys()[2];
    EXPECT_EQ(events.use, KeyUse::kReadsIfPresent);
    ASSERT_EQ(events.keys.size(), 1u);
    EXPECT_EQ(events.keys[0], frames::kEvents.Info());
  }
}

// One expected row of a module's parameter table. Defaults are held as text whatever the kind, so
// an integer's default reads "1883" here.
struct ParamCase {
  const char* name;
  ParamKind kind;
  const char* default_text;
  double min, max;  // both 0: no range
  bool required;
};

// Rows are matched with the declared parameters by position. A wrong count ends this helper only:
// the calling test goes on, so a fault in the first sink's table does not hide one in the
// second's.
void ExpectParams(const frames::Contract& contract, const std::vector<ParamCase>& expected) {
  const std::vector<const frames::ParamDecl*> params = contract.params();
  ASSERT_EQ(params.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const ParamCase& c = expected[i];
    const frames::ParamDecl& p = *params[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.name(), c.name);
    EXPECT_EQ(p.kind(), c.kind);
    EXPECT_EQ(p.default_text(), c.default_text);
    // Either bound not being 0 means a range: [qos] with 0 to 2 counts as ranged through its max,
    // while [path] with 0 and 0 does not. A range of exactly 0 to 0 cannot be expressed in this
    // table.
    EXPECT_EQ(p.has_range(), c.min != 0 || c.max != 0);
    if (p.has_range()) {
      EXPECT_EQ(p.min(), c.min);
      EXPECT_EQ(p.max(), c.max);
    }
    EXPECT_EQ(p.required(), c.required);
    EXPECT_FALSE(p.description().empty());
  }
}

// The tables are complete and in declaration order: adding, removing or moving a parameter in
// either sink needs the same change here.
TEST(BrokerContractTest, DeclaresEveryParameterWithItsDefaultAndRange) {
  broker::JsonLinesSink sink("J");
  ExpectParams(ContractOf(sink), {
                                     {"path", ParamKind::kText, "", 0, 0, true},
                                     {"append", ParamKind::kBool, "false", 0, 0, false},
                                     {"overwrite", ParamKind::kBool, "false", 0, 0, false},
                                     {"events", ParamKind::kBool, "true", 0, 0, false},
                                 });
  broker::MqttPublisher publisher("P");
  ExpectParams(ContractOf(publisher),
               {
                   {"host", ParamKind::kText, "127.0.0.1", 0, 0, false},
                   {"port", ParamKind::kInteger, "1883", 1, 65535, false},
                   {"client_id", ParamKind::kText, "", 0, 0, false},
                   {"qos", ParamKind::kInteger, "0", 0, 2, false},
                   {"retain", ParamKind::kBool, "false", 0, 0, false},
                   {"topic", ParamKind::kText, "ordalo/{stream_id}/detections", 0, 0, false},
                   {"events_topic", ParamKind::kText, "ordalo/{stream_id}/events", 0, 0, false},
                   {"keepalive", ParamKind::kInteger, "60", 5, 65535, false},
                   {"username", ParamKind::kText, "", 0, 0, false},
                   {"password_env", ParamKind::kText, "", 0, 0, false},
                   {"password_file", ParamKind::kText, "", 0, 0, false},
                   {"reconnect_min_s", ParamKind::kInteger, "1", 1, 3600, false},
                   {"reconnect_max_s", ParamKind::kInteger, "10", 1, 3600, false},
                   {"max_pending", ParamKind::kInteger, "10000", 1, 10000000, false},
                   {"connect_timeout_ms", ParamKind::kInteger, "2000", 0, 600000, false},
                   {"close_timeout_ms", ParamKind::kInteger, "2000", 0, 600000, false},
               });
}

// The check across parameters compares what the module would run with: a
// value the contract refuses (logged once, by the contract) is not compared
// a second time, and an absent one counts with its default.
TEST(BrokerContractTest, ReconnectDelaysAreComparedAsTheModuleWouldRunWithThem) {
  struct Case {
    const char* what;
    ModuleParamSet params;
    bool ok;
    size_t order_errors;  // lines about the order of the two delays
  };
  // With the defaults of 1 and 10, a min of 10 equals the max and passes, while 11 is refused. A
  // min of 9999 is above the max of 2 as well, but it already breaks its own limit of 3600, so no
  // line about the order is expected.
  const std::vector<Case> cases = {
      {"min at the default max", {{"reconnect_min_s", "10"}}, true, 0},
      {"min above the default max", {{"reconnect_min_s", "11"}}, false, 1},
      {"max at the default min", {{"reconnect_max_s", "1"}}, true, 0},
      {"min out of its range", {{"reconnect_min_s", "9999"}, {"reconnect_max_s", "2"}}, false, 0},
      {"min not a number", {{"reconnect_min_s", "3x"}, {"reconnect_max_s", "2"}}, false, 0},
      {"both given, wrong way round",
       {{"reconnect_min_s", "3"}, {"reconnect_max_s", "2"}},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case and before the publisher, so the counts below hold this case's lines
    // alone.
    test::CapturingLogSink logs;
    broker::MqttPublisher publisher("P");
    EXPECT_EQ(publisher.CheckParamSet(c.params), c.ok);
    EXPECT_EQ(logs.Count("must not be below [reconnect_min_s]"), c.order_errors);
    // Counts errors of every wording: a refused case must log exactly one, which is how a fault
    // reported twice would show.
    EXPECT_EQ(logs.Messages(SEVERITY_ERROR).size(), c.ok ? 0u : 1u);
  }
}

}  // namespace
}  // namespace ordalo
