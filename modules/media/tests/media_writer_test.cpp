// The file writers VideoWriter and Snapshot: a full disk reported at the
// frame that hit it and counted exactly, no partial file under a final name,
// stream ids kept inside the folder, links and existing files left alone
// unless asked, relative paths beside the graph file.
#include <gtest/gtest.h>
#include <ordalo/frames/module_status.h>
#include <ordalo/ordalo_module.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../params/tests/small_disk.h"
#include "media_test_util.h"
#include "output_files.h"
#include "test_util.h"

namespace ordalo {
namespace media {
namespace test {
namespace {

using ordalo::test::CapturingLogSink;
using ordalo::test::ReadWholeFile;
using ordalo::test::SmallDisk;
using ordalo::test::TempDir;

// Every file and folder under `folder`, relative to it, sorted.
std::vector<std::string> Tree(const std::string& folder) {
  // Directory iteration comes in no fixed order, so the names are sorted to let a test compare the
  // whole list with an expected one. Folders are listed too: a file a/b gives both "a" and "a/b".
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    entries.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A picture that no encoder can make small: every frame costs about its size.
frames::VideoFrame NoisePicture(int64_t index,
                                frames::PixelFormat format = frames::PixelFormat::kGrey) {
  // DrawFrame supplies the size, the format and the time stamps; only the pixel bytes are
  // overwritten below.
  ClipShape shape;
  shape.format = format;
  frames::VideoFrame picture = DrawFrame(shape, index);
  // A xorshift generator seeded with a constant plus the index, so each frame of a test has its
  // own noise and the same index gives the same bytes in every run. The state must not start at
  // zero, because shifts and xors of zero stay zero.
  uint32_t state = 2463534242u + static_cast<uint32_t>(index);
  const size_t bytes = static_cast<size_t>(picture.stride) * picture.height;
  for (size_t i = 0; i < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    picture.data()[i] = static_cast<uint8_t>(state);
  }
  return picture;
}

// The timestamp is the picture's index, so a log line that names a frame and a file name made from
// the index carry the same number.
std::shared_ptr<ODFrameInfo> FrameOf(const std::string& stream_id,
                                     const frames::VideoFrame& picture) {
  auto frame = ODFrameInfo::Create(stream_id);
  frame->timestamp = picture.index;
  frames::kPicture.Put(*frame, picture);
  return frame;
}

// A 64x48 grey picture for the tests where names, counts and picture sizes matter but the amount
// of data does not.
frames::VideoFrame SmallPicture(int64_t index) {
  ClipShape shape;
  shape.width = 64;
  shape.height = 48;
  shape.square = 8;
  return DrawFrame(shape, index);
}

// The factory finds the class by its name, so the tests drive both writers through the Module
// interface alone. The caller owns the result.
std::unique_ptr<Module> MakeModule(const std::string& class_name, const std::string& name) {
  return std::unique_ptr<Module>(ModuleFactory::Instance()->Create(class_name, name));
}

// The counts sit behind a second interface, reached by a pointer cast that gives null when the
// module lacks it. EXPECT is used because ASSERT cannot leave a function that returns a value;
// after a failed cast the caller gets default counts.
frames::Deliveries DeliveriesOf(const Module& module) {
  frames::Deliveries deliveries;
  const auto* status = dynamic_cast<const frames::ModuleStatus*>(&module);
  EXPECT_NE(status, nullptr);
  if (status != nullptr) {
    EXPECT_TRUE(status->GetDeliveries(&deliveries));
  }
  return deliveries;
}

// Writing to a full tmpfs fails with ENOSPC and writing past a file size limit with EFBIG. These
// are the system's texts for the two, which the error lines of the modules must quote.
std::string DiskReason(SmallDisk::Kind kind) {
  return kind == SmallDisk::Kind::kTmpfs ? "No space left on device" : "File too large";
}

std::string KindName(const testing::TestParamInfo<SmallDisk::Kind>& info) {
  return info.param == SmallDisk::Kind::kTmpfs ? "Tmpfs" : "FileSizeLimit";
}

// The framework builds a new fixture object for each test and kind, so dir_ is not shared between
// the runs.
class WriterFullDiskTest : public testing::TestWithParam<SmallDisk::Kind> {
 protected:
  TempDir dir_;
};

// Feeds 60 grey noise frames of 320x240, about 77 KB each and 4.6 MB together, to a disk of 512
// KB, so writing has to fail part of the way. The counts are then followed from pending to lost:
// frames taken before the failure end up lost with those after it.
TEST_P(WriterFullDiskTest, VideoWriterFailsFromTheFrameThatHitItAndKeepsNoPartialFileAsWhole) {
  const std::string folder = dir_.File("small");
  const std::string path = folder + "/cam.mp4";
  constexpr int kFrames = 60;
  std::unique_ptr<Module> writer = MakeModule("VideoWriter", "w");
  // The file cannot be created here, since {stream} is known only once a frame arrives; it is
  // created while the small disk is in place.
  ASSERT_TRUE(writer->Open({{"path", folder + "/{stream}.mp4"}, {"preset", "ultrafast"}}));
  CapturingLogSink logs;
  std::vector<int> results;
  {
    // The disk object lives until the end of this block, so the checks that look into the folder
    // are made inside it.
    SmallDisk disk(GetParam(), folder, 512 * 1024);
    if (!disk.Ready()) GTEST_SKIP() << disk.reason();
    // Feeding goes on after the first failure, to show that the later frames are refused as well.
    for (int64_t i = 0; i < kFrames; ++i)
      results.push_back(writer->Process(FrameOf("cam", NoisePicture(i))));
    disk.Lift();
    // Those that went in wait for the end of the stream; the rest are lost.
    const auto accepted = static_cast<uint64_t>(std::count(results.begin(), results.end(), 0));
    frames::Deliveries during = DeliveriesOf(*writer);
    // With six frames accepted, for example, six are pending here and 54 are already lost.
    EXPECT_EQ(during.pending, accepted);
    EXPECT_EQ(during.lost, kFrames - accepted);
    writer->OnEos("cam");
    writer->Close();

    // Written until one frame failed, and every frame from it on failed.
    const auto first_failed = std::find(results.begin(), results.end(), -1) - results.begin();
    // The index of the first -1 is also the number of frames taken before it. If no frame failed,
    // the search ends at 60 and the second assertion stops the test.
    ASSERT_GT(first_failed, 0);
    ASSERT_LT(first_failed, kFrames);
    EXPECT_EQ(std::count(results.begin() + first_failed, results.end(), -1),
              kFrames - first_failed);
    // One ERROR, naming the file, the reason and where the frames before it are.
    const auto errors = logs.Messages(SEVERITY_ERROR, "MEDIA");
    ASSERT_EQ(errors.size(), 1u);
    // The temporary name ends in random characters, so only the line up to them can be compared;
    // rfind from position 0 tests for a prefix.
    const std::string head = "[w]: cannot write [" + path + "]: " + DiskReason(GetParam()) +
                             "; what was written of the " + std::to_string(first_failed) +
                             " frames before it is kept, incomplete, in [" + path + ".incomplete-";
    EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
    // Nothing under the final name; the partial file says what it is.
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto names = Tree(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("cam.mp4.incomplete-", 0), 0u) << names[0];
  }
  // Not one frame is in a whole file: all are lost, each once.
  const frames::Deliveries after = DeliveriesOf(*writer);
  // Ending the stream turned the pending frames into lost ones: six pending and 54 lost become 60
  // lost, with no frame counted twice.
  EXPECT_EQ(after.unit, "frames");
  EXPECT_EQ(after.sent, 0u);
  EXPECT_EQ(after.lost, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(after.pending, 0u);
}

// Grey and BGR noise alternate, so a file that fails is followed by one that may fit. Under the
// 100 KB file limit the four grey files are written and the four BGR ones fail. On the 256 KB
// tmpfs three grey files take about 231 KB, so the fourth fails too, and no BGR file fits beside
// the first grey one.
TEST_P(WriterFullDiskTest, SnapshotReportsEachFileItCannotWriteAndLeavesNoPieces) {
  const std::string folder = dir_.File("small");
  std::unique_ptr<Module> snapshot = MakeModule("Snapshot", "snap");
  ASSERT_TRUE(snapshot->Open({{"path", folder + "/{stream}_{frame}.png"}, {"every", "1"}}));
  CapturingLogSink logs;
  // Grey noise (77 KB of PNG) fits; BGR noise (230 KB) does not, or not
  // after the first ones.
  constexpr int kFrames = 8;
  uint64_t written = 0;
  {
    SmallDisk disk(GetParam(), folder,
                   GetParam() == SmallDisk::Kind::kTmpfs ? 256 * 1024 : 100 * 1024);
    if (!disk.Ready()) GTEST_SKIP() << disk.reason();
    for (int64_t i = 0; i < kFrames; ++i) {
      SCOPED_TRACE(i);
      const frames::VideoFrame picture =
          NoisePicture(i, i % 2 == 0 ? frames::PixelFormat::kGrey : frames::PixelFormat::kBgr);
      // {frame} becomes the picture's index padded to six digits, so index 3 gives cam_000003.png.
      char name[32];
      std::snprintf(name, sizeof(name), "/cam_%06d.png", static_cast<int>(i));
      const std::string path = folder + name;
      const int result = snapshot->Process(FrameOf("cam", picture));
      if (result == 0) {
        ++written;
        const std::string png = ReadWholeFile(path);
        // Guards the subtraction below, which would wrap around for a file shorter than eight
        // bytes.
        ASSERT_GT(png.size(), 12u);
        // A PNG ends with a chunk of 12 bytes: four of length, the type "IEND" and four of
        // checksum. The type therefore starts eight bytes before the end, and finding it there
        // shows that the file was not cut short.
        EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
      } else {
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[snap]: cannot write [" + path + "]: " +
                                                 DiskReason(GetParam()) + "; nothing was kept"));
      }
    }
    disk.Lift();
    for (const std::string& entry : Tree(folder)) {
      EXPECT_EQ(entry.find(".incomplete-"), std::string::npos) << entry;
    }
    // Failed files leave nothing behind under any name, so the folder holds exactly as many
    // entries as there were successes.
    EXPECT_EQ(Tree(folder).size(), written);
  }
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(logs.Messages(SEVERITY_ERROR, "MEDIA").size(), kFrames - written);
  // The counts are final before Close, unlike those of VideoWriter: a snapshot is a whole file as
  // soon as Process returns.
  const frames::Deliveries deliveries = DeliveriesOf(*snapshot);
  EXPECT_EQ(deliveries.unit, "files");
  EXPECT_EQ(deliveries.sent, written);
  EXPECT_EQ(deliveries.lost, kFrames - written);
  snapshot->Close();
}

INSTANTIATE_TEST_SUITE_P(Disks, WriterFullDiskTest,
                         testing::Values(SmallDisk::Kind::kTmpfs, SmallDisk::Kind::kFileSizeLimit),
                         KindName);

TEST(WriterNamesTest, StreamIdsStayInTheFolderAndDistinctIdsGiveDistinctFiles) {
  TempDir dir;
  // None of these folders is made by the test, so the module has to create all three levels.
  const std::string out = dir.File("a/b/out");
  std::unique_ptr<Module> snapshot = MakeModule("Snapshot", "snap");
  ASSERT_TRUE(snapshot->Open({{"path", out + "/{stream}_{frame}.png"}, {"every", "1"}}));
  // The ids are chosen to clash or escape if mapped carelessly. "a/b" becomes "a%2Fb", while the
  // id "a%2Fb" becomes "a%252Fb"; ".." becomes "%2E."; the explicit length 3 keeps the zero byte
  // in "x\0y", which becomes "x%00y". The two ids of 300 characters differ only in the last one,
  // which is cut off, so the hash alone tells them apart.
  const std::vector<std::string> ids = {"../../escape",
                                        "a/b",
                                        "a%2Fb",
                                        "a_b",
                                        std::string("x\0y", 3),
                                        "x",
                                        ".",
                                        "..",
                                        ".hidden",
                                        std::string(300, 'l'),
                                        std::string(299, 'l') + "m",
                                        "cam 1\n"};
  CapturingLogSink logs;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id.substr(0, 20));
    EXPECT_EQ(snapshot->Process(FrameOf(id, SmallPicture(0))), 0);
  }
  // An absolute id is refused, frame by frame, with one line.
  EXPECT_EQ(snapshot->Process(FrameOf("/abs", SmallPicture(0))), -1);
  // A second frame of the refused stream fails again but must not log again, hence the count of
  // one below.
  EXPECT_EQ(snapshot->Process(FrameOf("/abs", SmallPicture(1))), -1);
  EXPECT_EQ(logs.Count("[snap]: stream [/abs] is not written: an absolute stream id is not "
                       "taken as a file name"),
            1u);
  snapshot->Close();

