// The events record: the names events are published under, its key, and the
// counts a module without any reports.
#include <gtest/gtest.h>
#include <ordalo/frames/events.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/ordalo_frame.h>

#include <string>
#include <utility>
#include <vector>

namespace ordalo {
namespace frames {
namespace {

TEST(EventsTest, KindsHaveTheirPublishedNames) {
  const std::vector<std::pair<Event::Kind, std::string>> names = {
      {Event::Kind::kLineCrossed, "line_crossed"}, {Event::Kind::kZoneEntered, "zone_entered"},
      {Event::Kind::kZoneLeft, "zone_left"},       {Event::Kind::kLoitering, "loitering"},
      {Event::Kind::kOvercrowded, "overcrowded"},
  };
  for (const auto& n : names) EXPECT_EQ(EventKindName(n.first), n.second);
}

TEST(EventsTest, OneRecordPerFrameUnderItsKey) {
  auto frame = ODFrameInfo::Create("cam");
  EXPECT_EQ(kEvents.Find(*frame), nullptr);
  Events events;
  Event crossed;
  crossed.region = "door";
  crossed.direction = "in";
  crossed.track_id = 4;
  events.events.push_back(crossed);
  ASSERT_TRUE(kEvents.Put(*frame, events));
  // A second writer cannot replace or add to it.
  EXPECT_FALSE(kEvents.Put(*frame, Events()));
  const Events* found = kEvents.Find(*frame);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->events.size(), 1u);
  EXPECT_EQ(found->events[0].region, "door");
  EXPECT_EQ(std::string(kEvents.name()), "ordalo.events");
}

TEST(EventsTest, AModuleStatusCountsNothingUnlessItSaysSo) {
  struct Quiet : ModuleStatus {};
  EXPECT_TRUE(Quiet().GetCounts().empty());
}

}  // namespace
}  // namespace frames
}  // namespace ordalo
