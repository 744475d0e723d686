// `any`, a holder of one value of any copyable type, and `Collection`, the
// tag-to-value store that every frame carries for the results of its modules.
//
//   frame->collection.Add("detector.boxes", boxes);              // a copy of boxes
//   std::vector<Box>& b = frame->collection.Get<std::vector<Box>>("detector.boxes");
//
//   ordalo::any a = 42;
//   if (int* n = ordalo::any_cast<int>(&a)) ++*n;                // null on another type
#ifndef ORDALO_COLLECTION_H_
#define ORDALO_COLLECTION_H_

#include <ordalo/ordalo_common.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace ordalo {

class any;
template <typename T>
T* any_cast(any* operand) noexcept;
template <typename T>
const T* any_cast(const any* operand) noexcept;

// Holds at most one value of any copy-constructible type, with the type's
// identity. Copying an `any` copies the value; moving it moves the value (and
// never throws). Small values that move without throwing live inside the
// holder, others on the heap. Exceptions thrown by the value's own
// constructors, and std::bad_alloc, reach the caller as they would from a
// standard container; the target holder is then left as it was (assignment)
// or empty (construction). Not synchronised: one holder must not be written by
// one thread while another thread uses it.
class any {
 public:
  // An empty holder: has_value() is false, type() is typeid(void).
  any() noexcept = default;

  any(const any& other) : any() {
    if (other.handler_ != nullptr) {
      Arg arg;
      arg.target = this;
      other.handler_(kCopy, const_cast<any*>(&other), &arg);
    }
  }

  // `other` is left empty.
  any(any&& other) noexcept : any() { other.MoveTo(this); }

  // Holds a copy (or the moved value) of `value`, stored as std::decay_t<T>:
  // a string literal is held as const char*, not as std::string.
  template <typename T, typename D = std::decay_t<T>,
            typename = std::enable_if_t<!std::is_same<D, any>::value>>
  any(T&& value) {  // NOLINT(runtime/explicit): converts like a value of T
    static_assert(std::is_copy_constructible<D>::value,
                  "ordalo::any holds copyable values only; hold a move-only value "
                  "through a std::shared_ptr");
    Handler<D>::Create(this, std::forward<T>(value));
  }

  ~any() { reset(); }

  any& operator=(const any& rhs) {
    any(rhs).swap(*this);
    return *this;
  }

  // `rhs` is left empty.
  any& operator=(any&& rhs) noexcept {
    if (this != &rhs) {
      reset();
      rhs.MoveTo(this);
    }
    return *this;
  }

  template <typename T, typename D = std::decay_t<T>,
            typename = std::enable_if_t<!std::is_same<D, any>::value>>
  any& operator=(T&& rhs) {
    any(std::forward<T>(rhs)).swap(*this);
    return *this;
  }

  // Destroys the held value and builds a new T from `args` in its place.
  // Returns the new value. If that construction throws, the holder is empty.
  template <typename T, typename... Args>
  std::decay_t<T>& emplace(Args&&... args) {
    using D = std::decay_t<T>;
    static_assert(std::is_copy_constructible<D>::value,
                  "ordalo::any holds copyable values only; hold a move-only value "
                  "through a std::shared_ptr");
    reset();
    Handler<D>::Create(this, std::forward<Args>(args)...);
    return *static_cast<D*>(Pointer());
  }

  // Destroys the held value, if any; the holder is empty afterwards.
  void reset() noexcept {
    if (handler_ != nullptr) handler_(kDestroy, this, nullptr);
  }

  bool has_value() const noexcept { return handler_ != nullptr; }
  bool empty() const noexcept { return handler_ == nullptr; }

  // The identity of the held value's type; typeid(void) when empty.
  const std::type_info& type() const noexcept {
    if (handler_ == nullptr) return typeid(void);
    Arg arg;
    handler_(kTypeInfo, const_cast<any*>(this), &arg);
    return *arg.type;
  }

  void swap(any& other) noexcept {
    if (this == &other) return;
    any tmp;
    other.MoveTo(&tmp);
    MoveTo(&other);
    tmp.MoveTo(this);
  }

 private:
  template <typename T>
  friend T* any_cast(any* operand) noexcept;
  template <typename T>
  friend const T* any_cast(const any* operand) noexcept;

