// Internal operations on the process-wide per-stream tables (end-of-stream
// and removed streams) beside the public ones of ordalo_frame.h.
#ifndef ORDALO_STREAM_TABLES_H_
#define ORDALO_STREAM_TABLES_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace ordalo {
namespace internal {

// CheckStreamEosReached(stream_id, true) that also calls `on_wait` with the
// time waited so far every StuckWaitWarningPeriod() while it waits (on the
// calling thread, no lock held).
bool WaitStreamEosReached(const std::string& stream_id,
                          const std::function<void(std::chrono::steady_clock::duration)>& on_wait);

// Called when nothing will ask about the stream's end any more (a plain
// removal is done): a reached entry is dropped now, the entry of an
// end-of-stream frame still alive is dropped when that frame goes, unless a
// forced removal then waits for it.
void ForgetStreamEos(const std::string& stream_id);

// Entries of both tables together (and ids with a waiting
// CheckStreamEosReached), for tests that check they shrink back.
size_t StreamTableEntryCount();

}  // namespace internal
}  // namespace ordalo

#endif  // ORDALO_STREAM_TABLES_H_
