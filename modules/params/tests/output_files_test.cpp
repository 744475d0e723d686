// The writers' shared file helpers: the file-name form of stream ids, and
// output files that follow no link, replace nothing unasked and appear only
// when whole.
#include "output_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace output_files {
namespace {

using ordalo::test::ReadWholeFile;
using ordalo::test::TempDir;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SafeNameTest, EveryIdBecomesOneHarmlessFileNameAndDistinctIdsStayDistinct) {
  const std::string long_id(300, 'a');
  const std::string long_other = std::string(299, 'a') + "b";
  const std::string long_slashes(300, '/');
  struct Case {
    std::string id;
    std::string name;  // empty: only the properties are checked
  };
  const std::vector<Case> cases = {
      {"cam-0_A9", "cam-0_A9"},
      {"cam.1", "cam.1"},
      {"../../escape", "%2E.%2F..%2Fescape"},
      {"a/b", "a%2Fb"},
      {"a%2Fb", "a%252Fb"},
      {"a_b", "a_b"},
      {"a b", "a%20b"},
      {std::string("x\0y", 3), "x%00y"},
      {"x", "x"},
      {".", "%2E"},
      {"..", "%2E."},
      {".hidden", "%2Ehidden"},
      {"", "%"},
      {"%", "%25"},
      {"line\nbreak\x7f", "line%0Abreak%7F"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {long_id, ""},
      {long_other, ""},
      {long_slashes, ""},
  };
  std::set<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40));
    const std::string name = SafeName(c.id);
    if (!c.name.empty()) {
      EXPECT_EQ(name, c.name);
    }
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), kMaxSafeNameLength);
    EXPECT_NE(name[0], '.');
    for (unsigned char ch : name) {
      EXPECT_TRUE(std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.' || ch == '%' || ch == '~')
          << static_cast<int>(ch);
    }
    names.insert(name);
  }
  EXPECT_EQ(names.size(), cases.size());
  // A shortened name keeps what it can of the id and never cuts an escape.
  const std::string shortened = SafeName(long_slashes);
  EXPECT_EQ(shortened.find('~') % 3, 0u) << shortened;
  EXPECT_EQ(SafeName(long_id).substr(0, 100), long_id.substr(0, 100));
}

TEST(SafeNameTest, TemplatesGetTheSafeNameAndAbsoluteIdsAreRefused) {
  EXPECT_EQ(ExpandStream("out/{stream}/{stream}.mp4", "../a"), "out/%2E.%2Fa/%2E.%2Fa.mp4");
  EXPECT_EQ(ExpandStream("fixed.mp4", "../a"), "fixed.mp4");
  std::string error;
  EXPECT_TRUE(CheckStreamId("cam/0", &error));
  EXPECT_TRUE(CheckStreamId("", &error));
  EXPECT_FALSE(CheckStreamId("/etc/passwd", &error));
  EXPECT_EQ(error, "an absolute stream id is not taken as a file name");
}

class OutputFileTest : public testing::Test {
 protected:
  // Writes `text` through an OutputFile to `target`; the error, or "" when
  // it was committed.
  std::string Put(const std::string& target, const std::string& text, bool overwrite) {
    OutputFile file;
    std::string error;
    if (!file.Create(target, overwrite, &error)) return error;
    int error_number = 0;
    EXPECT_TRUE(WriteAll(file.fd(), text.data(), text.size(), &error_number));
    // Not under its final name until committed.
    EXPECT_EQ(ReadWholeFile(target).find(text), std::string::npos);
    if (!file.Commit(&error)) return error;
    return "";
  }

  TempDir dir_;
};

TEST_F(OutputFileTest, ExistingFilesAndPlantedLinksAreReplacedOnlyWhenAskedAndNeverFollowed) {
  const std::string victim = dir_.Write("victim", "precious");
  struct Case {
    const char* what;
    bool link;  // a link to the victim at the target, else a file "old"
    bool overwrite;
    std::string error;
  };
  const Case cases[] = {
      {"file kept", false, false, ExistsReason()},
      {"file replaced", false, true, ""},
      {"link kept", true, false, ExistsReason()},
      {"link replaced by a file", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir_.File(std::string("out-") + c.what);
    if (c.link) {
      ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    } else {
      dir_.Write(std::string("out-") + c.what, "old");
    }
    EXPECT_EQ(Put(target, "new", c.overwrite), c.error);
    EXPECT_EQ(ReadWholeFile(victim), "precious");
    if (c.overwrite) {
      EXPECT_FALSE(std::filesystem::is_symlink(target));
      EXPECT_EQ(ReadWholeFile(target), "new");
    } else {
      EXPECT_EQ(std::filesystem::is_symlink(target), c.link);
      EXPECT_EQ(ReadWholeFile(target), c.link ? "precious" : "old");
    }
  }
  // No temporary file stays behind.
  for (const std::string& name : Names(dir_.path())) {
    EXPECT_EQ(name.find(".incomplete-"), std::string::npos) << name;
  }
}

TEST_F(OutputFileTest, NewFileAppearsWholeAtCommitAndAFileThatAppearedMeanwhileIsKept) {
  const std::string target = dir_.File("new.bin");
  EXPECT_EQ(Put(target, "whole", false), "");
  EXPECT_EQ(ReadWholeFile(target), "whole");

  // Someone else creates the target between Create and Commit.
  const std::string raced = dir_.File("raced.bin");
  OutputFile file;
  std::string error;
  ASSERT_TRUE(file.Create(raced, false, &error)) << error;
  EXPECT_EQ(file.temp_path().rfind(raced + ".incomplete-", 0), 0u) << file.temp_path();
  dir_.Write("raced.bin", "theirs");
  EXPECT_FALSE(file.Commit(&error));
  EXPECT_EQ(error, ExistsReason());
  EXPECT_EQ(ReadWholeFile(raced), "theirs");

  // Abandoned files go, or stay under their temporary name when kept.
  OutputFile dropped;
  ASSERT_TRUE(dropped.Create(dir_.File("dropped.bin"), false, &error));
  const std::string dropped_temp = dropped.temp_path();
  dropped.Abandon(false);
  EXPECT_FALSE(std::filesystem::exists(dropped_temp));
  OutputFile kept;
  ASSERT_TRUE(kept.Create(dir_.File("kept.bin"), false, &error));
  const std::string kept_temp = kept.temp_path();
  kept.Abandon(true);
  EXPECT_TRUE(std::filesystem::exists(kept_temp));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("kept.bin")));

  // A folder in the way, or no folder at all.
  EXPECT_EQ(Put(dir_.path(), "x", true), "a folder of that name is in the way");
  EXPECT_EQ(Put(dir_.File("none/x"), "x", false), "cannot create it: No such file or directory");
}

}  // namespace
}  // namespace output_files
}  // namespace ordalo
