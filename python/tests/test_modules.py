"""Module classes written in Python inside graphs: frames reach them on the
worker threads, pictures are numpy views over the shared pixels, their
detections reach the modules downstream, their contract checks parameters,
and an exception fails one frame, not the run."""
import json
import os
import threading

import numpy as np
import pytest

import ordalo
from conftest import synthetic, unique


def register(cls, name=None):
    name = name or unique(cls.__name__)
    ordalo.module(name)(cls)
    return name


class Recorder:
    """Remembers what every frame looked like, per stream."""

    def open(self, params):
        self.lock = threading.Lock()
        self.seen = {}
        self.threads = {}
        self.params = params

    def process(self, frame):
        with self.lock:
            self.seen.setdefault(frame.stream_id, []).append(frame.timestamp)
            self.threads.setdefault(frame.stream_id, set()).add(threading.get_ident())


class BrightBox:
    """Finds the bright square with numpy and writes it as a detection."""
    contract = ordalo.Contract("Boxes the bright pixels.", reads="picture", writes="detections",
                               params={"level": ordalo.Param(int, 200, "grey level",
                                                             range=(1, 255))})

    def open(self, params):
        self.level = params["level"]

    def process(self, frame):
        picture = frame.picture
        ys, xs = np.nonzero(picture >= self.level)
        boxes = []
        if len(xs):
            boxes.append(ordalo.Box(int(xs.min()), int(ys.min()), int(xs.ptp()) + 1,
                                    int(ys.ptp()) + 1, "square", 0.5))
        frame.detections = ordalo.Detections(boxes, picture.shape[1], picture.shape[0])


class BoxReader(Recorder):
    contract = ordalo.Contract("Reads the boxes.", reads="detections")

    def process(self, frame):
        with self.lock:
            self.seen.setdefault(frame.stream_id, []).append(frame.detections)


def test_frames_pictures_and_detections_downstream(tmp_path):
    layout = []

    class Layout:
        def process(self, frame):
            picture = frame.picture
            # Two views of one frame are over the same pixels: no copy.
            assert frame.picture.ctypes.data == picture.ctypes.data
            layout.append((picture, picture.copy(), frame.picture_info))
    bright = register(BrightBox)
    graph = synthetic(streams=2, frames=8, width=67, height=33,
                      look={"class_name": register(Layout), "next_modules": ["bright"]},
                      bright={"class_name": bright, "custom_params": {"level": 128},
                              "next_modules": ["reader", "lines"]},
                      reader={"class_name": register(BoxReader)},
                      lines={"class_name": "JsonLinesSink",
                             "custom_params": {"path": str(tmp_path / "boxes.jsonl")}})
    with ordalo.Pipeline.from_dict(graph) as pipeline:
        assert pipeline.wait(60)
    reader = pipeline.module("reader")
    assert sorted(reader.seen) == ["video0", "video1"]
    for found in reader.seen.values():
        assert len(found) == 8
        for detections in found:
            assert (detections.frame_width, detections.frame_height) == (67, 33)
            assert len(detections.boxes) == 1 and detections.boxes[0].label == "square"
            assert detections.boxes[0].width == 8
    # What the C++ sink wrote is what the Python module found.
    lines = [json.loads(line) for line in (tmp_path / "boxes.jsonl").read_text().splitlines()]
    assert len(lines) == 16
    assert all(line["detections"][0]["label"] == "square" for line in lines)
    assert pipeline.module("lines") is None

    assert len(layout) == 16
    picture, pixels, info = layout[0]
    assert picture.dtype == np.uint8
    assert picture.shape == (info["height"], info["width"]) == (33, 67)
    assert picture.strides == (info["stride"], 1)
    assert info["format"] == "grey"
    assert not picture.flags.writeable and not picture.flags.owndata
    with pytest.raises(ValueError):
        picture[0, 0] = 1
    # The array keeps the pixels alive after the pipeline let go of them.
    pipeline.close()
    assert np.array_equal(picture, pixels) and picture.max() == 240


def test_bgr_pictures_are_three_channel_views():
    clip = os.path.join(os.environ.get("ORDALO_TEST_DATA", ""), "vtest.avi")
    if not os.path.exists(clip):
        pytest.skip("vtest.avi is fetched by `make run` (scripts/fetch-vtest.sh)")
    seen = []

    class Look:
        def process(self, frame):
            if not seen:
                seen.append((frame.picture.copy(), frame.picture.shape, frame.picture.strides,
                             frame.picture_info, frame.time_base, frame.pts, frame.seconds))
            return 1  # stops the frame here: nothing else to do
    graph = {"src": {"class_name": "VideoSource", "next_modules": ["look"],
                     "custom_params": {"urls": [clip], "pixel_format": "bgr"}},
             "look": {"class_name": register(Look)}}
    pipeline = ordalo.Pipeline.from_dict(graph)
    pipeline.start()
    pipeline.wait(timeout=60)
    pipeline.close()
    array, shape, strides, info, time_base, pts, seconds = seen[0]
    assert shape == (576, 768, 3)
    assert strides == (info["stride"], 3, 1)
    assert info["format"] == "bgr"
    assert time_base is not None and seconds == pytest.approx(float(pts * time_base))


def test_many_streams_at_parallelism_4_keep_every_frame_in_order():
    recorder = register(Recorder)
    graph = synthetic(streams=16, frames=40,
                      rec={"class_name": recorder, "parallelism": 4})
    with ordalo.Pipeline.from_dict(graph) as pipeline:
        assert pipeline.wait(120)
    rec = pipeline.module("rec")
    assert sorted(rec.seen) == sorted("video%d" % i for i in range(16))
    for stream, stamps in rec.seen.items():
        assert len(stamps) == 40, stream
        assert stamps == sorted(stamps), stream
        assert len(rec.threads[stream]) == 1, stream  # one stream, one worker
    assert len(set().union(*rec.threads.values())) == 4
    pipeline.close()


