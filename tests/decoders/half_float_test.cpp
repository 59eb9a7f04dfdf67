// Half-precision conversions: the scalar routines against the F16C instructions on every half and
// on floats chosen to hit each rounding case, and against values worked out by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "utils/half_float.h"

namespace {

using namespace vekai;

TEST(HalfFloat, WorkedValues) {
    struct Case {
        float value;
        uint16_t half;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65520.0f, 0x7C00},  // halfway to the next binade: ties to even rounds up to infinity
        {65519.99f, 0x7BFF},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {6.103515625e-05f, 0x0400},          // smallest normal
        {5.9604644775390625e-08f, 0x0001},   // smallest subnormal
        {2.98023223876953125e-08f, 0x0000},  // half of it: tie to even gives 0
        {4.4703483581542969e-08f, 0x0001},   // three quarters of it rounds up
        {1.00048828125f, 0x3C00},            // 1 + half an ulp: tie to even stays at 1
        {1.00146484375f, 0x3C02},            // 1 + 1.5 ulp: tie to even goes to 1 + 2 ulp
        {0.333251953125f, 0x3555},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    }
    EXPECT_EQ(halfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(halfToFloat(0x0001), 5.9604644775390625e-08f);
    EXPECT_EQ(halfToFloat(0x03FF), 6.097555160522461e-05f);
    EXPECT_EQ(halfToFloat(0xFBFF), -65504.0f);
    EXPECT_TRUE(std::isnan(halfToFloat(0x7E00)));
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(0x7FC00000u)) &&
                floatToHalf(std::bit_cast<float>(0x7FC00000u)) == 0x7E00);
}

TEST(HalfFloat, EveryHalfRoundTripsAndBothRoadsAgree) {
    std::vector<uint16_t> halves(65536);
    for (uint32_t i = 0; i < 65536; ++i) {
        halves[i] = static_cast<uint16_t>(i);
    }
    std::vector<float> scalar(halves.size());
    halvesToFloats_scalar(halves.data(), scalar.data(), halves.size());
    std::vector<uint16_t> back(halves.size());
    floatsToHalves_scalar(scalar.data(), back.data(), scalar.size());
    for (uint32_t i = 0; i < 65536; ++i) {
        // Signalling NaNs come back quiet, as the instructions make them.
        const bool nan = (i & 0x7C00u) == 0x7C00u && (i & 0x3FFu) != 0;
        ASSERT_EQ(back[i], nan ? (i | 0x200u) : i) << std::hex << i;
    }
    if (!cpuHasF16C()) {
        GTEST_SKIP() << "This processor has no F16C instructions; only the scalar road was checked.";
    }
    std::vector<float> f16c(halves.size());
    halvesToFloats_f16c(halves.data(), f16c.data(), halves.size());
    std::vector<uint16_t> backF16c(halves.size());
    floatsToHalves_f16c(f16c.data(), backF16c.data(), f16c.size());
    for (uint32_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(f16c[i]), std::bit_cast<uint32_t>(scalar[i])) << std::hex << i;
        ASSERT_EQ(backF16c[i], back[i]) << std::hex << i;
    }
}

// Floats around every half: exact halves, the ties between neighbours (to even), a bit either side of
// the ties, subnormals, overflow, infinities and NaNs with payloads; then random bit patterns.
TEST(HalfFloat, FloatsToHalvesAgreeBitForBit) {
    if (!cpuHasF16C()) {
        GTEST_SKIP() << "This processor has no F16C instructions to compare with.";
    }
    std::vector<float> values;
    for (uint32_t i = 0; i < 0x7C00u; ++i) {
        const float low = halfToFloat(static_cast<uint16_t>(i));
        const float high = halfToFloat(static_cast<uint16_t>(i + 1));
        const float tie = low + (high - low) / 2;
        for (float value : {low, tie, std::nextafter(tie, 0.0f), std::nextafter(tie, 1e9f)}) {
            values.push_back(value);
            values.push_back(-value);
        }
    }
    std::mt19937 random(20261213);
    for (int i = 0; i < 2'000'000; ++i) {
        values.push_back(std::bit_cast<float>(static_cast<uint32_t>(random())));
    }
    for (uint32_t payload : {0x7F800001u, 0x7FBFFFFFu, 0x7FC00000u, 0xFFC12345u, 0x7F802000u, 0x00000001u,
                             0x007FFFFFu, 0x33000000u, 0x33000001u, 0x477FF000u, 0x477FEFFFu}) {
        values.push_back(std::bit_cast<float>(payload));
    }
    std::vector<uint16_t> scalar(values.size());
    std::vector<uint16_t> f16c(values.size());
    floatsToHalves_scalar(values.data(), scalar.data(), values.size());
    floatsToHalves_f16c(values.data(), f16c.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(scalar[i], f16c[i]) << std::hex << std::bit_cast<uint32_t>(values[i]);
    }
    // The whole-buffer entry point takes one of the two roads, so it agrees too.
    std::vector<uint16_t> dispatched(values.size());
    floatsToHalves(values.data(), dispatched.data(), values.size());
    EXPECT_EQ(dispatched, scalar);
}

}  // namespace
