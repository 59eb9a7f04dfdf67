#!/usr/bin/python3
"""Writes ONNX models whose outputs have the names, shapes and element types that the families'
exporters write, holding fixed detections (opset 13, input "images" float [1, 3, 640, 640] or
[1, 3, 320, 320]). Every output is its constant plus 0 x the mean of the input, so that the runtime
really runs the graph on each frame.

end_to_end.onnx    "output0" [1, 300, 6]: x1, y1, x2, y2, score, class in pixels (YOLOv10, YOLOv8/11
                   with NMS, YOLO26)
rtdetr.onnx        "labels" int64 [1, 300], "boxes" [1, 300, 4] corners in pixels, "scores" [1, 300]
                   (the RT-DETR authors' deployment export)
rfdetr.onnx        "dets" [1, 300, 4] cx, cy, w, h normalised, "labels" [1, 300, 91] class logits
nanodet_plus.onnx  "output" [1, 2125, 112] at 320: 80 class scores through a sigmoid, 4 x 8 distance
                   bins, levels of strides 8, 16, 32, 64

The detections each holds are listed in export_fixtures_path_test.cpp.

Usage: make_export_fixture_models.py OUTPUT_DIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(name, size, outputs, path):
    """outputs: (name, numpy array) pairs, written in that order."""
    nodes = [helper.make_node("ReduceMean", ["images"], ["mean"], keepdims=0),
             helper.make_node("Mul", ["mean", "zero"], ["nothing"])]
    initializers = [numpy_helper.from_array(np.array(0, np.float32), "zero")]
    infos = []
    for output, values in outputs:
        constant = output + "_constant"
        initializers.append(numpy_helper.from_array(values, constant))
        if values.dtype == np.float32:
            nodes.append(helper.make_node("Add", [constant, "nothing"], [output]))
        else:
            nodes.append(helper.make_node("Identity", [constant], [output]))
        element = TensorProto.FLOAT if values.dtype == np.float32 else TensorProto.INT64
        infos.append(helper.make_tensor_value_info(output, element, list(values.shape)))
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])], infos,
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="vek tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def end_to_end():
    rows = np.zeros((1, 300, 6), np.float32)
    rows[0, 0] = [64, 96, 192, 416, 0.91, 0]
    rows[0, 1] = [320, 320, 576, 480, 0.82, 2]
    rows[0, 2] = [10, 10, 40, 40, 0.12, 0]
    return [("output0", rows)]


def rtdetr():
    labels = np.zeros((1, 300), np.int64)
    boxes = np.zeros((1, 300, 4), np.float32)
    scores = np.zeros((1, 300), np.float32)
    labels[0, :3] = [2, 0, 0]
    boxes[0, :3] = [[320, 320, 576, 480], [64, 96, 192, 416], [0, 0, 30, 30]]
    scores[0, :3] = [0.88, 0.77, 0.05]
    return [("labels", labels), ("boxes", boxes), ("scores", scores)]


def rfdetr():
    dets = np.full((1, 300, 4), 0.1, np.float32)
    logits = np.full((1, 300, 91), -8.0, np.float32)
    dets[0, 5] = [0.2, 0.4, 0.2, 0.5]
    logits[0, 5, 1] = 3.0
    dets[0, 9] = [0.7, 0.6, 0.4, 0.25]
    logits[0, 9, 3] = 2.0
    return [("dets", dets), ("labels", logits)]


def nanodet_plus():
    data = np.zeros((1, 2125, 112), np.float32)
    data[0, :, :80] = 0.01
    data[0, :, 80:] = -5.0
    # Level of stride 16 starts after the 40 x 40 cells of stride 8; cell (row 6, column 9).
    cell = 1600 + 6 * 20 + 9
    data[0, cell, 0] = 0.9
    for side, bin_index in enumerate([3, 2, 4, 5]):
        data[0, cell, 80 + side * 8 + bin_index] = 30.0
    # Level of stride 32 starts at 1600 + 400; cell (row 2, column 7).
    cell = 2000 + 2 * 10 + 7
    data[0, cell, 7] = 0.8
    for side, bin_index in enumerate([1, 1, 2, 2]):
        data[0, cell, 80 + side * 8 + bin_index] = 30.0
    return [("output", data)]


def main(directory):
    os.makedirs(directory, exist_ok=True)
    save("end_to_end", 640, end_to_end(), os.path.join(directory, "end_to_end.onnx"))
    save("rtdetr", 640, rtdetr(), os.path.join(directory, "rtdetr.onnx"))
    save("rfdetr", 640, rfdetr(), os.path.join(directory, "rfdetr.onnx"))
    save("nanodet_plus", 320, nanodet_plus(), os.path.join(directory, "nanodet_plus.onnx"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