  // Each id has its own file, right in the folder; nothing else was made.
  std::vector<std::string> expected = {"a", "a/b", "a/b/out"};
  for (const std::string& id : ids) {
    expected.push_back("a/b/out/" + output_files::SafeName(id) + "_000000.png");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Tree(dir.path()), expected);
  // A set drops duplicates, so its size proves that the names differ: 12 ids and three folders
  // make 15 entries.
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), ids.size() + 3);
  EXPECT_FALSE(std::filesystem::exists("/abs_000000.png"));

  // VideoWriter maps the same way and refuses the same.
  std::unique_ptr<Module> writer = MakeModule("VideoWriter", "w");
  ASSERT_TRUE(writer->Open({{"path", out + "/{stream}.mkv"}}));
  EXPECT_EQ(writer->Process(FrameOf("../../escape", SmallPicture(0))), 0);
  EXPECT_EQ(writer->Process(FrameOf("/abs", SmallPicture(0))), -1);
  // No OnEos came for the stream, so Close itself has to finish the file that is checked next.
  writer->Close();
  EXPECT_TRUE(std::filesystem::is_regular_file(out + "/%2E.%2F..%2Fescape.mkv"));
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR,
                       "[w]: stream [/abs] is not written: an absolute stream "
                       "id is not taken as a file name"));
  EXPECT_FALSE(std::filesystem::exists("/abs.mkv"));
}

