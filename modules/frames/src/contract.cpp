#include <ordalo/frames/contract.h>
#include <ordalo/frames/params.h>
#include <ordalo/ordalo_logging.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

// LOGE takes its category as a word; here it arrives as a string.
#define ORDALO_CONTRACT_ERROR(category) \
  ::ordalo::LogMessage(category, __FILE__, __LINE__, ::ordalo::SEVERITY_ERROR).stream()

namespace ordalo {
namespace frames {

namespace {

std::string NumberText(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.15g", value);
  return text;
}

std::string JoinedChoices(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

// The JSON text of a list of texts, as a graph file would hold it.
std::string ListText(const std::vector<std::string>& values) {
  if (values.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i > 0 ? ", \"" : "\"");
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The bounds an integer parameter accepts: its range, within the type's own.
template <typename I>
void IntegerBounds(const ParamSpec& spec, int64_t* lo, int64_t* hi) {
  *lo = std::numeric_limits<I>::min();
  *hi = std::numeric_limits<I>::max();
  if (!spec.has_range()) return;
  if (spec.min() > static_cast<double>(*lo)) *lo = static_cast<int64_t>(spec.min());
  if (spec.max() < static_cast<double>(*hi)) *hi = static_cast<int64_t>(spec.max());
}

// A finite number without bounds; the line names no bounds either (the
// reader's would be the largest doubles).
bool ReadAnyNumber(const char* category, const std::string& module, const ModuleParamSet& params,
                   const std::string& key, double* value) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  const std::string& text = found->second;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed)) {
    ORDALO_CONTRACT_ERROR(category)
        << "[" << module << "]: parameter [" << key << "] must be a number, not [" << text << "]";
    return false;
  }
  *value = parsed;
  return true;
}

template <typename I>
ParamSpec::ReadFn IntegerReader(I* value) {
  return [value](const ParamSpec& spec, const char* category, const std::string& module,
                 const ModuleParamSet& params, bool apply) {
    int64_t lo = 0, hi = 0;
    IntegerBounds<I>(spec, &lo, &hi);
    int64_t read = *value;
    if (!params::ReadInt(category, module, params, spec.name(), lo, hi, &read)) return false;
    if (apply) *value = static_cast<I>(read);
    return true;
  };
}

}  // namespace

const char* KeyUseName(KeyUse use) {
  switch (use) {
    case KeyUse::kReads:
      return "reads";
    case KeyUse::kReadsIfPresent:
      return "reads if present";
    case KeyUse::kWrites:
      return "writes";
    case KeyUse::kChangesInPlace:
      return "changes in place";
  }
  return "?";
}

const char* ParamKindName(ParamKind kind) {
  switch (kind) {
    case ParamKind::kInteger:
      return "integer";
    case ParamKind::kNumber:
      return "number";
    case ParamKind::kBool:
      return "true or false";
    case ParamKind::kText:
      return "text";
    case ParamKind::kChoice:
      return "one of";
    case ParamKind::kList:
      return "list of texts";
  }
  return "?";
}

std::string ParamSpec::Accepts() const {
  switch (kind_) {
    case ParamKind::kInteger:
      return has_range_ ? "an integer from " + NumberText(min_) + " to " + NumberText(max_)
                        : "an integer";
    case ParamKind::kNumber:
      return has_range_ ? "a number from " + NumberText(min_) + " to " + NumberText(max_)
                        : "a number";
    case ParamKind::kBool:
      return "true or false";
    case ParamKind::kText:
      return accepts_.empty() ? "a text" : accepts_;
    case ParamKind::kChoice:
      return JoinedChoices(choices_);
    case ParamKind::kList:
      return "a list of non-empty texts";
  }
  return "";
}

ParamSpec& ParamSpec::Range(double min, double max) {
  has_range_ = true;
  min_ = std::max(min, type_min_);
  max_ = std::min(max, type_max_);
  return *this;
}

ParamSpec& ParamSpec::Required() {
  required_ = true;
  return *this;
}

Contract& Contract::Describe(std::string description) {
  description_ = std::move(description);
  return *this;
}

Contract& Contract::Source() {
  source_ = true;
  return *this;
}

Contract& Contract::Sink() {
  sink_ = true;
  return *this;
}

Contract& Contract::AddKey(KeyUse use, std::vector<KeyInfo> keys, std::string note) {
  KeyDecl decl;
  decl.use = use;
  decl.keys = std::move(keys);
  decl.note = std::move(note);
  keys_.push_back(std::move(decl));
  return *this;
}

ParamSpec& Contract::AddParam(const std::string& name, const std::string& description,
                              ParamKind kind, std::string default_text, ParamSpec::ReadFn read,
                              std::function<void()> reset) {
  std::unique_ptr<ParamSpec> spec(new ParamSpec());
  spec->name_ = name;
  spec->description_ = description;
  spec->kind_ = kind;
  spec->default_text_ = std::move(default_text);
  spec->read_ = std::move(read);
  spec->reset_ = std::move(reset);
  params_.push_back(std::move(spec));
  return *params_.back();
}

ParamSpec& Contract::Param(const std::string& name, const std::string& description, int* value) {
  const int initial = *value;
  ParamSpec& spec = AddParam(name, description, ParamKind::kInteger, std::to_string(initial),
                             IntegerReader(value), [value, initial] { *value = initial; });
  spec.type_min_ = std::numeric_limits<int>::min();
  spec.type_max_ = std::numeric_limits<int>::max();
  return spec;
}

ParamSpec& Contract::Param(const std::string& name, const std::string& description,
                           int64_t* value) {
  const int64_t initial = *value;
  return AddParam(name, description, ParamKind::kInteger, std::to_string(initial),
                  IntegerReader(value), [value, initial] { *value = initial; });
}

ParamSpec& Contract::Param(const std::string& name, const std::string& description, double* value) {
  const double initial = *value;
  return AddParam(
      name, description, ParamKind::kNumber, NumberText(initial),
      [value](const ParamSpec& spec, const char* category, const std::string& module,
              const ModuleParamSet& params, bool apply) {
        double read = *value;
        if (spec.has_range()) {
          if (!params::ReadDouble(category, module, params, spec.name(), spec.min(), spec.max(),
                                  &read)) {
            return false;
          }
        } else if (!ReadAnyNumber(category, module, params, spec.name(), &read)) {
          return false;
        }
        if (apply) *value = read;
        return true;
      },
      [value, initial] { *value = initial; });
}

ParamSpec& Contract::Param(const std::string& name, const std::string& description, bool* value) {
  const bool initial = *value;
  return AddParam(
      name, description, ParamKind::kBool, initial ? "true" : "false",
      [value](const ParamSpec& spec, const char* category, const std::string& module,
              const ModuleParamSet& params, bool apply) {
        bool read = *value;
        if (!params::ReadBool(category, module, params, spec.name(), &read)) return false;
        if (apply) *value = read;
        return true;
      },
      [value, initial] { *value = initial; });
}

ParamSpec& Contract::Param(const std::string& name, const std::string& description,
                           std::string* value) {
  const std::string initial = *value;
  return AddParam(
      name, description, ParamKind::kText, initial,
      [value](const ParamSpec& spec, const char*, const std::string&, const ModuleParamSet& params,
              bool apply) {
        std::string read;
        if (params::ReadString(params, spec.name(), &read) && apply) *value = read;
        return true;
      },
      [value, initial] { *value = initial; });
}

ParamSpec& Contract::Param(const std::string& name, const std::string& description,
                           std::vector<std::string>* value) {
  const std::vector<std::string> initial = *value;
  return AddParam(
      name, description, ParamKind::kList, ListText(initial),
      [value](const ParamSpec& spec, const char* category, const std::string& module,
              const ModuleParamSet& params, bool apply) {
        std::vector<std::string> read = *value;
        if (!params::ReadStringList(category, module, params, spec.name(), &read)) return false;
        if (apply) *value = std::move(read);
        return true;
      },
      [value, initial] { *value = initial; });
}

ParamSpec& Contract::AddChoice(const std::string& name, const std::string& description,
                               std::vector<std::string> words, std::string default_text,
                               std::function<void(size_t)> set, std::function<void()> reset) {
  ParamSpec& spec = AddParam(
      name, description, ParamKind::kChoice, std::move(default_text),
      [set](const ParamSpec& spec, const char* category, const std::string& module,
            const ModuleParamSet& params, bool apply) {
        auto found = params.find(spec.name());
        if (found == params.end()) return true;
        const std::vector<std::string>& words = spec.choices();
        for (size_t i = 0; i < words.size(); ++i) {
          if (words[i] != found->second) continue;
          if (apply) set(i);
          return true;
        }
        ORDALO_CONTRACT_ERROR(category)
            << "[" << module << "]: parameter [" << spec.name() << "] must be " << spec.Accepts()
            << ", not [" << found->second << "]";
        return false;
      },
      std::move(reset));
  spec.choices_ = std::move(words);
  return spec;
}

ParamSpec& Contract::AddParsed(const std::string& name, const std::string& description,
                               std::string accepts, std::string default_text,
                               std::function<bool(const std::string&, bool)> read,
                               std::function<void()> reset) {
  ParamSpec& spec = AddParam(
      name, description, ParamKind::kText, std::move(default_text),
      [read](const ParamSpec& spec, const char* category, const std::string& module,
             const ModuleParamSet& params, bool apply) {
        auto found = params.find(spec.name());
        if (found == params.end()) return true;
        if (read(found->second, apply)) return true;
        ORDALO_CONTRACT_ERROR(category)
            << "[" << module << "]: parameter [" << spec.name() << "] must be " << spec.Accepts()
            << ", not [" << found->second << "]";
        return false;
      },
      std::move(reset));
  spec.accepts_ = std::move(accepts);
  return spec;
}

std::vector<const ParamSpec*> Contract::params() const {
  std::vector<const ParamSpec*> out;
  for (const auto& spec : params_) out.push_back(spec.get());
  return out;
}

const ParamSpec* Contract::FindParam(const std::string& name) const {
  for (const auto& spec : params_) {
    if (spec->name() == name) return spec.get();
  }
  return nullptr;
}

bool Contract::Visit(const std::string& module, const ModuleParamSet& params, bool apply) const {
  std::vector<std::string> known;
  for (const auto& spec : params_) known.push_back(spec->name());
  bool ok = params::OnlyKnownParams(category_, module, params, known);
  for (const auto& spec : params_) {
    if (params.count(spec->name()) == 0) {
      if (spec->required()) {
        ORDALO_CONTRACT_ERROR(category_)
            << "[" << module << "]: parameter [" << spec->name() << "] is missing";
        ok = false;
      }
      continue;
    }
    if (!spec->read_(*spec, category_, module, params, apply)) ok = false;
  }
  return ok;
}

bool Contract::Check(const std::string& module, const ModuleParamSet& params) const {
  return Visit(module, params, false);
}

bool Contract::Read(const std::string& module, const ModuleParamSet& params) {
  for (const auto& spec : params_) spec->reset_();
  return Visit(module, params, true);
}

}  // namespace frames
}  // namespace ordalo
