#include <fcntl.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/ordalo_logging.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ordalo {

const char* const kProfilerConfigName = "profiler_config";
const char* const kSubgraphConfigPrefix = "subgraph:";

namespace {

constexpr size_t kSubgraphPrefixLength = 9;  // strlen("subgraph:")
constexpr const char* kJsonFileDirParam = "json_file_dir";

bool IsProfilerItem(const std::string& name) { return name == kProfilerConfigName; }

// strerror_r comes in two flavours (GNU returns the text, XSI fills the buffer).
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

std::string GetPathDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

// Keys and strings may hold "\u0000": always take the stored length.
std::string ToString(const rapidjson::Value& value) {
  return std::string(value.GetString(), value.GetStringLength());
}

std::string ToCompactJson(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The parser, the writer and document copies recurse once per nesting level:
// deeper text would overflow the stack.
constexpr unsigned kMaxJsonDepth = 512;

// A first, iterative read that stops past kMaxJsonDepth levels (as a
// terminated parse) and at a number beyond the double range. RapidJSON 1.1
// takes such a number as infinity when it has a fraction, and its writer
// then cannot write it back.
class JsonLimits : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonLimits> {
 public:
  bool Double(double d) {
    if (std::isfinite(d)) return true;
    code_ = rapidjson::kParseErrorNumberTooBig;
    return false;
  }
  bool StartObject() { return Enter(); }
  bool EndObject(rapidjson::SizeType) { return Leave(); }
  bool StartArray() { return Enter(); }
  bool EndArray(rapidjson::SizeType) { return Leave(); }
  rapidjson::ParseErrorCode code() const { return code_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    code_ = rapidjson::kParseErrorTermination;
    return false;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  unsigned depth_ = 0;
  rapidjson::ParseErrorCode code_ = rapidjson::kParseErrorNone;
};

// kParseErrorNone, or the limit `jstr` breaks and where. Syntax errors are
// left to the document parse, which reports them as it always has.
rapidjson::ParseErrorCode CheckJsonLimits(const std::string& jstr, size_t* offset) {
  rapidjson::MemoryStream ms(jstr.data(), jstr.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  JsonLimits limits;
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseIterativeFlag>(is, limits);
  *offset = reader.GetErrorOffset();
  return limits.code();
}

// The file whose content the calling thread is parsing, so that a syntax
// error can say where it is; null outside ParseByJSONFile.
struct FileBeingParsed {
  const std::string* path;
  const std::string* content;
};
thread_local FileBeingParsed t_file_being_parsed = {nullptr, nullptr};

// The second line of a parse error: the parser's own words, and the line and
// column of the offset (with the file name when the text is a file's).
void LogWhereParseFailed(const std::string& jstr, rapidjson::ParseErrorCode code, size_t offset) {
  const size_t end = std::min(offset, jstr.size());
  const size_t line = 1 + static_cast<size_t>(std::count(jstr.begin(), jstr.begin() + end, '\n'));
  const size_t last_newline = jstr.rfind('\n', end == 0 ? 0 : end - 1);
  const size_t column =
      (last_newline == std::string::npos || end == 0) ? end + 1 : end - last_newline;
  const bool in_file = t_file_being_parsed.content == &jstr;
  LOGE(CORE) << (in_file ? *t_file_being_parsed.path + ":" : std::string("line ")) << line
             << (in_file ? ":" : ", column ") << column << ": "
             << rapidjson::GetParseError_En(code);
}

// Parses `jstr` with comments permitted. On a syntax error logs `what` with the
// error code and offset (and the text itself when `echo_text` is set).
bool ParseDocument(const std::string& jstr, const char* what, bool echo_text,
                   rapidjson::Document* doc) {
  size_t offset = 0;
  rapidjson::ParseErrorCode code = CheckJsonLimits(jstr, &offset);
  if (code == rapidjson::kParseErrorNone) {
    doc->Parse<rapidjson::kParseCommentsFlag>(jstr.c_str(), jstr.size());
    if (!doc->HasParseError()) return true;
    code = doc->GetParseError();
    offset = doc->GetErrorOffset();
  }
  if (echo_text) {
    LOGE(CORE) << "Parse " << what << " configuration failed. Error code ["
               << static_cast<int>(code) << "]"
               << " Offset [" << offset << "]. JSON:" << jstr;
  } else {
    LOGE(CORE) << "Parse " << what << " configuration failed. Error code ["
               << static_cast<int>(code) << "]"
               << " Offset [" << offset << "]. ";
  }
  LogWhereParseFailed(jstr, code, offset);
  return false;
}

// Every reader takes one JSON object; any other JSON value is refused here
// rather than handed to member lookups that assume an object.
bool RequireObject(const rapidjson::Document& doc, const char* what) {
  if (doc.IsObject()) return true;
  LOGE(CORE) << what << " configuration must be a JSON object.";
  return false;
}

// Values above INT32_MAX keep their bits, so that the pipeline sees them as
// negative and rejects them.
int BitsAsInt(uint32_t value) {
  int32_t out;
  static_assert(sizeof(out) == sizeof(value), "32-bit fields");
  std::memcpy(&out, &value, sizeof(out));
  return out;
}

// Reads an optional unsigned 32-bit member into `field` (or `dflt` when absent).
bool ReadUint32Member(const rapidjson::Value& obj, const char* key, int dflt, int* field) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) {
    *field = dflt;
    return true;
  }
  if (!it->value.IsUint()) {
    LOGE(CORE) << key << " must be uint type.";
    return false;
  }
  *field = BitsAsInt(it->value.GetUint());
  return true;
}

// Shared by the module and subgraph readers: adds the strings of an optional
// "next_modules" array to `next`, which is emptied when the key is absent.
bool ReadNextModules(const rapidjson::Value& obj, std::set<std::string>* next) {
  auto it = obj.FindMember("next_modules");
  if (it == obj.MemberEnd()) {
    next->clear();
    return true;
  }
  if (!it->value.IsArray()) {
    LOGE(CORE) << "next_modules must be array type.";
    return false;
  }
  for (const auto& item : it->value.GetArray()) {
    if (!item.IsString()) {
      LOGE(CORE) << "next_modules must be an array of strings.";
      return false;
    }
    next->insert(ToString(item));
  }
  return true;
}

std::string ErrnoText(int error) {
  char buffer[256] = {};
  return ErrorText(strerror_r(error, buffer, sizeof(buffer)), buffer);
}

void LogOpenFailure(const std::string& path, const std::string& reason) {
  LOGE(CORE) << "Cannot open " << path << ": " << reason;
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

struct FdCloser {
  int fd;
  ~FdCloser() { close(fd); }
};

// Reads a whole regular file of at most kMaxConfigFileSize bytes into
// `content`; false with the reason otherwise. O_NONBLOCK makes the open of a
// FIFO without writer return at once, so that fstat can refuse it; reading
// stops past the limit even where the size fstat gives means nothing (/proc).
bool ReadConfigFile(const std::string& path, std::string* content, std::string* reason) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *reason = ErrnoText(errno);
    return false;
  }
  const FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = std::string(FileKind(st.st_mode)) + ", not a regular file";
    return false;
  }
  auto too_big = [reason](unsigned long long size) {
    *reason = std::to_string(size) + " bytes, above the limit of " +
              std::to_string(kMaxConfigFileSize) + " bytes";
    return false;
  };
  if (static_cast<unsigned long long>(st.st_size) > kMaxConfigFileSize) {
    return too_big(static_cast<unsigned long long>(st.st_size));
  }
  content->reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  while (true) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = ErrnoText(errno);
      return false;
    }
    if (n == 0) return true;
    if (content->size() + static_cast<size_t>(n) > kMaxConfigFileSize) {
      return too_big(content->size() + static_cast<size_t>(n));
    }
    content->append(chunk, static_cast<size_t>(n));
  }
}

