#include <ordalo/broker/result_message.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <typeinfo>

namespace ordalo {
namespace broker {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The shortest decimal that reads back as the same `value`: a float written
// as a double prints its binary noise (0.9f is 0.89999997615814209), and a
// double's own noise hides a plain time (0.12, not 0.11999999999999999).
// Null when not finite.
template <typename T>
void WriteShortest(JsonWriter* writer, T value) {
  if (!std::isfinite(value)) {
    writer->Null();
    return;
  }
  constexpr int kMaxDigits = std::numeric_limits<T>::max_digits10;
  char text[40];
  int length = 0;
  for (int digits = 1; digits <= kMaxDigits; ++digits) {
    length = std::snprintf(text, sizeof(text), "%.*g", digits, static_cast<double>(value));
    if (static_cast<T>(std::strtod(text, nullptr)) == value) break;
  }
  writer->RawValue(text, static_cast<size_t>(length), rapidjson::kNumberType);
}

}  // namespace

std::string ResultMessage(const std::string& stream_id, int64_t pts,
                          const frames::Detections& detections, const frames::FrameTime* time) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("stream_id");
  writer.String(stream_id.data(), static_cast<rapidjson::SizeType>(stream_id.size()));
  writer.Key("pts");
  writer.Int64(pts);
  const bool timed = time != nullptr && time->known();
  writer.Key("time_base");
  if (timed) {
    writer.StartArray();
    writer.Int(time->time_base_num);
    writer.Int(time->time_base_den);
    writer.EndArray();
  } else {
    writer.Null();
  }
  writer.Key("time");
  if (timed) {
    // The frame's own time stamp, in case a caller passed another pts.
    frames::FrameTime at = *time;
    at.pts = pts;
    WriteShortest(&writer, at.seconds());
  } else {
    writer.Null();
  }
  writer.Key("frame_width");
  writer.Int(detections.frame_width);
  writer.Key("frame_height");
  writer.Int(detections.frame_height);
  writer.Key("detections");
  writer.StartArray();
  for (const frames::Box& box : detections.boxes) {
    writer.StartObject();
    writer.Key("x");
    writer.Int(box.x);
    writer.Key("y");
    writer.Int(box.y);
    writer.Key("width");
    writer.Int(box.width);
    writer.Key("height");
    writer.Int(box.height);
    writer.Key("label");
    writer.String(box.label.data(), static_cast<rapidjson::SizeType>(box.label.size()));
    writer.Key("score");
    WriteShortest(&writer, box.score);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string FrameResultMessage(ODFrameInfo& frame, const frames::Detections& detections) {
  return ResultMessage(frame.stream_id, frame.timestamp, detections, FrameTimeOf(frame));
}

const frames::Detections* FrameDetections(ODFrameInfo& frame) {
  Collection& collection = frame.collection;
  // Type() of an absent tag is fatal: ask HasValue first. Tags are only ever
  // added, so the answer stays true.
  if (!collection.HasValue(frames::kDetections.name())) return nullptr;
  if (collection.Type(frames::kDetections.name()) != typeid(frames::Detections)) return nullptr;
  return &collection.Get<frames::Detections>(frames::kDetections.name());
}

const frames::FrameTime* FrameTimeOf(ODFrameInfo& frame) {
  Collection& collection = frame.collection;
  if (!collection.HasValue(frames::kFrameTime.name())) return nullptr;
  if (collection.Type(frames::kFrameTime.name()) != typeid(frames::FrameTime)) return nullptr;
  return &collection.Get<frames::FrameTime>(frames::kFrameTime.name());
}

}  // namespace broker
}  // namespace ordalo
