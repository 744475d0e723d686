// The rapidjson side of the trace serializer, kept out of the public header.
#ifndef ORDALO_SRC_PROFILER_TRACE_SERIALIZE_HELPER_PRI_H_
#define ORDALO_SRC_PROFILER_TRACE_SERIALIZE_HELPER_PRI_H_

#include <ordalo/profiler/trace.h>
#include <ordalo/profiler/trace_serialize_helper.h>
#include <rapidjson/document.h>

#include <string>

namespace ordalo {

// One event object of the trace document, its members in this order: "name",
// "ph" ("b" for START, "e" for END, absent otherwise), "args" (END only:
// "stream_name", "timestamp"), "ts", "pid", "cat" (stream_pid_name) and "id".
// Strings are copied with `allocator`, which must be the allocator of the
// document the value goes into.
rapidjson::Value GenerateValue(const TraceElem& elem, const std::string& pid,
                               const std::string& name,
                               rapidjson::Document::AllocatorType& allocator);

}  // namespace ordalo

#endif  // ORDALO_SRC_PROFILER_TRACE_SERIALIZE_HELPER_PRI_H_