// The readers must not let an exception out: a document or a copy of a text
// that does not fit in memory fails the read like bad input.
bool ReadFailed(const char* what, const std::exception& e) {
  LOGE(CORE) << "Parse " << what << " configuration failed: " << e.what();
  return false;
}

// Edit distance with swaps of neighbours counted as one edit (the common
// typing slip), for the nearest known key of a misspelt one.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

constexpr const char* kModuleKeys[] = {"class_name",   "parallelism",   "max_input_queue_size",
                                       "next_modules", "custom_params", "inline"};

// The reader ignores keys it does not know; a misspelt one would silently
// lose its setting, so it is named, with the known key it is close to.
void WarnUnknownModuleKeys(const std::string& module, const rapidjson::Value& obj) {
  for (const auto& member : obj.GetObject()) {
    const std::string key = ToString(member.name);
    if (std::find_if(std::begin(kModuleKeys), std::end(kModuleKeys),
                     [&](const char* k) { return key == k; }) != std::end(kModuleKeys)) {
      continue;
    }
    std::string nearest;
    size_t best = std::string::npos;
    for (const char* k : kModuleKeys) {
      // A key far longer than any known one is no slip; it is not compared.
      if (key.size() > 64) break;
      const size_t d = EditDistance(key, k);
      if (d < best) {
        best = d;
        nearest = k;
      }
    }
    // Close means a slip of a few letters, not a different word.
    if (best <= std::max<size_t>(1, nearest.size() / 4)) {
      LOGW(CORE) << "Module [" << module << "]: unknown key \"" << key
                 << "\" is ignored; did you mean \"" << nearest << "\"?";
    } else {
      LOGW(CORE) << "Module [" << module << "]: unknown key \"" << key << "\" is ignored.";
    }
  }
}

