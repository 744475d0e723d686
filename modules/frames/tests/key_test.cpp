// Typed keys: a lookup never aborts, a put never overwrites.
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/key.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_frame.h>

#include <string>

namespace ordalo {
namespace frames {
namespace {

inline constexpr Key<int> kCount{"test.count", "count"};
// The same tag as kCount, read as another type.
inline constexpr Key<std::string> kCountAsText{"test.count"};

TEST(Key, FindsOnlyItsOwnType) {
  auto made = ODFrameInfo::Create("cam");
  ODFrameInfo& frame = *made;
  EXPECT_EQ(kCount.Find(frame), nullptr);
  EXPECT_FALSE(kCount.Has(frame));

  ASSERT_TRUE(kCount.Put(frame, 3));
  ASSERT_NE(kCount.Find(frame), nullptr);
  EXPECT_EQ(*kCount.Find(frame), 3);
  // Another type under the same tag reads as absent, and the process goes on.
  EXPECT_EQ(kCountAsText.Find(frame), nullptr);
  EXPECT_FALSE(kCountAsText.Has(frame.collection));
}

TEST(Key, PutKeepsTheFirstValue) {
  auto made = ODFrameInfo::Create("cam");
  ODFrameInfo& frame = *made;
  ASSERT_TRUE(kCount.Put(frame, 1));
  EXPECT_FALSE(kCount.Put(frame, 2));
  EXPECT_FALSE(kCountAsText.Put(frame, "two"));
  EXPECT_EQ(*kCount.Find(frame), 1);

  // The record is the frame's: a change through the pointer stays.
  *kCount.Find(frame.collection) = 5;
  EXPECT_EQ(*kCount.Find(frame), 5);
}

TEST(Key, InfoCarriesNameNounAndType) {
  const KeyInfo picture = kPicture.Info();
  EXPECT_EQ(picture.name, "ordalo.picture");
  EXPECT_EQ(picture.noun, "picture");
  EXPECT_EQ(picture.type_name, "ordalo::frames::VideoFrame");
  EXPECT_EQ(kDetections.Info().type_name, "ordalo::frames::Detections");
  // Without a noun, log lines name the tag.
  EXPECT_STREQ(kCountAsText.noun(), "test.count");

  EXPECT_EQ(kCount.Info(), kCount.Info());
  EXPECT_NE(kCount.Info(), kCountAsText.Info());     // same name, another type
  EXPECT_NE(kPicture.Info(), kSmallPicture.Info());  // same type, another name
  KeyInfo untyped;
  untyped.name = "test.count";
  EXPECT_NE(untyped, kCount.Info());
  EXPECT_EQ(untyped, untyped);
}

}  // namespace
}  // namespace frames
}  // namespace ordalo
