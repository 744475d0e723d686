/*
 * Turns recorded trace events into a JSON array held in a rapidjson document, and reads such an
 * array back from text or a file. Serialize and Merge append to the array, ToJsonStr renders it
 * and Reset starts a new one. Loading sends the reader's events through BoundedHandler into a
 * fresh document, so the target changes only after the whole text has been accepted. Strings and
 * copied values have to come from the allocator of the document that receives them.
 */
#include <ordalo/ordalo_logging.h>
#include <ordalo/profiler/trace_serialize_helper.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "trace_serialize_helper_pri.h"

namespace ordalo {

namespace {

const char kPipelinePid[] = "pipeline";

// Copies the text into the allocator, so the value stays valid after `text` is gone. Passing the
// size keeps embedded null characters.
rapidjson::Value StringValue(const std::string& text,
                             rapidjson::Document::AllocatorType& allocator) {
  return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Loading, rendering, copying and merging all recurse once per nesting
// level: deeper text would overflow the stack. Trace events need three.
constexpr unsigned kMaxJsonDepth = 512;

using TextStream = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;

// Builds the document from the parser's events, refusing what the document
// could not hold safely: nesting beyond kMaxJsonDepth (the parse ends as
// terminated) and numbers beyond the double range, which the parser takes as
// infinity when they have a fraction and which no writer can render.
class BoundedHandler {
 public:
  BoundedHandler(rapidjson::Document* doc, const TextStream* stream) : doc_(doc), stream_(stream) {}

  bool Null() { return doc_->Null(); }
  bool Bool(bool b) { return doc_->Bool(b); }
  bool Int(int i) { return doc_->Int(i); }
  bool Uint(unsigned u) { return doc_->Uint(u); }
  bool Int64(int64_t i) { return doc_->Int64(i); }
  bool Uint64(uint64_t u) { return doc_->Uint64(u); }
  bool Double(double d) {
    if (std::isfinite(d)) return doc_->Double(d);
    // The reader has consumed the number by now, so the stream stands just behind it. Returning
    // false then ends the parse.
    number_end_ = stream_->Tell();
    return false;
  }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
    return doc_->RawNumber(str, length, copy);
  }
  bool String(const char* str, rapidjson::SizeType length, bool copy) {
    return doc_->String(str, length, copy);
  }
  bool Key(const char* str, rapidjson::SizeType length, bool copy) {
    return doc_->Key(str, length, copy);
  }
  bool StartObject() { return Enter() && doc_->StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    // Leaving a container gives its level back, so depth_ counts open containers and not all those
    // seen: "[[],[]]" reaches 2, not 3.
    --depth_;
    return doc_->EndObject(members);
  }
  bool StartArray() { return Enter() && doc_->StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return doc_->EndArray(elements);
  }

  // Where the refused number ends, or 0.
  size_t number_end() const { return number_end_; }

 private:
  // Counts the new level before comparing, so level 512 is accepted and level 513 is refused. The
  // && in the callers then keeps the document from seeing the refused container.
  bool Enter() { return ++depth_ <= kMaxJsonDepth; }

  // Neither pointer is owned; document and stream have to outlive the handler, which serves a
  // single parse.
  rapidjson::Document* doc_;
  const TextStream* stream_;
  unsigned depth_ = 0;
  // Zero can mean "none refused" because a number has at least one character and so never ends at
  // offset 0.
  size_t number_end_ = 0;
};

// Parses `text` (comments allowed) into the document it is given, for
// rapidjson::Document::Populate.
class BoundedParse {
 public:
  static bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  }

  explicit BoundedParse(const std::string& text) : text_(text) {}

  // Populate takes the parsed value over only when this returns true; after a failure the document
  // keeps the value it had.
  bool operator()(rapidjson::Document& doc) {
    rapidjson::MemoryStream memory(text_.data(), text_.size());
    TextStream stream(memory);
    BoundedHandler handler(&doc, &stream);
    rapidjson::Reader reader;
    // Without the stop-when-done flag, anything but whitespace or comments after the root value is
    // an error.
    reader.Parse<rapidjson::kParseCommentsFlag>(stream, handler);
    code_ = reader.GetParseErrorCode();
    offset_ = reader.GetErrorOffset();
    // A refused number and too deep nesting both reach the reader as a termination; number_end()
    // tells them apart.
    if (handler.number_end() != 0) {
      // Reported as the parser reports a number too big for its exponent
      // alone: at the number's first character.
      code_ = rapidjson::kParseErrorNumberTooBig;
      // Walks back from the end over number characters. In "[7, N]", with N the refused number, it
      // stops at the space at index 3 and reports offset 4.
      offset_ = handler.number_end();
      while (offset_ > 0 && IsNumberChar(text_[offset_ - 1])) --offset_;
    }
    return code_ == rapidjson::kParseErrorNone;
  }

  rapidjson::ParseErrorCode code() const { return code_; }
  size_t offset() const { return offset_; }

 private:
  // Held by reference, so the text has to outlive this object.
  const std::string& text_;
  rapidjson::ParseErrorCode code_ = rapidjson::kParseErrorNone;
  size_t offset_ = 0;
};

}  // namespace

// The document is an array from the start because PushBack and Size require one. Loading keeps
// this rule by rejecting any other root.
struct TraceSerializeHelper::Impl {
  Impl() { doc.SetArray(); }
  rapidjson::Document doc;
};

// The cast truncates: 1999 ns after the clock's epoch gives 1.
uint64_t ToUs(const TimePoint& time) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
}