// An inline module runs on its upstream module's thread: it has neither
// workers nor an input queue to size.
std::string InlineConflictText(const std::string& module, const std::string& key) {
  const bool workers = key == "parallelism";
  return "Module [" + module + "]: an inline module has no " +
         (workers ? "worker threads" : "input queue") + ", \"" + key + "\" cannot be given.";
}

}  // namespace

bool IsSubgraphItem(const std::string& name) {
  return name.size() > kSubgraphPrefixLength &&
         name.compare(0, kSubgraphPrefixLength, kSubgraphConfigPrefix) == 0;
}

std::string GetPathRelativeToTheJSONFile(const std::string& path, const ModuleParamSet& param_set) {
  auto it = param_set.find(kJsonFileDirParam);
  const std::string base = it != param_set.end() ? it->second : std::string("./");
  if (!path.empty() && path[0] == '/') return path;
  return base + path;
}

bool ODConfigBase::ParseByJSONFile(const std::string& jfname) {
  std::string content;
  std::string reason;
  bool read = false;
  try {
    read = ReadConfigFile(jfname, &content, &reason);
  } catch (const std::exception& e) {
    reason = std::string("cannot hold its content: ") + e.what();
  }
  if (!read) {
    LOGE(CORE) << "Config file open failed :" << jfname;
    LogOpenFailure(jfname, reason);
    return false;
  }
  json_file_dir = GetPathDir(jfname);
  // Nested reads (a subgraph's file) put back the outer file when they end.
  const FileBeingParsed outer = t_file_being_parsed;
  t_file_being_parsed = {&jfname, &content};
  const bool ok = ParseByJSONStr(content);
  t_file_being_parsed = outer;
  return ok;
}

bool ProfilerConfig::ParseByJSONStr(const std::string& jstr) try {
  rapidjson::Document doc;
  if (!ParseDocument(jstr, "profiler", true, &doc)) return false;
  if (!RequireObject(doc, "Profiler")) return false;
  for (const auto& member : doc.GetObject()) {
    const std::string key = ToString(member.name);
    const rapidjson::Value& value = member.value;
    if (key == "enable_profiling") {
      if (!value.IsBool()) {
        LOGE(CORE) << "enable_profiling must be boolean type.";
        return false;
      }
      enable_profiling = value.GetBool();
    } else if (key == "enable_tracing") {
      if (!value.IsBool()) {
        LOGE(CORE) << "enable_tracing must be boolean type.";
        return false;
      }
      enable_tracing = value.GetBool();
    } else if (key == "trace_event_capacity") {
      if (!value.IsUint64()) {
        LOGE(CORE) << "trace_event_capacity must be uint64 type.";
        return false;
      }
      trace_event_capacity = value.GetUint64();
    } else {
      LOGE(CORE) << "Unknown parameter named [" << key << "] for profiler_config.";
      return false;
    }
  }
  return true;
} catch (const std::exception& e) {
  return ReadFailed("profiler", e);
}

