// Typed keys: one name that carries both the collection tag a record is kept
// under and the record's C++ type, so that no module spells a tag string and
// no reader can ask for the wrong type.
//
//   inline constexpr frames::Key<frames::VideoFrame> kPicture{"ordalo.picture"};
//
//   const frames::VideoFrame* picture = frames::kPicture.Find(*frame);
//   if (picture == nullptr) ...        // absent, or a value of another type
//   frames::kDetections.Put(*frame, found);
//
// A lookup never ends the process: a missing value and a value of another
// type under the same tag both read as absent (Collection::Get<T> would abort).
#ifndef ORDALO_FRAMES_KEY_H_
#define ORDALO_FRAMES_KEY_H_

#include <ordalo/ordalo_collection.h>
#include <ordalo/ordalo_frame.h>

#include <string>
#include <typeinfo>
#include <utility>

namespace ordalo {
namespace frames {

// The readable name of a C++ type ("ordalo::frames::VideoFrame").
std::string TypeName(const std::type_info& type);

// A key without its type parameter: what contracts and the graph check keep.
struct KeyInfo {
  std::string name;       // the collection tag
  std::string noun;       // what the record is, for log lines
  std::string type_name;  // TypeName of the record's type
  const std::type_info* type = nullptr;

  // Same name and same type (two KeyInfos without a type are of the same type).
  bool operator==(const KeyInfo& other) const {
    if (name != other.name) return false;
    if (type == nullptr || other.type == nullptr) return type == other.type;
    return *type == *other.type;
  }
  bool operator!=(const KeyInfo& other) const { return !(*this == other); }
};

template <typename T>
class Key {
 public:
  using Record = T;

  // `noun` says what the record is in log lines ("picture"); the tag by default.
  explicit constexpr Key(const char* name, const char* noun = nullptr)
      : name_(name), noun_(noun != nullptr ? noun : name) {}

  const char* name() const { return name_; }
  const char* noun() const { return noun_; }
  KeyInfo Info() const { return KeyInfo{name_, noun_, TypeName(typeid(T)), &typeid(T)}; }

  // The record under this key when it is exactly a T; null when absent or of
  // another type. Logs nothing. The pointer lives as long as the frame.
  T* Find(Collection& collection) const { return collection.TryGet<T>(name_); }
  T* Find(ODFrameInfo& frame) const { return Find(frame.collection); }
  bool Has(Collection& collection) const { return Find(collection) != nullptr; }
  bool Has(ODFrameInfo& frame) const { return Has(frame.collection); }

  // Stores `value` under this key. False, leaving the collection as it was,
  // when the key already holds a value (of any type); logs at DEBUG only.
  bool Put(Collection& collection, T value) const {
    return collection.AddIfNotExists(name_, std::move(value));
  }
  bool Put(ODFrameInfo& frame, T value) const { return Put(frame.collection, std::move(value)); }

 private:
  const char* name_;
  const char* noun_;
};

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_KEY_H_
