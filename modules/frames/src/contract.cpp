/*
 * Carries out a module's contract: the keys and parameters it declares, and the reading of its
 * settings into its own variables. Each Param call takes a pointer to a module variable, keeps
 * that variable's present value as the default, and stores one closure that reads it and one that
 * resets it. Visit runs the read closures over a parameter set; Check calls it to judge only,
 * while Read resets the variables first and then stores. The closures hold the pointers, so the
 * variables must outlive every Check and Read.
 */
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

// Fifteen significant digits keep a decimal such as 0.1 as "0.1", where seventeen would show
// rounding noise. The longest result, about 22 characters, fits the buffer.
std::string NumberText(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.15g", value);
  return text;
}

// Three words give "a, b or c", two give "a or b", one stands alone.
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
  // An empty list gives an empty text, not "[]".
  if (values.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i > 0 ? ", \"" : "\"");
    for (char c : values[i]) {
      // The value a"b is written as "a\"b", so its quote does not end the string early.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The bounds an integer parameter accepts: its range, within the type's own.
template <typename I>
void IntegerBounds(const ParamDecl& decl, int64_t* lo, int64_t* hi) {
  *lo = std::numeric_limits<I>::min();
  *hi = std::numeric_limits<I>::max();
  if (!decl.has_range()) return;
  if (decl.min() > static_cast<double>(*lo)) *lo = static_cast<int64_t>(decl.min());
  // The comparison is made in double, where the largest int64_t rounds up to 2^63. A declared
  // maximum of 2^63 is therefore not below it, `*hi` stays as it is, and the cast, which would
  // overflow, is skipped.
  if (decl.max() < static_cast<double>(*hi)) *hi = static_cast<int64_t>(decl.max());
}

// A finite number without bounds; the line names no bounds either (the
// reader's would be the largest doubles).
bool ReadAnyNumber(const char* category, const std::string& module, const ModuleParamSet& params,
                   const std::string& key, double* value) {
  auto found = params.find(key);
  if (found == params.end()) return true;
  const std::string& text = found->second;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // Each test catches what the others let through: an empty text leaves `end` at the terminator,
  // "1.5x" stops at the x, "1e999" overflows, and "nan" and "inf" parse without error.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed)) {
    ORDALO_CONTRACT_ERROR(category)
        << "[" << module << "]: parameter [" << key << "] must be a number, not [" << text << "]";
    return false;
  }
  *value = parsed;
  return true;
}

