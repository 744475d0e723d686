#include <ordalo/broker/result_message.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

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

void WriteText(JsonWriter* writer, const std::string& text) {
  writer->String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// An object with unique names: a name repeated in the record keeps its first
// place and takes its last value, which is what a reader of an object with
// the name twice would mostly keep, without writing one.
void WriteAttributes(JsonWriter* writer, const std::vector<frames::Attribute>& attributes) {
  writer->StartObject();
  for (size_t i = 0; i < attributes.size(); ++i) {
    const std::string& name = attributes[i].name;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = attributes[j].name == name;
    if (seen) continue;
    const std::string* value = &attributes[i].value;
    for (size_t j = i + 1; j < attributes.size(); ++j) {
      if (attributes[j].name == name) value = &attributes[j].value;
    }
    writer->Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    WriteText(writer, *value);
  }
  writer->EndObject();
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
    // Written only when set, so that boxes of modules that set none read as
    // they always have.
    if (box.class_id >= 0) {
      writer.Key("class_id");
      writer.Int(box.class_id);
    }
    if (box.track_id >= 0) {
      writer.Key("track_id");
      writer.Int64(box.track_id);
    }
    if (!box.attributes.empty()) {
      writer.Key("attributes");
      WriteAttributes(&writer, box.attributes);
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string FrameResultMessage(ODFrameInfo& frame, const frames::Detections& detections) {
  return ResultMessage(frame.stream_id, frame.timestamp, detections,
                       frames::kFrameTime.Find(frame));
}

std::string EventMessage(const std::string& stream_id, const frames::Event& event) {
  using Kind = frames::Event::Kind;
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("type");
  writer.String("event");
  writer.Key("stream_id");
  WriteText(&writer, stream_id);
  writer.Key("pts");
  writer.Int64(event.pts);
  writer.Key("time");
  if (event.timed) {
    WriteShortest(&writer, event.time);
  } else {
    writer.Null();
  }
  writer.Key("event");
  writer.String(frames::EventKindName(event.kind));
  writer.Key("region");
  WriteText(&writer, event.region);
  if (event.kind == Kind::kLineCrossed) {
    writer.Key("direction");
    WriteText(&writer, event.direction);
  }
  if (event.kind != Kind::kOvercrowded) {
    writer.Key("track_id");
    writer.Int64(event.track_id);
    writer.Key("label");
    WriteText(&writer, event.label);
    if (event.class_id >= 0) {
      writer.Key("class_id");
      writer.Int(event.class_id);
    }
  }
  if (event.kind == Kind::kLineCrossed) {
    writer.Key("in");
    writer.Int64(event.in);
    writer.Key("out");
    writer.Int64(event.out);
  } else {
    writer.Key("occupancy");
    writer.Int64(event.occupancy);
  }
  if (event.kind == Kind::kZoneLeft || event.kind == Kind::kLoitering ||
      event.kind == Kind::kOvercrowded) {
    writer.Key("duration");
    if (event.timed) {
      // A difference of two times carries both their noise (4.3 - 4.1 is
      // 0.19999999999999973): to the microsecond, it reads as meant.
      WriteShortest(&writer, std::round(event.duration * 1e6) / 1e6);
    } else {
      writer.Null();
    }
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace broker
}  // namespace ordalo
