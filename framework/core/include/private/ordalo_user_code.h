// Calls into user code (module operations, observers, callbacks, handlers)
// that must not let an exception into the library's threads or out of its
// API. Internal to the library.
#ifndef ORDALO_USER_CODE_H_
#define ORDALO_USER_CODE_H_

#include <ordalo/ordalo_logging.h>

#include <exception>
#include <string>

namespace ordalo {

// Runs `f`. An exception is logged as ERROR, CORE "[who] what threw: ..." and
// turns into a false result; otherwise true.
template <typename F>
bool CallUserCode(const std::string& who, const char* what, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    LOGE(CORE) << "[" << who << "] " << what << " threw: " << e.what();
  } catch (...) {
    LOGE(CORE) << "[" << who << "] " << what << " threw";
  }
  return false;
}

}  // namespace ordalo

#endif  // ORDALO_USER_CODE_H_
