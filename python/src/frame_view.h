// What a Python module and a frame-done callback see of a frame: its stream,
// its time, its pictures as numpy arrays over the shared pixels, and its
// detections.
#ifndef ORDALO_PYTHON_FRAME_VIEW_H_
#define ORDALO_PYTHON_FRAME_VIEW_H_

#include <ordalo/frames/detections.h>
#include <ordalo/frames/video_frame.h>
#include <ordalo/ordalo_frame.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

// Bound as Python sequences that change in place: `detections.boxes.append(box)`.
PYBIND11_MAKE_OPAQUE(std::vector<ordalo::frames::Box>)
PYBIND11_MAKE_OPAQUE(std::vector<ordalo::frames::Attribute>)

namespace ordalo {
namespace python {

namespace py = pybind11;

// A frame handed to Python; holding it keeps the frame alive.
struct FrameView {
  std::shared_ptr<ODFrameInfo> frame;
};

// A read-only numpy array over the pixels of `picture`, without a copy:
// (height, width) for grey, (height, width, 3) for BGR, with the picture's
// row stride. The array holds the buffer for as long as it lives. None when
// the picture has no pixels.
py::object PictureArray(const frames::VideoFrame& picture);

// Defines Frame, Box, Attribute and Detections in `m`.
void BindFrames(py::module_& m);

}  // namespace python
}  // namespace ordalo

#endif  // ORDALO_PYTHON_FRAME_VIEW_H_
