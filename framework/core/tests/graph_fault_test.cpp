// Faults in graph files: subgraph files that cannot be read, symbolic link
// loops, files repeated deep down, 50 levels of nesting, 10 MB graph files.
// The graph files are written at test time into a fresh folder.
#include <errno.h>
#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_graph.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace {

using ::ordalo::test::CapturingLogSink;
using ::ordalo::test::TempDir;

struct Context {
  int unused = 0;
};
using Graph = ODGraph<Context>;
using Lines = std::vector<std::string>;

std::string LevelFile(int level) { return "level_" + std::to_string(level) + ".json"; }

// Full name of the graph built from level `level` of a chain whose top is
// named pipe: pipe, pipe/l2, pipe/l2/l3, ...
std::string LevelGraphName(int level) {
  std::string name = "pipe";
  for (int k = 2; k <= level; ++k) name += "/l" + std::to_string(k);
  return name;
}

class FaultGraphTest : public testing::Test {
 protected:
  // Writes a chain of `depth` graph files: level k holds a module m feeding
  // the subgraph l(k+1) read from the next level's file; the last level holds
  // `bottom` (JSON members, without braces) beside its module m.
  void WriteChain(int depth, const std::string& bottom) {
    for (int k = 1; k < depth; ++k) {
      const std::string next = "l" + std::to_string(k + 1);
      dir_.Write(LevelFile(k), R"({"m": {"class_name": "S", "next_modules": ["subgraph:)" + next +
                                   R"("]}, "subgraph:)" + next + R"(": {"config_path": ")" +
                                   LevelFile(k + 1) + R"("}})");
    }
    dir_.Write(LevelFile(depth),
               R"({"m": {"class_name": "S"})" + (bottom.empty() ? "" : ", " + bottom) + "}");
  }

  // Reads the top file from disk, as an application does, and builds it.
  bool Build(Graph* graph, const std::string& top_file) {
    ODGraphConfig config;
    if (!config.ParseByJSONFile(dir_.File(top_file))) return false;
    config.name = "pipe";
    return graph->Init(config);
  }

  // The bottom error lines, then one "Init subgraph" line per enclosing
  // level; the innermost of them (unless the bottom lines already did) also
  // names the file the failing subgraph was read from.
  Lines WithEnclosingLevels(Lines bottom, int depth) const {
    bool named = false;
    for (const std::string& line : bottom) named = named || IsFileLine(line);
    for (int k = depth - 1; k >= 1; --k) {
      const std::string sub = "subgraph:l" + std::to_string(k + 1);
      bottom.push_back("[Graph:" + LevelGraphName(k) + "]: Init subgraph[" + sub + "] failed.");
      if (!named) bottom.push_back(FileLine(LevelGraphName(k), sub, LevelFile(k + 1)));
      named = true;
    }
    return bottom;
  }

  std::string FileLine(const std::string& graph, const std::string& member,
                       const std::string& file) const {
    return "[Graph:" + graph + "]: Subgraph[" + member + "] is read from the file " +
           dir_.File(file);
  }
  static bool IsFileLine(const std::string& line) {
    return line.find("] is read from the file ") != std::string::npos;
  }

  Lines Errors() const { return sink_.Messages(SEVERITY_ERROR, "CORE"); }

  TempDir dir_;
  CapturingLogSink sink_;
};

// --- a chain of subgraph files, built whole ------------------------------------------------

