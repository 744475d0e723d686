#include <ordalo/broker/result_message.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace ordalo {
namespace broker {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// A float written as a double prints its binary noise (0.9f is
// 0.89999997615814209); the shortest decimal that reads back as the same
// float is what the module meant.
void WriteScore(JsonWriter* writer, float score) {
  if (!std::isfinite(score)) {
    writer->Null();
    return;
  }
  char text[32];
  int length = 0;
  for (int digits = 1; digits <= 9; ++digits) {
    length = std::snprintf(text, sizeof(text), "%.*g", digits, static_cast<double>(score));
    if (static_cast<float>(std::strtod(text, nullptr)) == score) break;
  }
  writer->RawValue(text, static_cast<size_t>(length), rapidjson::kNumberType);
}

}  // namespace

std::string ResultMessage(const std::string& stream_id, int64_t pts,
                          const results::Detections& detections) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("stream_id");
  writer.String(stream_id.data(), static_cast<rapidjson::SizeType>(stream_id.size()));
  writer.Key("pts");
  writer.Int64(pts);
  writer.Key("frame_width");
  writer.Int(detections.frame_width);
  writer.Key("frame_height");
  writer.Int(detections.frame_height);
  writer.Key("detections");
  writer.StartArray();
  for (const results::Box& box : detections.boxes) {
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
    WriteScore(&writer, box.score);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

const results::Detections* FrameDetections(ODFrameInfo& frame) {
  Collection& collection = frame.collection;
  // Type() of an absent tag is fatal: ask HasValue first. Tags are only ever
  // added, so the answer stays true.
  if (!collection.HasValue(results::kDetectionsTag)) return nullptr;
  if (collection.Type(results::kDetectionsTag) != typeid(results::Detections)) return nullptr;
  return &collection.Get<results::Detections>(results::kDetectionsTag);
}

}  // namespace broker
}  // namespace ordalo
