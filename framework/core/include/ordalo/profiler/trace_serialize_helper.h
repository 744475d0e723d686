// The trace document: a JSON array of asynchronous begin ("b") and end ("e")
// events, one pair per frame and process, in the Trace Event Format's array
// layout. The library writes no trace file: an application serializes the
// windows it wants and stores the text where it likes.
//
//   auto* tracer = pipeline.GetProfiler()->GetTracer();
//   TraceSerializeHelper helper;
//   helper.Serialize(tracer->GetTrace(start, end));
//   std::string json = helper.ToJsonStr();
#ifndef ORDALO_PROFILER_TRACE_SERIALIZE_HELPER_H_
#define ORDALO_PROFILER_TRACE_SERIALIZE_HELPER_H_

#include <ordalo/profiler/trace.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ordalo {

// Microseconds since the steady clock's epoch, truncated toward zero: the
// "ts" of an event.
uint64_t ToUs(const TimePoint& time);

// Collects trace events into one JSON document. It has no lock: one thread
// at a time; distinct serializers are independent. A moved-from serializer
// holds an empty array.
class TraceSerializeHelper {
 public:
  // An empty array.
  TraceSerializeHelper();
  ~TraceSerializeHelper();
  // Deep copies.
  TraceSerializeHelper(const TraceSerializeHelper& other);
  TraceSerializeHelper& operator=(const TraceSerializeHelper& other);
  TraceSerializeHelper(TraceSerializeHelper&& other) noexcept;
  TraceSerializeHelper& operator=(TraceSerializeHelper&& other) noexcept;

  // Appends the trace's events: every module's events, then the pipeline's.
  void Serialize(const PipelineTrace& trace);
  // Appends deep copies of all of `other`'s events in its order; `other` is
  // unchanged (it may be this serializer).
  void Merge(const TraceSerializeHelper& other);
  // The document as compact JSON text.
  std::string ToJsonStr() const;
  // Back to an empty array.
  void Reset();

  // Load a document whose root is an array (comments allowed) into `*out`,
  // replacing its events. On failure `*out` is unchanged and they return
  // false: malformed text logs ERROR, PROFILER with the parser's error code
  // and offset; a root that is not an array logs nothing; a file that cannot
  // be opened logs ERROR, CORE "File open failed :" + path; a null `out` logs
  // ERROR, PROFILER.
  static bool DeserializeFromJSONStr(const std::string& text, TraceSerializeHelper* out);
  static bool DeserializeFromJSONFile(const std::string& path, TraceSerializeHelper* out);

 private:
  struct Impl;                  // holds the rapidjson document, kept out of this header
  std::unique_ptr<Impl> impl_;  // null only after a move: an empty array
};

}  // namespace ordalo

#endif  // ORDALO_PROFILER_TRACE_SERIALIZE_HELPER_H_