// Runs each writer against an old file and against a symbolic link, with and without overwrite.
// The link points to a file outside the target names, whose text must survive in all eight cases.
TEST(WriterFilesTest, ExistingFilesAndPlantedLinksAreReplacedOnlyWithOverwriteAndNeverFollowed) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "precious");
  struct Case {
    const char* module;
    const char* extension;
    const char* magic;  // how the new file starts
    bool link;
    bool overwrite;
  };
  const Case cases[] = {
      {"VideoWriter", ".mkv", "\x1a\x45\xdf\xa3", false, false},
      {"VideoWriter", ".mkv", "\x1a\x45\xdf\xa3", false, true},
      {"VideoWriter", ".mkv", "\x1a\x45\xdf\xa3", true, false},
      {"VideoWriter", ".mkv", "\x1a\x45\xdf\xa3", true, true},
      {"Snapshot", ".png", "\x89PNG", false, false},
      {"Snapshot", ".png", "\x89PNG", false, true},
      {"Snapshot", ".png", "\x89PNG", true, false},
      {"Snapshot", ".png", "\x89PNG", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case a target of its own, so no case meets what an earlier one left.
    const std::string target = dir.File("target" + std::to_string(n++) + c.extension);
    SCOPED_TRACE(target);
    if (c.link) {
      ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    } else {
      std::ofstream(target) << "old";
    }
    std::unique_ptr<Module> module = MakeModule(c.module, "m");
    ModuleParamSet params = {{"path", target}, {"overwrite", c.overwrite ? "true" : "false"}};
    // Only Snapshot is given this parameter; 1 makes it write the single frame sent here.
    if (std::string(c.module) == "Snapshot") params["every"] = "1";
    ASSERT_TRUE(module->Open(params));
    CapturingLogSink logs;
    const int result = module->Process(FrameOf("cam", SmallPicture(0)));
    module->OnEos("cam");
    module->Close();
    // If a writer opened the link instead of replacing it, the new picture would end up in this
    // file.
    EXPECT_EQ(ReadWholeFile(victim), "precious");
    const frames::Deliveries deliveries = DeliveriesOf(*module);
    if (c.overwrite) {
      EXPECT_EQ(result, 0);
      EXPECT_FALSE(std::filesystem::is_symlink(target));
      // The first four bytes tell the new file from the "old" text: the EBML header of Matroska or
      // the PNG signature.
      EXPECT_EQ(ReadWholeFile(target).substr(0, 4), c.magic);
      EXPECT_EQ(deliveries.sent, 1u);
      EXPECT_EQ(deliveries.lost, 0u);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(std::filesystem::is_symlink(target), c.link);
      // Reading goes through the link, so an untouched link shows the victim's text and an
      // untouched file its own.
      EXPECT_EQ(ReadWholeFile(target), c.link ? "precious" : "old");
      EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[m]: cannot write [" + target +
                                               "]: the file exists and parameter [overwrite] "
                                               "is not true, so it was left as it is"));
      EXPECT_EQ(deliveries.sent, 0u);
      // A refused frame counts as lost, not as skipped.
      EXPECT_EQ(deliveries.lost, 1u);
    }
  }
  for (const std::string& entry : Tree(dir.path())) {
    EXPECT_EQ(entry.find(".incomplete-"), std::string::npos) << entry;
  }
}

