"""Building and running graphs from Python: files and dicts, waiting,
callbacks, the profiling report, the module catalogue, and failures raised
as ordalo.Error with the library's message."""
import json
import threading

import pytest

import ordalo
from conftest import synthetic


def test_graph_file_runs_to_the_end_with_messages_and_profile(tmp_path):
    graph = synthetic(streams=3, frames=12, down={"class_name": "Downscale",
                                                  "custom_params": {"factor": 2}})
    graph["profiler_config"] = {"enable_profiling": True}
    path = tmp_path / "small.json"
    path.write_text("// a comment, as graph files allow\n" + json.dumps(graph))
    pipeline = ordalo.Pipeline.from_file(path)
    messages, done = [], []
    pipeline.on_stream_message(messages.append)
    pipeline.on_frame_done(lambda frame: done.append((frame.stream_id, frame.is_eos)))
    with pipeline:
        assert pipeline.running
        assert pipeline.wait(timeout=60)
    assert not pipeline.running
    assert pipeline.name == "small"
    assert sorted(m.stream_id for m in messages if m.type == "eos") == ["video0", "video1", "video2"]
    assert sum(1 for _, eos in done if not eos) == 36
    assert pipeline.counts()["frames_out"] == 36
    profile = pipeline.profile()
    assert profile["pipeline"] == "small"
    assert profile["overall"]["completed"] == 36
    assert "small/down" in profile["modules"]
    assert profile["modules"]["small/down"]["PROCESS"]["completed"] == 36
    assert [m["name"] for m in pipeline.modules()] == ["src", "down"]


def test_profile_is_none_without_profiling():
    with ordalo.Pipeline.from_dict(synthetic(frames=2)) as pipeline:
        pipeline.wait(60)
        assert pipeline.profile() is None


def test_wait_times_out_and_stop_ends_the_streams():
    # 5 frames a second for 1000 frames: far from its end.
    pipeline = ordalo.Pipeline.from_dict(synthetic(streams=1, frames=1000, fps=5))
    with pytest.raises(RuntimeError, match="not running"):
        pipeline.wait()  # would never return
    pipeline.start()
    assert pipeline.wait(timeout=0.3) is False
    pipeline.stop()
    assert not pipeline.running
    pipeline.close()
    with pytest.raises(RuntimeError, match="closed"):
        pipeline.start()


def test_a_pipeline_starts_again_after_stop():
    pipeline = ordalo.Pipeline.from_dict(synthetic(streams=1, frames=3))
    for _ in range(2):
        assert pipeline.run(timeout=60)
    pipeline.close()


@pytest.mark.parametrize("graph, message", [
    ({"a": {"class_name": "NoSuchClass"}}, "NoSuchClass"),
    ({"a": {"class_name": "Downscale", "next_modules": ["missing"]}}, "missing"),
    ("not json", "cannot read the graph"),
])
def test_a_graph_that_does_not_build_raises_with_the_library_message(graph, message):
    with pytest.raises(ordalo.Error, match=message):
        if isinstance(graph, str):
            ordalo.Pipeline(ordalo._ordalo._Pipeline.from_json(graph, "p", "."))
        else:
            ordalo.Pipeline.from_dict(graph)


def test_a_graph_the_contracts_refuse_raises_with_every_finding():
    # Nothing upstream of the sink writes detections.
    graph = synthetic(results={"class_name": "JsonLinesSink",
                               "custom_params": {"path": "unused.jsonl"}})
    with pytest.raises(ordalo.Error) as raised:
        ordalo.Pipeline.from_dict(graph)
    assert "module [results] (JsonLinesSink) reads one of [ordalo.tracks]" in str(raised.value)


def test_a_missing_graph_file_raises(tmp_path):
    with pytest.raises(ordalo.Error, match="cannot read graph file .*nothing.json"):
        ordalo.Pipeline.from_file(tmp_path / "nothing.json")


def test_a_module_that_does_not_open_fails_start_with_its_reason():
    graph = synthetic(down={"class_name": "Downscale", "custom_params": {"factor": 99}})
    pipeline = ordalo.Pipeline.from_dict(graph)
    with pytest.raises(ordalo.Error) as raised:
        pipeline.start()
    text = str(raised.value)
    assert text.startswith("the pipeline did not start")
    assert "factor" in text and "99" in text
    assert not pipeline.running
    pipeline.close()


def test_the_catalogue_is_what_the_runner_lists():
    classes = {c["name"]: c for c in ordalo.classes()}
    assert classes["SyntheticVideoSource"]["kind"] == "source"
    down = ordalo.inspect("Downscale")
    assert down["keys"][0]["keys"] == ["ordalo.picture"]
    factor = [p for p in down["params"] if p["name"] == "factor"][0]
    assert (factor["min"], factor["max"], factor["default"]) == (1, 16, "2")
    assert ordalo.inspect("NoSuchClass") is None
    assert ordalo.inspect_text("NoSuchClass") is None
    assert "Downscale" in ordalo.list_text()
    assert "factor" in ordalo.inspect_text("Downscale")


def test_callbacks_run_on_pipeline_threads_and_may_not_stop_it():
    pipeline = ordalo.Pipeline.from_dict(synthetic(streams=1, frames=2))
    refused, threads = [], set()

    def on_message(message):
        threads.add(threading.get_ident())
        try:
            pipeline.stop()
        except RuntimeError as e:
            refused.append(str(e))
    pipeline.on_stream_message(on_message)
    with pipeline:
        pipeline.wait(60)
    assert refused and "callback" in refused[0]
    assert threading.get_ident() not in threads


def test_a_failing_callback_is_logged_and_the_run_goes_on():
    pipeline = ordalo.Pipeline.from_dict(synthetic(streams=2, frames=3))

    def broken(frame):
        raise KeyError("from the callback")
    pipeline.on_frame_done(broken)
    with ordalo.LogCapture() as logs, pipeline:
        assert pipeline.wait(60)
    failures = logs.messages("ERROR", "PYTHON")
    assert len(failures) == 8  # 6 frames, 2 ends of stream
    assert "frame-done callback failed" in failures[0]
    assert "KeyError: 'from the callback'" in failures[0]
