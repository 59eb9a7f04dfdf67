/*
 * Manages C-style tensor sets whose header, entry array, names, shapes and data all come from
 * malloc or calloc, so they are released with free through free_tensors and TensorsDeleter.
 * allocate_tensors makes a set of zeroed entries, fill_tensor copies one entry's name, shape and
 * data into place, check_tensor confirms that an entry's shape agrees with its byte size, and
 * widen_half_tensors relies on that check to turn float16 entries into float32 in place. Type
 * names map to TensorElementType, back to display names, and to element sizes.
 */
#include "utils/tensor_utils.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/half_float.h"

namespace {

struct TypeName {
    std::string_view name;
    TensorElementType type;
};

// Lookup is exact and case-sensitive over several spellings per type; anything else, such as
// "Float", gives TENSOR_TYPE_UNDEFINED. STRING has no spelling here, so it cannot be named from
// text.
constexpr TypeName kTypeNames[] = {
    {"float32", TENSOR_TYPE_FLOAT32}, {"float", TENSOR_TYPE_FLOAT32},   {"FLOAT", TENSOR_TYPE_FLOAT32},
    {"uint8_t", TENSOR_TYPE_UINT8},   {"UINT8", TENSOR_TYPE_UINT8},     {"int8_t", TENSOR_TYPE_INT8},
    {"INT8", TENSOR_TYPE_INT8},       {"uint16_t", TENSOR_TYPE_UINT16}, {"UINT16", TENSOR_TYPE_UINT16},
    {"int16_t", TENSOR_TYPE_INT16},   {"INT16", TENSOR_TYPE_INT16},     {"int32_t", TENSOR_TYPE_INT32},
    {"int", TENSOR_TYPE_INT32},       {"INT32", TENSOR_TYPE_INT32},     {"int64_t", TENSOR_TYPE_INT64},
    {"INT64", TENSOR_TYPE_INT64},     {"bool", TENSOR_TYPE_BOOL},       {"BOOL", TENSOR_TYPE_BOOL},
    {"double", TENSOR_TYPE_DOUBLE},   {"DOUBLE", TENSOR_TYPE_DOUBLE},   {"uint32_t", TENSOR_TYPE_UINT32},
    {"UINT32", TENSOR_TYPE_UINT32},   {"uint64_t", TENSOR_TYPE_UINT64}, {"UINT64", TENSOR_TYPE_UINT64},
    {"float16", TENSOR_TYPE_FLOAT16}, {"FLOAT16", TENSOR_TYPE_FLOAT16},
};

// Every failure surfaces as std::bad_alloc, so callers never receive a null pointer.
void* checked_malloc(size_t bytes) {
    // malloc(0) may return null legitimately; one byte keeps "null means failure" simple.
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

TensorElementType get_tensor_type_from_string(std::string_view name) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.name == name) {
            return entry.type;
        }
    }
    return TENSOR_TYPE_UNDEFINED;
}

const char* tensor_type_name(int32_t type) {
    switch (type) {
        case TENSOR_TYPE_FLOAT32:
            return "FLOAT32";
        case TENSOR_TYPE_UINT8:
            return "UINT8";
        case TENSOR_TYPE_INT8:
            return "INT8";
        case TENSOR_TYPE_UINT16:
            return "UINT16";
        case TENSOR_TYPE_INT16:
            return "INT16";
        case TENSOR_TYPE_INT32:
            return "INT32";
        case TENSOR_TYPE_INT64:
            return "INT64";
        case TENSOR_TYPE_STRING:
            return "STRING";
        case TENSOR_TYPE_BOOL:
            return "BOOL";
        case TENSOR_TYPE_FLOAT16:
            return "FLOAT16";
        case TENSOR_TYPE_DOUBLE:
            return "DOUBLE";
        case TENSOR_TYPE_UINT32:
            return "UINT32";
        case TENSOR_TYPE_UINT64:
            return "UINT64";
        default:
            return "UNDEFINED";
    }
}

// FLOAT32, INT32 and UINT32 fall to the default of 4 bytes, and so do UNDEFINED and any unknown
// value.
size_t get_type_size(int32_t type) {
    switch (type) {
        case TENSOR_TYPE_UINT8:
        case TENSOR_TYPE_INT8:
        case TENSOR_TYPE_STRING:
        case TENSOR_TYPE_BOOL:
            return 1;
        case TENSOR_TYPE_UINT16:
        case TENSOR_TYPE_INT16:
        case TENSOR_TYPE_FLOAT16:
            return 2;
        case TENSOR_TYPE_INT64:
        case TENSOR_TYPE_DOUBLE:
        case TENSOR_TYPE_UINT64:
            return 8;
        default:
            return 4;
    }
}

// Frees what the set points to but not the set itself, and leaves it empty, so a second call does
// nothing; null names, shapes or data are fine because free(nullptr) does nothing.
void free_tensors(Tensors* set) {
    if (set == nullptr) {
        return;
    }
    if (set->tensors != nullptr) {
        for (int32_t i = 0; i < set->count; ++i) {
            std::free(set->tensors[i].name);
            std::free(set->tensors[i].shape);
            std::free(set->tensors[i].data);
        }
        std::free(set->tensors);
    }
    set->tensors = nullptr;
    set->count = 0;
}

// Contents first, then the header, which allocate_tensors got from malloc.
void TensorsDeleter::operator()(Tensors* set) const {
    free_tensors(set);
    std::free(set);
}