bool ODModuleConfig::ParseByJSONStr(const std::string& jstr) try {
  rapidjson::Document doc;
  if (!ParseDocument(jstr, "module", true, &doc)) return false;
  if (!RequireObject(doc, "Module")) return false;
  WarnUnknownModuleKeys(name, doc);

  auto class_it = doc.FindMember("class_name");
  if (class_it == doc.MemberEnd()) {
    LOGE(CORE) << "Module has to have a class_name.";
    return false;
  }
  if (!class_it->value.IsString()) {
    LOGE(CORE) << "class_name must be string type.";
    return false;
  }
  class_name = ToString(class_it->value);

  if (!ReadUint32Member(doc, "parallelism", 1, &parallelism)) return false;
  if (!ReadUint32Member(doc, "max_input_queue_size", 20, &max_input_queue_size)) return false;
  auto inline_it = doc.FindMember("inline");
  is_inline = false;
  if (inline_it != doc.MemberEnd()) {
    if (!inline_it->value.IsBool()) {
      LOGE(CORE) << "inline must be boolean type.";
      return false;
    }
    is_inline = inline_it->value.GetBool();
  }
  // Either figure would say something the module does not have; taking it
  // silently would hide that the graph does not run as it reads.
  if (is_inline) {
    for (const char* key : {"parallelism", "max_input_queue_size"}) {
      if (doc.HasMember(key)) {
        LOGE(CORE) << InlineConflictText(name, key);
        return false;
      }
    }
  }
  if (!ReadNextModules(doc, &next_modules)) return false;

  auto params_it = doc.FindMember("custom_params");
  if (params_it == doc.MemberEnd()) {
    custom_params.clear();
    return true;
  }
  if (!params_it->value.IsObject()) {
    LOGE(CORE) << "custom_params must be an object.";
    return false;
  }
  custom_params.clear();
  for (const auto& member : params_it->value.GetObject()) {
    const rapidjson::Value& value = member.value;
    custom_params.emplace(ToString(member.name),
                          value.IsString() ? ToString(value) : ToCompactJson(value));
  }
  if (custom_params.count(kJsonFileDirParam) != 0) {
    LOGW(CORE) << "Parameter [" << kJsonFileDirParam << "] does not take effect. It is set up by "
               << "ordalo as the directory where the configuration file is located and passed "
                  "to the module.";
  }
  custom_params[kJsonFileDirParam] = json_file_dir;
  return true;
} catch (const std::exception& e) {
  return ReadFailed("module", e);
}

bool ODSubgraphConfig::ParseByJSONStr(const std::string& jstr) try {
  rapidjson::Document doc;
  if (!ParseDocument(jstr, "subgraph", true, &doc)) return false;
  if (!RequireObject(doc, "Subgraph")) return false;

  auto path_it = doc.FindMember("config_path");
  if (path_it == doc.MemberEnd()) {
    LOGE(CORE) << "Subgraph has to have a config_path.";
    return false;
  }
  if (!path_it->value.IsString()) {
    LOGE(CORE) << "config_path must be string type.";
    return false;
  }
  config_path = json_file_dir + ToString(path_it->value);

  return ReadNextModules(doc, &next_modules);
} catch (const std::exception& e) {
  return ReadFailed("subgraph", e);
}

bool ODGraphConfig::ParseByJSONStr(const std::string& jstr) try {
  rapidjson::Document doc;
  if (!ParseDocument(jstr, "graph", false, &doc)) return false;
  if (!RequireObject(doc, "Graph")) return false;

  for (const auto& member : doc.GetObject()) {
    const std::string key = ToString(member.name);
    const std::string value_text = ToCompactJson(member.value);
    if (IsProfilerItem(key)) {
      if (!profiler_config.ParseByJSONStr(value_text)) {
        LOGE(CORE) << "Parse profiler config failed.";
        return false;
      }
    } else if (IsSubgraphItem(key)) {
      ODSubgraphConfig subgraph;
      subgraph.name = key;
      if (!subgraph.ParseByJSONStr(value_text)) {
        LOGE(CORE) << "Parse subgraph config failed. Subgraph name : [" << key << "].";
        return false;
      }
      subgraph.config_path = json_file_dir + subgraph.config_path;
      subgraph_configs.push_back(std::move(subgraph));
    } else {
      ODModuleConfig module;
      module.json_file_dir = json_file_dir;
      module.name = key;
      if (!module.ParseByJSONStr(value_text)) {
        LOGE(CORE) << "Parse module config failed. Module name : [" << key << "]";
        return false;
      }
      module_configs.push_back(std::move(module));
    }
  }
  return true;
} catch (const std::exception& e) {
  return ReadFailed("graph", e);
}

}  // namespace ordalo
