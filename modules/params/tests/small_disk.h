// For the file writers' tests: a folder where writing stops after a few
// bytes, as on a full disk. Header only, so that the media and broker tests
// share it without a library.
//
// Two ways, each test runs both where it can:
//   kTmpfs          a tmpfs of that size mounted on the folder (needs the right
//                   to mount; Ready() is false with the reason when refused);
//   kFileSizeLimit  RLIMIT_FSIZE of the whole process set to that size, with
//                   SIGXFSZ ignored, so a write past it fails with EFBIG; both
//                   are put back by Lift() or the destructor. Set it only
//                   around the writes under test: it holds for every file the
//                   process writes.
#ifndef ORDALO_MODULES_PARAMS_TESTS_SMALL_DISK_H_
#define ORDALO_MODULES_PARAMS_TESTS_SMALL_DISK_H_

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace ordalo {
namespace test {

class SmallDisk {
 public:
  enum class Kind { kTmpfs, kFileSizeLimit };

  // Makes `folder` (which must not exist yet) small.
  SmallDisk(Kind kind, const std::string& folder, size_t bytes) : folder_(folder) {
    if (::mkdir(folder.c_str(), 0755) != 0) {
      reason_ = "cannot create " + folder + ": " + std::strerror(errno);
      return;
    }
    if (kind == Kind::kTmpfs) {
      const std::string options = "size=" + std::to_string(bytes);
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        reason_ = "this machine does not let the test mount a tmpfs (" +
                  std::string(std::strerror(errno)) + ")";
        return;
      }
      mounted_ = true;
    } else {
      ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
      saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = saved_limit_;
      small.rlim_cur = static_cast<rlim_t>(bytes);
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        reason_ = std::string("cannot limit the file size: ") + std::strerror(errno);
        std::signal(SIGXFSZ, saved_handler_);
        return;
      }
      limited_ = true;
    }
  }
  ~SmallDisk() {
    Lift();
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Ready() const { return mounted_ || limited_; }
  // Why it is not ready.
  const std::string& reason() const { return reason_; }
  // Ends the file-size limit (a tmpfs stays until destruction, for reading).
  void Lift() {
    if (!limited_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    std::signal(SIGXFSZ, saved_handler_);
    limited_ = false;
  }
  static const char* Name(Kind kind) { return kind == Kind::kTmpfs ? "tmpfs" : "file size limit"; }

 private:
  const std::string folder_;
  std::string reason_;
  bool mounted_ = false;
  bool limited_ = false;
  rlimit saved_limit_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

}  // namespace test
}  // namespace ordalo

#endif  // ORDALO_MODULES_PARAMS_TESTS_SMALL_DISK_H_
