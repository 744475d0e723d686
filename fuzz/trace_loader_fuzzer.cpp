// Stored trace documents. Besides surviving any text, a loaded document must
// render to text that loads again and renders the same.
#include <ordalo/profiler/trace_serialize_helper.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"

namespace {

// RapidJSON's default (fast) number parsing may read its own rendering of a
// double one unit in the last place off, so the digits of non-integers are
// left out of the comparison; integers, strings and structure must match.
std::string WithoutFractionDigits(const std::string& json) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) {
      out += c;
      continue;
    }
    size_t end = i;
    bool fraction = false;
    while (end < json.size() && (std::isdigit(static_cast<unsigned char>(json[end])) ||
                                 std::strchr("-+.eE", json[end]) != nullptr)) {
      fraction = fraction || std::strchr(".eE", json[end]) != nullptr;
      ++end;
    }
    out += fraction ? std::string("D") : json.substr(i, end - i);
    i = end - 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ordalo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ordalo::TraceSerializeHelper loaded;
  const std::string before = loaded.ToJsonStr();
  if (!ordalo::TraceSerializeHelper::DeserializeFromJSONStr(text, &loaded)) {
    ORDALO_FUZZ_CHECK(loaded.ToJsonStr() == before);
    return 0;
  }
  const std::string rendered = loaded.ToJsonStr();
  ordalo::TraceSerializeHelper again;
  ORDALO_FUZZ_CHECK(ordalo::TraceSerializeHelper::DeserializeFromJSONStr(rendered, &again));
  ORDALO_FUZZ_CHECK(WithoutFractionDigits(again.ToJsonStr()) == WithoutFractionDigits(rendered));

  // Copies and merges walk the whole document as well.
  ordalo::TraceSerializeHelper merged(loaded);
  merged.Merge(loaded);
  ORDALO_FUZZ_CHECK(merged.ToJsonStr().size() >= rendered.size());
  return 0;
}
