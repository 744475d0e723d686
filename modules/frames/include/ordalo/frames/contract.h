// A module's contract: what it reads from a frame and what it writes to it
// (its keys), and its parameters with their types, ranges and defaults,
// declared once. From the one declaration come the text `ordalo-run
// --inspect` prints, the refusal of unknown parameters, the range checks, the
// reading of every parameter before the module opens, and the graph check that
// tells a module reading a key nobody upstream writes before any frame flows.
//
//   Downscale(const std::string& name) : ContractModule(name, "EXAMPLE") {
//     contract()
//         .Describe("Shrinks the picture by an integer factor (box filter).")
//         .Reads(frames::kPicture)
//         .Writes(frames::kSmallPicture);
//     contract().Param("factor", "shrink factor", &factor_).Range(1, 16);
//   }
//   int factor_ = 2;  // the default: the value the member holds when declared
//
// A contract belongs to one module instance: its parameters write into that
// instance's members. Not synchronised: declared in the constructor, read and
// applied by the thread that opens the module.
#ifndef ORDALO_FRAMES_CONTRACT_H_
#define ORDALO_FRAMES_CONTRACT_H_

#include <ordalo/frames/key.h>
#include <ordalo/ordalo_common.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ordalo {
namespace frames {

// How a module uses a key.
enum class KeyUse {
  kReads,           // needs it: some module upstream must write it (or one of the alternatives)
  kReadsIfPresent,  // reads it when a frame has it, and works without
  kWrites,          // puts it into each frame it passes (or most of them)
  kChangesInPlace,  // needs it, and may change its record (pixels) in place; see Contract
};

// "reads", "reads if present", "writes", "changes in place".
const char* KeyUseName(KeyUse use);

struct KeyDecl {
  KeyUse use = KeyUse::kReads;
  // One key; for kReads, possibly several alternatives, any of which will do
  // (the first present is taken).
  std::vector<KeyInfo> keys;
  std::string note;  // a few words for --inspect; may be empty
};

// The kind of value a parameter takes.
enum class ParamKind { kInteger, kNumber, kBool, kText, kChoice, kList };

// "integer", "number", "true or false", "text", "one of", "list of texts".
const char* ParamKindName(ParamKind kind);

// One declared parameter. Made by Contract::Param and its kin, which return it
// so that its limits can be added: `.Range(1, 16)`, `.Required()`.
class ParamDecl {
 public:
  // Reads the parameter from `params` (when present) and, with `apply`,
  // stores it in the module's member. Logs one ERROR, under `category`,
  // naming the module, the parameter, what it accepts and the value, and
  // returns false when the value does not fit.
  using ReadFn =
      std::function<bool(const ParamDecl& decl, const char* category, const std::string& module,
                         const ModuleParamSet& params, bool apply)>;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  ParamKind kind() const { return kind_; }
  bool required() const { return required_; }
  bool has_range() const { return has_range_; }
  double min() const { return min_; }
  double max() const { return max_; }
  // The names a kChoice parameter accepts, in declaration order.
  const std::vector<std::string>& choices() const { return choices_; }
  // The default as the graph file would spell it; empty for none.
  const std::string& default_text() const { return default_text_; }
  // What the parameter accepts, in words: "integer from 1 to 16",
  // "grey or bgr", "list of texts".
  std::string Accepts() const;

  // Limits, for integers and numbers; the bounds are inclusive. An integer's
  // are narrowed to what its member's type holds.
  ParamDecl& Range(double min, double max);
  // Absence is an error (otherwise absence leaves the default).
  ParamDecl& Required();

 private:
  friend class Contract;

  std::string name_;
  std::string description_;
  ParamKind kind_ = ParamKind::kText;
  bool required_ = false;
  bool has_range_ = false;
  double min_ = 0;
  double max_ = 0;
  // What the member's type holds (integers only).
  double type_min_ = -std::numeric_limits<double>::max();
  double type_max_ = std::numeric_limits<double>::max();
  std::vector<std::string> choices_;
  std::string default_text_;
  ReadFn read_;
  std::function<void()> reset_;  // puts the declared default back into the member
  std::string accepts_;          // for kText parameters with a parser of their own
};

class Contract : private NonCopyable {
 private:
  template <typename T>
  struct Identity {
    using type = T;
  };
  template <typename T>
  using NonDeduced = typename Identity<T>::type;

 public:
  // `log_category` is the category of the module's log lines (a string
  // literal such as "MEDIA"); it must outlive the contract.
  explicit Contract(const char* log_category = "MODULE") : category_(log_category) {}

  // What the module does, in one line (`--list`).
  Contract& Describe(std::string description);
  // The module produces frames itself (a source: a root of the graph).
  Contract& Source();
  // The module sends results out of the pipeline (a file, a broker).
  Contract& Sink();

