"""Build and run ordalo pipelines from Python, and write modules in Python.

    import ordalo

    with ordalo.Pipeline.from_file("graph.json") as pipeline:
        pipeline.wait()                    # every stream ended (or Ctrl-C)
        print(pipeline.profile()["overall"]["completed"])

A module class written in Python, which graph files name like any class:

    @ordalo.module("CountBright")
    class CountBright:
        contract = ordalo.Contract(
            "Counts the bright pixels of each picture.",
            reads=["picture"],
            params={"level": ordalo.Param(int, 200, "grey level", range=(0, 255))})

        def open(self, params):
            self.level = params["level"]

        def process(self, frame):
            bright = int((frame.picture >= self.level).sum())   # a numpy view

Failures of the library are raised as ordalo.Error with its message.
"""

import atexit
import json
import os
import threading
import weakref

from . import _ordalo
from ._ordalo import (Attribute, Box, Detections, Error, Event, Frame,
                      StreamMessage)

__all__ = [
    "Attribute", "Box", "Contract", "Detections", "Error", "Event", "Frame",
    "LogCapture", "Param", "Pipeline", "StreamMessage", "classes",
    "inspect", "inspect_text", "list_text", "load_library",
    "load_standard_modules", "log", "module", "version",
]

__version__ = _ordalo.version()


def version():
    """The library's version, "v6.1.0"."""
    return _ordalo.version()


def load_standard_modules():
    """Loads the module libraries that come with ordalo (the examples, media,
    broker and vision modules), once; returns their paths. Pipelines and the
    catalogue call it themselves."""
    return list(_ordalo.load_standard_libraries())


def load_library(path):
    """Loads a shared library of C++ module classes (as ordalo-run --plugin
    does); returns the loader's warnings. Raises ordalo.Error when it does
    not load."""
    return list(_ordalo.load_library(os.fspath(path)))


def classes():
    """Every registered module class, as ordalo-run --list shows it: a list of
    dicts with name, kind, description, whether it has a contract, its keys
    and its parameters."""
    load_standard_modules()
    return _ordalo.classes()


def inspect(class_name):
    """What ordalo-run --inspect shows of one class, as a dict; None when no
    class of that name is registered."""
    load_standard_modules()
    return _ordalo.inspect_class(class_name)


def list_text():
    """The text of ordalo-run --list."""
    load_standard_modules()
    return _ordalo.list_text()


def inspect_text(class_name):
    """The text of ordalo-run --inspect CLASS, or None for an unknown class."""
    load_standard_modules()
    return _ordalo.inspect_text(class_name)


def log(severity, message, category="PYTHON"):
    """Logs one line through the library's logging ("ERROR", "WARNING",
    "INFO", "DEBUG" or "TRACE")."""
    _ordalo.log(severity, message, category)


# ----------------------------------------------------------------- modules

_KINDS = {int: "integer", float: "number", bool: "bool", str: "text",
          list: "list"}


class Param:
    """One declared parameter of a Python module class.

    kind is int, float, bool, str or list (of texts); `choices` makes a str
    parameter one of several names. The module's open() gets the value read
    from the graph file, or the default. The graph is refused before it
    runs when a value does not fit (type, range, choices), when a required
    one is missing or when the graph names a parameter that is not declared.
    """

    def __init__(self, kind, default=None, description="", range=None,
                 choices=None, required=False):
        if kind not in _KINDS:
            raise TypeError("a parameter is int, float, bool, str or list")
        if choices is not None and kind is not str:
            raise TypeError("choices are names: a str parameter")
        if range is not None and kind not in (int, float):
            raise TypeError("a range is for int and float parameters")
        if default is None:
            default = choices[0] if choices else kind()
        if choices is not None and default not in choices:
            raise ValueError("the default %r is not one of %r" % (default, choices))
        self.kind = kind
        self.default = default
        self.description = description
        self.range = None if range is None else (float(range[0]), float(range[1]))
        self.choices = list(choices) if choices is not None else None
        self.required = required

    def _describe(self, name):
        kind = "choice" if self.choices is not None else _KINDS[self.kind]
        return {"name": name, "kind": kind, "default": self.default,
                "description": self.description, "range": self.range,
                "choices": self.choices or [], "required": self.required}


