// Graph, subgraph and profiler files that are not what a graph file should be:
// devices, FIFOs, folders, files at and over the size limit. Each must fail
// with the "open failed" line and a reason, never block, throw or exhaust
// memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_graph.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace {

using ::ordalo::test::CapturingLogSink;
using ::ordalo::test::TempDir;
using Lines = std::vector<std::string>;

// A file of `size` bytes beginning with `head`; the rest is a hole, which
// costs no disk.
std::string SparseFile(const TempDir& dir, const std::string& name, const std::string& head,
                       off_t size) {
  const std::string path = dir.Write(name, head);
  EXPECT_EQ(truncate(path.c_str(), size), 0);
  return path;
}

std::string Fifo(const TempDir& dir, const std::string& name) {
  const std::string path = dir.File(name);
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  return path;
}

Lines OpenFailed(const std::string& path, const std::string& reason) {
  return {"Config file open failed :" + path, "Cannot open " + path + ": " + reason};
}

const std::string kOverLimit = std::to_string(kMaxConfigFileSize + 1) +
                               " bytes, above the limit of " + std::to_string(kMaxConfigFileSize) +
                               " bytes";

struct RefusedFile {
  const char* name;
  std::function<std::string(const TempDir&)> make;
  std::string reason;
};

void PrintTo(const RefusedFile& c, std::ostream* os) { *os << c.name; }

class RefusedFileTest : public testing::TestWithParam<RefusedFile> {
 protected:
  TempDir dir_;
  CapturingLogSink sink_;
};

// Every record reads files through the same path; each refusal leaves the
// record as it was.
TEST_P(RefusedFileTest, EveryReaderFailsWithTheReason) {
  const std::string path = GetParam().make(dir_);
  const Lines expected = OpenFailed(path, GetParam().reason);

  ODGraphConfig graph;
  graph.json_file_dir = "kept/";
  EXPECT_FALSE(graph.ParseByJSONFile(path));
  EXPECT_EQ(sink_.Messages(SEVERITY_ERROR), expected);
  EXPECT_EQ(graph.json_file_dir, "kept/");
  EXPECT_TRUE(graph.module_configs.empty());

  sink_.Clear();
  ProfilerConfig profiler;
  EXPECT_FALSE(profiler.ParseByJSONFile(path));
  EXPECT_EQ(sink_.Messages(SEVERITY_ERROR), expected);
  EXPECT_EQ(profiler.trace_event_capacity, 100000u);

  sink_.Clear();
  ODModuleConfig module;
  EXPECT_FALSE(module.ParseByJSONFile(path));
  EXPECT_EQ(sink_.Messages(SEVERITY_ERROR), expected);

  sink_.Clear();
  ODSubgraphConfig subgraph;
  EXPECT_FALSE(subgraph.ParseByJSONFile(path));
  EXPECT_EQ(sink_.Messages(SEVERITY_ERROR), expected);
}

// As the subgraph of a graph: the graph does not build, and nothing blocks.
TEST_P(RefusedFileTest, AsASubgraphFileTheGraphDoesNotBuild) {
  const std::string path = GetParam().make(dir_);
  ODGraphConfig config;
  ASSERT_TRUE(config.ParseByJSONStr(R"({"s": {"class_name": "S", "next_modules": ["subgraph:x"]},
                                        "subgraph:x": {"config_path": ")" +
                                    path + R"("}})"));
  config.name = "pipe";
  struct Context {};
  ODGraph<Context> graph;
  EXPECT_FALSE(graph.Init(config));
  Lines expected = OpenFailed(path, GetParam().reason);
  expected.push_back("[Graph:pipe]: Parse subgraph config file failed. subgraph name: subgraph:x");
  EXPECT_EQ(sink_.Messages(SEVERITY_ERROR), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    testing::Values(
        RefusedFile{"DevZero", [](const TempDir&) { return std::string("/dev/zero"); },
                    "a character device, not a regular file"},
        RefusedFile{"DevZeroThroughDotDots",
                    [](const TempDir& dir) { return dir.path() + "/../../../../../../dev/zero"; },
                    "a character device, not a regular file"},
        RefusedFile{"Fifo", [](const TempDir& dir) { return Fifo(dir, "graph.json"); },
                    "a FIFO, not a regular file"},
        RefusedFile{"Folder", [](const TempDir& dir) { return dir.path(); },
                    "a folder, not a regular file"},
        RefusedFile{"OverTheLimit",
                    [](const TempDir& dir) {
                      return SparseFile(dir, "big.json", "{}", kMaxConfigFileSize + 1);
                    },
                    kOverLimit},
        RefusedFile{"Missing", [](const TempDir& dir) { return dir.File("missing.json"); },
                    "No such file or directory"}),
    [](const testing::TestParamInfo<RefusedFile>& info) { return std::string(info.param.name); });

// A file of exactly the limit is read whole and parsed (the parser stops at
// the first NUL byte of the hole, after the object).
TEST(ConfigFileLimitTest, AFileAtTheLimitIsReadAndParsed) {
  TempDir dir;
  CapturingLogSink sink;
  const std::string path =
      SparseFile(dir, "limit.json", R"({"m": {"class_name": "S"}})", kMaxConfigFileSize);
  ODGraphConfig graph;
  EXPECT_TRUE(graph.ParseByJSONFile(path));
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR), Lines{});
  ASSERT_EQ(graph.module_configs.size(), 1u);
  EXPECT_EQ(graph.module_configs[0].class_name, "S");
  EXPECT_EQ(graph.json_file_dir, dir.path() + "/");
}

// A FIFO that a writer holds open with a valid graph in it is still refused:
// whether a FIFO ever delivers all of its text is up to the writer.
TEST(ConfigFileLimitTest, AFifoWithAWriterIsRefusedToo) {
  TempDir dir;
  CapturingLogSink sink;
  const std::string path = Fifo(dir, "fed.json");
  const int writer_side = open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer_side, 0);
  ASSERT_EQ(write(writer_side, "{}", 2), 2);
  ODGraphConfig graph;
  EXPECT_FALSE(graph.ParseByJSONFile(path));
  EXPECT_EQ(sink.Messages(SEVERITY_ERROR), OpenFailed(path, "a FIFO, not a regular file"));
  close(writer_side);
}

}  // namespace
}  // namespace ordalo