TEST_F(FaultGraphTest, FiftyLevelsOfNestingBuildWalkAndResolve) {
  constexpr int kDepth = 51;  // the top and 50 levels of subgraphs below it
  WriteChain(kDepth, "");
  Graph graph;
  ASSERT_TRUE(Build(&graph, LevelFile(1))) << testing::PrintToString(Errors());

  std::vector<std::string> walked;
  for (auto it = graph.DFSBegin(); it != graph.DFSEnd(); ++it) walked.push_back(it->GetFullName());
  ASSERT_EQ(walked.size(), static_cast<size_t>(kDepth));
  for (int k = 1; k <= kDepth; ++k) EXPECT_EQ(walked[k - 1], LevelGraphName(k) + "/m");

  const std::string deepest = LevelGraphName(kDepth) + "/m";
  auto node = graph.GetNodeByName(deepest);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetFullName(), deepest);
  ASSERT_EQ(graph.GetHeads().size(), 1u);
  ASSERT_EQ(graph.GetTails().size(), 1u);
  EXPECT_EQ(graph.GetHeads()[0]->GetFullName(), "pipe/m");
  EXPECT_EQ(graph.GetTails()[0], node);
  // Every level's module feeds the next level's module directly.
  for (int k = 1; k < kDepth; ++k) {
    auto m = graph.GetNodeByName(LevelGraphName(k) + "/m");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->GetNext().size(), 1u);
    EXPECT_EQ((*m->GetNext().begin())->GetFullName(), LevelGraphName(k + 1) + "/m");
  }
  // A walk from the deepest module yields it alone.
  auto from = node->DFSBegin();
  ASSERT_NE(from, node->DFSEnd());
  EXPECT_EQ(from->GetFullName(), deepest);
  ++from;
  EXPECT_EQ(from, node->DFSEnd());
  EXPECT_TRUE(Errors().empty());
}

// What the last file of a chain holds, and the lines that report it.
struct BottomCase {
  const char* name;
  // Prepares files in `dir` and returns the JSON members of the last level.
  std::function<std::string(const TempDir& dir)> prepare;
  // The error lines of the last level, whose graph's full name is `graph`;
  // `top` when that level is the top-level graph itself.
  std::function<Lines(const TempDir& dir, const std::string& graph, bool top)> lines;
};

void PrintTo(const BottomCase& c, std::ostream* os) { *os << c.name; }

std::string LoopLinks(const TempDir& dir) {
  symlink("loop_b.json", dir.File("loop_a.json").c_str());
  symlink("loop_a.json", dir.File("loop_b.json").c_str());
  return R"("subgraph:x": {"config_path": "loop_a.json"})";
}

Lines OpenFailed(const std::string& path, const std::string& graph, const std::string& member,
                 const std::string& reason) {
  return {"Config file open failed :" + path, "Cannot open " + path + ": " + reason,
          "[Graph:" + graph + "]: Parse subgraph config file failed. subgraph name: " + member};
}

Lines OpenFailed(const std::string& path, const std::string& graph, const std::string& member,
                 int err) {
  return OpenFailed(path, graph, member, std::string(strerror(err)));
}

Lines RealPathFailed(int err, const std::string& path) {
  return {"Get real path failed, error msg: " + std::string(strerror(err)) +
          ". Origin path str: " + path};
}

Lines LoopDetected(const std::string& graph, const std::string& member) {
  return {"[Graph:" + graph + "]: A graph analysis loop was detected when parsing the subgraph " +
          "named [" + member + "]."};
}

