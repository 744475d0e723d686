#include <cxxabi.h>
#include <ordalo/ordalo_collection.h>
#include <ordalo/ordalo_logging.h>

#include <cstdlib>

namespace ordalo {

namespace {

// A stored null pointer reads as an empty holder, so that no path below
// dereferences it.
const std::type_info& TypeOf(const std::unique_ptr<any>& value) {
  return value ? value->type() : typeid(void);
}

// The readable name of a type for the typed accessors' messages ("int"
// rather than "i"); the raw name when it cannot be demangled.
std::string ReadableName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return type.name();
  }
  std::string name(demangled);
  std::free(demangled);
  return name;
}

}  // namespace

void Collection::Add(const std::string& tag, std::unique_ptr<any>&& value) {
  // The replaced value (only after a suppressed FATAL) is destroyed after the
  // lock is released: its destructor is user code.
  std::unique_ptr<any> replaced;
  std::lock_guard<std::mutex> lk(data_mutex_);
  auto it = data_.find(tag);
  if (it != data_.end()) {
    LOGF(COLLECTION) << "Data tagged by [" << tag << "] had been added, and value type is ["
                     << TypeOf(it->second).name() << "]. Current type is [" << TypeOf(value).name()
                     << "].";
    replaced = std::move(it->second);
    it->second = std::move(value);
    return;
  }
  data_.emplace(tag, std::move(value));
}

bool Collection::AddIfNotExists(const std::string& tag, std::unique_ptr<any>&& value) {
  std::lock_guard<std::mutex> lk(data_mutex_);
  if (data_.find(tag) != data_.end()) {
    LOGD(COLLECTION) << "Data tagged by [" << tag
                     << "] had been added. Current data will not be added.";
    return false;
  }
  data_.emplace(tag, std::move(value));
  return true;
}

bool Collection::HasValue(const std::string& tag) {
  std::lock_guard<std::mutex> lk(data_mutex_);
  return data_.find(tag) != data_.end();
}

const std::type_info& Collection::Type(const std::string& tag) {
  std::lock_guard<std::mutex> lk(data_mutex_);
  auto it = data_.find(tag);
  if (it == data_.end()) {
    LOGF(COLLECTION) << "No data tagged by [" << tag << "] was been added.";
    return typeid(void);
  }
  return TypeOf(it->second);
}

any* Collection::Find(const std::string& tag) {
  std::lock_guard<std::mutex> lk(data_mutex_);
  auto it = data_.find(tag);
  return it == data_.end() ? nullptr : it->second.get();
}

any* Collection::GetChecked(const std::string& tag, const std::type_info& type) {
  std::string message;
  {
    std::lock_guard<std::mutex> lk(data_mutex_);
    auto it = data_.find(tag);
    if (it == data_.end()) {
      message = "Get<" + ReadableName(type) + ">: no data tagged by [" + tag + "] was added.";
    } else if (TypeOf(it->second) != type) {
      message = "Get<" + ReadableName(type) + ">: data tagged by [" + tag + "] has type [" +
                ReadableName(TypeOf(it->second)) + "], not the requested type [" +
                ReadableName(type) + "].";
    } else {
      return it->second.get();
    }
    LOGF(COLLECTION) << message;
  }
  // The filter suppressed the record, but there is no value to hand back.
  message += '\n';
  WriteToStderr(message.data(), message.size());
  std::abort();
}

}  // namespace ordalo
