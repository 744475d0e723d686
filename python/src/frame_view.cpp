/*
 * Turns frames into Python objects. Each property of the bound Frame class looks a record up in
 * the shared frame when it is read, so nothing is cached in the view and a missing record mostly
 * comes out as None. Pictures go out as read-only arrays over the frame's own pixels, whereas
 * detections and tracks go out as copies. Assigning detections is the one way here to add a record
 * to a frame, and it works once per frame. The binding function registers the value types and
 * their list types first, since later signatures and defaults rely on them.
 */
#include "frame_view.h"

#include <ordalo/frames/frame_time.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <string>
#include <utility>

namespace ordalo {
namespace python {

py::object PictureArray(const frames::VideoFrame& picture) {
  // Zero or negative sizes are caught here, before they become array dimensions.
  if (!picture.buffer || picture.width <= 0 || picture.height <= 0) return py::none();
  // The capsule owns a share of the buffer: the pixels live as long as the array.
  auto* holder = new std::shared_ptr<void>(picture.buffer);
  // Deleting the holder gives back one share, not the pixels themselves; those are freed when the
  // last share goes, which may be the frame's or that of another array.
  py::capsule owner(holder, [](void* p) { delete static_cast<std::shared_ptr<void>*>(p); });
  const ssize_t height = picture.height;
  const ssize_t width = picture.width;
  // Bytes from one row to the next, which may exceed the pixels' own bytes. With width 638 in BGR
  // a row holds 1914 bytes; if the stride is 1920, the last 6 are padding that the array steps
  // over.
  const ssize_t stride = picture.stride;
  // Every format other than kBgr is shown as one byte per pixel in two dimensions. Passing `owner`
  // as the base is what makes pybind11 wrap the memory; without a base it would copy the pixels.
  // In BGR, row 2, column 5 with a stride of 1920 starts at byte 2 * 1920 + 5 * 3 = 3855.
  py::array array = picture.format == frames::PixelFormat::kBgr
                        ? py::array(py::dtype::of<uint8_t>(), {height, width, ssize_t{3}},
                                    {stride, ssize_t{3}, ssize_t{1}}, picture.data(), owner)
                        : py::array(py::dtype::of<uint8_t>(), {height, width}, {stride, ssize_t{1}},
                                    picture.data(), owner);
  // Other modules share these pixels: Python may look, not write.
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  // The move hands the array's reference over to the returned py::object instead of counting a
  // second one.
  return std::move(array);
}

namespace {

// The constructor behind Box(...) in Python. It takes no track_age or attributes: those keep the
// defaults of frames::Box and are set afterwards through their properties.
frames::Box MakeBox(int x, int y, int width, int height, std::string label, float score,
                    int class_id, int64_t track_id) {
  frames::Box box(x, y, width, height, std::move(label), score);
  box.class_id = class_id;
  box.track_id = track_id;
  return box;
}

// Leaves out what is not set: Box(1, 2, 3, 4) prints as "Box(x=1, y=2, width=3, height=4,
// score=1.000000)". The six decimals come from std::to_string.
std::string BoxRepr(const frames::Box& b) {
  std::string text = "Box(x=" + std::to_string(b.x) + ", y=" + std::to_string(b.y) +
                     ", width=" + std::to_string(b.width) + ", height=" + std::to_string(b.height);
  if (!b.label.empty()) text += ", label='" + b.label + "'";
  text += ", score=" + std::to_string(b.score);
  // A negative track_id, such as the default -1, means that the box belongs to no track; 0 is a
  // valid id and is printed.
  if (b.track_id >= 0) text += ", track_id=" + std::to_string(b.track_id);
  return text + ")";
}

// Null when the frame holds no record under `key`, so callers check before they use it. The
// pointer refers into the frame and is good only while the view holds it.
frames::VideoFrame* PictureOf(const FrameView& view, const frames::Key<frames::VideoFrame>& key) {
  return key.Find(*view.frame);
}

// The frame's time stamp and time base: the picture's, else the frame time's.
bool TimeOf(const FrameView& view, int64_t* pts, int* num, int* den) {
  // A picture settles the matter even when its own time is unknown: the function then returns
  // false and does not go on to the frame time.
  if (const frames::VideoFrame* picture = frames::kPicture.Find(*view.frame)) {
    *pts = picture->pts;
    *num = picture->time_base_num;
    *den = picture->time_base_den;
    return picture->time_known();
  }
  if (const frames::FrameTime* time = frames::kFrameTime.Find(*view.frame)) {
    *pts = time->pts;
    *num = time->time_base_num;
    *den = time->time_base_den;
    return time->known();
  }
  *pts = view.frame->timestamp;
  *num = 0;
  *den = 0;
  // With neither record, the frame's bare timestamp is still handed out, but false tells the
  // caller that it has no unit and that `den` is 0, which must not be divided by.
  return false;
}

// Because the result is a copy, `frame.detections.boxes.append(box)` changes only that copy. To
// store boxes, Python builds a Detections and assigns it to a frame that has none.
py::object DetectionsOf(const FrameView& view, const frames::Key<frames::Detections>& key) {
  const frames::Detections* found = key.Find(*view.frame);
  if (found == nullptr) return py::none();
  return py::cast(*found);  // a copy: the frame's record may be read by others meanwhile
}

}  // namespace

void BindFrames(py::module_& m) {
  py::class_<frames::Attribute>(m, "Attribute", "A named value attached to a box.")
      .def(py::init([](std::string name, std::string value) {
             return frames::Attribute{std::move(name), std::move(value)};
           }),
           py::arg("name"), py::arg("value"))
      .def_readwrite("name", &frames::Attribute::name)
      .def_readwrite("value", &frames::Attribute::value)
      .def("__repr__", [](const frames::Attribute& a) {
        return "Attribute('" + a.name + "', '" + a.value + "')";
      });
  // The header makes this vector opaque, so it needs a Python type of its own. Without one,
  // pybind11 could not hand out the `attributes` of a box.
  py::bind_vector<std::vector<frames::Attribute>>(m, "AttributeList");

  py::class_<frames::Box>(m, "Box",
                          "One object found: a box in pixels (origin top left), its label and "
                          "score (0 to 1).")
      .def(py::init(&MakeBox), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"),
           py::arg("label") = "", py::arg("score") = 1.0f, py::arg("class_id") = -1,
           py::arg("track_id") = -1)
      .def_readwrite("x", &frames::Box::x)
      .def_readwrite("y", &frames::Box::y)
      .def_readwrite("width", &frames::Box::width)
      .def_readwrite("height", &frames::Box::height)
      .def_readwrite("label", &frames::Box::label)
      .def_readwrite("score", &frames::Box::score)
      .def_readwrite("class_id", &frames::Box::class_id)
      .def_readwrite("track_id", &frames::Box::track_id)
      .def_readwrite("track_age", &frames::Box::track_age)
      .def_property(
          "attributes",
          [](frames::Box& b) -> std::vector<frames::Attribute>& { return b.attributes; },
          [](frames::Box& b, std::vector<frames::Attribute> a) { b.attributes = std::move(a); },
          py::return_value_policy::reference_internal)
      .def("__repr__", &BoxRepr)
      .def("__eq__", [](const frames::Box& a, const frames::Box& b) {
        // Attributes and track_age are not compared, so two boxes that differ only in those are
        // equal. Scores must match exactly, without a tolerance.
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
               a.label == b.label && a.score == b.score && a.class_id == b.class_id &&
               a.track_id == b.track_id;
      });
  // Must come before Detections: the default value of its `boxes` argument is converted to a
  // Python object while the constructor is being defined, which needs this type to be registered.
  py::bind_vector<std::vector<frames::Box>>(m, "BoxList");
  // Lets a plain list stand where a BoxList is expected, as in Detections(boxes=[box]) or `d.boxes
  // = [box]`. The boxes are copied into a new vector, so later changes to the list do not show.
  py::implicitly_convertible<py::list, std::vector<frames::Box>>();
  py::implicitly_convertible<py::list, std::vector<frames::Attribute>>();

  // The `boxes` getter returns a reference into the object and keeps that object alive, so
  // appending to it changes these detections in place.
  py::class_<frames::Detections>(m, "Detections",
                                 "Everything found in one frame: boxes in a picture of "
                                 "frame_width x frame_height pixels.")
      .def(py::init([](std::vector<frames::Box> boxes, int frame_width, int frame_height) {
             frames::Detections d;
             d.boxes = std::move(boxes);
             d.frame_width = frame_width;
             d.frame_height = frame_height;
             return d;
           }),
           py::arg("boxes") = std::vector<frames::Box>(), py::arg("frame_width") = 0,
           py::arg("frame_height") = 0)
      .def_property(
          "boxes", [](frames::Detections& d) -> std::vector<frames::Box>& { return d.boxes; },
          [](frames::Detections& d, std::vector<frames::Box> boxes) { d.boxes = std::move(boxes); },
          py::return_value_policy::reference_internal)
      .def_readwrite("frame_width", &frames::Detections::frame_width)
      .def_readwrite("frame_height", &frames::Detections::frame_height)
      .def("__len__", [](const frames::Detections& d) { return d.boxes.size(); })
      .def("__repr__", [](const frames::Detections& d) {
        return "Detections(" + std::to_string(d.boxes.size()) + " boxes, " +
               std::to_string(d.frame_width) + "x" + std::to_string(d.frame_height) + ")";
      });

  // The properties go through the shared pointer in the view, so a view must hold a frame; none of
  // them checks for null.
  py::class_<FrameView>(m, "Frame",
                        "One frame of one stream, as a Python module or a frame-done callback "
                        "sees it. Holding it keeps the frame alive.")
      .def_property_readonly("stream_id", [](const FrameView& v) { return v.frame->stream_id; })
      .def_property_readonly("timestamp", [](const FrameView& v) { return v.frame->timestamp; })
      .def_property_readonly("is_eos", [](const FrameView& v) { return v.frame->IsEos(); })
      .def_property_readonly(
          "picture",
          [](const FrameView& v) -> py::object {
            const frames::VideoFrame* p = PictureOf(v, frames::kPicture);
            return p != nullptr ? PictureArray(*p) : py::none();
          },
          "The picture as a read-only numpy array over the shared pixels (uint8; "
          "(height, width) grey or (height, width, 3) BGR), or None.")
      .def_property_readonly(
          "small_picture",
          [](const FrameView& v) -> py::object {
            const frames::VideoFrame* p = PictureOf(v, frames::kSmallPicture);
            return p != nullptr ? PictureArray(*p) : py::none();
          },
          "The downscaled picture, as `picture`, or None.")
      .def_property_readonly("pixel_format",
                             [](const FrameView& v) -> py::object {
                               const frames::VideoFrame* p = PictureOf(v, frames::kPicture);
                               if (p == nullptr) return py::none();
                               return py::str(frames::PixelFormatName(p->format));
                             })
      .def_property_readonly(
          "picture_info",
          [](const FrameView& v) -> py::object {
            const frames::VideoFrame* p = PictureOf(v, frames::kPicture);
            if (p == nullptr) return py::none();
            py::dict d;
            d["width"] = p->width;
            d["height"] = p->height;
            d["stride"] = p->stride;
            d["format"] = frames::PixelFormatName(p->format);
            return std::move(d);
          },
          "The picture's width, height, row stride in bytes and format, or None.")
      .def_property_readonly("index",
                             [](const FrameView& v) -> py::object {
                               const frames::VideoFrame* p = PictureOf(v, frames::kPicture);
                               if (p == nullptr) return py::none();
                               return py::int_(p->index);
                             })
      .def_property_readonly(
          "pts",
          [](const FrameView& v) {
            int64_t pts = 0;
            int num = 0, den = 0;
            // The result is ignored on purpose: `pts` gives a number even when its unit is
            // unknown, and `time_base` is what tells the two cases apart.
            TimeOf(v, &pts, &num, &den);
            return pts;
          },
          "The time stamp, in units of `time_base`.")
      .def_property_readonly(
          "time_base",
          [](const FrameView& v) -> py::object {
            int64_t pts = 0;
            int num = 0, den = 0;
            // Leaving here keeps Fraction from being called with the denominator 0 of the
            // fallback, which would raise ZeroDivisionError.
            if (!TimeOf(v, &pts, &num, &den)) return py::none();
            return py::module_::import("fractions").attr("Fraction")(num, den);
          },
          "The unit of `pts` in seconds as a fractions.Fraction, or None when the "
          "source knows none.")
      .def_property_readonly("seconds",
                             [](const FrameView& v) -> py::object {
                               int64_t pts = 0;
                               int num = 0, den = 0;
                               if (!TimeOf(v, &pts, &num, &den)) return py::none();
                               // The cast comes first so that the product and quotient are
                               // floating point: pts 51 with time base 1/25 gives 51.0 * 1 / 25 =
                               // 2.04, where integers would give 2.
                               return py::float_(static_cast<double>(pts) * num / den);
                             })
      .def_property(
          "detections", [](const FrameView& v) { return DetectionsOf(v, frames::kDetections); },
          [](const FrameView& v, const frames::Detections& d) {
            // Records are written once: a module beside this one may be
            // reading the one there is.
            if (!frames::kDetections.Put(*v.frame, d)) {
              // Put returned false, so nothing was stored; pybind11 turns this exception into
              // Python's ValueError.
              throw py::value_error("frame " + std::to_string(v.frame->timestamp) + " of stream [" +
                                    v.frame->stream_id +
                                    "] already has detections: a record is written once");
            }
          },
          "A copy of the frame's detections, or None. Assigning stores them for the "
          "modules downstream; a frame that has detections keeps them (ValueError).")
      .def_property_readonly(
          "tracks", [](const FrameView& v) { return DetectionsOf(v, frames::kTracks); },
          "A copy of the tracked boxes (Tracker), or None.")
      .def(
          "has",
          [](const FrameView& v, const std::string& tag) {
            // Looks up by the tag's text rather than a typed key, so it also answers for records
            // that have no property here.
            return v.frame->collection.HasValue(tag);
          },
          py::arg("tag"), "Whether the frame holds a record under `tag`.")
      .def("__repr__", [](const FrameView& v) {
        // For example "<ordalo.Frame stream=cam timestamp=40 eos>" for an end-of-stream frame.
        return "<ordalo.Frame stream=" + v.frame->stream_id +
               " timestamp=" + std::to_string(v.frame->timestamp) +
               (v.frame->IsEos() ? " eos>" : ">");
      });
}

}  // namespace python
}  // namespace ordalo