const BottomCase kBottoms[] = {
    {"Ring",
     [](const TempDir&) {
       return R"("a": {"class_name": "S", "next_modules": ["b"]},
                 "b": {"class_name": "S", "next_modules": ["a"]})";
     },
     [](const TempDir&, const std::string& graph, bool) {
       return Lines{"[Graph:" + graph + "]: Ring detected.",
                    "[Graph:" + graph + "]: The ring: a -> b -> a"};
     }},
    {"MissingFile", [](const TempDir&) { return R"("subgraph:x": {"config_path": "gone.json"})"; },
     [](const TempDir& dir, const std::string& graph, bool top) {
       // Below the top the path resolver is first to fail.
       return top ? OpenFailed(dir.File("gone.json"), graph, "subgraph:x", ENOENT)
                  : RealPathFailed(ENOENT, dir.File("gone.json"));
     }},
    {"SymbolicLinkLoop", LoopLinks,
     [](const TempDir& dir, const std::string& graph, bool top) {
       return top ? OpenFailed(dir.File("loop_a.json"), graph, "subgraph:x", ELOOP)
                  : RealPathFailed(ELOOP, dir.File("loop_a.json"));
     }},
    {"FolderInsteadOfAFile",
     // A folder is refused as it is opened, at every level.
     [](const TempDir& dir) {
       mkdir(dir.File("folder.json").c_str(), 0755);
       return R"("subgraph:x": {"config_path": "folder.json"})";
     },
     [](const TempDir& dir, const std::string& graph, bool) {
       return OpenFailed(dir.File("folder.json"), graph, "subgraph:x",
                         std::string("a folder, not a regular file"));
     }},
    {"SameFileTwice",
     [](const TempDir& dir) {
       dir.Write("leaf.json", R"({"leaf": {"class_name": "S"}})");
       return R"("subgraph:x": {"config_path": "leaf.json"},
                 "subgraph:y": {"config_path": "leaf.json"})";
     },
     // The top-level graph records no paths: the same file twice is fine there.
     [](const TempDir&, const std::string& graph, bool top) {
       return top ? Lines{} : LoopDetected(graph, "subgraph:y");
     }},
    {"SameFileThroughALink",
     [](const TempDir& dir) {
       dir.Write("leaf.json", R"({"leaf": {"class_name": "S"}})");
       symlink("leaf.json", dir.File("alias.json").c_str());
       return R"("subgraph:x": {"config_path": "leaf.json"},
                 "subgraph:y": {"config_path": "./alias.json"})";
     },
     [](const TempDir&, const std::string& graph, bool top) {
       return top ? Lines{} : LoopDetected(graph, "subgraph:y");
     }},
    {"FileReachingItselfThroughALink",
     // self.json names its own alias: the second reading of it reports the loop.
     [](const TempDir& dir) {
       dir.Write("self.json", R"({"subgraph:again": {"config_path": "self_alias.json"}})");
       symlink("self.json", dir.File("self_alias.json").c_str());
       return R"("subgraph:x": {"config_path": "self.json"})";
     },
     [](const TempDir& dir, const std::string& graph, bool top) {
       Lines lines = LoopDetected(graph + (top ? "/x/again" : "/x"), "subgraph:again");
       if (top) {
         lines.push_back("[Graph:" + graph + "/x]: Init subgraph[subgraph:again] failed.");
         lines.push_back("[Graph:" + graph +
                         "/x]: Subgraph[subgraph:again] is read from the file " +
                         dir.File("self_alias.json"));
       }
       lines.push_back("[Graph:" + graph + "]: Init subgraph[subgraph:x] failed.");
       if (!top) {
         lines.push_back("[Graph:" + graph + "]: Subgraph[subgraph:x] is read from the file " +
                         dir.File("self.json"));
       }
       return lines;
     }},
};

class FaultGraphBottomTest
    : public FaultGraphTest,
      public testing::WithParamInterface<std::tuple<BottomCase, int /* depth */>> {};

TEST_P(FaultGraphBottomTest, FailsWithTheBottomLinesThenOneLinePerLevel) {
  const BottomCase& bottom = std::get<0>(GetParam());
  const int depth = std::get<1>(GetParam());
  WriteChain(depth, bottom.prepare(dir_));
  const Lines expected =
      WithEnclosingLevels(bottom.lines(dir_, LevelGraphName(depth), depth == 1), depth);
  Graph graph;
  EXPECT_EQ(Build(&graph, LevelFile(1)), expected.empty());
  EXPECT_EQ(Errors(), expected);
}

INSTANTIATE_TEST_SUITE_P(Chains, FaultGraphBottomTest,
                         testing::Combine(testing::ValuesIn(kBottoms), testing::Values(1, 2, 51)),
                         [](const testing::TestParamInfo<FaultGraphBottomTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "AtDepth" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A file that leads back to a level far above it.
TEST_F(FaultGraphTest, FileNamingALevelFarAboveIsALoop) {
  constexpr int kDepth = 51;
  WriteChain(kDepth, R"("subgraph:back": {"config_path": ")" + LevelFile(10) + R"("})");
  Graph graph;
  EXPECT_FALSE(Build(&graph, LevelFile(1)));
  EXPECT_EQ(Errors(),
            WithEnclosingLevels(LoopDetected(LevelGraphName(kDepth), "subgraph:back"), kDepth));
}

TEST_F(FaultGraphTest, FileWithoutReadPermission) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root, which reads a file whatever its mode; the folder case of "
                    "FaultGraphBottomTest covers a subgraph file that opens but cannot be read";
  }
  const std::string path = dir_.Write("secret.json", R"({"m": {"class_name": "S"}})");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  WriteChain(2, R"("subgraph:x": {"config_path": "secret.json"})");
  Graph graph;
  EXPECT_FALSE(Build(&graph, LevelFile(1)));
  Lines expected = OpenFailed(path, LevelGraphName(2), "subgraph:x", EACCES);
  EXPECT_EQ(Errors(), WithEnclosingLevels(expected, 2));
}