TEST(WriterPicturesTest, TheDrawnPictureIsTakenWhenThereIsOne) {
  TempDir dir;
  CapturingLogSink logs;
  // This frame carries neither picture; its timestamp is the 9 that the error line must name.
  auto none = ODFrameInfo::Create("cam");
  none->timestamp = 9;
  const std::string no_picture = "frame 9 of stream [cam] has no picture";

  // Snapshot names its file after the picture's index, which tells which it took.
  std::unique_ptr<Module> snapshot = MakeModule("Snapshot", "snap");
  ASSERT_TRUE(snapshot->Open({{"path", dir.File("{stream}_{frame}.png")}, {"every", "1"}}));
  // The picture has index 1 and the drawn one index 2, so cam_000002.png shows that the drawn one
  // won.
  auto both = FrameOf("cam", SmallPicture(1));
  frames::kDrawnPicture.Put(*both, SmallPicture(2));
  EXPECT_EQ(snapshot->Process(both), 0);
  auto drawn_only = ODFrameInfo::Create("cam");
  frames::kDrawnPicture.Put(*drawn_only, SmallPicture(3));
  EXPECT_EQ(snapshot->Process(drawn_only), 0);
  EXPECT_EQ(snapshot->Process(none), -1);
  snapshot->Close();
  EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"cam_000002.png", "cam_000003.png"}));
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[snap]: " + no_picture));

  // VideoWriter makes its file the size of the first picture it takes: the
  // drawn one, smaller here than the picture.
  std::unique_ptr<Module> writer = MakeModule("VideoWriter", "w");
  ASSERT_TRUE(writer->Open({{"path", dir.File("{stream}.mkv")}}));
  ClipShape small;
  small.width = 32;
  small.height = 24;
  small.square = 4;
  auto first = FrameOf("cam", SmallPicture(0));
  frames::kDrawnPicture.Put(*first, DrawFrame(small, 0));
  EXPECT_EQ(writer->Process(first), 0);
  // This frame has only the 64x48 picture, which no longer fits the stream opened at 32x24, so it
  // is refused rather than scaled.
  EXPECT_EQ(writer->Process(FrameOf("cam", SmallPicture(1))), -1);
  EXPECT_TRUE(logs.HasSubstring("a 64x48 picture in a 32x24 stream"));
  EXPECT_EQ(writer->Process(none), -1);
  EXPECT_TRUE(logs.Has(SEVERITY_ERROR, "[w]: " + no_picture));
  writer->Close();
}

