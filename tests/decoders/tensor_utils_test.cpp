/*
 * Unit tests for the tensor utilities: parsing element type names, element sizes per type id,
 * allocating, filling and freeing tensor sets, listing a set's entries, validating one tensor's
 * shape, type and byte size, and widening float16 entries to float32. Sets come from
 * allocate_tensors and get entries through fill_tensor. They are released either by free_tensors,
 * which empties the set but leaves its id, or by the TensorsPtr deleter. The check and widening
 * tests build deliberately inconsistent tensors and assert which TensorFault or untouched state
 * results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/tensor_utils.h"

namespace {

struct TypeNameCase {
    const char* name;
    TensorElementType type;
};

// Matching is exact: only lowercase C-style spellings and all-caps names are accepted, while mixed
// case, a trailing space, an empty name and unknown words all give TENSOR_TYPE_UNDEFINED.
TEST(TensorElementTypes, AcceptsExactlyTheListedSpellings) {
    const TypeNameCase cases[] = {
        {"float32", TENSOR_TYPE_FLOAT32},   {"float", TENSOR_TYPE_FLOAT32},
        {"FLOAT", TENSOR_TYPE_FLOAT32},     {"uint8_t", TENSOR_TYPE_UINT8},
        {"UINT8", TENSOR_TYPE_UINT8},       {"int8_t", TENSOR_TYPE_INT8},
        {"INT8", TENSOR_TYPE_INT8},         {"uint16_t", TENSOR_TYPE_UINT16},
        {"UINT16", TENSOR_TYPE_UINT16},     {"int16_t", TENSOR_TYPE_INT16},
        {"INT16", TENSOR_TYPE_INT16},       {"int32_t", TENSOR_TYPE_INT32},
        {"int", TENSOR_TYPE_INT32},         {"INT32", TENSOR_TYPE_INT32},
        {"int64_t", TENSOR_TYPE_INT64},     {"INT64", TENSOR_TYPE_INT64},
        {"bool", TENSOR_TYPE_BOOL},         {"BOOL", TENSOR_TYPE_BOOL},
        {"double", TENSOR_TYPE_DOUBLE},     {"DOUBLE", TENSOR_TYPE_DOUBLE},
        {"uint32_t", TENSOR_TYPE_UINT32},   {"UINT32", TENSOR_TYPE_UINT32},
        {"uint64_t", TENSOR_TYPE_UINT64},   {"UINT64", TENSOR_TYPE_UINT64},
        {"Float", TENSOR_TYPE_UNDEFINED},   {"INT", TENSOR_TYPE_UNDEFINED},
        {"boolean", TENSOR_TYPE_UNDEFINED}, {"", TENSOR_TYPE_UNDEFINED},
        {"float ", TENSOR_TYPE_UNDEFINED},  {"string", TENSOR_TYPE_UNDEFINED},
        {"float16", TENSOR_TYPE_FLOAT16},   {"FLOAT16", TENSOR_TYPE_FLOAT16},
        {"Float16", TENSOR_TYPE_UNDEFINED}, {"half", TENSOR_TYPE_UNDEFINED},
    };
    for (const TypeNameCase& c : cases) {
        EXPECT_EQ(get_tensor_type_from_string(c.name), c.type) << c.name;
    }
}

// Ids outside the listed range, -1 and 1000, are expected to fall back to 4 bytes, like several
// listed ids.
TEST(TensorElementTypes, SizesFollowTheTable) {
    const std::pair<int32_t, size_t> cases[] = {{-1, 4}, {0, 4},  {1, 4},  {2, 1},  {3, 1},   {4, 2},
                                                {5, 2},  {6, 4},  {7, 8},  {8, 1},  {9, 1},   {10, 2},
                                                {11, 8}, {12, 4}, {13, 8}, {14, 4}, {1000, 4}};
    for (const auto& [type, size] : cases) {
        EXPECT_EQ(get_type_size(type), size) << type;
    }
}

TEST(TensorSets, FreeTensorsReleasesEntriesAndArray) {
    // The first argument comes back as the set's id after freeing; both entries are filled with
    // the same two-by-three shape.
    TensorsPtr set = allocate_tensors(3, 2);
    const int32_t shape[] = {2, 3};
    const float values[6] = {1, 2, 3, 4, 5, 6};
    fill_tensor(set->tensors[0], "a", TENSOR_TYPE_FLOAT32, shape, values, sizeof(values));
    // Null source data still allocates the declared size, and the test expects that memory zeroed,
    // checked on the last float.
    fill_tensor(set->tensors[1], "b", TENSOR_TYPE_FLOAT32, shape, nullptr, sizeof(values));
    EXPECT_STREQ(set->tensors[0].name, "a");
    EXPECT_EQ(std::memcmp(set->tensors[0].data, values, sizeof(values)), 0);
    EXPECT_EQ(static_cast<const float*>(set->tensors[1].data)[5], 0.0f);

    // free_tensors releases the entries and the array but not the set itself, which TensorsPtr
    // still owns, so the fields can be read afterwards.
    free_tensors(set.get());
    EXPECT_EQ(set->count, 0);
    EXPECT_EQ(set->tensors, nullptr);
    EXPECT_EQ(set->id, 3);
}

TEST(TensorSets, FreeTensorsWithZeroCountStillFreesTheArray) {
    // Built by hand with malloc and calloc to reach a set whose count is 0 while its array is
    // non-null. The array must be released anyway, and TensorsDeleter then frees the struct.
    auto* set = static_cast<Tensors*>(std::malloc(sizeof(Tensors)));
    set->id = 1;
    set->count = 0;
    set->tensors = static_cast<Tensor*>(std::calloc(4, sizeof(Tensor)));
    free_tensors(set);
    EXPECT_EQ(set->tensors, nullptr);
    EXPECT_EQ(set->count, 0);
    TensorsDeleter()(set);
}

TEST(TensorSets, NullSetIsIgnored) {
    // Both calls must return quietly on null.
    free_tensors(nullptr);
    TensorsDeleter()(nullptr);
}

// A null set, a null array with a positive count and a negative count all yield no entries, so
// callers can loop without checking first.
TEST(TensorSets, EntriesOfUnusableSetsAreEmpty) {
    Tensor entry{};
    Tensors withoutArray{1, 3, nullptr};
    Tensors negativeCount{1, -2, &entry};
    Tensors oneEntry{1, 1, &entry};
    EXPECT_TRUE(tensor_entries(nullptr).empty());
    EXPECT_TRUE(tensor_entries(&withoutArray).empty());
    EXPECT_TRUE(tensor_entries(&negativeCount).empty());
    EXPECT_EQ(tensor_entries(&oneEntry).size(), 1u);
}

struct CheckCase {
    const char* what;
    TensorElementType type;
    std::vector<int32_t> shape;
    int32_t rank;  // -1: the shape's size
    bool withShape;
    bool withData;
    // Declared byte size of the data.
    uint64_t size;
    TensorFault expected;
};

TEST(TensorChecks, ShapeTypeAndSizeMustAgree) {
    // Each case reaches its fault with otherwise valid fields, which fixes the order of checks: a
    // missing data pointer is reported before size, and a negative dimension before the byte
    // count, even though 24 bytes would fit the product. A float32 {2, 3} tensor needs 6 * 4 = 24
    // bytes, so 20 and 28 mismatch, and int64 needs 48. A zero dimension means zero bytes, with or
    // without data, and four dimensions of 65536 make 2^64 elements and overflow.
    const CheckCase cases[] = {
        {"float matrix", TENSOR_TYPE_FLOAT32, {2, 3}, -1, true, true, 24, TensorFault::None},
        {"scalar", TENSOR_TYPE_INT64, {}, 0, false, true, 8, TensorFault::None},
        {"uint8 vector", TENSOR_TYPE_UINT8, {5}, -1, true, true, 5, TensorFault::None},
        {"no data", TENSOR_TYPE_FLOAT32, {2, 3}, -1, true, false, 24, TensorFault::NoData},
        {"negative rank", TENSOR_TYPE_FLOAT32, {2, 3}, -3, true, true, 24, TensorFault::NegativeRank},
        {"no shape", TENSOR_TYPE_FLOAT32, {}, 2, false, true, 24, TensorFault::NoShape},
        {"zero dimension", TENSOR_TYPE_FLOAT32, {2, 0}, -1, true, true, 0, TensorFault::None},
        {"zero dimension without data",
         TENSOR_TYPE_FLOAT32,
         {1, 0, 6},
         -1,
         true,
         false,
         0,
         TensorFault::None},
        {"zero dimension with data",
         TENSOR_TYPE_FLOAT32,
         {1, 0, 6},
         -1,
         true,
         true,
         24,
         TensorFault::SizeMismatch},
        {"negative dimension",
         TENSOR_TYPE_FLOAT32,
         {-2, -3},
         -1,
         true,
         true,
         24,
         TensorFault::NegativeDimension},
        {"overflowing shape",
         TENSOR_TYPE_FLOAT32,
         {65536, 65536, 65536, 65536},
         -1,
         true,
         true,
         16,
         TensorFault::SizeOverflow},
        {"short data", TENSOR_TYPE_FLOAT32, {2, 3}, -1, true, true, 20, TensorFault::SizeMismatch},
        {"long data", TENSOR_TYPE_FLOAT32, {2, 3}, -1, true, true, 28, TensorFault::SizeMismatch},
        {"element size counts", TENSOR_TYPE_INT64, {2, 3}, -1, true, true, 24, TensorFault::SizeMismatch},
    };
    // 64 bytes covers every declared size in the table, so any non-null data pointer is backed by
    // memory.
    std::vector<uint8_t> buffer(64);
    for (const CheckCase& c : cases) {
        std::vector<int32_t> shape = c.shape;
        Tensor entry{};
        entry.type = c.type;
        // rank -1 takes the shape's length; an explicit rank, such as 2 with no shape or -3,
        // exercises the rank checks.
        entry.rank = c.rank == -1 ? static_cast<int32_t>(shape.size()) : c.rank;
        entry.shape = c.withShape ? shape.data() : nullptr;
        entry.size = c.size;
        entry.data = c.withData ? buffer.data() : nullptr;
        EXPECT_EQ(check_tensor(entry), c.expected) << c.what;
    }
}

// Float16 outputs reach decoders and external processors as float32; an entry whose data does not
// match its shape is left as it came, for the readers' own checks to refuse.
TEST(TensorSets, HalfEntriesAreWidenedToFloats) {
    // Three entries: a valid half pair, a float pair that must stay untouched, and a half entry
    // whose 2 bytes are too few for its two elements.
    TensorsPtr set = allocate_tensors(5, 3);
    const int32_t pair[] = {1, 2};
    const uint16_t halves[] = {0x3C00, 0xC100};  // 1.0, -2.5
    const float floats[] = {7.0f, 8.0f};
    fill_tensor(set->tensors[0], "half", TENSOR_TYPE_FLOAT16, pair, halves, sizeof(halves));
    fill_tensor(set->tensors[1], "float", TENSOR_TYPE_FLOAT32, pair, floats, sizeof(floats));
    fill_tensor(set->tensors[2], "short", TENSOR_TYPE_FLOAT16, pair, halves, sizeof(uint16_t));
    widen_half_tensors(set.get());
    const Tensor& half = set->tensors[0];
    EXPECT_EQ(half.type, TENSOR_TYPE_FLOAT32);
    // Widening doubles the byte size and keeps rank and shape.
    ASSERT_EQ(half.size, 2 * sizeof(float));
    EXPECT_EQ(static_cast<const float*>(half.data)[0], 1.0f);
    EXPECT_EQ(static_cast<const float*>(half.data)[1], -2.5f);
    EXPECT_EQ(std::vector<int32_t>(half.shape, half.shape + half.rank), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(std::memcmp(set->tensors[1].data, floats, sizeof(floats)), 0);
    EXPECT_EQ(set->tensors[2].type, TENSOR_TYPE_FLOAT16);
    EXPECT_EQ(set->tensors[2].size, sizeof(uint16_t));
    // A null set is ignored.
    widen_half_tensors(nullptr);
}

}  // namespace