def test_an_exception_fails_that_frame_only():
    class Fails:
        def process(self, frame):
            if frame.stream_id == "video1" and frame.timestamp == 3:
                return 1 // 0
    fails = register(Fails)
    recorder = register(Recorder)
    graph = synthetic(streams=2, frames=6,
                      fails={"class_name": fails, "next_modules": ["rec"]},
                      rec={"class_name": recorder})
    pipeline = ordalo.Pipeline.from_dict(graph)
    messages, events = [], []
    pipeline.on_stream_message(messages.append)
    pipeline.on_event(events.append)
    with ordalo.LogCapture() as logs, pipeline:
        assert pipeline.wait(60)
    errors = logs.messages("ERROR", "PYTHON")
    assert len(errors) == 1
    assert errors[0].startswith("[pipeline/fails]: process failed on frame 3 of stream [video1]:")
    assert "Traceback (most recent call last):" in errors[0]
    assert "ZeroDivisionError: integer division or modulo by zero" in errors[0]
    assert [(m.type, m.stream_id, m.module) for m in messages if m.type == "error"] == \
        [("error", "video1", "pipeline/fails")]
    assert [e.type for e in events].count("error") == 1
    rec = pipeline.module("rec")
    assert len(rec.seen["video0"]) == 6 and len(rec.seen["video1"]) == 5
    assert pipeline.counts()["streams_ended"] == 2
    pipeline.close()


@pytest.mark.parametrize("result, passed", [(None, 6), (0, 6), (1, 0), (-1, 0), (True, 0)])
def test_what_process_returns_decides_where_the_frame_goes(result, passed):
    class Answer:
        def process(self, frame):
            return result
    recorder = register(Recorder)
    graph = synthetic(streams=2, frames=3,
                      answer={"class_name": register(Answer), "next_modules": ["rec"]},
                      rec={"class_name": recorder})
    with ordalo.LogCapture() as logs, ordalo.Pipeline.from_dict(graph) as pipeline:
        assert pipeline.wait(60)
    assert sum(len(s) for s in pipeline.module("rec").seen.values()) == passed
    # A bool is refused: True would read as "stop here".
    assert any("returned a bool" in m for m in logs.messages("ERROR")) == (result is True)
    pipeline.close()


def test_open_close_and_on_eos_are_called():
    calls = []

    class Life:
        def open(self, params):
            calls.append(("open", self.name))

        def process(self, frame):
            pass

        def on_eos(self, stream_id):
            calls.append(("eos", stream_id))

        def close(self):
            calls.append(("close",))
    graph = synthetic(streams=2, frames=2, life={"class_name": register(Life)})
    with ordalo.Pipeline.from_dict(graph):
        pass
    assert calls[0] == ("open", "pipeline/life")
    assert calls[-1] == ("close",)


@pytest.mark.parametrize("params, fragment", [
    ({"level": "300"}, "level"),
    ({"level": "x"}, "level"),
    ({"levle": "3"}, "levle"),
])
def test_the_contract_refuses_bad_parameters(params, fragment):
    graph = synthetic(bright={"class_name": register(BrightBox), "custom_params": params})
    pipeline = ordalo.Pipeline.from_dict(graph)
    with pytest.raises(ordalo.Error, match=fragment):
        pipeline.start()
    pipeline.close()


def test_parameters_reach_open_typed():
    class Typed(Recorder):
        contract = ordalo.Contract(params={
            "n": ordalo.Param(int, 1), "x": ordalo.Param(float, 0.5),
            "on": ordalo.Param(bool, False), "mode": ordalo.Param(str, "a", choices=["a", "b"]),
            "names": ordalo.Param(list, ["p"])})
    graph = synthetic(frames=1, typed={"class_name": register(Typed),
                                       "custom_params": {"n": 7, "on": True, "mode": "b",
                                                         "names": ["q", "r"]}})
    with ordalo.Pipeline.from_dict(graph) as pipeline:
        pipeline.wait(60)
    params = pipeline.module("typed").params
    assert {k: params[k] for k in ("n", "x", "on", "mode", "names")} == \
        {"n": 7, "x": 0.5, "on": True, "mode": "b", "names": ["q", "r"]}
    info = ordalo.inspect(graph["typed"]["class_name"])
    assert info["contract"] and [p["name"] for p in info["params"]] == \
        ["n", "x", "on", "mode", "names"]
    pipeline.close()


def test_an_open_that_raises_fails_start_with_the_traceback():
    class Refuses:
        def open(self, params):
            raise ValueError("no camera here")

        def process(self, frame):
            pass
    pipeline = ordalo.Pipeline.from_dict(synthetic(r={"class_name": register(Refuses)}))
    with pytest.raises(ordalo.Error, match="ValueError: no camera here"):
        pipeline.start()
    pipeline.close()


def test_registration_refuses_what_cannot_work():
    class NoProcess:
        pass
    with pytest.raises(TypeError, match="process"):
        ordalo.module(unique("NoProcess"))(NoProcess)

    class UnknownKey:
        contract = ordalo.Contract(reads=["pictures"])

        def process(self, frame):
            pass
    with pytest.raises(ValueError, match="pictures"):
        ordalo.module(unique("UnknownKey"))(UnknownKey)
