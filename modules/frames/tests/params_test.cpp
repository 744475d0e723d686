// The parameter readers the module libraries share: what each accepts, what
// each refuses, the line it logs and under which category.
#include <gtest/gtest.h>
#include <ordalo/frames/params.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace frames {
namespace params {
namespace {

using ordalo::test::CapturingLogSink;

// Not a category any library uses: the lines must carry the caller's.
constexpr char kCategory[] = "PARAMTEST";

// Reads the parameter "k" of module "m" and renders `*value` after the call.
using Reader = std::function<bool(const ModuleParamSet&, std::string* value)>;

// The result starts at 7, so a case that expects "7" proves that an absent or refused parameter
// left the destination alone. The lambda copies min and max because it runs long after this call
// has returned.
Reader Int64(int64_t min, int64_t max) {
  return [=](const ModuleParamSet& params, std::string* out) {
    int64_t value = 7;
    const bool ok = ReadInt(kCategory, "m", params, "k", min, max, &value);
    *out = std::to_string(value);
    return ok;
  };
}

// Reads into an int, while the bounds stay int64_t so that a case can pass a range wider than the
// destination: with INT64_MAX as the maximum, the error line must name 2147483647 as the upper
// bound.
Reader Int(int64_t min, int64_t max) {
  return [=](const ModuleParamSet& params, std::string* out) {
    int value = 7;
    const bool ok = ReadInt(kCategory, "m", params, "k", min, max, &value);
    *out = std::to_string(value);
    return ok;
  };
}

// The start value 0.5 plays the part that 7 plays for the integers. The stream prints 2.5 as
// "2.5", the form the table expects, where std::to_string would give "2.500000".
Reader Double(double min, double max) {
  return [=](const ModuleParamSet& params, std::string* out) {
    double value = 0.5;
    const bool ok = ReadDouble(kCategory, "m", params, "k", min, max, &value);
    std::ostringstream text;
    text << value;
    *out = text.str();
    return ok;
  };
}

// The start value is false, so a refused "yes" and an absent key both render as "false"; the
// returned verdict and the logged line tell them apart.
Reader Bool() {
  return [](const ModuleParamSet& params, std::string* out) {
    bool value = false;
    const bool ok = ReadBool(kCategory, "m", params, "k", &value);
    *out = value ? "true" : "false";
    return ok;
  };
}

// An absent key gives false here, unlike the other readers, which return true and keep the
// default. The text "default" put in first shows that the output is untouched in that case, while
// a key present with an empty value gives true and an empty string.
Reader String() {
  return [](const ModuleParamSet& params, std::string* out) {
    *out = "default";
    return ReadString(params, "k", out);
  };
}

// Checks names only and reads no value, so the output is cleared and these cases expect an empty
// string. The order "k", "other" matters: the error line lists the known names in that order.
Reader Known(KnownNames names) {
  return [=](const ModuleParamSet& params, std::string* out) {
    out->clear();
    return OnlyKnownParams(kCategory, "m", params, {"k", "other"}, names);
  };
}

TEST(ModuleParamsTest, AcceptsWhatFitsAndRefusesTheRestWithOneLineNamingIt) {
  struct Case {
    const char* what;
    Reader read;
    ModuleParamSet params;
    bool ok;
    std::string value;                // the value after the call
    std::vector<std::string> errors;  // every ERROR line, in any order
  };
  // Beginnings of the expected lines; a case adds the refused text in brackets, so "12x" ends in
  // "not [12x]". The bounds are part of the text, so int_range fits only cases reading 1 to 100,
  // and number_range only those reading 0 to 10.
  const std::string int_range = "[m]: parameter [k] must be an integer from 1 to 100, not ";
  const std::string number_range = "[m]: parameter [k] must be a number from 0 to 10, not ";
  const std::string not_bool = "[m]: parameter [k] must be true or false, not ";
  const std::vector<Case> cases = {
      {"int absent keeps the default", Int64(1, 100), {{"other", "x"}}, true, "7", {}},
      {"int at the bounds", Int64(1, 100), {{"k", "100"}}, true, "100", {}},
      {"negative int", Int64(-5, 5), {{"k", "-5"}}, true, "-5", {}},
      {"int not a number", Int64(1, 100), {{"k", "abc"}}, false, "7", {int_range + "[abc]"}},
      {"int with trailing text", Int64(1, 100), {{"k", "12x"}}, false, "7", {int_range + "[12x]"}},
      {"int fraction", Int64(1, 100), {{"k", "1.5"}}, false, "7", {int_range + "[1.5]"}},
      {"int empty", Int64(1, 100), {{"k", ""}}, false, "7", {int_range + "[]"}},
      {"int below", Int64(1, 100), {{"k", "0"}}, false, "7", {int_range + "[0]"}},
      {"int above", Int64(1, 100), {{"k", "101"}}, false, "7", {int_range + "[101]"}},
      {"int beyond 64 bits",
       Int64(1, 100),
       {{"k", "99999999999999999999"}},
       false,
       "7",
       {int_range + "[99999999999999999999]"}},
      {"int into an int", Int(1, 100), {{"k", "42"}}, true, "42", {}},
      {"int into an int, above", Int(1, 100), {{"k", "101"}}, false, "7", {int_range + "[101]"}},
      {"int into an int: the range is narrowed to int's",
       Int(0, INT64_MAX),
       {{"k", "3000000000"}},
       false,
       "7",
       {"[m]: parameter [k] must be an integer from 0 to 2147483647, not [3000000000]"}},
      {"double", Double(0, 10), {{"k", "2.5"}}, true, "2.5", {}},
      {"double absent", Double(0, 10), {}, true, "0.5", {}},
      {"double not a number", Double(0, 10), {{"k", "x"}}, false, "0.5", {number_range + "[x]"}},
      {"double nan", Double(0, 10), {{"k", "nan"}}, false, "0.5", {number_range + "[nan]"}},
      {"double inf", Double(0, 10), {{"k", "inf"}}, false, "0.5", {number_range + "[inf]"}},
      {"double overflow",
       Double(0, 10),
       {{"k", "1e999"}},
       false,
       "0.5",
       {number_range + "[1e999]"}},
      {"double above", Double(0, 10), {{"k", "10.5"}}, false, "0.5", {number_range + "[10.5]"}},
      {"double empty", Double(0, 10), {{"k", ""}}, false, "0.5", {number_range + "[]"}},
      {"bool true", Bool(), {{"k", "true"}}, true, "true", {}},
      {"bool absent", Bool(), {}, true, "false", {}},
      {"bool yes", Bool(), {{"k", "yes"}}, false, "false", {not_bool + "[yes]"}},
      {"bool 1", Bool(), {{"k", "1"}}, false, "false", {not_bool + "[1]"}},
      {"bool in capitals", Bool(), {{"k", "TRUE"}}, false, "false", {not_bool + "[TRUE]"}},
      {"bool empty", Bool(), {{"k", ""}}, false, "false", {not_bool + "[]"}},
      {"string", String(), {{"k", "text"}}, true, "text", {}},
      {"string empty", String(), {{"k", ""}}, true, "", {}},
      {"string absent is no error", String(), {}, false, "default", {}},
      {"known only", Known(KnownNames::kListed), {{"k", "1"}, {"other", "2"}}, true, "", {}},
      {"json_file_dir is always known",
       Known(KnownNames::kListed),
       {{"json_file_dir", "/g/"}},
       true,
       "",
       {}},
      {"unknown keys, one line each, listing the known",
       Known(KnownNames::kListed),
       {{"kk", "1"}, {"k", "1"}, {"Other", "2"}},
       false,
       "",
       {"[m]: unknown parameter [kk]; known parameters: k, other",
        "[m]: unknown parameter [Other]; known parameters: k, other"}},
      {"unknown key, the known ones left out",
       Known(KnownNames::kOmitted),
       {{"kk", "1"}, {"json_file_dir", ""}},
       false,
       "",
       {"[m]: unknown parameter [kk]"}},
  };
  for (const auto& c : cases) {
    // Each case has its own sink, made before the read, so lines from an earlier case cannot count
    // towards this one.
    CapturingLogSink logs;
    std::string value;
    EXPECT_EQ(c.read(c.params, &value), c.ok) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
    std::vector<std::string> errors;
    for (const auto& log : logs.Logs()) {
      // Checked for each captured line, so a case also fails on an extra line of another severity
      // or under another category.
      EXPECT_EQ(log.severity, SEVERITY_ERROR) << c.what << ": " << log.message;
      EXPECT_EQ(log.category, kCategory) << c.what << ": " << log.message;
      errors.push_back(log.message);
    }
    // Copied because the case is const and sorting changes the vector. Both sides are sorted, so
    // the order in which unknown keys are reported does not matter, yet a missing, extra or
    // repeated line still makes the vectors differ.
    std::vector<std::string> expected = c.errors;
    std::sort(errors.begin(), errors.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(errors, expected) << c.what;
  }
}

// A reader goes on after a failure, so that every bad parameter is reported,
// and gives the verdict of all its reads and checks together.
TEST(ModuleParamsTest, ReaderReportsEveryBadParameterAndOneVerdict) {
  // The valid "b" stands between two bad values: "a" is no integer and "c" is neither true nor
  // false. This shows that the failure at "a" stops neither the read of "b" nor the report on "c".
  const ModuleParamSet params = {{"a", "x"}, {"b", "7"}, {"c", "maybe"}};
  CapturingLogSink logs;
  int64_t a = 1, b = 2;
  bool c = false;
  // The qualifier is needed: a plain Reader would find the std::function alias declared above in
  // the unnamed namespace.
  params::Reader read(kCategory, "m", params);
  read.OnlyKnown({"a", "b", "c"}).Int("a", 0, 9, &a).Int("b", 0, 9, &b).Bool("c", &c);
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 7) << "a read after a failure still reads";
  // One line for "a" and one for "c"; OnlyKnown adds none, since all three names are listed.
  EXPECT_EQ(logs.Logs().size(), 2u);
  EXPECT_FALSE(read.Check(true).ok()) << "a passed check does not undo a failure";
  // With no parameters and no reads, the verdict starts out true, and a single failed check is
  // enough to turn it.
  EXPECT_TRUE(params::Reader(kCategory, "m", {}).Check(true).ok());
  EXPECT_FALSE(params::Reader(kCategory, "m", {}).Check(false).ok());
}

}  // namespace
}  // namespace params
}  // namespace frames
}  // namespace ordalo