class Contract:
    """What a Python module class reads from a frame and writes to it, and
    its parameters, in the vocabulary of the C++ modules: the records are
    "picture", "small_picture", "drawn_picture", "detections", "tracks",
    "frame_time", "events" and "regions" (or their tags, "ordalo.picture").
    The graph check refuses a graph in which a module reads a record that
    nothing upstream writes, before any frame flows.
    """

    def __init__(self, description="", reads=(), writes=(), reads_if_present=(),
                 params=None, sink=False):
        def names(keys):
            return [keys] if isinstance(keys, str) else list(keys)
        self.description = description
        self.reads = names(reads)
        self.writes = names(writes)
        self.reads_if_present = names(reads_if_present)
        self.params = dict(params or {})
        self.sink = sink
        for name, param in self.params.items():
            if not isinstance(param, Param):
                raise TypeError("parameter %r is not an ordalo.Param" % name)

    def _describe(self):
        keys = ([("reads", k, "") for k in self.reads] +
                [("reads_if_present", k, "") for k in self.reads_if_present] +
                [("writes", k, "") for k in self.writes])
        return {"description": self.description, "sink": self.sink,
                "keys": keys,
                "params": [p._describe(n) for n, p in self.params.items()]}


def module(class_name):
    """Registers the decorated class as module class `class_name`.

    The class is made with no arguments for every module of that class in a
    graph (its `name` attribute is set to the module's name), then:

      open(params)      once, before frames flow; `params` holds the module's
                        "custom_params" (declared ones typed, others as text);
                        False or an exception fails the pipeline's start.
      process(frame)    for every frame, on the module's worker threads (the
                        frames of one stream in order, on one thread). Return
                        None to hand the frame on, a positive number to stop
                        it here; an exception (or a negative number) fails the
                        frame: an ERROR line with the traceback and an "error"
                        stream message, and the pipeline goes on.
      on_eos(stream_id) optional: the stream's end reached the module.
      close()           optional: the pipeline stops.

    A class attribute `contract` (an ordalo.Contract) declares what it reads,
    writes and takes; without one nothing is checked.
    """
    def register(cls):
        contract = getattr(cls, "contract", None)
        if contract is not None and not isinstance(contract, Contract):
            raise TypeError("%s.contract is not an ordalo.Contract" % cls.__name__)
        _ordalo.register_module(class_name, cls,
                                contract._describe() if contract is not None else None)
        return cls
    return register


# --------------------------------------------------------------- pipelines

# Pipelines that are still open, stopped when the interpreter exits: their
# threads call into Python, which must not be finalized under them.
_open_pipelines = weakref.WeakSet()
_open_lock = threading.Lock()