  template <typename T>
  Contract& Reads(const Key<T>& key, std::string note = "") {
    return AddKey(KeyUse::kReads, {key.Info()}, std::move(note));
  }
  // Any one of the keys will do; the module takes the first a frame has.
  template <typename... T>
  Contract& ReadsOneOf(const Key<T>&... keys) {
    return AddKey(KeyUse::kReads, {keys.Info()...}, "");
  }
  template <typename T>
  Contract& ReadsIfPresent(const Key<T>& key, std::string note = "") {
    return AddKey(KeyUse::kReadsIfPresent, {key.Info()}, std::move(note));
  }
  template <typename T>
  Contract& Writes(const Key<T>& key, std::string note = "") {
    return AddKey(KeyUse::kWrites, {key.Info()}, std::move(note));
  }
  // The module needs `key` and changes its record in place, which is sound
  // only where no other module can read that record at the same time: a
  // module beside it in the graph, on another branch from the same source.
  // The graph check (graph_check.h) finds that out and grants it; without the
  // grant, ChangesInPlace modules work on a copy (ContractModule::InPlace).
  template <typename T>
  Contract& ChangesInPlace(const Key<T>& key, std::string note = "") {
    return AddKey(KeyUse::kChangesInPlace, {key.Info()}, std::move(note));
  }

  // Parameters, each bound to the module's member that holds its value; the
  // member's value when declared is the default. Names are unique.
  ParamDecl& Param(const std::string& name, const std::string& description, int* value);
  ParamDecl& Param(const std::string& name, const std::string& description, int64_t* value);
  ParamDecl& Param(const std::string& name, const std::string& description, double* value);
  ParamDecl& Param(const std::string& name, const std::string& description, bool* value);
  ParamDecl& Param(const std::string& name, const std::string& description, std::string* value);
  // A JSON array of non-empty texts, or one bare text.
  ParamDecl& Param(const std::string& name, const std::string& description,
                   std::vector<std::string>* value);
  // One of several names, each standing for a value of E.
  template <typename E>
  ParamDecl& Choice(const std::string& name, const std::string& description, E* value,
                    std::vector<std::pair<std::string, E>> names) {
    std::vector<std::string> words;
    for (const auto& n : names) words.push_back(n.first);
    std::string default_text;
    for (const auto& n : names) {
      if (n.second == *value) {
        default_text = n.first;
        break;
      }
    }
    const E initial = *value;
    return AddChoice(
        name, description, std::move(words), default_text,
        [value, names](size_t index) { *value = names[index].second; },
        [value, initial] { *value = initial; });
  }
  // A text the module's own `parse` turns into a T: true when the text is
  // valid, filling `*out`. `accepts` says in words what is valid ("r,g,b,
  // each 0 to 255"); `default_text` spells the default.
  // T comes from `value` alone, so that `parse` may be a lambda.
  template <typename T>
  ParamDecl& Parsed(const std::string& name, const std::string& description, T* value,
                    std::function<bool(const std::string& text, NonDeduced<T>* out)> parse,
                    std::string accepts, std::string default_text) {
    const T initial = *value;
    return AddParsed(
        name, description, std::move(accepts), std::move(default_text),
        [value, parse](const std::string& text, bool apply) {
          T parsed = *value;
          if (!parse(text, &parsed)) return false;
          if (apply) *value = std::move(parsed);
          return true;
        },
        [value, initial] { *value = initial; });
  }

  const std::string& description() const { return description_; }
  bool is_source() const { return source_; }
  bool is_sink() const { return sink_; }
  const char* log_category() const { return category_; }
  const std::vector<KeyDecl>& keys() const { return keys_; }
  std::vector<const ParamDecl*> params() const;
  const ParamDecl* FindParam(const std::string& name) const;

  // Checks `params` against the declaration without changing the module:
  // every unknown parameter and every value out of its range is one ERROR
  // naming the module, the parameter, the value and what is accepted; a
  // missing required one too. "json_file_dir", which the library adds to
  // every module, is always known. True when all is well.
  bool Check(const std::string& module, const ModuleParamSet& params) const;
  // Puts every declared default back, then reads `params` into the members.
  // The same checks and lines as Check; on false, the members that did read
  // keep their new values.
  bool Read(const std::string& module, const ModuleParamSet& params);

 private:
  Contract& AddKey(KeyUse use, std::vector<KeyInfo> keys, std::string note);
  ParamDecl& AddParam(const std::string& name, const std::string& description, ParamKind kind,
                      std::string default_text, ParamDecl::ReadFn read,
                      std::function<void()> reset);
  ParamDecl& AddChoice(const std::string& name, const std::string& description,
                       std::vector<std::string> words, std::string default_text,
                       std::function<void(size_t)> set, std::function<void()> reset);
  ParamDecl& AddParsed(const std::string& name, const std::string& description, std::string accepts,
                       std::string default_text, std::function<bool(const std::string&, bool)> read,
                       std::function<void()> reset);
  bool Visit(const std::string& module, const ModuleParamSet& params, bool apply) const;

  const char* category_;
  std::string description_;
  bool source_ = false;
  bool sink_ = false;
  std::vector<KeyDecl> keys_;
  // unique_ptr: a ParamDecl& handed out stays valid while more are declared.
  std::vector<std::unique_ptr<ParamDecl>> params_;
};

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_CONTRACT_H_
