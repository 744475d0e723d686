// Small JPEG previews of pictures, for people watching a running pipeline.
// The frames library encodes nothing itself: a module library that can
// (the media library, on FFmpeg) installs its encoder when it is loaded, and
// an application that wants previews (ordalo-run's HTTP page) asks for them
// here without linking that library.
//
//   std::string jpeg;
//   if (frames::EncodePreview(*picture, boxes, 320, &jpeg)) ...
#ifndef ORDALO_FRAMES_PREVIEW_H_
#define ORDALO_FRAMES_PREVIEW_H_

#include <ordalo/frames/detections.h>
#include <ordalo/frames/video_frame.h>

#include <string>

namespace ordalo {
namespace frames {

// Encodes `picture`, scaled down to at most `max_width` pixels wide (never
// up; the aspect kept), as a JPEG into `*jpeg`, with the boxes of `boxes`
// (may be null) drawn on it. False, with `*jpeg` untouched, when it cannot.
using PreviewEncoder = bool (*)(const VideoFrame& picture, const Detections* boxes, int max_width,
                                std::string* jpeg);

// Installs the encoder (null removes it) and returns the one it replaces.
// The last one installed wins. Any thread; meant for a library's load.
PreviewEncoder SetPreviewEncoder(PreviewEncoder encoder);

// Whether an encoder is installed. Any thread.
bool HasPreviewEncoder();

// Encodes with the installed encoder; false without one, for an empty
// picture or a `max_width` below 16, and when the encoder fails. Logs
// nothing: a preview is a convenience. Any thread, several at once.
bool EncodePreview(const VideoFrame& picture, const Detections* boxes, int max_width,
                   std::string* jpeg);

}  // namespace frames
}  // namespace ordalo

#endif  // ORDALO_FRAMES_PREVIEW_H_
