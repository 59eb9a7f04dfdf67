#!/usr/bin/python3
"""Writes seeds of the raw_decoders fuzz target for the exporters' layouts (end-to-end rows, detection
lists, DETR queries, legacy NanoDet maps, YOLOX), encoded in the order in which the target consumes its
input; keep it in step with raw_decoders_fuzz.cpp.

Usage: raw_decoders_seeds.py OUTPUT_DIR   (fuzz/corpus/raw_decoders)
"""
import hashlib, os, struct, sys

NAMES = ["output0","output","boxes","scores","classes","labels","num_det","cls","dis","reg","logits","box","score",
 "pred_logits","pred_boxes","dets","label","box_encoding","class_predictions","detection_boxes","detection_scores",
 "detection_classes","num_detections","pred_labels","det_boxes","det_scores","det_classes","num_dets","pred_scores",
 "pred_classes","num_predictions","cls_pred_stride_8","dis_pred_stride_8","raw_detection_boxes",""]
TYPES = {"f32": 1, "i32": 6, "i64": 7}
SIZES = {1: 4, 6: 4, 7: 8}

class Enc:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # consumed from the end, in order
    def int_in_range(self, lo, hi, value):
        rng = hi - lo
        nbytes = 0
        while nbytes < 8 and (rng >> (nbytes * 8)) > 0:
            nbytes += 1
        v = value - lo
        assert 0 <= v <= rng
        # first consumed byte is the most significant
        for i in reversed(range(nbytes)):
            self.back.append((v >> (8 * i)) & 0xFF)
    def boolean(self, b):
        self.back.append(1 if b else 0)
    def u32(self, v):
        for i in reversed(range(4)):
            self.back.append((v >> (8 * i)) & 0xFF)
    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))

def encode(arch, warnings, entries, width=640, height=640, conf=0.3, iou=0.45):
    e = Enc()
    e.int_in_range(0, 11, arch)
    e.boolean(warnings)
    for t in (conf, iou):
        e.int_in_range(0, 7, 2)
        e.u32(int(t * 0xFFFFFFFF))
    e.int_in_range(-1, 4096, width)
    e.int_in_range(-1, 4096, height)
    e.int_in_range(0, 8, len(entries))
    e.u32(42)
    for entry in entries:
        name, typ, dims, pattern = entry[:4]
        explicit = entry[4] if len(entry) > 4 else None
        e.int_in_range(0, len(NAMES), NAMES.index(name))
        t = TYPES[typ]
        e.int_in_range(0, 14, t)
        e.int_in_range(0, 5, len(dims))
        elements = 1
        for d in dims:
            if -1 <= d <= 4:
                e.boolean(True); e.int_in_range(-1, 4, d)
            else:
                e.boolean(False); e.int_in_range(-2, 9000, d)
            elements *= max(d, 0) if d > 0 else 1
        size = elements * SIZES[t]
        if explicit is not None:
            e.int_in_range(0, 4, 0)
            e.int_in_range(0, 4096, explicit)
        elif size <= (1 << 20):
            e.int_in_range(0, 4, 1)
        e.int_in_range(1, 64, len(pattern))
        e.front += pattern
    return e.data()

f32 = lambda *vs: b"".join(struct.pack("<f", v) for v in vs)
i32 = lambda *vs: b"".join(struct.pack("<i", v) for v in vs)
i64 = lambda *vs: b"".join(struct.pack("<q", v) for v in vs)

seeds = {
    "end_to_end_rows": encode(0, True, [("output0", "f32", [1, 300, 6], f32(10, 20, 90, 120, 0.9, 2))]),
    "end_to_end_empty": encode(0, True, [("output0", "f32", [1, 0, 6], f32(0), 0)]),
    "yolov9_end_to_end": encode(0, False, [("num_dets", "i32", [1, 1], i32(7)), ("det_boxes", "f32", [1, 100, 4], f32(5, 6, 50, 60)),
        ("det_scores", "f32", [1, 100], f32(0.8)), ("det_classes", "i32", [1, 100], i32(3))]),
    "yolo_nas_postprocessed": encode(3, True, [("num_predictions", "i64", [1, 1], i64(5)), ("pred_boxes", "f32", [1, 1000, 4], f32(5, 6, 50, 60)),
        ("pred_scores", "f32", [1, 1000], f32(0.7)), ("pred_classes", "i64", [1, 1000], i64(1))]),
    "rtdetr_labels_boxes_scores": encode(4, True, [("labels", "i64", [1, 300], i64(2)), ("boxes", "f32", [1, 300, 4], f32(5, 6, 50, 60)),
        ("scores", "f32", [1, 300], f32(0.6))]),
    "rtdetr_single_tensor": encode(4, False, [("output0", "f32", [1, 300, 84], f32(0.5, 0.5, 0.2, 0.2, 0.9, 0.1))]),
    "rfdetr_dets_logits": encode(5, True, [("dets", "f32", [1, 300, 4], f32(0.5, 0.5, 0.2, 0.2)), ("labels", "f32", [1, 300, 91], f32(-4, 2, -1))]),
    "ssd_detection_api": encode(6, True, [("detection_boxes", "f32", [1, 100, 4], f32(0.1, 0.2, 0.5, 0.6)),
        ("detection_scores", "f32", [1, 100], f32(0.9)), ("detection_classes", "f32", [1, 100], f32(1)), ("num_detections", "f32", [1], f32(9))]),
    "ssd_torchvision": encode(6, False, [("boxes", "f32", [50, 4], f32(5, 6, 50, 60)), ("scores", "f32", [50], f32(0.9)), ("labels", "i64", [50], i64(1))]),
    "nanodet_legacy_wide_bins": encode(8, True, [("cls_pred_stride_8", "f32", [1, 16, 3], f32(0.9, 0.1, 0.2)), ("dis_pred_stride_8", "f32", [1, 16, 44], f32(1, -1, 2)),
        ("cls", "f32", [1, 4, 3], f32(0.9, 0.1, 0.2)), ("dis", "f32", [1, 4, 44], f32(1, -1, 2))]),
    "yolox_raw": encode(10, True, [("output", "f32", [1, 2100, 85], f32(0.2, 0.3, 0.5, 0.5, 0.9, 0.8, 0.1))], 320, 320),
}
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    path = os.path.join(out, hashlib.sha1(data).hexdigest())
    open(path, "wb").write(data)
    print(name, os.path.basename(path), len(data))