// Entries are calloc'd so each starts with null pointers and can be freed before it is filled.
// count is stored only after the array exists, so if calloc fails the thrown exception destroys
// set with count 0 and only the header is freed. Example: allocate_tensors(7, 0) gives id 7 with
// no entries.
TensorsPtr allocate_tensors(int32_t id, int32_t count) {
    TensorsPtr set(static_cast<Tensors*>(checked_malloc(sizeof(Tensors))));
    set->id = id;
    set->count = 0;
    set->tensors = nullptr;
    if (count > 0) {
        set->tensors = static_cast<Tensor*>(std::calloc(static_cast<size_t>(count), sizeof(Tensor)));
        if (set->tensors == nullptr) {
            throw std::bad_alloc();
        }
        set->count = count;
    }
    return set;
}

void fill_tensor(Tensor& entry, const char* name, TensorElementType type, std::span<const int32_t> shape,
                 const void* data, uint64_t size) {
    entry.type = type;
    entry.rank = static_cast<int32_t>(shape.size());
    entry.size = size;
    // If an allocation here or below throws, whatever entry already holds stays there and is freed
    // with the set by free_tensors.
    entry.name = strdup(name == nullptr ? "" : name);
    if (entry.name == nullptr) {
        throw std::bad_alloc();
    }
    // For rank 0 checked_malloc still returns one byte, so shape is never null after a fill.
    entry.shape = static_cast<int32_t*>(checked_malloc(shape.size_bytes()));
    if (!shape.empty()) {
        std::memcpy(entry.shape, shape.data(), shape.size_bytes());
    }
    entry.data = checked_malloc(size);
    // size is not compared with the shape here; check_tensor does that. Null data gives size
    // zeroed bytes.
    if (data != nullptr) {
        std::memcpy(entry.data, data, size);
    } else {
        std::memset(entry.data, 0, size);
    }
}

// Empty span for a null set, a non-positive count or a missing array, so callers can loop without
// their own checks.
std::span<const Tensor> tensor_entries(const Tensors* set) {
    if (set == nullptr || set->count <= 0 || set->tensors == nullptr) {
        return {};
    }
    return {set->tensors, static_cast<size_t>(set->count)};
}

std::span<const int32_t> tensor_dims(const Tensor& entry) {
    if (entry.rank <= 0 || entry.shape == nullptr) {
        return {};
    }
    return {entry.shape, static_cast<size_t>(entry.rank)};
}

// Example: FLOAT16 with shape [1,3,4] needs 2*1*3*4 = 24 bytes in size. Rank 0 is a scalar of one
// element of the type's size. The checks run in order, so a negative rank is reported before a
// missing shape.
TensorFault check_tensor(const Tensor& entry) {
    if (entry.rank < 0) {
        return TensorFault::NegativeRank;
    }
    if (entry.rank > 0 && entry.shape == nullptr) {
        return TensorFault::NoShape;
    }
    uint64_t bytes = get_type_size(entry.type);
    for (int32_t dim : tensor_dims(entry)) {
        if (dim < 0) {
            return TensorFault::NegativeDimension;
        }
        // The byte count is built with an overflow check, so a huge shape cannot wrap around and
        // match a small size.
        if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(dim), &bytes)) {
            return TensorFault::SizeOverflow;
        }
    }
    if (bytes != entry.size) {
        return TensorFault::SizeMismatch;
    }
    // A dimension of 0 is an empty result (a dynamic output with nothing in it), whose data may be
    // absent.
    if (entry.data == nullptr && entry.size > 0) {
        return TensorFault::NoData;
    }
    return TensorFault::None;
}

const char* tensor_fault_text(TensorFault fault) {
    switch (fault) {
        case TensorFault::None:
            return "none";
        case TensorFault::NoData:
            return "no data";
        case TensorFault::NegativeRank:
            return "negative rank";
        case TensorFault::NoShape:
            return "no shape";
        case TensorFault::NegativeDimension:
            return "a dimension is negative";
        case TensorFault::SizeOverflow:
            return "its shape overflows";
        case TensorFault::SizeMismatch:
            return "data size does not match its shape";
    }
    return "unknown";
}

// Multiplies without an overflow check; widen_half_tensors calls it only after check_tensor
// passed, which bounds the product. Rank 0 gives 1.
uint64_t tensor_element_count(const Tensor& entry) {
    uint64_t count = 1;
    for (int32_t dim : tensor_dims(entry)) {
        count *= static_cast<uint64_t>(dim);
    }
    return count;
}

// Entries that are not float16, or fail check_tensor, are left as they are. Example: a FLOAT16
// entry of shape [2,3] and size 12 becomes FLOAT32 with 6 values in a new 24-byte buffer, the old
// data freed and the shape unchanged.
void widen_half_tensors(Tensors* set) {
    if (set == nullptr || set->count <= 0 || set->tensors == nullptr) {
        return;
    }
    for (int32_t i = 0; i < set->count; ++i) {
        Tensor& entry = set->tensors[i];
        if (entry.type != TENSOR_TYPE_FLOAT16 || check_tensor(entry) != TensorFault::None) {
            continue;
        }
        const uint64_t count = tensor_element_count(entry);
        auto* widened = static_cast<float*>(checked_malloc(count * sizeof(float)));
        vekai::halvesToFloats(static_cast<const uint16_t*>(entry.data), widened, count);
        std::free(entry.data);
        entry.data = widened;
        entry.size = count * sizeof(float);
        entry.type = TENSOR_TYPE_FLOAT32;
    }
}
