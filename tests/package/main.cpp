// Built against the installed package by `make test`: through CMake, through
// CMake with CMAKE_CXX_STANDARD 14, and with the flags of pkg-config alone.
#include <ordalo/examples/records.h>
#include <ordalo/frames/module.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_logging.h>
#include <ordalo/ordalo_version.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

namespace frames = ordalo::frames;

// A picture made by the installed library, with rows as its stride says.
bool PicturesWork() {
  frames::VideoFrame picture = frames::MakePicture(5, 3, frames::PixelFormat::kBgr);
  if (!picture.buffer || picture.stride < 15 || picture.row_bytes() != 15) return false;
  std::memset(picture.row(2), 7, picture.row_bytes());
  const frames::VideoFrame copy = frames::CopyPicture(picture);
  return copy.buffer != picture.buffer && copy.row(2)[14] == 7;
}

// Typed keys: a record of another type under a key's tag reads as null
// instead of aborting; the example records are installed and readable.
bool KeysWork() {
  ordalo::Collection collection;
  collection.Add(frames::kPicture.name(), 42);
  ordalo::examples::SquareTruth truth;
  truth.size = 4;
  if (!ordalo::examples::kTruth.Put(collection, truth)) return false;
  const ordalo::examples::SquareTruth* found = ordalo::examples::kTruth.Find(collection);
  return frames::kPicture.Find(collection) == nullptr && found != nullptr && found->size == 4 &&
         ordalo::examples::kHistogram.Find(collection) == nullptr;
}

// A module with a contract: its parameter is read, and checked, from the one
// declaration.
class Gain : public frames::ContractModule {
 public:
  explicit Gain(const std::string& name) : ContractModule(name) {
    contract().Describe("Scales a picture.").ChangesInPlace(frames::kPicture);
    contract().Param("gain", "factor", &gain_).Range(1, 8);
  }
  int Process(std::shared_ptr<ordalo::ODFrameInfo>) override { return 0; }
  int gain() const { return gain_; }

 private:
  int gain_ = 2;
};

// The log lines, kept (and still written to standard error).
class Lines : public ordalo::LogSink {
 public:
  void Send(ordalo::LogSeverity, const char*, const char*, int, const struct tm*, int,
            const char* message, size_t length) override {
    text.append(message, length).append("\n");
  }
  std::string text;  // only the main thread logs here
};

bool ContractsWork() {
  Gain gain("gain");
  const frames::ParamDecl* decl = gain.GetContract().FindParam("gain");
  if (decl == nullptr || decl->default_text() != "2" || !gain.Open({{"gain", "5"}})) return false;
  const int read = gain.gain();
  gain.Close();
  std::printf("two refusals of bad parameters follow, as they should:\n");
  std::fflush(stdout);
  Lines lines;
  ordalo::AddLogSink(&lines);
  const bool refused = !gain.CheckParamSet({{"gain", "9"}}) && !gain.CheckParamSet({{"gian", "3"}});
  ordalo::RemoveLogSink(&lines);
  return read == 5 && refused &&
         lines.text.find("[gain]: parameter [gain] must be an integer from 1 to 8, not [9]") !=
             std::string::npos &&
         lines.text.find("[gain]: unknown parameter [gian]") != std::string::npos;
}

}  // namespace

int main() {
  std::printf("package consumer linked against ordalo %s\n", ordalo::VersionString());
  ordalo::InitOrdaloLogging(nullptr);
  const bool works = PicturesWork() && KeysWork() && ContractsWork();
  ordalo::ShutdownOrdaloLogging();
  if (!works) {
    std::printf("the installed frame records, keys or contracts do not work\n");
    return 1;
  }
  return std::strcmp(ordalo::VersionString(), "v6.1.0") == 0 ? 0 : 1;
}
