#!/usr/bin/python3
"""Writes ONNX models whose inputs are declared as their exporters declare them, and whose outputs
depend on the picture: one detection of class 0, score 0.9, a 64 x 64 box centred on the centroid of
the red pixels (R > 128, G < 64, B < 64 in 0..255), so that a picture laid out or coloured wrongly
gives no box or a box elsewhere. Input size 320 x 256 (width x height), opset 13.

yolo_nas_uint8.onnx   "input" uint8 [1, 3, 256, 320] (the YOLO-NAS export with its preprocessing);
                      num_predictions, pred_boxes, pred_scores, pred_classes (batch format)
nhwc_uint8.onnx       "images" uint8 [1, 256, 320, 3]; "output0" [1, 300, 6]
dynamic.onnx          "images" float [batch, 3, height, width] (dynamic=True); "output0" [batch, 300, 6]
half.onnx             "images" float16 [1, 3, 256, 320] (half=True); "output0" float16 [1, 300, 6]
bgr.onnx              "images" float [1, 3, 256, 320] in B, G, R order; "output0" [1, 300, 6]
rtdetr.onnx           "images" float [1, 3, 256, 320] and "orig_target_sizes" int64 [1, 2] that
                      scales the normalised boxes as the authors' postprocessor does; "labels",
                      "boxes", "scores"
rows_of_five.onnx     "images" float [1, 3, 256, 320]; "output0" [1, 300, 5] (no exporter writes it)
trt_nms.onnx          "images" float [1, 3, 256, 320]; an EfficientNMS_TRT node the CPU runtime lacks
extra_input.onnx      "images" float [1, 3, 256, 320] and "im_info" float [1, 3], which no exporter the
                      plugin knows fills

Usage: make_input_fixture_models.py OUTPUT_DIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WIDTH = 320
HEIGHT = 256
HALF_BOX = 32.0


class Graph:
    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, prefix):
        self.count += 1
        return "%s_%d" % (prefix, self.count)

    def constant(self, values, dtype=np.float32):
        name = self.name("c")
        self.initializers.append(numpy_helper.from_array(np.array(values, dtype), name))
        return name

    def op(self, kind, inputs, **attributes):
        output = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [output], **attributes))
        return output

    def named(self, kind, inputs, output, **attributes):
        self.nodes.append(helper.make_node(kind, inputs, [output], **attributes))
        return output


def detection(g, picture, channels_last, scale, red_channel):
    """picture: the input converted to float. Returns scalars cx, cy and score."""
    if channels_last:
        picture = g.op("Transpose", [picture], perm=[0, 3, 1, 2])
    picture = g.op("Mul", [picture, g.constant(scale)])
    channels = [g.name("channel") for _ in range(3)]
    g.nodes.append(helper.make_node("Split", [picture], channels, axis=1))
    red = channels[red_channel]
    blue = channels[2 - red_channel]
    green = channels[1]
    is_red = g.op("And", [g.op("Greater", [red, g.constant(128.0)]), g.op("Less", [green, g.constant(64.0)])])
    is_red = g.op("And", [is_red, g.op("Less", [blue, g.constant(64.0)])])
    mask = g.op("Cast", [is_red], to=TensorProto.FLOAT)
    ones = g.op("Add", [g.op("Mul", [mask, g.constant(0.0)]), g.constant(1.0)])
    xs = g.op("Sub", [g.op("CumSum", [ones, g.constant(3, np.int64)]), g.constant(1.0)])
    ys = g.op("Sub", [g.op("CumSum", [ones, g.constant(2, np.int64)]), g.constant(1.0)])
    count = g.op("ReduceSum", [mask], keepdims=0)
    divisor = g.op("Max", [count, g.constant(1.0)])
    cx = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, xs])], keepdims=0), divisor])
    cy = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, ys])], keepdims=0), divisor])
    score = g.op("Mul", [g.op("Min", [count, g.constant(1.0)]), g.constant(0.9)])
    return cx, cy, score


def vector(g, scalars):
    """Scalars into a float vector [len(scalars)]."""
    return g.op("Concat", [g.op("Unsqueeze", [s, g.constant([0], np.int64)]) for s in scalars], axis=0)


def corners(g, cx, cy):
    return [g.op("Sub", [cx, g.constant(HALF_BOX)]), g.op("Sub", [cy, g.constant(HALF_BOX)]),
            g.op("Add", [cx, g.constant(HALF_BOX)]), g.op("Add", [cy, g.constant(HALF_BOX)])]


def padded_rows(g, row, width):
    """One row [width] then 299 rows of zeros: [1, 300, width]."""
    first = g.op("Reshape", [row, g.constant([1, 1, width], np.int64)])
    return g.op("Concat", [first, g.constant(np.zeros((1, 299, width)))], axis=1)


def save(g, name, inputs, outputs, path, opsets=None):
    graph = helper.make_graph(g.nodes, name, inputs, outputs, g.initializers)
    model = helper.make_model(graph, opset_imports=opsets or [helper.make_opsetid("", 13)],
                              producer_name="vek tests")
    model.ir_version = 7
    if opsets is None:
        onnx.checker.check_model(model)
    onnx.save(model, os.path.join(path, name + ".onnx"))


def image_input(name, element, shape):
    return helper.make_tensor_value_info(name, element, shape)


def end_to_end(path, name, element, shape, channels_last=False, scale=255.0, red_channel=0,
               output_element=TensorProto.FLOAT, output_rows=6, output_shape=None):
    g = Graph()
    picture = "images" if element == TensorProto.FLOAT else g.op("Cast", ["images"], to=TensorProto.FLOAT)
    cx, cy, score = detection(g, picture, channels_last, scale, red_channel)
    values = corners(g, cx, cy) + [score, g.constant(0.0)]
    rows = padded_rows(g, vector(g, values[:output_rows]), output_rows)
    if output_element == TensorProto.FLOAT16:
        g.named("Cast", [rows], "output0", to=TensorProto.FLOAT16)
    else:
        g.named("Identity", [rows], "output0")
    save(g, name, [image_input("images", element, shape)],
         [helper.make_tensor_value_info("output0", output_element, output_shape or [1, 300, output_rows])], path)


def yolo_nas(path):
    g = Graph()
    picture = g.op("Cast", ["input"], to=TensorProto.FLOAT)
    cx, cy, score = detection(g, picture, False, 1.0, 0)
    box = vector(g, corners(g, cx, cy))
    g.named("Concat", [g.op("Reshape", [box, g.constant([1, 1, 4], np.int64)]),
                       g.constant(np.full((1, 299, 4), -1.0))], "pred_boxes", axis=1)
    g.named("Concat", [g.op("Reshape", [score, g.constant([1, 1], np.int64)]),
                       g.constant(np.full((1, 299), -1.0))], "pred_scores", axis=1)
    g.named("Identity", [g.constant(np.concatenate([[[0]], np.full((1, 299), -1)], axis=1), np.int64)],
            "pred_classes")
    found = g.op("Cast", [g.op("Ceil", [g.op("Min", [score, g.constant(1.0)])])], to=TensorProto.INT64)
    g.named("Reshape", [found, g.constant([1, 1], np.int64)], "num_predictions")
    save(g, "yolo_nas_uint8", [image_input("input", TensorProto.UINT8, [1, 3, HEIGHT, WIDTH])],
         [helper.make_tensor_value_info("num_predictions", TensorProto.INT64, [1, 1]),
          helper.make_tensor_value_info("pred_boxes", TensorProto.FLOAT, [1, 300, 4]),
          helper.make_tensor_value_info("pred_scores", TensorProto.FLOAT, [1, 300]),
          helper.make_tensor_value_info("pred_classes", TensorProto.INT64, [1, 300])], path)


def rtdetr(path):
    g = Graph()
    cx, cy, score = detection(g, "images", False, 255.0, 0)
    # Normalised corners times [w, h, w, h] taken from orig_target_sizes, as the authors' postprocessor.
    normalised = vector(g, [g.op("Div", [c, g.constant(size)])
                            for c, size in zip(corners(g, cx, cy), [WIDTH, HEIGHT, WIDTH, HEIGHT])])
    sizes = g.op("Cast", ["orig_target_sizes"], to=TensorProto.FLOAT)
    scale = g.op("Reshape", [g.op("Tile", [sizes, g.constant([1, 2], np.int64)]), g.constant([4], np.int64)])
    g.named("Identity", [padded_rows(g, g.op("Mul", [normalised, scale]), 4)], "boxes")
    g.named("Concat", [g.op("Reshape", [score, g.constant([1, 1], np.int64)]), g.constant(np.zeros((1, 299)))],
            "scores", axis=1)
    g.named("Identity", [g.constant(np.zeros((1, 300)), np.int64)], "labels")
    save(g, "rtdetr", [image_input("images", TensorProto.FLOAT, [1, 3, HEIGHT, WIDTH]),
                       image_input("orig_target_sizes", TensorProto.INT64, [1, 2])],
         [helper.make_tensor_value_info("labels", TensorProto.INT64, [1, 300]),
          helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, 300, 4]),
          helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 300])], path)


def trt_nms(path):
    g = Graph()
    g.named("EfficientNMS_TRT", ["images"], "num_dets", domain="TRT", plugin_version="1")
    save(g, "trt_nms", [image_input("images", TensorProto.FLOAT, [1, 3, HEIGHT, WIDTH])],
         [helper.make_tensor_value_info("num_dets", TensorProto.INT32, [1, 1])], path,
         opsets=[helper.make_opsetid("", 13), helper.make_opsetid("TRT", 1)])


def extra_input(path):
    g = Graph()
    cx, cy, score = detection(g, "images", False, 255.0, 0)
    row = vector(g, corners(g, cx, cy) + [score, g.op("ReduceSum", ["im_info"], keepdims=0)])
    g.named("Identity", [padded_rows(g, row, 6)], "output0")
    save(g, "extra_input", [image_input("images", TensorProto.FLOAT, [1, 3, HEIGHT, WIDTH]),
                            image_input("im_info", TensorProto.FLOAT, [1, 3])],
         [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 300, 6])], path)


def main():
    path = sys.argv[1]
    os.makedirs(path, exist_ok=True)
    planar = [1, 3, HEIGHT, WIDTH]
    yolo_nas(path)
    end_to_end(path, "nhwc_uint8", TensorProto.UINT8, [1, HEIGHT, WIDTH, 3], channels_last=True, scale=1.0)
    end_to_end(path, "dynamic", TensorProto.FLOAT, ["batch", 3, "height", "width"],
               output_shape=["batch", 300, 6])
    end_to_end(path, "half", TensorProto.FLOAT16, planar, output_element=TensorProto.FLOAT16)
    end_to_end(path, "bgr", TensorProto.FLOAT, planar, red_channel=2)
    end_to_end(path, "rows_of_five", TensorProto.FLOAT, planar, output_rows=5)
    rtdetr(path)
    trt_nms(path)
    extra_input(path)


if __name__ == "__main__":
    main()
