/*
 * Describes registered module classes as text by creating a module of each through ModuleFactory
 * and asking it what it declares. A module's contract, found by a run-time cast, comes first; what
 * the module registered by hand fills in where there is none. The list and the graph check go
 * through ClassSamples, which owns its modules, while the inspection of one class makes a single
 * module for the length of the call. Both kinds of output are laid out by the same table helper.
 */
#include "module_catalog.h"

#include <ordalo/frames/module.h>
#include <ordalo/ordalo_source.h>

#include <algorithm>

namespace ordalo {
namespace run {

namespace {

// Text wider than `width` comes back unchanged; without the test the unsigned subtraction would
// wrap to a huge count.
std::string Padded(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Rows of columns, each column as wide as its widest cell, two spaces apart,
// every line after `indent` and without trailing blanks.
std::string Table(const std::vector<std::vector<std::string>>& rows,
                  const std::string& indent = "  ") {
  // Widths are measured over all rows before any is written. Rows {"a", "bb"} and {"ccc", "d"}
  // give widths 3 and 2, so the first prints as "a", four blanks, "bb" after the indent.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      line += (i > 0 ? "  " : "") + Padded(row[i], widths[i]);
    }
    // On a line of blanks only, find_last_not_of gives npos, and npos + 1 is 0: the whole line
    // goes, indent included.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

std::string KeysText(const frames::Contract& contract) {
  if (contract.keys().empty()) return "\nFrame records: none read or written\n";
  std::vector<std::vector<std::string>> rows = {{"KEY", "TYPE", "USE", "NOTE"}};
  for (const frames::KeyDecl& decl : contract.keys()) {
    std::vector<std::string> names, types;
    for (const frames::KeyInfo& key : decl.keys) {
      names.push_back(key.name);
      // Alternative keys often share a type, so each type is named once while every key name is
      // listed.
      if (std::find(types.begin(), types.end(), key.type_name) == types.end()) {
        types.push_back(key.type_name);
      }
    }
    // Only a read of several keys is a choice between them; other uses keep their own name even
    // with several keys.
    const bool alternatives = decl.keys.size() > 1 && decl.use == frames::KeyUse::kReads;
    rows.push_back({Joined(names, " or "), Joined(types, " or "),
                    alternatives ? "reads one of" : frames::KeyUseName(decl.use), decl.note});
  }
  return "\nFrame records:\n" + Table(rows);
}

std::string ParamsText(const frames::Contract& contract) {
  const std::vector<const frames::ParamDecl*> params = contract.params();
  if (params.empty()) return "\nParameters (custom_params): none\n";
  std::vector<std::vector<std::string>> rows = {{"NAME", "ACCEPTS", "DEFAULT", "DESCRIPTION"}};
  for (const frames::ParamDecl* p : params) {
    // Shown only when there is no default text: a parameter with a default shows it, required or
    // not.
    const std::string fallback = p->required() ? "required" : "-";
    rows.push_back({p->name(), p->Accepts(),
                    p->default_text().empty() ? fallback : p->default_text(), p->description()});
  }
  return "\nParameters (custom_params):\n" + Table(rows);
}

// What a module without a contract documents by hand.
std::string DocumentedParamsText(const Module& module) {
  const auto& params = module.GetParamRegister().GetParams();
  if (params.empty()) return "\nParameters (custom_params): none documented\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : params) rows.push_back({p.first, p.second});
  return "\nParameters (custom_params):\n" + Table(rows);
}

}  // namespace

const frames::Contract* ContractOf(const Module& module) {
  const auto* has = dynamic_cast<const frames::HasContract*>(&module);
  return has != nullptr ? &has->GetContract() : nullptr;
}

std::string KindOf(const Module& module) {
  const frames::Contract* contract = ContractOf(module);
  // The source test comes first, so a module that is both source and sink counts as a source.
  // Deriving from SourceModule is enough, without a contract.
  const bool source =
      dynamic_cast<const SourceModule*>(&module) != nullptr || (contract && contract->is_source());
  if (source) return "source";
  if (contract != nullptr && contract->is_sink()) return "sink";
  if (module.HasTransmit()) return "hands frames on itself";
  return "";
}
std::string DescriptionOf(const Module& module) {
  const frames::Contract* contract = ContractOf(module);
  // A contract with an empty description does not hide the one registered by hand.
  const std::string& desc = contract != nullptr && !contract->description().empty()
                                ? contract->description()
                                : module.GetParamRegister().GetModuleDesc();
  return desc.empty() ? "(no description)" : desc;
}

ClassSamples::ClassSamples() {
  ModuleFactory* factory = ModuleFactory::Instance();
  for (const std::string& name : factory->GetRegisteredClassNames()) {
    // The unique_ptr takes over what Create returns. A null result is kept too, so that the class
    // still appears in the list.
    classes_.emplace_back(name, std::unique_ptr<Module>(factory->Create(name, name)));
  }
}

// Leaves out classes without a module or a contract. The pointers come from modules this object
// owns, so use them only while it lives.
std::vector<std::pair<std::string, const frames::Contract*>> ClassSamples::Contracts() const {
  std::vector<std::pair<std::string, const frames::Contract*>> out;
  for (const auto& c : classes_) {
    const frames::Contract* contract = c.second ? ContractOf(*c.second) : nullptr;
    if (contract != nullptr) out.emplace_back(c.first, contract);
  }
  return out;
}

std::string FormatClassList() {
  const ClassSamples samples;
  if (samples.classes().empty()) {
    return "no module classes are registered; load some with --plugin\n";
  }
  std::vector<std::vector<std::string>> rows;
  bool marks = false;
  for (const auto& c : samples.classes()) {
    if (!c.second) {
      // Three cells here too, the mark left empty: the erase below removes the second cell of
      // every row and relies on it being the mark.
      rows.push_back({c.first, "", "(its creator made no module)"});
      continue;
    }
    const std::string kind = KindOf(*c.second);
    marks = marks || !kind.empty();
    rows.push_back({c.first, kind.empty() ? "" : "[" + kind + "]", DescriptionOf(*c.second)});
  }
  // Without a single mark, no empty column.
  if (!marks) {
    for (auto& row : rows) row.erase(row.begin() + 1);
  }
  return Table(rows, "");
}

bool FormatClassInspect(const std::string& class_name, std::string* text) {
  ModuleFactory* factory = ModuleFactory::Instance();
  const std::vector<std::string> names = factory->GetRegisteredClassNames();
  // Checked before anything is created, so an unknown name is told apart from a known class whose
  // creator made no module, which returns true with a text.
  if (std::find(names.begin(), names.end(), class_name) == names.end()) return false;
  std::unique_ptr<Module> module(factory->Create(class_name, class_name));
  std::string out = "Module class " + class_name + "\n";
  if (!module) {
    *text = out + "  its creator made no module\n";
    return true;
  }
  out += "  " + DescriptionOf(*module) + "\n";
  const std::string kind = KindOf(*module);
  out += "  kind: " + (kind.empty() ? std::string("processing module") : kind) + "\n";
  const frames::Contract* contract = ContractOf(*module);
  if (contract == nullptr) {
    out += "  no contract: nothing is checked\n";
    out += DocumentedParamsText(*module);
  } else {
    out += KeysText(*contract);
    out += ParamsText(*contract);
  }
  *text = out;
  return true;
}

}  // namespace run
}  // namespace ordalo