TEST(WriterFilesTest, RelativePathsAreBesideTheGraphFileAndFramesCountOnceWritten) {
  TempDir dir;
  struct Case {
    const char* module;
    const char* path;
    const char* written;
  };
  const Case cases[] = {
      {"VideoWriter", "rel/{stream}.mkv", "rel/cam.mkv"},
      {"Snapshot", "rel/{stream}_{frame}.png", "rel/cam_000000.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    std::unique_ptr<Module> module = MakeModule(c.module, "m");
    // A relative path is resolved against json_file_dir, which is given here with its trailing
    // slash.
    ModuleParamSet params = {{"path", c.path}, {"json_file_dir", dir.path() + "/"}};
    if (std::string(c.module) == "Snapshot") params["every"] = "1";
    ASSERT_TRUE(module->Open(params));
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(module->Process(FrameOf("cam", SmallPicture(i))), 0);
    if (std::string(c.module) == "VideoWriter") {
      // In the file only once it is finished.
      const frames::Deliveries open = DeliveriesOf(*module);
      // All three frames were accepted, yet none counts as sent while the final name does not
      // exist.
      EXPECT_EQ(open.pending, 3u);
      EXPECT_EQ(open.sent, 0u);
      EXPECT_FALSE(std::filesystem::exists(dir.File(c.written)));
    }
    module->OnEos("cam");
    module->Close();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.File(c.written)));
    // A path resolved against the working directory would have made this folder.
    EXPECT_FALSE(std::filesystem::exists("rel"));
    const frames::Deliveries done = DeliveriesOf(*module);
    // The same number in different units: three frames in one video, or three separate pictures.
    EXPECT_EQ(done.sent, 3u);
    EXPECT_EQ(done.lost, 0u);
    EXPECT_EQ(done.pending, 0u);
  }
}

}  // namespace
}  // namespace test
}  // namespace media
}  // namespace ordalo
