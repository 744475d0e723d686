// The graph check: small graphs of modules with contracts like the shipped
// ones, each with the findings (exact lines) and in-place grants it must give.
#include <gtest/gtest.h>
#include <ordalo/frames/contract.h>
#include <ordalo/frames/detections.h>
#include <ordalo/frames/frame_time.h>
#include <ordalo/frames/graph_check.h>
#include <ordalo/frames/video_frame.h>

#include <string>
#include <utility>
#include <vector>

namespace ordalo {
namespace frames {
namespace {

// A record some older module keeps under the small picture's tag.
inline constexpr Key<int> kSmallPictureAsInt{"ordalo.small_picture"};

// Contracts shaped like those of the shipped modules, and a few odd ones.
struct Contracts {
  Contract source, bare_source, down, old_down, motion, motion_any, overlay, writer, json, stats,
      stamper, peek;

  Contracts() {
    // Writes only the full picture, so a graph that needs the small one must have a Downscale on
    // the way.
    source.Source().Writes(kPicture);
    // Declares no key at all, which lets a graph fail even where ReadsOneOf would take the
    // picture.
    bare_source.Source();
    down.Reads(kPicture).Writes(kSmallPicture);
    // The same key name as Downscale writes, but with int as its type. A reader of the VideoFrame
    // key is not satisfied by it, and the finding names this near miss.
    old_down.Reads(kPicture).Writes(kSmallPictureAsInt);
    motion.Reads(kSmallPicture).Writes(kDetections);
    // Either picture will do, so this variant can stand straight after a source; the plain motion
    // contract cannot.
    motion_any.ReadsOneOf(kSmallPicture, kPicture).Writes(kDetections);
    // Detections are a hard need, while changing the picture in place is something CheckGraph
    // grants or withholds. A withheld grant is no finding: the refused cases expect both lists to
    // be empty.
    overlay.ChangesInPlace(kPicture).Reads(kDetections).Writes(kDrawnPicture);
    writer.ReadsOneOf(kDrawnPicture, kPicture).Sink();
    // The detections are required and their absence is an error. The frame time is optional, so a
    // graph where nothing writes it, like the demo, gives no finding.
    json.Reads(kDetections).ReadsIfPresent(kFrameTime).Sink();
    stats.Reads(kPicture);
    stamper.Writes(kFrameTime);
    peek.ReadsIfPresent(kPicture);
  }

