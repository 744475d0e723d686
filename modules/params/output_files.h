// What the file writers of the module libraries share: turning a stream id
// into a file name that stays in the folder the module was given, and creating
// output files that neither follow a planted link nor replace a file unless
// asked to, and that appear under their final name only when whole.
//
// Nothing here logs: each function that can fail returns false with the
// system's reason in `*error`, and the module logs it under its own category.
// Any thread; an OutputFile is used by one thread at a time.
#ifndef ORDALO_MODULES_PARAMS_OUTPUT_FILES_H_
#define ORDALO_MODULES_PARAMS_OUTPUT_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ordalo {
namespace output_files {

// The longest name SafeName returns: well inside the 255 bytes of a file
// name, leaving room for the rest of a template's file name.
constexpr size_t kMaxSafeNameLength = 128;

// `id` in a form that is one file name, and the same for no other id:
//   - A-Z a-z 0-9 "_" "-" stay, and so does "." except as the first byte;
//   - every other byte (also "%", "/", NUL, control characters, non-ASCII)
//     and a leading "." become "%" and two upper-case hex digits;
//   - the empty id becomes "%" (which no other id gives);
//   - when that is longer than kMaxSafeNameLength, it is cut (never inside a
//     "%XX") and "~" and 16 hex digits of a 64-bit hash of the whole id are
//     appended ("~" appears in no uncut name).
// So "../a/b" is "%2E.%2Fa%2Fb" and ".hidden" is "%2Ehidden".
std::string SafeName(const std::string& id);

// True when `id` may be put in a file name; false, with the reason in
// `*error`, for an absolute one (starting with "/"), which is refused rather
// than mapped: it asks for a place outside the folder.
bool CheckStreamId(const std::string& id, std::string* error);

// `pattern` with every "{stream}" replaced by SafeName(id).
std::string ExpandStream(const std::string& pattern, const std::string& id);

// Writes all of `data` to `fd`, again after EINTR and short writes. False
// with errno's value in `*error_number` when the system refused a part;
// `*written` (when not null) tells how much went in.
bool WriteAll(int fd, const void* data, size_t size, int* error_number, size_t* written = nullptr);

// The reason given when a file exists and may not be replaced, naming the
// parameter that would allow it.
std::string ExistsReason();

// A file written under a temporary name beside its target and put in place
// by Commit. The temporary name is the target's with ".incomplete-" and six
// random characters appended, so a file left behind says what it is.
class OutputFile {
 public:
  OutputFile() = default;
  // Abandons (removes) a file that was not committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file (O_CREAT | O_EXCL | O_NOFOLLOW: never through
  // a link, never an existing file). False when that fails, when something
  // that is not a regular file is at `target`, or when a file is there and
  // `overwrite` is false.
  bool Create(const std::string& target, bool overwrite, std::string* error);
  // Closes the file and renames it to the target: atomically replacing what
  // is there when `overwrite` was given, refusing to otherwise (a file that
  // appeared meanwhile is not replaced). On failure the temporary file is
  // removed.
  bool Commit(std::string* error);
  // Closes the file; removes it unless `keep`. Nothing when none is open.
  void Abandon(bool keep);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }

 private:
  int fd_ = -1;
  bool overwrite_ = false;
  std::string target_;
  std::string temp_;
};

}  // namespace output_files
}  // namespace ordalo

#endif  // ORDALO_MODULES_PARAMS_OUTPUT_FILES_H_
