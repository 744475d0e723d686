// Pictures and boxes: what MakePicture allocates, what CopyPicture keeps,
// how ScaledBox maps a box onto a picture of another size.
#include <gtest/gtest.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/frame_time.h>
#include <ordalo/frames/video_frame.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ordalo {
namespace frames {
namespace {

// The expected stride is the row's pixel bytes rounded up to a multiple of 32: 33 grey pixels take
// 64, 11 BGR pixels are 33 bytes and also take 64, and 640 BGR pixels are 1920 bytes, already a
// multiple.
TEST(MakePicture, SizesStrideAndFormat) {
  struct Size {
    int width, height;
    PixelFormat format;
    int stride;
  };
  for (const Size& s : std::vector<Size>{{1, 1, PixelFormat::kGrey, 32},
                                         {32, 2, PixelFormat::kGrey, 32},
                                         {33, 2, PixelFormat::kGrey, 64},
                                         {11, 3, PixelFormat::kBgr, 64},
                                         {640, 480, PixelFormat::kBgr, 1920}}) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    VideoFrame picture = MakePicture(s.width, s.height, s.format);
    // Fatal on purpose, because the memset below writes through this buffer.
    ASSERT_NE(picture.data(), nullptr);
    EXPECT_EQ(picture.width, s.width);
    EXPECT_EQ(picture.height, s.height);
    EXPECT_EQ(picture.format, s.format);
    EXPECT_EQ(picture.stride, s.stride);
    EXPECT_EQ(picture.row_bytes(), static_cast<size_t>(s.width * BytesPerPixel(s.format)));
    EXPECT_FALSE(picture.time_known());
    // Every byte of the last row is ours (ASan says so otherwise).
    std::memset(picture.row(s.height - 1), 7, static_cast<size_t>(picture.stride));
  }
}

// Either side may run from 1 to 65536. Each refused pair has just one bad side, so both width and
// height are proven to be checked, and the last line shows that the limit itself is accepted.
TEST(MakePicture, RefusesSizesOutOfRange) {
  for (const auto& size : std::vector<std::pair<int, int>>{
           {0, 10}, {10, 0}, {-1, 10}, {10, -5}, {65537, 1}, {1, 65537}}) {
    const VideoFrame picture = MakePicture(size.first, size.second, PixelFormat::kGrey);
    EXPECT_EQ(picture.buffer, nullptr) << size.first << "x" << size.second;
  }
  EXPECT_NE(MakePicture(65536, 1, PixelFormat::kGrey).buffer, nullptr);
}

TEST(CopyPicture, OwnBufferSamePixelsAndTime) {
  // A source picture with wide padding, so that rows must be copied one by one.
  VideoFrame source = MakePicture(40, 3, PixelFormat::kBgr);
  ASSERT_NE(source.data(), nullptr);
  source.width = 5;  // 15 bytes of pixels in rows 128 bytes apart
  // 40 BGR pixels are 120 bytes, rounded up to 128. Narrowing the width afterwards leaves the
  // stride as it was, which makes the wide padding.
  ASSERT_EQ(source.stride, 128);
  for (int y = 0; y < 3; ++y) {
    // Fills the padding too. The largest value is 2 * 50 + 127 = 227, so nothing wraps in a byte,
    // and rows start 50 apart, so a row copied from the wrong place shows.
    for (int x = 0; x < 128; ++x) source.row(y)[x] = static_cast<uint8_t>(y * 50 + x);
  }
  source.pts = 900;
  source.time_base_num = 1;
  source.time_base_den = 90000;
  source.frame_rate_num = 25;
  source.frame_rate_den = 1;
  source.index = 12;

  const VideoFrame copy = CopyPicture(source);
  ASSERT_NE(copy.data(), nullptr);
  EXPECT_NE(copy.data(), source.data());
  // Still one owner: the copy holds no reference to the source's buffer.
  EXPECT_EQ(source.buffer.use_count(), 1);
  EXPECT_EQ(copy.width, 5);
  // The copy gets a stride of its own, 15 bytes rounded up to 32, instead of the source's 128.
  EXPECT_EQ(copy.stride, 32);
  EXPECT_EQ(copy.height, 3);
  EXPECT_EQ(copy.format, PixelFormat::kBgr);
  for (int y = 0; y < 3; ++y) {
    // Compares the 15 pixel bytes only; the padding is not part of the picture.
    EXPECT_EQ(std::memcmp(copy.row(y), source.row(y), 15), 0) << "row " << y;
  }
  EXPECT_EQ(copy.pts, 900);
  EXPECT_EQ(copy.time_base_den, 90000);
  EXPECT_EQ(copy.frame_rate_num, 25);
  EXPECT_EQ(copy.index, 12);
  // 900 * 1 / 90000, which also covers the numerator of the time base.
  EXPECT_DOUBLE_EQ(copy.Seconds(), 0.01);

  // Changing the copy leaves the original alone.
  const uint8_t before = source.row(1)[2];
  // The copy is const, so the write goes through a second, writable record.
  VideoFrame changed = copy;
  changed.row(1)[2] = static_cast<uint8_t>(before + 1);
  EXPECT_EQ(source.row(1)[2], before);
}

TEST(CopyPicture, NothingToCopy) {
  VideoFrame empty;
  EXPECT_EQ(CopyPicture(empty).buffer, nullptr);
  VideoFrame sized;
  sized.width = 4;
  sized.height = 4;
  sized.stride = 4;  // a size, but no pixels
  EXPECT_EQ(CopyPicture(sized).buffer, nullptr);
}

// 180000 ticks of 1/90000 second make 2 seconds. A zero denominator means the time is unknown, and
// seconds() then gives 0 instead of dividing by it.
TEST(FrameTime, SecondsOnlyWithATimeBase) {
  FrameTime time{180000, 1, 90000};
  EXPECT_TRUE(time.known());
  EXPECT_DOUBLE_EQ(time.seconds(), 2.0);
  EXPECT_DOUBLE_EQ((FrameTime{180000, 0, 0}).seconds(), 0.0);
  EXPECT_FALSE((FrameTime{5, 1, 0}).known());
}

TEST(ScaledBox, MapsEdgesOntoTheOtherSize) {
  Detections found;
  found.frame_width = 160;
  found.frame_height = 90;
  Box box(10, 20, 30, 40, "motion", 0.5f);
  box.class_id = 3;
  box.track_id = 8;
  box.attributes.push_back({"color", "red"});

  struct Case {
    int width, height;
    int x, y, w, h;
  };
  // From 160x90, the target 640x360 multiplies each number by 4 and 80x45 halves it. If either
  // target side is 0 the box comes back unscaled on both axes, even though the other side is
  // usable.
  for (const Case& c : std::vector<Case>{{160, 90, 10, 20, 30, 40},
                                         {640, 360, 40, 80, 120, 160},
                                         {80, 45, 5, 10, 15, 20},
                                         {0, 360, 10, 20, 30, 40},
                                         {640, 0, 10, 20, 30, 40}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Box scaled = ScaledBox(box, found, c.width, c.height);
    EXPECT_EQ(scaled.x, c.x);
    EXPECT_EQ(scaled.y, c.y);
    EXPECT_EQ(scaled.width, c.w);
    EXPECT_EQ(scaled.height, c.h);
    EXPECT_EQ(scaled.label, "motion");
    EXPECT_EQ(scaled.class_id, 3);
    EXPECT_EQ(scaled.track_id, 8);
    ASSERT_EQ(scaled.attributes.size(), 1u);
    EXPECT_EQ(scaled.attributes[0].value, "red");
  }

  // Detections that do not know their picture's size are left alone.
  Detections unsized;
  EXPECT_EQ(ScaledBox(box, unsized, 640, 360).width, 30);
}

// The boxes share the edge at 1 in a picture 3 wide, and that edge must land on the same pixel for
// both. Cutting position and width down separately would fail: at width 4 the right box would
// start at 1 with width 2 and end at 3, not 4.
TEST(ScaledBox, TouchingBoxesStayTouching) {
  Detections found;
  found.frame_width = 3;
  found.frame_height = 3;
  const Box left(0, 0, 1, 1), right(1, 0, 2, 1);
  for (int width : {4, 5, 7, 10, 100}) {
    const Box a = ScaledBox(left, found, width, 10);
    const Box b = ScaledBox(right, found, width, 10);
    EXPECT_EQ(a.x + a.width, b.x) << width;
    EXPECT_EQ(b.x + b.width, width) << width;
  }
}

}  // namespace
}  // namespace frames
}  // namespace ordalo
