/*
 * Turns stream ids into file names and writes output files so that a final name appears only for a
 * finished file. A path is built by expanding a pattern with the escaped id; the data then goes to
 * a temporary file beside the target, which is renamed into place on commit or removed when
 * abandoned. The open descriptor marks an unfinished file, so create has to succeed before commit,
 * and destroying the object drops whatever was not committed.
 */
#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace ordalo {
namespace output_files {

namespace {

// A leading dot is escaped, so no name can be "." or ".." or a hidden file.
bool KeptAsIs(unsigned char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '-') return true;
  return c == '.' && !first;
}

uint64_t Fnv1a64(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string SystemReason(int error_number) { return std::strerror(error_number); }

// Six characters that differ between calls and processes, for temporary names.
std::string RandomSuffix() {
  static std::atomic<uint64_t> next{[] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }()};
  // The atomic step gives each call in a process its own value, and the process id separates a
  // forked child that inherited the counter. Six characters can still repeat, so Create tries
  // again when a name is taken.
  uint64_t value = next.fetch_add(0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(getpid());
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += kChars[value % 62];
    value /= 62;
  }
  return suffix;
}

}  // namespace

std::string SafeName(const std::string& id) {
  // No other id gives a lone "%", because an escape has two digits after it.
  if (id.empty()) return "%";
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(id.size());
  for (size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (KeptAsIs(c, i == 0)) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  if (name.size() <= kMaxSafeNameLength) return name;
  // Cut to leave room for "~" and the hash, never inside an escape.
  size_t keep = kMaxSafeNameLength - 17;
  const size_t percent = name.rfind('%', keep);
  // An escape takes three characters. With keep at 100, a "%" at 98 would be split, so the cut
  // moves to 98; one at 97 ends just before the cut and stays.
  if (percent != std::string::npos && percent + 3 > keep) keep = percent;
  char hash[17];
  std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(Fnv1a64(id)));
  // "~" is itself escaped in ids, so a cut name cannot equal an uncut one.
  return name.substr(0, keep) + "~" + hash;
}

bool CheckStreamId(const std::string& id, std::string* error) {
  if (!id.empty() && id[0] == '/') {
    *error = "an absolute stream id is not taken as a file name";
    return false;
  }
  return true;
}

std::string ExpandStream(const std::string& pattern, const std::string& id) {
  static const std::string kField = "{stream}";
  const std::string name = SafeName(id);
  std::string path = pattern;
  // The search resumes behind the inserted name, so that text is not scanned again.
  for (size_t at = path.find(kField); at != std::string::npos;
       at = path.find(kField, at + name.size())) {
    path.replace(at, kField.size(), name);
  }
  return path;
}

bool WriteAll(int fd, const void* data, size_t size, int* error_number, size_t* written) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    // write may take only part of the data: of 10 bytes it may take 4, and the next round sends
    // the other 6.
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error_number = errno;
      ok = false;
      break;
    }
    if (n == 0) {
      // The system took nothing without saying why; what a full disk does.
      *error_number = ENOSPC;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return ok;
}

std::string ExistsReason() {
  return "the file exists and parameter [overwrite] is not true, so it was left as it is";
}

OutputFile::~OutputFile() { Abandon(false); }

bool OutputFile::Create(const std::string& target, bool overwrite, std::string* error) {
  Abandon(false);
  struct stat there {};
  // lstat looks at a link itself, not at what it points to, so a dangling link also counts as
  // existing.
  if (::lstat(target.c_str(), &there) == 0) {
    if (S_ISDIR(there.st_mode)) {
      *error = "a folder of that name is in the way";
      return false;
    }
    if (!overwrite) {
      *error = ExistsReason();
      return false;
    }
    if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
      *error = "something that is not a file is in the way";
      return false;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = target + ".incomplete-" + RandomSuffix();
    // O_EXCL makes a taken name fail with EEXIST, even if it is a link, and the loop then tries
    // another.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      overwrite_ = overwrite;
      target_ = target;
      temp_ = temp;
      return true;
    }
    if (errno != EEXIST) {
      *error = "cannot create it: " + SystemReason(errno);
      return false;
    }
  }
  *error = "cannot create it: no free temporary name";
  return false;
}

bool OutputFile::Commit(std::string* error) {
  if (fd_ < 0) {
    *error = "no file is open";
    return false;
  }
  const int fd = fd_;
  // Cleared before closing, so that the destructor cannot close the same number again.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    *error = "closing it failed: " + SystemReason(errno);
    ::unlink(temp_.c_str());
    return false;
  }
  int ret = 0;
  if (overwrite_) {
    // rename replaces a link at the target, never what it points to.
    ret = ::rename(temp_.c_str(), target_.c_str());
  } else {
    // Create's check may be outdated by now; this call refuses a name that has appeared since, in
    // one step.
    ret = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (ret != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link refuses an
      // existing name as well.
      ret = ::link(temp_.c_str(), target_.c_str());
      if (ret == 0) ::unlink(temp_.c_str());
    }
  }
  if (ret != 0) {
    const int error_number = errno;
    *error = error_number == EEXIST ? ExistsReason()
                                    : "cannot put it in place: " + SystemReason(error_number);
    ::unlink(temp_.c_str());
    return false;
  }
  return true;
}

void OutputFile::Abandon(bool keep) {
  // After a commit, successful or not, there is nothing left to drop.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (!keep) ::unlink(temp_.c_str());
}

}  // namespace output_files
}  // namespace ordalo
