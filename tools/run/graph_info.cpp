/*
 * Describes a graph as a flat list of modules, checks that list and draws it. ReadGraphInfo fills
 * the list from a graph built without runtime data; FindGraphProblems and FormatDot then work from
 * the list alone. FindIgnoredSubgraphKeys goes another way: it parses the JSON files itself and
 * follows each subgraph entry to its file, and IgnoredKeyText words what it found.
 */
#include "graph_info.h"

#include <ordalo/ordalo_common.h>
#include <ordalo/ordalo_graph.h>
#include <ordalo/ordalo_pipeline.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace ordalo {
namespace run {

namespace {

// The graph only describes here: no per-node runtime data.
struct NoContext {};

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t begin = 0;
  // `begin` equals the size after a trailing slash, which ends the loop on the next search. Empty
  // parts are dropped: "/a//b/" gives "a" and "b".
  while (begin <= path.size()) {
    const size_t slash = path.find('/', begin);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  return parts;
}

// `full` without the leading "name/".
std::string Relative(const std::string& full, const std::string& name) {
  // The slash belongs to the prefix, so that "demo" is not cut from "demo2/reader".
  const std::string prefix = name + "/";
  if (full.compare(0, prefix.size(), prefix) == 0) return full.substr(prefix.size());
  return full;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Backslashes are doubled, so a caller that wants a line break in a label must pass a real
    // newline, which becomes the \n escape of DOT.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Subgraph clusters as a tree, so nested subgraphs draw nested.
struct Cluster {
  // Borrowed from the GraphInfo being drawn, which must outlive the tree.
  std::vector<const ModuleInfo*> modules;
  std::map<std::string, Cluster> children;
};

void WriteCluster(const Cluster& cluster, int depth, int* counter, std::ostringstream& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (const ModuleInfo* m : cluster.modules) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    std::string label = m->display_name.substr(m->display_name.rfind('/') + 1);
    label += "\n" + m->config.class_name + "\n";
    if (m->root) {
      label += "root, no input queue";
    } else if (m->is_inline) {
      label += "inline, no input queue";
    } else {
      label += "parallelism " + std::to_string(m->config.parallelism) + ", queue " +
               std::to_string(m->config.max_input_queue_size);
    }
    out << indent << Quoted(m->full_name) << " [label=" << Quoted(label)
        << (m->root ? ", peripheries=2" : "")
        << (m->is_inline && !m->root ? ", style=\"rounded,dashed\"" : "") << "];\n";
  }
  for (const auto& child : cluster.children) {
    // The counter is shared by the whole recursion, so two subgraphs of the same name under
    // different parents still get distinct ids. Graphviz draws a box only for names that begin
    // with "cluster".
    out << indent << "subgraph cluster_" << (*counter)++ << " {\n";
    out << indent << "  label=" << Quoted(std::string(kSubgraphConfigPrefix) + child.first)
        << ";\n";
    WriteCluster(child.second, depth + 1, counter, out);
    out << indent << "}\n";
  }
}

// Edit distance, a swap of neighbours counting as one edit.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits between the first i characters of `a` and the first j of `b`;
  // row and column 0 stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // "next_moduels" is thus 1 away from "next_modules", where two replacements would make it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

void FindIgnoredSubgraphKeys(const std::string& path, std::set<std::string>* seen,
                             std::vector<IgnoredSubgraphKey>* found) {
  // Each file once: the reader has refused loops, a file used twice says
  // the same twice.
  if (!seen->insert(path).second) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseCommentsFlag>(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return;
  const size_t slash = path.rfind('/');
  // A subgraph's config_path is joined to the directory of the file naming it: "graphs/main.json"
  // gives "graphs/", a bare file name gives an empty prefix.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  static const char* const kKnown[] = {"config_path", "next_modules"};
  for (const auto& member : doc.GetObject()) {
    const std::string entry(member.name.GetString(), member.name.GetStringLength());
    if (!IsSubgraphItem(entry) || !member.value.IsObject()) continue;
    for (const auto& field : member.value.GetObject()) {
      const std::string key(field.name.GetString(), field.name.GetStringLength());
      if (key == kKnown[0] || key == kKnown[1]) continue;
      IgnoredSubgraphKey ignored{path, entry, key, ""};
      // npos is larger than any distance, so the first known key compared is taken; on a tie the
      // earlier one stays.
      size_t best = std::string::npos;
      for (const char* known : kKnown) {
        // Keys come from the file at any length, and the distance table grows with them. best then
        // stays npos and no suggestion is made.
        if (key.size() > 64) break;  // no slip of a known key
        const size_t d = EditDistance(key, known);
        if (d < best) {
          best = d;
          ignored.nearest = known;
        }
      }
      // A quarter of the known key's length may differ: 3 edits for "next_modules", 2 for
      // "config_path". "path" is 7 edits from "config_path", so it gets no suggestion.
      if (best > std::max<size_t>(1, ignored.nearest.size() / 4)) ignored.nearest.clear();
      found->push_back(ignored);
    }
    // Descending here, after the entry's own keys, puts the findings of its file before those of
    // the next entry.
    const auto config = member.value.FindMember("config_path");
    if (config != member.value.MemberEnd() && config->value.IsString()) {
      FindIgnoredSubgraphKeys(dir + config->value.GetString(), seen, found);
    }
  }
}

}  // namespace

std::vector<IgnoredSubgraphKey> FindIgnoredSubgraphKeys(const std::string& graph_path) {
  std::set<std::string> seen;
  std::vector<IgnoredSubgraphKey> found;
  FindIgnoredSubgraphKeys(graph_path, &seen, &found);
  return found;
}

std::string IgnoredKeyText(const IgnoredSubgraphKey& ignored, bool as_error) {
  const std::string nearest =
      ignored.nearest.empty() ? "" : "; did you mean \"" + ignored.nearest + "\"?";
  if (as_error) {
    return "subgraph [" + ignored.entry + "] in " + ignored.file + ": unknown key \"" +
           ignored.key + "\"" + nearest;
  }
  return "Subgraph [" + ignored.entry + "] in " + ignored.file + ": unknown key \"" + ignored.key +
         "\" is ignored" + (nearest.empty() ? "." : nearest);
}

bool ReadGraphInfo(const ODGraphConfig& config, const std::string& name, GraphInfo* info) {
  ODGraphConfig named = config;
  named.name = name;
  ODGraph<NoContext> graph;
  // On failure `info` is left as it was, since nothing has been written to it yet.
  if (!graph.Init(named)) return false;

  info->name = name;
  info->modules.clear();
  std::set<std::string> fed;
  for (auto it = graph.DFSBegin(); it != graph.DFSEnd(); ++it) {
    std::shared_ptr<ODGraph<NoContext>::ODNode> node = *it;
    ModuleInfo module;
    module.full_name = node->GetFullName();
    module.display_name = Relative(module.full_name, name);
    // A module directly in the top graph keeps an empty list; one whose graph is "demo/analysis"
    // gets {"analysis"}.
    if (node->graph && node->graph->GetFullName() != name) {
      module.subgraphs = SplitPath(Relative(node->graph->GetFullName(), name));
    }
    module.config = node->GetConfig();
    module.is_inline = module.config.is_inline;
    for (const auto& next : node->GetNext()) {
      module.next.push_back(next->GetFullName());
      fed.insert(next->GetFullName());
    }
    std::sort(module.next.begin(), module.next.end());
    info->modules.push_back(std::move(module));
  }
  // Roots are known only after the whole walk: with two roots feeding one module, that module is
  // reached from the first before the second has been seen.
  for (ModuleInfo& module : info->modules) module.root = fed.count(module.full_name) == 0;
  return true;
}

std::vector<std::string> FindGraphProblems(const GraphInfo& info,
                                           const std::vector<std::string>& registered_classes) {
  std::vector<std::string> problems;
  const std::set<std::string> known(registered_classes.begin(), registered_classes.end());
  bool unknown_class = false;
  // Summed in a wide type, so that many large figures add up without overflow.
  long long workers = 0;
  for (const ModuleInfo& m : info.modules) {
    const std::string where = "module [" + m.display_name + "]: ";
    if (!known.count(m.config.class_name)) {
      problems.push_back(where + "no module class named [" + m.config.class_name +
                         "] is registered");
      unknown_class = true;
    }
    if (m.root && m.is_inline) {
      problems.push_back(where +
                         "a root module cannot be inline: no upstream module hands it "
                         "frames to run on its thread");
    }
    // Root and inline modules have no input queue: their figures are never used.
    if (m.root || m.is_inline) continue;
    // The checks of one module do not exclude each other, so a module with both figures wrong gets
    // two lines.
    if (m.config.parallelism < 1) {
      problems.push_back(where + "parallelism must be at least 1, not " +
                         std::to_string(m.config.parallelism));
    }
    if (m.config.max_input_queue_size < 1) {
      problems.push_back(where + "max_input_queue_size must be at least 1, not " +
                         std::to_string(m.config.max_input_queue_size));
    }
    // The library's limits, so that every module above them is named at once.
    if (m.config.parallelism > kMaxParallelism) {
      problems.push_back(where + "parallelism must be at most " + std::to_string(kMaxParallelism) +
                         ", not " + std::to_string(m.config.parallelism));
    }
    if (m.config.max_input_queue_size > kMaxInputQueueSize) {
      problems.push_back(where + "max_input_queue_size must be at most " +
                         std::to_string(kMaxInputQueueSize) + ", not " +
                         std::to_string(m.config.max_input_queue_size));
    }
    // Negative figures are left out, or they would hide workers that other modules need. Figures
    // above the module limit do count, so the total may be reported as well.
    if (m.config.parallelism > 0) workers += m.config.parallelism;
  }
  if (workers > kMaxPipelineWorkers) {
    problems.push_back("the graph needs " + std::to_string(workers) +
                       " worker threads; a pipeline runs at most " +
                       std::to_string(kMaxPipelineWorkers));
  }
  if (info.modules.size() > GetMaxModuleNumber()) {
    problems.push_back("the graph has " + std::to_string(info.modules.size()) +
                       " modules; a pipeline holds at most " +
                       std::to_string(GetMaxModuleNumber()));
  }
  // The list of classes is added once, after all other problems, however many modules name an
  // unknown class.
  if (unknown_class) {
    std::string line = "registered module classes:";
    for (const std::string& c : registered_classes) line += " " + c;
    if (registered_classes.empty()) line += " (none)";
    line += "; load others with --plugin";
    problems.push_back(line);
  }
  return problems;
}

std::string FormatDot(const GraphInfo& info) {
  Cluster top;
  for (const ModuleInfo& m : info.modules) {
    Cluster* cluster = &top;
    // Indexing creates a missing cluster on the way down: {"analysis", "inner"} ends in "inner"
    // within "analysis". Map elements do not move when others are added, so the pointer stays
    // valid.
    for (const std::string& sub : m.subgraphs) cluster = &cluster->children[sub];
    cluster->modules.push_back(&m);
  }
  std::ostringstream out;
  out << "digraph " << Quoted(info.name) << " {\n";
  out << "  rankdir=LR;\n";
  out << "  node [shape=box, style=rounded, fontname=\"Helvetica\"];\n";
  out << "  graph [fontname=\"Helvetica\", style=dashed];\n";
  int counter = 0;
  WriteCluster(top, 1, &counter, out);
  // Edges are written outside the clusters and by full name, so a link may cross from one subgraph
  // into another.
  for (const ModuleInfo& m : info.modules) {
    for (const std::string& next : m.next) {
      out << "  " << Quoted(m.full_name) << " -> " << Quoted(next) << ";\n";
    }
  }
  out << "}\n";
  return out.str();
}

}  // namespace run
}  // namespace ordalo
