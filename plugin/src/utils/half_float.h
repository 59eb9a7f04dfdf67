// IEEE half-precision conversions for models that take or give float16 tensors: a scalar reference
// and an F16C road that must give the same bits for every value, NaN payloads included.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vekai {

// Round to nearest, ties to even; NaN keeps its sign and top payload bits and becomes quiet.
uint16_t floatToHalf(float value);
float halfToFloat(uint16_t half);

// Whole buffers; the F16C instructions when the processor has them, else the scalar routines.
void floatsToHalves(const float* source, uint16_t* target, size_t count);
void halvesToFloats(const uint16_t* source, float* target, size_t count);

// The two roads separately, for the equivalence tests; the F16C ones need cpuHasF16C().
bool cpuHasF16C();
void floatsToHalves_scalar(const float* source, uint16_t* target, size_t count);
void halvesToFloats_scalar(const uint16_t* source, float* target, size_t count);
void floatsToHalves_f16c(const float* source, uint16_t* target, size_t count);
void halvesToFloats_f16c(const uint16_t* source, float* target, size_t count);

}  // namespace vekai
