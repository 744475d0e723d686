// PLACEHOLDER: replaced by the real `any` and `Collection`.
#ifndef ORDALO_COLLECTION_H_
#define ORDALO_COLLECTION_H_

#include "ordalo_common.h"

namespace ordalo {

class any {
 public:
  any() = default;
};

class Collection : private NonCopyable {
 public:
  Collection() = default;
};

}  // namespace ordalo

#endif  // ORDALO_COLLECTION_H_
