// A source whose streams an application adds and removes while the pipeline
// runs, each from a URL, without restarting anything. A module opts in by
// deriving from `StreamControl` beside its source base; an application
// finds it with
//
//   if (auto* control = dynamic_cast<frames::StreamControl*>(module)) ...
//
// ordalo-run does so to run the cameras a cluster gives each worker.
#ifndef ORDALO_FRAMES_STREAM_CONTROL_H_
#define ORDALO_FRAMES_STREAM_CONTROL_H_

#include <ordalo/ordalo_common.h>

#include <string>

namespace ordalo {
namespace frames {

class StreamControl {
 public:
  virtual ~StreamControl();

  // Starts stream `stream_id` on `url` while the module is open; `params`
  // override the module's own parameters for this stream alone (a camera's
  // own pixel format, say). False, after one ERROR, when the module is not
  // open, the id is in use, the URL is empty or a parameter is refused. Any
  // thread.
  virtual bool AddStream(const std::string& stream_id, const std::string& url,
                         const ModuleParamSet& params) = 0;
  // Stops stream `stream_id` at once: its frames not yet processed are
  // dropped, its end of stream goes through every module, and the call
  // returns once that end has been released. False, after one WARNING, when
  // there is no such stream. Any thread.
  virtual bool RemoveStream(const std::string& stream_id) = 0;
};

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_STREAM_CONTROL_H_