  // The classes a program registers (not OldDownscale).
  std::vector<std::pair<std::string, const Contract*>> Classes() const {
    // FrameDiffDetector is listed under two contracts that both write detections, yet a finding
    // must name the class once. Names appear in findings in the order of this list, hence
    // "VideoSource, Downscale".
    return {{"VideoSource", &source},       {"Downscale", &down},
            {"FrameDiffDetector", &motion}, {"Overlay", &overlay},
            {"VideoWriter", &writer},       {"JsonLinesSink", &json},
            {"HistogramStats", &stats},     {"FrameDiffDetector", &motion_any}};
  }
};

const Contracts& C() {
  // Built on first use and never moved, so the contract addresses kept by nodes and by the class
  // list stay valid, also when Cases() runs before the tests do.
  static const Contracts contracts;
  return contracts;
}

// Shorthand for a GraphNode: links are given by bare names, and Nodes adds the prefix. A node that
// nothing links to is a root; produces says whether frames start there.
struct Node {
  std::string name;
  std::string class_name;
  const Contract* contract;  // null: a module without one
  std::vector<std::string> next;
  bool produces = false;
};

// Turns the shorthand into what CheckGraph takes, keeping the order of the declarations, since
// findings are expected in that order. The bare name goes into the text of findings, the full name
// into links and in-place grants: "down" is shown as [down] but linked as "demo/down".
std::vector<GraphNode> Nodes(const std::vector<Node>& decl) {
  std::vector<GraphNode> nodes;
  for (const Node& n : decl) {
    GraphNode node;
    node.name = n.name;
    node.full_name = "demo/" + n.name;
    node.class_name = n.class_name;
    for (const std::string& next : n.next) node.next.push_back("demo/" + next);
    node.produces = n.produces;
    node.contract = n.contract;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// A root that produces frames and writes the picture. Cases that need a source with another
// contract, or with none, spell out the Node instead.
Node Src(const std::string& name, std::vector<std::string> next) {
  return {name, "VideoSource", &C().source, std::move(next), true};
}
// Never produces, so a Mod that nothing links to is a root without frames; that is how the cases
// build a misspelt link.
Node Mod(const std::string& name, const std::string& class_name, const Contract* contract,
         std::vector<std::string> next = {}) {
  return {name, class_name, contract, std::move(next), false};
}

// "E: text" for an error, "W: text" for a warning.
std::vector<std::string> Lines(const GraphCheck& check) {
  std::vector<std::string> lines;
  for (const Finding& f : check.findings) {
    // The brackets around the choice matter: + binds tighter than ?:, so without them an error
    // would become a bare "E: " with its text lost.
    lines.push_back((f.severity == Finding::Severity::kError ? "E: " : "W: ") + f.text);
  }
  return lines;
}

// One entry is the module's full name, a space and the key's name, as in "demo/overlay
// ordalo.picture".
std::vector<std::string> Grants(const GraphCheck& check) {
  std::vector<std::string> grants;
  for (const auto& g : check.in_place) grants.push_back(g.first + " " + g.second);
  return grants;
}

// One graph and everything CheckGraph must say about it. Both lists are compared whole, so an
// empty one means that nothing may be reported or granted, not that it is left untested.
struct Case {
  const char* title;
  std::vector<Node> nodes;
  std::vector<std::string> findings;
  std::vector<std::string> grants;
  // False passes an empty class list, which changes the tail of a finding from the classes that
  // write the key to "no module class writes it".
  bool with_classes = true;
};

// How findings print a key: its name in brackets, then its C++ type. The type tells apart two keys
// that share a name.
const char kSmall[] = "[ordalo.small_picture] (ordalo::frames::VideoFrame)";
const char kDets[] = "[ordalo.detections] (ordalo::frames::Detections)";

// The cases on required reads fix one rule: from each producing root that reaches the reader,
// something upstream on that way must write the key. With cam1 passing through a Downscale and
// cam2 linked straight to motion, only cam2 is named. A writer on a parallel branch does not
// count. A module or source with no contract does count when it is upstream, because it may write
// anything.
std::vector<Case> Cases() {
  const Contracts& c = C();
  // Copied to std::string so that the expected lines can be joined with +; two plain character
  // arrays cannot be added.
  const std::string small = kSmall;
  const std::string dets = kDets;
  // The in-place cases grant the picture to overlay only when nothing that may run beside it uses
  // the picture. A reader, an optional reader, a module with no contract or a second in-place
  // module on a parallel branch each withhold it. Readers upstream, downstream or under another
  // root do not, and neither does json in the demo, which never reads the picture. If no root
  // produces frames the graph is not judged; if one does, modules that no source reaches get a
  // finding each.
  return {
      {"the demo, wired right",
       {Src("source", {"down"}), Mod("down", "Downscale", &c.down, {"motion"}),
        Mod("motion", "FrameDiffDetector", &c.motion, {"overlay", "json"}),
        Mod("overlay", "Overlay", &c.overlay, {"writer"}), Mod("writer", "VideoWriter", &c.writer),
        Mod("json", "JsonLinesSink", &c.json)},
       {},
       {"demo/overlay ordalo.picture"}},
      {"a detector straight after the source",
       {Src("source", {"motion"}), Mod("motion", "FrameDiffDetector", &c.motion)},
       {"E: module [motion] (FrameDiffDetector) reads " + small +
        ", which no module upstream of it writes on the way from [source] (VideoSource); module "
        "classes that write it: Downscale"},
       {}},
      {"no class known to write the key",
       {Src("source", {"motion"}), Mod("motion", "FrameDiffDetector", &c.motion)},
       {"E: module [motion] (FrameDiffDetector) reads " + small +
        ", which no module upstream of it writes on the way from [source] (VideoSource); no "
        "module class writes it"},
       {},
       false},
      {"one of the alternatives is enough",
       {Src("source", {"motion"}), Mod("motion", "FrameDiffDetector", &c.motion_any)},
       {},
       {}},
      {"none of the alternatives",
       {{"source", "TestSource", &c.bare_source, {"motion"}, true},
        Mod("motion", "FrameDiffDetector", &c.motion_any)},
       {"E: module [motion] (FrameDiffDetector) reads one of " + small +
        ", [ordalo.picture] (ordalo::frames::VideoFrame), which no module upstream of it writes "
        "on the way from [source] (TestSource); module classes that write it: VideoSource, "
        "Downscale"},
       {}},
      {"upstream writes the name as another type",
       {Src("source", {"old"}), Mod("old", "OldDownscale", &c.old_down, {"motion"}),
        Mod("motion", "FrameDiffDetector", &c.motion)},
       {"E: module [motion] (FrameDiffDetector) reads " + small +
        ", which no module upstream of it writes on the way from [source] (VideoSource); "
        "upstream, [old] (OldDownscale) writes [ordalo.small_picture] as another type: int; "
        "module classes that write it: Downscale"},
       {}},
      {"the writer runs beside the reader",
       {Src("source", {"down", "motion"}), Mod("down", "Downscale", &c.down),
        Mod("motion", "FrameDiffDetector", &c.motion)},
       {"E: module [motion] (FrameDiffDetector) reads " + small +
        ", which no module upstream of it writes on the way from [source] (VideoSource); "
        "written by [down] (Downscale), which is not upstream of it on that way"},
       {}},
      {"several roots, one mis-wired",
       {Src("cam1", {"down"}), Mod("down", "Downscale", &c.down, {"m1"}),
        Mod("m1", "FrameDiffDetector", &c.motion), Src("cam2", {"m2"}),
        Mod("m2", "FrameDiffDetector", &c.motion)},
       {"E: module [m2] (FrameDiffDetector) reads " + small +
        ", which no module upstream of it writes on the way from [cam2] (VideoSource); written "
        "by [down] (Downscale), which is not upstream of it on that way"},
       {}},
      {"one module, mis-wired from two roots: one finding",
       {Src("cam1", {"motion"}), Src("cam2", {"motion"}),
        Mod("motion", "FrameDiffDetector", &c.motion)},
       {"E: module [motion] (FrameDiffDetector) reads " + small +
        ", which no module upstream of it writes on the way from [cam1] (VideoSource) and [cam2] "
        "(VideoSource); module classes that write it: Downscale"},
       {}},
      {"a join across roots: the other root's writer does not count",
       {Src("cam1", {"down"}), Mod("down", "Downscale", &c.down, {"motion"}),
        Src("cam2", {"motion"}), Mod("motion", "FrameDiffDetector", &c.motion)},
       {"E: module [motion] (FrameDiffDetector) reads " + small +
        ", which no module upstream of it writes on the way from [cam2] (VideoSource); written "
        "by [down] (Downscale), which is not upstream of it on that way"},
       {}},
      {"a join across roots, each way writing",
       {Src("cam1", {"down1"}), Mod("down1", "Downscale", &c.down, {"motion"}),
        Src("cam2", {"down2"}), Mod("down2", "Downscale", &c.down, {"motion"}),
        Mod("motion", "FrameDiffDetector", &c.motion)},
       {},
       {}},
      {"a module without a contract upstream may write anything",
       {Src("source", {"legacy"}), Mod("legacy", "Legacy", nullptr, {"motion"}),
        Mod("motion", "FrameDiffDetector", &c.motion)},
       {},
       {}},
      {"a source without a contract may write anything",
       {{"source", "LegacySource", nullptr, {"motion"}, true},
        Mod("motion", "FrameDiffDetector", &c.motion)},
       {},
       {}},
      {"a module without a contract beside the reader does not feed it",
       {Src("source", {"legacy", "motion"}), Mod("legacy", "Legacy", nullptr),
        Mod("motion", "FrameDiffDetector", &c.motion)},
       {"E: module [motion] (FrameDiffDetector) reads " + small +
        ", which no module upstream of it writes on the way from [source] (VideoSource); module "
        "classes that write it: Downscale"},
       {}},
      {"a sink nothing in the graph feeds",
       {Src("source", {"json"}), Mod("json", "JsonLinesSink", &c.json)},
       {"E: module [json] (JsonLinesSink) reads " + dets +
        ", which no module of the graph writes: the sink would write nothing; module classes "
        "that write it: FrameDiffDetector"},
       {}},
      {"a sink fed on another branch only",
       {Src("source", {"down", "json"}), Mod("down", "Downscale", &c.down, {"motion"}),
        Mod("motion", "FrameDiffDetector", &c.motion), Mod("json", "JsonLinesSink", &c.json)},
       {"E: module [json] (JsonLinesSink) reads " + dets +
        ", which no module upstream of it writes on the way from [source] (VideoSource); written "
        "by [motion] (FrameDiffDetector), which is not upstream of it on that way"},
       {}},
      {"a branch no frame reaches (a misspelt link)",
       {Src("source", {"down"}), Mod("down", "Downscale", &c.down),
        Mod("motion", "FrameDiffDetector", &c.motion, {"json", "legacy"}),
        Mod("json", "JsonLinesSink", &c.json), Mod("legacy", "Legacy", nullptr)},
       {"E: module [motion] (FrameDiffDetector) gets no frames: no source is upstream of it and no "
        "module feeds it",
        "E: module [json] (JsonLinesSink) gets no frames: no source is upstream of it; it hangs "
        "off [motion] (FrameDiffDetector), which is not a source",
        "E: module [legacy] (Legacy) gets no frames: no source is upstream of it; it hangs off "
        "[motion] (FrameDiffDetector), which is not a source"},
       {}},
      {"hanging off two roots that are not sources",
       {Src("source", {"down"}), Mod("down", "Downscale", &c.down),
        Mod("a", "Legacy", nullptr, {"c"}), Mod("b", "Legacy", nullptr, {"c"}),
        Mod("c", "Legacy", nullptr)},
       {"E: module [a] (Legacy) gets no frames: no source is upstream of it and no module feeds it",
        "E: module [b] (Legacy) gets no frames: no source is upstream of it and no module feeds it",
        "E: module [c] (Legacy) gets no frames: no source is upstream of it; it hangs off [a] "
        "(Legacy) and [b] (Legacy), which are not sources"},
       {}},
      {"no root produces: a graph fed by hand is not judged",
       {Mod("entry", "Legacy", nullptr, {"motion"}), Mod("motion", "FrameDiffDetector", &c.motion)},
       {},
       {}},
      {"in place beside a reader of the picture: refused",
       {Src("source", {"down", "stats"}), Mod("down", "Downscale", &c.down, {"motion"}),
        Mod("motion", "FrameDiffDetector", &c.motion, {"overlay"}),
        Mod("overlay", "Overlay", &c.overlay), Mod("stats", "HistogramStats", &c.stats)},
       {},
       {}},
      {"in place beside a module reading the picture if present: refused",
       {Src("source", {"motion", "peek"}),
        Mod("motion", "FrameDiffDetector", &c.motion_any, {"overlay"}),
        Mod("overlay", "Overlay", &c.overlay), Mod("peek", "Peek", &c.peek)},
       {},
       {}},
      {"in place beside a module without a contract: refused",
       {Src("source", {"motion", "legacy"}),
        Mod("motion", "FrameDiffDetector", &c.motion_any, {"overlay"}),
        Mod("overlay", "Overlay", &c.overlay), Mod("legacy", "Legacy", nullptr)},
       {},
       {}},
      {"two in-place modules beside each other: neither",
       {Src("source", {"motion"}), Mod("motion", "FrameDiffDetector", &c.motion_any, {"o1", "o2"}),
        Mod("o1", "Overlay", &c.overlay), Mod("o2", "Overlay", &c.overlay)},
       {},
       {}},
      {"in place with readers only upstream, downstream and under another root",
       {Src("cam1", {"stats1"}), Mod("stats1", "HistogramStats", &c.stats, {"motion"}),
        Mod("motion", "FrameDiffDetector", &c.motion_any, {"overlay", "json"}),
        Mod("overlay", "Overlay", &c.overlay, {"writer"}), Mod("writer", "VideoWriter", &c.writer),
        Mod("json", "JsonLinesSink", &c.json), Src("cam2", {"stats2"}),
        Mod("stats2", "HistogramStats", &c.stats)},
       {},
       {"demo/overlay ordalo.picture"}},
      {"a key read if present that only a module beside writes",
       {Src("source", {"stamper", "motion"}), Mod("stamper", "Stamper", &c.stamper),
        Mod("motion", "FrameDiffDetector", &c.motion_any, {"json"}),
        Mod("json", "JsonLinesSink", &c.json)},
       {"W: module [json] (JsonLinesSink) reads [ordalo.frame_time] (ordalo::frames::FrameTime) if "
        "present, which on the way from [source] (VideoSource) only [stamper] (Stamper), running "
        "beside it, writes: whether it sees it depends on timing"},
       {}},
      {"a key read if present and written upstream",
       {Src("source", {"stamper"}), Mod("stamper", "Stamper", &c.stamper, {"motion"}),
        Mod("motion", "FrameDiffDetector", &c.motion_any, {"json"}),
        Mod("json", "JsonLinesSink", &c.json)},
       {},
       {}},
      {"findings in graph order",
       {Src("source", {"json", "motion"}), Mod("json", "JsonLinesSink", &c.json),
        Mod("motion", "FrameDiffDetector", &c.motion), Mod("lost", "Legacy", nullptr)},
       {"E: module [json] (JsonLinesSink) reads " + dets +
            ", which no module upstream of it writes on the way from [source] (VideoSource); "
            "written "
            "by [motion] (FrameDiffDetector), which is not upstream of it on that way",
        "E: module [motion] (FrameDiffDetector) reads " + small +
            ", which no module upstream of it writes on the way from [source] (VideoSource); "
            "module "
            "classes that write it: Downscale",
        "E: module [lost] (Legacy) gets no frames: no source is upstream of it and no module "
        "feeds it"},
       {}},
  };
}

class GraphCheckCase : public testing::TestWithParam<Case> {};

TEST_P(GraphCheckCase, FindingsAndGrants) {
  const Case& c = GetParam();
  const GraphCheck check = CheckGraph(
      Nodes(c.nodes),
      c.with_classes ? C().Classes() : std::vector<std::pair<std::string, const Contract*>>());
  EXPECT_EQ(Lines(check), c.findings);
  EXPECT_EQ(Grants(check), c.grants);
  // ok() must turn false for errors alone: the case whose sole finding is a warning about the
  // frame time still expects it to be true.
  bool errors = false;
  // rfind from position 0 can match only at the very start, so this is a prefix test that does not
  // search the whole line.
  for (const std::string& line : c.findings) errors = errors || line.rfind("E: ", 0) == 0;
  EXPECT_EQ(check.ok(), !errors);
  for (const Finding& f : check.findings) EXPECT_FALSE(f.module.empty());
}

// gtest needs a unique name of letters, digits and underscores for each case. The index in front
// keeps names apart even if two titles become alike. The first title, "the demo, wired right",
// gives "0_the_demo__wired_right", with one underscore for the comma and one for the space.
INSTANTIATE_TEST_SUITE_P(Graphs, GraphCheckCase, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.title; *p != '\0'; ++p) {
                             const char ch = *p;
                             const bool word = (ch >= 'a' && ch <= 'z') ||
                                               (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
                             name += word ? ch : '_';
                           }
                           return std::to_string(info.index) + "_" + name;
                         });

// Uses a name that itself holds a slash: the finding must carry the node's name as given,
// "analysis/motion", and not the full name "demo/analysis/motion".
TEST(GraphCheck, FindingNamesTheModule) {
  const GraphCheck check = CheckGraph(
      Nodes({Src("source", {"motion"}), Mod("analysis/motion", "FrameDiffDetector", &C().motion)}));
  ASSERT_EQ(check.findings.size(), 1u);
  EXPECT_EQ(check.findings[0].module, "analysis/motion");
  EXPECT_EQ(check.findings[0].severity, Finding::Severity::kError);
}

TEST(GraphCheck, LinksByBareNameAndUnknownLinksIgnored) {
  std::vector<GraphNode> nodes = Nodes({Src("source", {}), Mod("down", "Downscale", &C().down),
                                        Mod("motion", "FrameDiffDetector", &C().motion)});
  nodes[0].next = {"down", "demo/nowhere"};
  nodes[1].next = {"demo/motion"};
  // An empty result shows more than that the unknown link was ignored. Had "down" not been
  // resolved, down and motion would be cut off from the source and each reported as getting no
  // frames.
  EXPECT_TRUE(Lines(CheckGraph(nodes)).empty());
}

// The largest graph the pipeline builds: a chain of 64 modules, the last
// reading what nothing upstream writes, and 63 branches off one source.
TEST(GraphCheck, SixtyFourModules) {
  std::vector<Node> chain{Src("m0", {"m1"})};
  // Makes m1 to m62, the last linking to m63, so with m0 in front and m63 behind there are 64
  // nodes. All of these write the same small picture, which is not a finding.
  for (int i = 1; i < 63; ++i) {
    chain.push_back(
        Mod("m" + std::to_string(i), "Downscale", &C().down, {"m" + std::to_string(i + 1)}));
  }
  chain.push_back(Mod("m63", "JsonLinesSink", &C().json));
  const GraphCheck long_check = CheckGraph(Nodes(chain));
  ASSERT_EQ(long_check.findings.size(), 1u);
  EXPECT_EQ(long_check.findings[0].module, "m63");

  std::vector<Node> wide{Src("source", {})};
  for (int i = 1; i < 64; ++i) {
    // Indexes wide[0] anew on each pass, since push_back may move the elements and leave a kept
    // reference dangling.
    wide[0].next.push_back("o" + std::to_string(i));
    wide.push_back(Mod("o" + std::to_string(i), "Peek", &C().peek));
  }
  // Swaps only the contract, so the last branch still has the class name Peek but is judged as an
  // overlay, with the 62 other branches beside it.
  wide.back().contract = &C().overlay;
  const GraphCheck wide_check = CheckGraph(Nodes(wide));
  // The overlay lacks detections; it sits beside 62 readers of the picture.
  EXPECT_EQ(wide_check.findings.size(), 1u);
  EXPECT_TRUE(wide_check.in_place.empty());
}

}  // namespace
}  // namespace frames
}  // namespace ordalo
