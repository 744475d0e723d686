#!/usr/bin/python3
"""Writes small ONNX detector models whose output the tests know in advance.

    make_onnx_models.py MODEL.json OUT.onnx

MODEL.json is a JSON object:
  "shape":   the output's shape, e.g. [1, 3, 7]
  "values":  the output as a flat list (row-major), used as a constant
  "weights": optional, three flat lists of the output's size: the output is
             values + sum over c of weights[c] * mean(input channel c), so
             that a known picture gives a known output through the input's
             preprocessing
  "op":      optional, one more operator the output goes through (its first
             output is the model's), for a model this OpenCV cannot import:
             its second input is "op_input" (int64s, default [1]), its
             attributes "op_attrs" ({"axis": 2}); "opset" (default 12)

The input is "images", float [1, 3, height, width] with any height and width.
"""

import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def build(desc):
    shape = [int(d) for d in desc["shape"]]
    size = int(np.prod(shape))
    values = np.asarray(desc["values"], dtype=np.float32).reshape(1, size)
    weights = np.asarray(desc.get("weights", [[0.0] * size] * 3), dtype=np.float32)
    weights = weights.reshape(3, size)

    inits = [
        numpy_helper.from_array(values, "values"),
        numpy_helper.from_array(weights, "weights"),
        numpy_helper.from_array(np.asarray(shape, dtype=np.int64), "shape"),
    ]
    nodes = [
        # The input takes part, so that the graph is not folded into a constant.
        helper.make_node("GlobalAveragePool", ["images"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["channel_means"], axis=1),
        helper.make_node("MatMul", ["channel_means", "weights"], ["weighted"]),
        helper.make_node("Add", ["weighted", "values"], ["flat"]),
        helper.make_node("Reshape", ["flat", "shape"], ["output"]),
    ]
    output_name = "output"
    if desc.get("op"):
        op_input = np.asarray(desc.get("op_input", [1]), dtype=np.int64)
        inits.append(numpy_helper.from_array(op_input, "op_input"))
        nodes.append(
            helper.make_node(
                desc["op"], ["output", "op_input"], ["extra", "extra_rest"], **desc.get("op_attrs", {})
            )
        )
        output_name = "extra"
    graph = helper.make_graph(
        nodes,
        "detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, "height", "width"])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [f"d{i}" for i in range(len(shape))])],
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", int(desc.get("opset", 12)))])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        desc = json.load(f)
    onnx.save(build(desc), sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