class Pipeline:
    """A pipeline built from a graph file or a dict.

    Lifecycle: built (from_file, from_dict) -> start() -> wait() -> stop(),
    start and stop any number of times, then close(), which lets go of the
    modules (or the garbage collector, or the interpreter's exit, does). A
    `with` block starts the pipeline and stops it at its end; its counts,
    profile and modules stay readable until close(). Callbacks are set before start(); they run
    on the pipeline's own threads, holding the interpreter's lock, and must
    not call start, stop, wait or close. Raises ordalo.Error with the
    library's message when the graph does not build or a module does not
    open.
    """

    def __init__(self, native):
        self._native = native
        with _open_lock:
            _open_pipelines.add(self)

    @classmethod
    def from_file(cls, path, name=None):
        """Reads the graph file at `path` (with its subgraph files). The
        pipeline is named after the file ("demo.json" gives "demo")."""
        path = os.fspath(path)
        if name is None:
            name = os.path.splitext(os.path.basename(path))[0].replace(":", "_") or "ordalo"
        load_standard_modules()
        return cls(_ordalo._Pipeline.from_file(path, name))

    @classmethod
    def from_dict(cls, graph, name="pipeline", base_dir=None):
        """Builds the graph a dict describes, as a graph file would; relative
        paths in it are relative to `base_dir` (the current folder)."""
        if base_dir is None:
            base_dir = os.getcwd()
        load_standard_modules()
        return cls(_ordalo._Pipeline.from_json(json.dumps(graph), name,
                                               os.fspath(base_dir)))

    # Callbacks: each takes one argument, or None to remove it.
    def on_stream_message(self, callback):
        """callback(ordalo.StreamMessage), on the stream-message thread, for
        every stream's end ('eos') and failure ('error', 'stream_error',
        'frame_error')."""
        self._native.set_on_stream_message(callback)
        return callback

    def on_event(self, callback):
        """callback(ordalo.Event), on the event thread, for every event a
        module posts (failures among them)."""
        self._native.set_on_event(callback)
        return callback

    def on_frame_done(self, callback):
        """callback(ordalo.Frame), on the worker thread that finished the
        frame, for every frame that has passed every module (the end of a
        stream too: frame.is_eos)."""
        self._native.set_on_frame_done(callback)
        return callback

    def start(self):
        """Opens every module and starts the threads; ordalo.Error when a
        module does not open."""
        self._native.start()
        return self

    def wait(self, timeout=None):
        """Waits until every stream has ended (True) or `timeout` seconds
        have passed (False). Ctrl-C raises KeyboardInterrupt; the pipeline
        keeps running until stop(). RuntimeError on a pipeline that is not
        running and whose streams have not all ended."""
        return self._native.wait(timeout)

    def stop(self):
        """Stops the sources and the pipeline; the callbacks for what
        happened before have all run when it returns."""
        self._native.stop()

    def close(self):
        """Stops the pipeline and lets go of it and its modules."""
        self._native.close()
        with _open_lock:
            _open_pipelines.discard(self)

    def run(self, timeout=None):
        """start(), wait(timeout), stop(); returns what wait returned."""
        self.start()
        try:
            return self.wait(timeout)
        finally:
            self.stop()

    def __enter__(self):
        if not self.running:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def name(self):
        return self._native.name

    @property
    def running(self):
        return self._native.running

    def counts(self):
        """Frames out and streams started, ended and failed so far (dict)."""
        return self._native.counts()

    def profile(self):
        """The profiling report as a dict (modules, their processes, streams,
        and "overall"), or None when the graph's "profiler_config" does not
        enable profiling."""
        return self._native.profile()

    def module_counts(self):
        """The counts of the modules that keep some (lines crossed, zone
        occupancy): a list of dicts with module, stream, region, name,
        label and value."""
        return self._native.module_counts()

    def modules(self):
        """The modules, in the order the pipeline made them (dicts)."""
        return self._native.modules()

    def module(self, name):
        """The Python object of the Python module `name`, or None for a C++
        module; KeyError for an unknown name."""
        return self._native.module(name)


@atexit.register
def _stop_open_pipelines():
    with _open_lock:
        pipelines = list(_open_pipelines)
    for pipeline in pipelines:
        try:
            pipeline.close()
        except Exception:   # an exit goes on whatever one pipeline says
            pass
    # The module factory outlives the interpreter: it keeps no Python class.
    _ordalo.forget_classes()


class LogCapture:
    """Records every line the library logs while it is installed (a `with`
    block), from every thread: records() gives (severity, category,
    message) tuples."""

    def __init__(self):
        self._recorder = _ordalo._LogRecorder()

    def __enter__(self):
        self._recorder.install()
        return self

    def __exit__(self, *exc):
        self._recorder.uninstall()
        return False

    def records(self):
        return self._recorder.records()

    def messages(self, severity=None, category=None):
        return [m for s, c, m in self.records()
                if (severity is None or s == severity) and (category is None or c == category)]

    def clear(self):
        self._recorder.clear()
