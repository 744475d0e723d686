// "StampDetections", a test module with a contract that writes a
// `frames::Detections` record made from each frame's timestamp under
// frames::kDetections, and the message text a sink must write
// for it, spelt out by hand (not through the library's writer).
//
// custom_params:
//   "skip_every"  frames whose timestamp is a multiple of it carry no record (0: none skipped)
//   "label"       the boxes' label (default "square")
#ifndef ORDALO_BROKER_TESTS_STAMP_MODULE_H_
#define ORDALO_BROKER_TESTS_STAMP_MODULE_H_

#include <ordalo/frames/detections.h>

#include <cstdint>
#include <string>

namespace ordalo {
namespace test {

// Registers "StampDetections" with the module factory (idempotent).
void RegisterStampModule();

// The record for timestamp `t`: 64x48, one box (two when t is odd).
frames::Detections StampFor(int64_t t, const std::string& label = "square");
// Whether a frame with timestamp `t` carries a record.
bool Stamped(int64_t t, int skip_every);
// The exact message for that record of stream `stream_id`.
std::string ExpectedMessage(const std::string& stream_id, int64_t t,
                            const std::string& label = "square");

}  // namespace test
}  // namespace ordalo

#endif  // ORDALO_BROKER_TESTS_STAMP_MODULE_H_
