/*
 * Checks how architecture names are parsed into postprocessor families and how
 * decodeRawPostprocessorOutput routes each family to its decoder. Name parsing is checked against
 * a table of spellings, with and without the recognised flag. Dispatch is observed through the
 * warning each decoder logs when it is given a set with no tensors. Two further tests show that
 * the width and height reach the decoder in order, and that a null set still yields an empty
 * output set.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvane/raw_postprocessors/raw_postprocessor_dispatch.h"
#include "decoder_test_support.h"

namespace {

using Arch = RawPostprocessingArchitecture;

// One spelling, the family it must map to, and whether the parser must report it as recognised.
struct NameCase {
    const char* name;
    Arch expected;
    bool recognised;
};

TEST(ArchitectureNames, NormalisedNamesMapToFamilies) {
    // The empty name is recognised as AnchorFreeYolo. Names that are not recognised, such as a
    // trailing space or a size suffix like "yolov8n", also fall back to AnchorFreeYolo but must
    // clear the flag.
    const NameCase cases[] = {
        {"yolo11", Arch::AnchorFreeYolo, true},
        {"YOLOv8", Arch::AnchorFreeYolo, true},
        {"yolo_v8", Arch::AnchorFreeYolo, true},
        {"YOLO-V8", Arch::AnchorFreeYolo, true},
        {"yolov9", Arch::AnchorFreeYolo, true},
        {"YOLOv10", Arch::AnchorFreeYolo, true},
        {"yolo12", Arch::AnchorFreeYolo, true},
        {"yolov5", Arch::AnchorBasedYolo, true},
        {"YOLOv6", Arch::AnchorBasedYolo, true},
        {"yolo-v7", Arch::AnchorBasedYolo, true},
        {"YOLO26", Arch::Yolo26, true},
        {"YOLO-NAS", Arch::YoloNas, true},
        {"yolo_nas", Arch::YoloNas, true},
        {"YoloNas", Arch::YoloNas, true},
        {"RT-DETR", Arch::RtDetr, true},
        {"rf_detr", Arch::RfDetr, true},
        {"SSD", Arch::Ssd, true},
        {"SSDLite", Arch::Ssd, true},
        {"MobileDet-V2", Arch::Ssd, true},
        {"mobiledetv3", Arch::Ssd, true},
        {"EfficientDet", Arch::EfficientDet, true},
        {"NanoDet", Arch::NanoDet, true},
        {"YOLO8-DeepX", Arch::Yolo8Deepx, true},
        {"", Arch::AnchorFreeYolo, true},
        {"YOLOX", Arch::YoloX, true},
        {"yolov8n", Arch::AnchorFreeYolo, false},
        {"ssd ", Arch::AnchorFreeYolo, false},
        {"-", Arch::AnchorFreeYolo, false},
    };
    for (const NameCase& c : cases) {
        // Starting the flag at the opposite of the expected value proves the parser writes it in
        // both directions rather than leaving it untouched.
        bool recognised = !c.recognised;
        EXPECT_EQ(vekai_parse_raw_postprocessing_architecture(c.name, &recognised), c.expected) << c.name;
        EXPECT_EQ(recognised, c.recognised) << c.name;
        // The form without the flag pointer must give the same family.
        EXPECT_EQ(vekai_parse_raw_postprocessing_architecture(c.name), c.expected) << c.name;
    }
}

// Held as an int so that values outside the enum, such as 12 and -1, can be cast and sent to the
// dispatch.
struct DispatchCase {
    int architecture;
    const char* expectedLine;
};

// An empty set makes every decoder name itself in its refusal, which shows where the dispatch went.
TEST(RawDispatch, EachArchitectureReachesItsDecoder) {
    const DispatchCase cases[] = {
        {0, "Warning! [AnchorFreeYolo] No FLOAT tensor found in input.\n"},
        {1, "Warning! [AnchorBasedYolo] No FLOAT tensor found in input.\n"},
        {2, "Warning! [YOLO26] No FLOAT tensor found in input.\n"},
        {3, "Warning! [YOLO-NAS] Could not locate required tensors (boxes=-1, scores=-1).\n"},
        {4, "Warning! [RT-DETR] Could not identify a logits/boxes pair.\n"},
        {5, "Warning! [RF-DETR] Could not locate all required tensors (scores=-1, boxes=-1, labels=-1).\n"},
        {6, "Warning! [SSD] Could not locate required tensors (boxes=-1, scores=-1).\n"},
        {7, "Warning! [EfficientDet] Could not locate required tensors (boxes=-1, scores=-1, classes=-1).\n"},
        {8, "Warning! [NanoDet] No input tensors.\n"},
        {9, "Warning! [YOLOv8-DeepX] Expected exactly 6 output tensors (3 reg/cls pairs), got 0.\n"},
        {10, "Warning! [YOLOX] No FLOAT tensor found in input.\n"},
        {12, "Warning! [RawPostprocessor] Unknown architecture 12.\n"},
        {-1, "Warning! [RawPostprocessor] Unknown architecture -1.\n"},
    };
    for (const DispatchCase& c : cases) {
        // A fresh empty set and log capture for each case keep one decoder's warning from
        // satisfying a later case.
        TensorsPtr empty = makeSet({});
        LogCapture log;
        TensorsPtr decoded = decodeRawPostprocessorOutput(static_cast<Arch>(c.architecture), empty.get(),
                                                          0.25f, 0.45f, 640, 640);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->count, 0);
        // The empty result still carries the request id that makeSet gave the input.
        EXPECT_EQ(decoded->id, kRequestId);
        EXPECT_NE(log.text().find(c.expectedLine), std::string::npos) << c.architecture << ": " << log.text();
    }
}

// One RT-DETR query with a centre box of 0.5, 0.5 and size 0.5, 0.5 at 640 x 320 gives corners
// 160, 80, 480, 240. Swapped dimensions would give 80, 160, 240, 480.
TEST(RawDispatch, PassesWidthAndHeightInOrder) {
    const std::vector<float> logits = {5.0f, 0.0f};
    const std::vector<float> boxes = {0.5f, 0.5f, 0.5f, 0.5f};
    TensorsPtr set =
        makeSet({floatTensor("pred_logits", {1, 1, 2}, logits), floatTensor("pred_boxes", {1, 1, 4}, boxes)});
    const reference::Rows rows =
        decodedRows(decodeRawPostprocessorOutput(Arch::RtDetr, set.get(), 0.5f, 0.45f, 640, 320).get());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], 160.0f);
    EXPECT_EQ(rows[0][1], 80.0f);
    EXPECT_EQ(rows[0][2], 480.0f);
    EXPECT_EQ(rows[0][3], 240.0f);
}

// With no input set there is no request id to copy, so the output id is 0.
TEST(RawDispatch, NullSetGivesEmptyOutput) {
    for (int architecture = 0; architecture <= 10; ++architecture) {
        TensorsPtr decoded =
            decodeRawPostprocessorOutput(static_cast<Arch>(architecture), nullptr, 0.25f, 0.45f, 640, 640);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->count, 0);
        EXPECT_EQ(decoded->id, 0);
    }
}

}  // namespace
