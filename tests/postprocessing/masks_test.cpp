/*
 * Tests the point-in-polygon check on flat lists of x, y pairs, and
 * PostProcessor::filter_objects_by_masks. The filter keeps or drops each object by where the
 * bottom centre of its bounding box lies relative to inclusive and exclusive polygon masks. Points
 * on an edge, within a small tolerance, count as inside, and exclusion overrides inclusion.
 */
#include <gtest/gtest.h>

#include "corvane/analytics/vekai_masks.h"
#include "corvane/vekai_postprocessor.h"
#include "postprocessing_test_support.h"

namespace {

using vekai::VekAIObjectPtr;

// Polygons are flat coordinate lists with x then y for each vertex; this one is the square (0.2,
// 0.2)-(0.6, 0.6).
const std::vector<float> kSquare{0.2f, 0.2f, 0.6f, 0.2f, 0.6f, 0.6f, 0.2f, 0.6f};
// An L shape: the square (0,0)-(1,1) without its top-right quarter.
const std::vector<float> kConcave{0, 0, 0.5f, 0, 0.5f, 0.5f, 1, 0.5f, 1, 1, 0, 1};

struct PolygonCase {
    const char* label;
    std::vector<float> polygon;
    float x, y;
    bool inside;
};

class PointInPolygon : public testing::TestWithParam<PolygonCase> {};

TEST_P(PointInPolygon, Decides) {
    const PolygonCase& c = GetParam();
    EXPECT_EQ(is_point_in_polygon(c.polygon, c.x, c.y), c.inside) << c.label;
}

// A point within a small tolerance of an edge counts as inside: 0.00005 past the right edge is in,
// while 0.0002 past is out. The point (0.7, 0.6) lies on the bottom edge's line but beyond its
// end, so it is outside. A trailing unpaired value is dropped, and a list without a whole vertex
// contains no point.
INSTANTIATE_TEST_SUITE_P(
    Points, PointInPolygon,
    testing::Values(
        PolygonCase{"centre", kSquare, 0.4f, 0.4f, true}, PolygonCase{"outside", kSquare, 0.7f, 0.4f, false},
        PolygonCase{"on the bottom edge", kSquare, 0.4f, 0.6f, true},
        PolygonCase{"on the left edge", kSquare, 0.2f, 0.3f, true},
        PolygonCase{"on a vertex", kSquare, 0.6f, 0.6f, true},
        PolygonCase{"within the edge tolerance", kSquare, 0.60005f, 0.4f, true},
        PolygonCase{"beyond the edge tolerance", kSquare, 0.6002f, 0.4f, false},
        PolygonCase{"on the line of an edge, past its end", kSquare, 0.7f, 0.6f, false},
        PolygonCase{"concave, in the notch", kConcave, 0.75f, 0.25f, false},
        PolygonCase{"concave, in the body", kConcave, 0.75f, 0.75f, true},
        PolygonCase{"concave, on the inner corner", kConcave, 0.5f, 0.5f, true},
        PolygonCase{"odd trailing value ignored", {0, 0, 1, 0, 1, 1, 0, 1, 0.5f}, 0.5f, 0.5f, true},
        PolygonCase{"no complete vertex", {0.5f}, 0.5f, 0.5f, false}, PolygonCase{"empty", {}, 0, 0, false}),
    CaseName());

// An object whose bottom centre is (x, y): a box of width 0.2 and height 0.1 above that point.
VekAIObjectPtr objectAt(float x, float y) {
    auto object = std::make_shared<VekAIObject_t>();
    // The box's x is x - 0.1 with width 0.2, and its y is y - 0.1 with height 0.1, so its bottom
    // centre is (x - 0.1 + 0.1, y - 0.1 + 0.1) = (x, y).
    object->boundingBox = {x - 0.1f, y - 0.1f, 0.2f, 0.1f};
    return object;
}

// The first field is 0 here and 1 in exclusive, and the cases below rely on 0 meaning an inclusive
// mask.
MaskSettings_t inclusive(std::vector<float> polygon) {
    return {0, std::move(polygon)};
}

MaskSettings_t exclusive(std::vector<float> polygon) {
    return {1, std::move(polygon)};
}

// This square shares the x = 0.6 edge with kSquare, so a point on that edge lies on both masks.
const std::vector<float> kRight{0.6f, 0.2f, 0.9f, 0.2f, 0.9f, 0.6f, 0.6f, 0.6f};

struct MaskCase {
    const char* label;
    std::vector<MaskSettings_t> masks;
    float x, y;
    bool passes;
};

class Masks : public testing::TestWithParam<MaskCase> {};

TEST_P(Masks, JudgeTheBottomCentreOfAnObject) {
    const MaskCase& c = GetParam();
    const std::vector<VekAIObjectPtr> objects{objectAt(c.x, c.y)};
    const auto passed = vekai::PostProcessor::filter_objects_by_masks(objects, c.masks);
    // Each case has a single object, so a result of size 1 means the object passed.
    EXPECT_EQ(passed.size() == 1, c.passes) << c.label;
}

// One containing inclusive mask is enough: (0.8, 0.5) passes through kRight although it lies
// outside kSquare. With no masks at all, every object passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Masks,
    testing::Values(
        MaskCase{"no masks", {}, 0.95f, 0.95f, true},
        MaskCase{"inside an inclusive mask", {inclusive(kSquare)}, 0.4f, 0.5f, true},
        MaskCase{"outside the only inclusive mask", {inclusive(kSquare)}, 0.4f, 0.7f, false},
        MaskCase{"on an inclusive edge", {inclusive(kSquare)}, 0.4f, 0.6f, true},
        MaskCase{"inside the second of two inclusive masks",
                 {inclusive(kSquare), inclusive(kRight)},
                 0.8f,
                 0.5f,
                 true},
        MaskCase{"inside an exclusive mask", {exclusive(kSquare)}, 0.4f, 0.5f, false},
        MaskCase{"on an exclusive edge", {exclusive(kSquare)}, 0.4f, 0.6f, false},
        MaskCase{"outside the only exclusive mask", {exclusive(kSquare)}, 0.4f, 0.7f, true},
        // Exclusion wins over inclusion.
        MaskCase{"inside both kinds", {inclusive(kSquare), exclusive(kSquare)}, 0.4f, 0.5f, false},
        // The shared edge of the two squares belongs to both.
        MaskCase{"on the edge shared with an exclusive mask",
                 {inclusive(kSquare), exclusive(kRight)},
                 0.6f,
                 0.4f,
                 false},
        MaskCase{"inclusive mask without a vertex contains nothing", {inclusive({0.5f})}, 0.5f, 0.5f, false},
        MaskCase{"exclusive mask without a vertex excludes nothing", {exclusive({})}, 0.5f, 0.5f, true}),
    CaseName());

// The bottom centres (0.3, 0.5), (0.5, 0.3) and (0.25, 0.25) lie in kSquare and (0.8, 0.8) does
// not. The survivors are therefore objects 0, 2 and 3, compared as the same pointers and in input
// order.
TEST(Masks, KeepTheOrderOfTheSurvivors) {
    const std::vector<VekAIObjectPtr> objects{objectAt(0.3f, 0.5f), objectAt(0.8f, 0.8f),
                                              objectAt(0.5f, 0.3f), objectAt(0.25f, 0.25f)};
    const auto passed = vekai::PostProcessor::filter_objects_by_masks(objects, {inclusive(kSquare)});
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_EQ(passed[0], objects[0]);
    EXPECT_EQ(passed[1], objects[2]);
    EXPECT_EQ(passed[2], objects[3]);
}

}  // namespace