  // What the per-type handler is asked to do. 0 and 4 are fixed; the holder
  // never asks for a copy or a move into a holder that is not empty.
  enum Action : int {
    kDestroy = 0,   // destroy the value; the holder becomes empty
    kCopy = 1,      // copy the value into the empty arg->target
    kMove = 2,      // move the value into the empty arg->target; this one becomes empty
    kPointer = 3,   // arg->pointer = address of the value
    kTypeInfo = 4,  // arg->type = identity of the value's type
  };

  union Arg {
    any* target;
    void* pointer;
    const std::type_info* type;
  };

  using HandlerFn = void (*)(Action action, any* self, Arg* arg);

  static constexpr size_t kInlineSize = 4 * sizeof(void*);

  union Storage {
    void* heap;
    alignas(std::max_align_t) unsigned char buffer[kInlineSize];
  };

  // In place only when moving cannot throw, so that moving a holder never does.
  template <typename T>
  using FitsInline = std::integral_constant<bool, sizeof(T) <= kInlineSize &&
                                                      alignof(std::max_align_t) % alignof(T) == 0 &&
                                                      std::is_nothrow_move_constructible<T>::value>;

  template <typename T, bool kInline = FitsInline<T>::value>
  struct Handler;

  template <typename T>
  struct Handler<T, true> {
    static T* Value(any* self) { return std::launder(reinterpret_cast<T*>(self->storage_.buffer)); }

    template <typename... Args>
    static void Create(any* dest, Args&&... args) {
      ::new (static_cast<void*>(dest->storage_.buffer)) T(std::forward<Args>(args)...);
      dest->handler_ = &Handle;
    }

    static void Handle(Action action, any* self, Arg* arg) {
      T* value = Value(self);
      switch (action) {
        case kDestroy:
          value->~T();
          self->handler_ = nullptr;
          break;
        case kCopy:
          Create(arg->target, static_cast<const T&>(*value));
          break;
        case kMove:
          Create(arg->target, std::move(*value));
          value->~T();
          self->handler_ = nullptr;
          break;
        case kPointer:
          arg->pointer = value;
          break;
        case kTypeInfo:
          arg->type = &typeid(T);
          break;
      }
    }
  };

  template <typename T>
  struct Handler<T, false> {
    static T* Value(any* self) { return static_cast<T*>(self->storage_.heap); }

    template <typename... Args>
    static void Create(any* dest, Args&&... args) {
      dest->storage_.heap = new T(std::forward<Args>(args)...);
      dest->handler_ = &Handle;
    }

    static void Handle(Action action, any* self, Arg* arg) {
      T* value = Value(self);
      switch (action) {
        case kDestroy:
          self->handler_ = nullptr;
          delete value;
          break;
        case kCopy:
          Create(arg->target, static_cast<const T&>(*value));
          break;
        case kMove:
          arg->target->storage_.heap = value;
          arg->target->handler_ = &Handle;
          self->handler_ = nullptr;
          break;
        case kPointer:
          arg->pointer = value;
          break;
        case kTypeInfo:
          arg->type = &typeid(T);
          break;
      }
    }
  };

  // Leaves this holder empty and `target` (which must be empty) with the value.
  void MoveTo(any* target) noexcept {
    if (handler_ == nullptr) return;
    Arg arg;
    arg.target = target;
    handler_(kMove, this, &arg);
  }

  void* Pointer() const noexcept {
    Arg arg;
    handler_(kPointer, const_cast<any*>(this), &arg);
    return arg.pointer;
  }

  // Whether the held value is a T. The handler comparison is the fast path;
  // the type identity also matches values stored by another shared object.
  template <typename T>
  bool Holds() const noexcept {
    if (handler_ == nullptr) return false;
    if constexpr (std::is_copy_constructible<T>::value) {
      if (handler_ == &Handler<T>::Handle) return true;
    }
    return type() == typeid(T);
  }

  HandlerFn handler_ = nullptr;
  Storage storage_;
};

inline void swap(any& a, any& b) noexcept { a.swap(b); }

