"""Shared helpers of the package's tests: graphs of the synthetic source."""
import itertools
import os

import pytest

_names = itertools.count()


def unique(prefix):
    """A module class name no other test of the process registered."""
    return "%s%d" % (prefix, next(_names))


def synthetic(streams=2, frames=10, width=64, height=48, fps=0, **after):
    """A graph of the synthetic source feeding the modules of `after`
    (name -> module entry), the first of them fed by the source."""
    graph = {"src": {"class_name": "SyntheticVideoSource",
                     "custom_params": {"streams": streams, "frames_per_stream": frames,
                                       "width": width, "height": height, "fps": fps,
                                       "square_size": 8}}}
    if after:
        graph["src"]["next_modules"] = [next(iter(after))]
    graph.update(after)
    return graph


@pytest.fixture
def graphs_dir():
    return os.environ.get("ORDALO_TEST_GRAPHS", "")