// Makes the read closure for int and int64_t alike. It works out the bounds when it runs, not when
// it is made, because Range() is called on the declaration after Param has already built the
// closure.
template <typename I>
ParamDecl::ReadFn IntegerReader(I* value) {
  return [value](const ParamDecl& decl, const char* category, const std::string& module,
                 const ModuleParamSet& params, bool apply) {
    int64_t lo = 0, hi = 0;
    IntegerBounds<I>(decl, &lo, &hi);
    int64_t read = *value;
    if (!params::ReadInt(category, module, params, decl.name(), lo, hi, &read)) return false;
    // The cast loses nothing: the bounds passed to ReadInt lie within I. Without `apply` the text
    // has been judged and the module's variable is left alone.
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
  // Reached only by a value outside the enumeration. With no default label, a compiler can warn
  // when a new KeyUse has no case.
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

// Gives a phrase that completes "must be ...", as the error lines of AddChoice and AddParsed use
// it; an integer with Range(1, 10) gives "an integer from 1 to 10". The text in `accepts_` comes
// from AddParsed; a plain text parameter has none.
std::string ParamDecl::Accepts() const {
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

// Narrows the range to the type's limits, so Range(0, 1e12) on an int parameter keeps 2147483647
// as its maximum, and Accepts() names that bound.
ParamDecl& ParamDecl::Range(double min, double max) {
  has_range_ = true;
  min_ = std::max(min, type_min_);
  max_ = std::min(max, type_max_);
  return *this;
}

// Visit tests presence alone: a required parameter given as an empty text is not missing, though
// its reader may still refuse it.
ParamDecl& ParamDecl::Required() {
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

// Every declaration has its own allocation, so the returned reference, on which callers chain
// Range() or Required(), stays valid when `params_` grows. `default_text` only describes the
// default; `reset` is what restores it.
ParamDecl& Contract::AddParam(const std::string& name, const std::string& description,
                              ParamKind kind, std::string default_text, ParamDecl::ReadFn read,
                              std::function<void()> reset) {
  std::unique_ptr<ParamDecl> decl(new ParamDecl());
  decl->name_ = name;
  decl->description_ = description;
  decl->kind_ = kind;
  decl->default_text_ = std::move(default_text);
  decl->read_ = std::move(read);
  decl->reset_ = std::move(reset);
  params_.push_back(std::move(decl));
  return *params_.back();
}

// The variable must hold its default before this call, since `initial` is copied here and each
// Read goes back to it.
ParamDecl& Contract::Param(const std::string& name, const std::string& description, int* value) {
  const int initial = *value;
  ParamDecl& decl = AddParam(name, description, ParamKind::kInteger, std::to_string(initial),
                             IntegerReader(value), [value, initial] { *value = initial; });
  // Set before the declaration is returned, because a chained Range() clamps against these limits.
  decl.type_min_ = std::numeric_limits<int>::min();
  decl.type_max_ = std::numeric_limits<int>::max();
  return decl;
}

ParamDecl& Contract::Param(const std::string& name, const std::string& description,
                           int64_t* value) {
  const int64_t initial = *value;
  return AddParam(name, description, ParamKind::kInteger, std::to_string(initial),
                  IntegerReader(value), [value, initial] { *value = initial; });
}

ParamDecl& Contract::Param(const std::string& name, const std::string& description, double* value) {
  const double initial = *value;
  return AddParam(
      name, description, ParamKind::kNumber, NumberText(initial),
      [value](const ParamDecl& decl, const char* category, const std::string& module,
              const ModuleParamSet& params, bool apply) {
        // Reading goes through a local, so a refused value or a mere Check leaves the module's
        // variable unchanged.
        double read = *value;
        if (decl.has_range()) {
          if (!params::ReadDouble(category, module, params, decl.name(), decl.min(), decl.max(),
                                  &read)) {
            return false;
          }
        } else if (!ReadAnyNumber(category, module, params, decl.name(), &read)) {
          return false;
        }
        if (apply) *value = read;
        return true;
      },
      [value, initial] { *value = initial; });
}

ParamDecl& Contract::Param(const std::string& name, const std::string& description, bool* value) {
  const bool initial = *value;
  return AddParam(
      name, description, ParamKind::kBool, initial ? "true" : "false",
      [value](const ParamDecl& decl, const char* category, const std::string& module,
              const ModuleParamSet& params, bool apply) {
        bool read = *value;
        if (!params::ReadBool(category, module, params, decl.name(), &read)) return false;
        if (apply) *value = read;
        return true;
      },
      [value, initial] { *value = initial; });
}

ParamDecl& Contract::Param(const std::string& name, const std::string& description,
                           std::string* value) {
  const std::string initial = *value;
  return AddParam(
      name, description, ParamKind::kText, initial,
      [value](const ParamDecl& decl, const char*, const std::string&, const ModuleParamSet& params,
              bool apply) {
        std::string read;
        // Any text is accepted, an empty one included, so this reader cannot fail.
        if (params::ReadString(params, decl.name(), &read) && apply) *value = read;
        return true;
      },
      [value, initial] { *value = initial; });
}

ParamDecl& Contract::Param(const std::string& name, const std::string& description,
                           std::vector<std::string>* value) {
  const std::vector<std::string> initial = *value;
  return AddParam(
      name, description, ParamKind::kList, ListText(initial),
      [value](const ParamDecl& decl, const char* category, const std::string& module,
              const ModuleParamSet& params, bool apply) {
        std::vector<std::string> read = *value;
        // ReadStringList refuses an empty list, so a variable that starts out empty stays so only
        // when the parameter is left out.
        if (!params::ReadStringList(category, module, params, decl.name(), &read)) return false;
        if (apply) *value = std::move(read);
        return true;
      },
      [value, initial] { *value = initial; });
}

// `set` receives the index of the matching word, so the order of `words` must agree with what
// `set` makes of each index. The match is exact: "Grey" does not match "grey".
ParamDecl& Contract::AddChoice(const std::string& name, const std::string& description,
                               std::vector<std::string> words, std::string default_text,
                               std::function<void(size_t)> set, std::function<void()> reset) {
  ParamDecl& decl = AddParam(
      name, description, ParamKind::kChoice, std::move(default_text),
      [set](const ParamDecl& decl, const char* category, const std::string& module,
            const ModuleParamSet& params, bool apply) {
        auto found = params.find(decl.name());
        if (found == params.end()) return true;
        // The words are taken from the declaration at read time; they are moved into it only after
        // AddParam has returned.
        const std::vector<std::string>& words = decl.choices();
        for (size_t i = 0; i < words.size(); ++i) {
          if (words[i] != found->second) continue;
          if (apply) set(i);
          return true;
        }
        ORDALO_CONTRACT_ERROR(category)
            << "[" << module << "]: parameter [" << decl.name() << "] must be " << decl.Accepts()
            << ", not [" << found->second << "]";
        return false;
      },
      std::move(reset));
  decl.choices_ = std::move(words);
  return decl;
}

// `read` gets the text and the `apply` flag and must store nothing when the flag is false, or
// Check would change the module. It need only return false on a bad text; the error line is logged
// here, worded with `accepts`.
ParamDecl& Contract::AddParsed(const std::string& name, const std::string& description,
                               std::string accepts, std::string default_text,
                               std::function<bool(const std::string&, bool)> read,
                               std::function<void()> reset) {
  ParamDecl& decl = AddParam(
      name, description, ParamKind::kText, std::move(default_text),
      [read](const ParamDecl& decl, const char* category, const std::string& module,
             const ModuleParamSet& params, bool apply) {
        auto found = params.find(decl.name());
        if (found == params.end()) return true;
        if (read(found->second, apply)) return true;
        ORDALO_CONTRACT_ERROR(category)
            << "[" << module << "]: parameter [" << decl.name() << "] must be " << decl.Accepts()
            << ", not [" << found->second << "]";
        return false;
      },
      std::move(reset));
  decl.accepts_ = std::move(accepts);
  return decl;
}

// The pointers, in order of declaration, belong to the contract and must not be used after it is
// gone.
std::vector<const ParamDecl*> Contract::params() const {
  std::vector<const ParamDecl*> out;
  for (const auto& decl : params_) out.push_back(decl.get());
  return out;
}

const ParamDecl* Contract::FindParam(const std::string& name) const {
  for (const auto& decl : params_) {
    if (decl->name() == name) return decl.get();
  }
  return nullptr;
}

// Goes on after a failure, so one call reports every problem. With `width` and a required `height`
// declared as integers, the set {"width": "abc", "hieght": "3"} logs three errors: unknown hieght,
// bad width, missing height. With `apply`, values that pass are stored even when others fail.
bool Contract::Visit(const std::string& module, const ModuleParamSet& params, bool apply) const {
  std::vector<std::string> known;
  for (const auto& decl : params_) known.push_back(decl->name());
  bool ok = params::OnlyKnownParams(category_, module, params, known);
  for (const auto& decl : params_) {
    if (params.count(decl->name()) == 0) {
      if (decl->required()) {
        ORDALO_CONTRACT_ERROR(category_)
            << "[" << module << "]: parameter [" << decl->name() << "] is missing";
        ok = false;
      }
      // An absent parameter is not read, so its variable keeps the default that Read has just
      // restored.
      continue;
    }
    if (!decl->read_(*decl, category_, module, params, apply)) ok = false;
  }
  return ok;
}

bool Contract::Check(const std::string& module, const ModuleParamSet& params) const {
  return Visit(module, params, false);
}

// Resetting first keeps values of an earlier Read from lingering: if width starts at 640 and one
// Read sets 320, a later Read without width gives 640 again. After a false return the variables
// hold a mix of defaults and newly read values.
bool Contract::Read(const std::string& module, const ModuleParamSet& params) {
  for (const auto& decl : params_) decl->reset_();
  return Visit(module, params, true);
}

}  // namespace frames
}  // namespace ordalo