// The held value when `operand` is not null and holds exactly a T (no
// conversions, cv-qualifiers of T aside); null otherwise. The pointer stays
// valid until the holder is reset, assigned, moved from or destroyed.
template <typename T>
T* any_cast(any* operand) noexcept {
  static_assert(!std::is_reference<T>::value && !std::is_void<T>::value,
                "any_cast<T>(any*) takes a value type");
  using D = std::remove_cv_t<T>;
  if (operand == nullptr || !operand->Holds<D>()) return nullptr;
  return static_cast<T*>(operand->Pointer());
}

template <typename T>
const T* any_cast(const any* operand) noexcept {
  return any_cast<T>(const_cast<any*>(operand));
}

// The data that modules attach to one frame: at most one value per tag.
//
// Every operation may be called from any thread and holds the collection's
// mutex for its whole run. The values themselves are not guarded: a
// reference or pointer obtained from the collection is used outside the lock,
// so modules that touch the same tag from several threads order those
// accesses themselves. A reference stays valid until the tag's value is
// replaced (only possible through a suppressed FATAL in Add) or the collection
// is destroyed with its frame.
class Collection : private NonCopyable {
  // Keeps the typed forms below away from the owning overloads.
  template <typename T>
  using IsOwnedAny = std::is_same<std::decay_t<T>, std::unique_ptr<any>>;

 public:
  Collection() = default;

  // Stores `value` under `tag`; the collection owns it. A tag that is already
  // present is a FATAL error (category COLLECTION) that ends the process; when
  // the log filter suppresses that record, the new value replaces the old one.
  // A null `value` is stored and reads as an empty holder.
  void Add(const std::string& tag, std::unique_ptr<any>&& value);

  // Stores `value` under `tag` and returns true; when the tag is present,
  // logs at DEBUG, returns false and leaves both the collection and `value`
  // untouched.
  bool AddIfNotExists(const std::string& tag, std::unique_ptr<any>&& value);

  // Whether `tag` holds a value.
  bool HasValue(const std::string& tag);

  // The type of the value held under `tag`. An absent tag is a FATAL error
  // that ends the process; when the log filter suppresses that record, the
  // result is typeid(void), the type of an empty holder.
  const std::type_info& Type(const std::string& tag);

  // Typed forms of Add and AddIfNotExists: store a copy of `value` (held as
  // its own type T) without building the `any` by hand, with the same rules.
  template <typename T, typename = std::enable_if_t<!IsOwnedAny<T>::value>>
  void Add(const std::string& tag, T value) {
    Add(tag, std::unique_ptr<any>(new any(std::move(value))));
  }

  template <typename T, typename = std::enable_if_t<!IsOwnedAny<T>::value>>
  bool AddIfNotExists(const std::string& tag, T value) {
    return AddIfNotExists(tag, std::unique_ptr<any>(new any(std::move(value))));
  }

  // The value held under `tag`, which must be exactly a T. An absent tag or a
  // value of another type is a FATAL error naming the tag and both types; it
  // ends the process even when the log filter suppresses the record (the
  // message then goes to standard error), because there is no T to return.
  template <typename T>
  T& Get(const std::string& tag) {
    static_assert(!std::is_reference<T>::value && !std::is_void<T>::value,
                  "Collection::Get<T> takes a value type");
    return *any_cast<T>(GetChecked(tag, typeid(T)));
  }

  // The value held under `tag` when it is exactly a T (cv-qualifiers of T
  // aside); null when the tag is absent, holds a null value or a value of
  // another type. Logs nothing: for code that tests what a frame carries
  // (Get is the form that treats a missing value as a fault). The pointer
  // stays valid as long as a reference from Get would.
  template <typename T>
  T* TryGet(const std::string& tag) {
    static_assert(!std::is_reference<T>::value && !std::is_void<T>::value,
                  "Collection::TryGet<T> takes a value type");
    return any_cast<T>(Find(tag));
  }

 private:
  // The holder under `tag`, or null when the tag is absent; never logs.
  any* Find(const std::string& tag);

  // The holder under `tag` when it holds a value of type `type`; otherwise
  // logs FATAL and ends the process. Never returns null.
  any* GetChecked(const std::string& tag, const std::type_info& type);

  std::mutex data_mutex_;
  std::unordered_map<std::string, std::unique_ptr<any>> data_ ORDALO_GUARDED_BY(data_mutex_);
};

}  // namespace ordalo

#endif  // ORDALO_COLLECTION_H_