rapidjson::Value GenerateValue(const TraceElem& elem, const std::string& pid,
                               const std::string& name,
                               rapidjson::Document::AllocatorType& allocator) {
  rapidjson::Value value(rapidjson::kObjectType);
  // Member names and the "ph" letters are literals, which rapidjson refers to without copying; the
  // other strings go through StringValue because the event outlives them.
  value.AddMember("name", StringValue(name, allocator), allocator);
  if (elem.type == TraceEvent::START) {
    value.AddMember("ph", "b", allocator);
  } else if (elem.type == TraceEvent::END) {
    value.AddMember("ph", "e", allocator);
    rapidjson::Value args(rapidjson::kObjectType);
    args.AddMember("stream_name", StringValue(elem.key.first, allocator), allocator);
    args.AddMember("timestamp", rapidjson::Value(static_cast<int64_t>(elem.key.second)), allocator);
    value.AddMember("args", args, allocator);
  }
  value.AddMember("ts", rapidjson::Value(static_cast<uint64_t>(ToUs(elem.time))), allocator);
  value.AddMember("pid", StringValue(pid, allocator), allocator);
  // Stream "cam", pid "det" and name "run" give "cam_det_run". START and END elements with the
  // same key, pid and name share "cat" and "id", so the two can be matched.
  value.AddMember("cat", StringValue(elem.key.first + "_" + pid + "_" + name, allocator),
                  allocator);
  value.AddMember("id", rapidjson::Value(static_cast<int64_t>(elem.key.second)), allocator);
  return value;
}

TraceSerializeHelper::TraceSerializeHelper() : impl_(new Impl()) {}

// Defined after Impl, so that the type is complete where the owning pointer destroys it.
TraceSerializeHelper::~TraceSerializeHelper() = default;

// The copy gets its own document and allocator. A moved-from source has no Impl and gives an empty
// array.
TraceSerializeHelper::TraceSerializeHelper(const TraceSerializeHelper& other) : impl_(new Impl()) {
  if (other.impl_) impl_->doc.CopyFrom(other.impl_->doc, impl_->doc.GetAllocator());
}

TraceSerializeHelper& TraceSerializeHelper::operator=(const TraceSerializeHelper& other) {
  if (this != &other) {
    // The copy is complete before impl_ changes, so an exception while copying leaves this object
    // as it was.
    TraceSerializeHelper copy(other);
    impl_ = std::move(copy.impl_);
  }
  return *this;
}

// Leaves `other` without an Impl. Serialize and Merge create one again when they need it, and
// ToJsonStr then answers "[]".
TraceSerializeHelper::TraceSerializeHelper(TraceSerializeHelper&& other) noexcept = default;

TraceSerializeHelper& TraceSerializeHelper::operator=(TraceSerializeHelper&& other) noexcept =
    default;

// Events are appended in the order of the trace's containers, module events before pipeline
// events. Passing the same trace twice adds its events twice.
void TraceSerializeHelper::Serialize(const PipelineTrace& trace) {
  if (!impl_) impl_.reset(new Impl());
  rapidjson::Document& doc = impl_->doc;
  auto& allocator = doc.GetAllocator();
  for (const auto& module : trace.module_events) {
    for (const auto& process : module.second) {
      for (const TraceElem& elem : process.second) {
        doc.PushBack(GenerateValue(elem, module.first, process.first, allocator), allocator);
      }
    }
  }
  for (const auto& process : trace.pipeline_events) {
    for (const TraceElem& elem : process.second) {
      doc.PushBack(GenerateValue(elem, kPipelinePid, process.first, allocator), allocator);
    }
  }
}

void TraceSerializeHelper::Merge(const TraceSerializeHelper& other) {
  if (!other.impl_) return;
  if (!impl_) impl_.reset(new Impl());
  rapidjson::Document& doc = impl_->doc;
  const rapidjson::Value& events = other.impl_->doc;
  // By index and with the count fixed first: `other` may be this serializer,
  // whose array grows (and may move) while it is copied.
  const rapidjson::SizeType count = events.Size();
  // Merging an array of 3 with itself copies indexes 0 to 2 and ends with 6 events; comparing with
  // a growing Size() would never end.
  for (rapidjson::SizeType i = 0; i < count; ++i) {
    rapidjson::Value copy(events[i], doc.GetAllocator());
    doc.PushBack(copy, doc.GetAllocator());
  }
}

std::string TraceSerializeHelper::ToJsonStr() const {
  if (!impl_) return "[]";
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  impl_->doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void TraceSerializeHelper::Reset() { impl_.reset(new Impl()); }

// `out` keeps its old content on failure. Text that parses but is not an array returns false
// without a log record.
bool TraceSerializeHelper::DeserializeFromJSONStr(const std::string& text,
                                                  TraceSerializeHelper* out) {
  if (out == nullptr) {
    LOGE(PROFILER) << "Deserialize trace data failed, output can not be nullptr.";
    return false;
  }
  std::unique_ptr<Impl> loaded(new Impl());
  rapidjson::Document& doc = loaded->doc;
  BoundedParse parse(text);
  doc.Populate(parse);
  if (parse.code() != rapidjson::kParseErrorNone) {
    LOGE(PROFILER) << "Parse trace data failed. Error code [" << static_cast<int>(parse.code())
                   << "]"
                   << " Offset [" << parse.offset() << "]";
    return false;
  }
  if (!doc.IsArray()) return false;
  out->impl_ = std::move(loaded);
  return true;
}

bool TraceSerializeHelper::DeserializeFromJSONFile(const std::string& path,
                                                   TraceSerializeHelper* out) {
  // Binary mode reads the bytes untranslated, so a parse error's offset is also the offset in the
  // file.
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    LOGE(CORE) << "File open failed :" << path;
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  return DeserializeFromJSONStr(text, out);
}

}  // namespace ordalo
