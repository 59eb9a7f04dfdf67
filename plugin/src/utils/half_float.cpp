/*
 * Converts between IEEE binary32 and binary16 bit patterns, one value at a time in portable code
 * or eight at a time with F16C instructions. The buffer routines ask cpuHasF16C, whose probe runs
 * once and is cached, and use one road for the whole call. Both round to nearest, ties to even, so
 * the scalar code rebuilds that rounding, overflow to infinity, subnormals and NaN handling bit by
 * bit.
 */
#include "utils/half_float.h"

#include <cpuid.h>
#include <immintrin.h>

#include <bit>

namespace vekai {

namespace {

// False when CPUID leaf 1 is unavailable, when F16C, OSXSAVE or AVX is absent, or when XCR0 lacks
// either of the XMM and YMM state bits (bits 1 and 2).
bool probeF16C() {
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    // F16C works on XMM registers, which the operating system must save (OSXSAVE and AVX state).
    const bool f16c = (ecx & bit_F16C) != 0;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    if (!f16c || !osxsave || !avx) {
        return false;
    }
    unsigned int xcrLow = 0;
    unsigned int xcrHigh = 0;
    // xgetbv runs only after OSXSAVE was seen, since the instruction faults when the operating
    // system has not enabled it.
    __asm__("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
    return (xcrLow & 0x6) == 0x6;
}

}  // namespace

uint16_t floatToHalf(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t mantissa = bits & 0x7FFFFFu;
    // All-ones exponent: infinity keeps its sign as 0x7C00; NaN sets the half quiet bit and keeps
    // the top ten mantissa bits, so it can never turn into infinity.
    if (exponent == 0xFF) {
        if (mantissa == 0) {
            return sign | 0x7C00u;
        }
        return static_cast<uint16_t>(sign | 0x7E00u | (mantissa >> 13));
    }
    // Unbiased exponent e: half normals hold e in [-14, 15].
    const int32_t e = static_cast<int32_t>(exponent) - 127;
    // Example: 65536.0f has e 16 and becomes infinity; 1.0f has e 0, giving half exponent 15 and
    // bits 0x3C00.
    if (e > 15) {
        return sign | 0x7C00u;
    }
    uint32_t significand = 0;
    int32_t shift = 0;
    uint32_t halfExponent = 0;
    if (e >= -14) {
        significand = mantissa;
        shift = 13;
        halfExponent = static_cast<uint32_t>(e + 15);
    } else {
        // Below 2^-25 the value is under half the smallest subnormal half, 2^-24, so it becomes a
        // signed zero; exactly 2^-25 goes on and ties to even zero, anything above it rounds up to
        // 0x0001.
        if (e < -25) {
            return sign;
        }
        // Subnormal half: the implicit bit joins the significand, shifted to an exponent of -14.
        significand = mantissa | 0x800000u;
        // Example: e -20 gives shift 19, so the 24-bit significand keeps its top 5 bits as a half
        // mantissa of 16 to 31 units of 2^-24.
        shift = 13 + (-14 - e);
        halfExponent = 0;
    }
    // Exponent and truncated significand are joined before rounding so that an increment can carry
    // straight from the mantissa into the exponent.
    uint32_t result = (halfExponent << 10) | (significand >> shift);
    const uint32_t remainder = significand & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1);
    // Example for a normal value: shift 13 makes halfway 0x1000; a remainder of exactly 0x1000
    // rounds up only when the kept lowest bit is odd.
    if (remainder > halfway || (remainder == halfway && (result & 1u) != 0)) {
        // A carry out of the mantissa raises the exponent, up to infinity, which is the right result.
        ++result;
    }
    return static_cast<uint16_t>(sign | result);
}

// A normal exponent is rebiased by adding 112 (127 minus 15); an all-ones exponent becomes float
// infinity, or a quiet NaN carrying the ten payload bits.
float halfToFloat(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    if (exponent == 0x1F) {
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa != 0 ? 0x400000u | (mantissa << 13) : 0));
    }
    if (exponent != 0) {
        return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
    }
    if (mantissa == 0) {
        return std::bit_cast<float>(sign);
    }
    // Subnormal half: normalise into a float, whose range holds it exactly.
    int32_t e = -14;
    // Example: half 0x0001 is shifted ten times until bit 10 is set, leaving e -24 and the float
    // 2^-24.
    while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --e;
    }
    mantissa &= 0x3FFu;
    return std::bit_cast<float>(sign | (static_cast<uint32_t>(e + 127) << 23) | (mantissa << 13));
}

bool cpuHasF16C() {
    // Function-local static: the probe runs once, on first use, and the language makes that
    // initialisation thread-safe.
    static const bool has = probeF16C();
    return has;
}

void floatsToHalves_scalar(const float* source, uint16_t* target, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        target[i] = floatToHalf(source[i]);
    }
}

void halvesToFloats_scalar(const uint16_t* source, float* target, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        target[i] = halfToFloat(source[i]);
    }
}

// The target attribute lets these compile without global F16C flags; they may run only where
// cpuHasF16C() is true, which the dispatchers below check.
__attribute__((target("f16c,avx"))) void floatsToHalves_f16c(const float* source, uint16_t* target,
                                                             size_t count) {
    size_t i = 0;
    // Eight floats per 256-bit load become eight halves in one 128-bit store; the leftover count %
    // 8 values go one at a time through the 128-bit form.
    for (; i + 8 <= count; i += 8) {
        const __m256 values = _mm256_loadu_ps(source + i);
        const __m128i halves = _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), halves);
    }
    for (; i < count; ++i) {
        const __m128i half =
            _mm_cvtps_ph(_mm_set_ss(source[i]), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        target[i] = static_cast<uint16_t>(_mm_extract_epi16(half, 0));
    }
}

__attribute__((target("f16c,avx"))) void halvesToFloats_f16c(const uint16_t* source, float* target,
                                                             size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(target + i, _mm256_cvtph_ps(halves));
    }
    for (; i < count; ++i) {
        // The 16 bits are placed in the low lane of a 128-bit register, and only the first
        // converted float is read back.
        target[i] = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(source[i])));
    }
}

void floatsToHalves(const float* source, uint16_t* target, size_t count) {
    if (cpuHasF16C()) {
        floatsToHalves_f16c(source, target, count);
    } else {
        floatsToHalves_scalar(source, target, count);
    }
}

void halvesToFloats(const uint16_t* source, float* target, size_t count) {
    if (cpuHasF16C()) {
        halvesToFloats_f16c(source, target, count);
    } else {
        halvesToFloats_scalar(source, target, count);
    }
}

}  // namespace vekai