// --- 10 MB graph files -----------------------------------------------------------------------

constexpr size_t kTenMegabytes = 10 << 20;

TEST_F(FaultGraphTest, TenMegabyteGraphFileReadsWhole) {
  // 64 chained modules whose parameters take the 10 MB; one of them holds a
  // single string of a megabyte.
  constexpr int kModules = 64;
  const std::string chunk(4096, 'p');
  const size_t params_each = kTenMegabytes / kModules / chunk.size() + 1;
  std::string json = "{";
  for (int i = 0; i < kModules; ++i) {
    json += "\"m" + std::to_string(i) + R"(": {"class_name": "S", )";
    if (i + 1 < kModules) json += R"("next_modules": ["m)" + std::to_string(i + 1) + "\"], ";
    json += R"("custom_params": {)";
    for (size_t p = 0; p < params_each; ++p) {
      json += "\"p" + std::to_string(p) + "\": \"" + std::to_string(i) + chunk + "\", ";
    }
    json += R"("big": ")" + (i == 7 ? std::string(1 << 20, 'b') : "") + "\"}}";
    json += i + 1 < kModules ? ",\n" : "}\n";
  }
  ASSERT_GT(json.size(), kTenMegabytes);
  const std::string path = dir_.Write("big.json", json);

  ODGraphConfig config;
  ASSERT_TRUE(config.ParseByJSONFile(path));
  ASSERT_EQ(config.module_configs.size(), static_cast<size_t>(kModules));
  for (int i = 0; i < kModules; ++i) {
    const auto& params = config.module_configs[i].custom_params;
    ASSERT_EQ(params.size(), params_each + 2);  // with "big" and "json_file_dir"
    EXPECT_EQ(params.at("p0"), std::to_string(i) + chunk);
    EXPECT_EQ(params.at("p" + std::to_string(params_each - 1)), std::to_string(i) + chunk);
  }
  EXPECT_EQ(config.module_configs[7].custom_params.at("big").size(), 1u << 20);
  config.name = "pipe";
  Graph graph;
  ASSERT_TRUE(graph.Init(config));
  size_t walked = 0;
  for (auto it = graph.DFSBegin(); it != graph.DFSEnd(); ++it) ++walked;
  EXPECT_EQ(walked, static_cast<size_t>(kModules));
}

TEST_F(FaultGraphTest, TenMegabytesOfNestingIsAParseErrorNotACrash) {
  const size_t depth = kTenMegabytes / 2;
  const std::string path =
      dir_.Write("deep.json", R"({"m": {"class_name": "S", "custom_params": {"x": )" +
                                  std::string(depth, '[') + std::string(depth, ']') + "}}}");
  ODGraphConfig config;
  EXPECT_FALSE(config.ParseByJSONFile(path));
  EXPECT_EQ(sink_.Count("Parse graph configuration failed. Error code [16] Offset ["), 1u);
  EXPECT_TRUE(config.module_configs.empty());
}

TEST_F(FaultGraphTest, TenMegabyteSubgraphFileBelowTheTop) {
  // The big file as a subgraph two levels down: read through the builder.
  std::string members;
  const std::string chunk(1 << 20, 'q');
  for (int i = 0; i < 10; ++i) {
    members += "\"p" + std::to_string(i) + "\": \"" + chunk + "\",";
  }
  dir_.Write("big_sub.json",
             R"({"big": {"class_name": "S", "custom_params": {)" + members + R"("end": "x"}}})");
  WriteChain(2, R"("subgraph:b": {"config_path": "big_sub.json"})");
  Graph graph;
  ASSERT_TRUE(Build(&graph, LevelFile(1))) << testing::PrintToString(Errors());
  auto node = graph.GetNodeByName("pipe/l2/b/big");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetConfig().custom_params.at("p9"), chunk);
}

}  // namespace
}  // namespace ordalo
