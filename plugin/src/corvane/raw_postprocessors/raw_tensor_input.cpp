/*
 * Implements the lookups decoders use to find entries in an output set, by name substring, by
 * exact name or by first float entry with data. It also provides shape readers that accept a
 * leading batch of 1, and checks that log a refusal before a decoder reads data. Decoders
 * typically find indices first, then pass the entries through rawFloatBoxesAndScores or
 * rawTensorReadable, and finally rawTensorHolds with the element count their layout needs. Each
 * check returns false or none after logging through rawRefuse, so the caller only has to return
 * early.
 */
#include "corvane/raw_postprocessors/raw_tensor_input.h"

#include <cstring>

#include "corvane/raw_postprocessors/raw_decode_refusal.h"

namespace {

// Gives unnamed entries an empty string so the refusal messages can always format a name.
const char* entryName(const Tensor& entry) {
    return entry.name == nullptr ? "" : entry.name;
}

}  // namespace

// The outer loop runs over names, so the order of names sets the priority, not the order of
// entries. With names {"scores", "score"} and entries "pred_score" and "scores", the result is
// index 1, found on the first name. Matching is a case-sensitive substring test, and unnamed
// entries never match.
int rawFindTensorByName(const Tensors* raw, std::initializer_list<const char*> names) {
    const std::span<const Tensor> entries = tensor_entries(raw);
    for (const char* name : names) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].name != nullptr && std::strstr(entries[i].name, name) != nullptr) {
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

int rawFindTensorPreferringExactName(const Tensors* raw, const char* name) {
    const std::span<const Tensor> entries = tensor_entries(raw);
    // `name` must not be null because its length is taken unconditionally.
    const size_t length = std::strlen(name);
    for (size_t i = 0; i < entries.size(); ++i) {
        const char* entry = entries[i].name;
        // strncmp returning 0 means the entry has at least `length` characters, so entry[length]
        // is in bounds. For "detection_boxes", the entries "detection_boxes" and
        // "detection_boxes:0" match. "raw_detection_boxes" fails the prefix test here and can only
        // match in the substring fallback.
        if (entry != nullptr && std::strncmp(entry, name, length) == 0 &&
            (entry[length] == '\0' || entry[length] == ':')) {
            return static_cast<int>(i);
        }
    }
    return rawFindTensorByName(raw, {name});
}

int rawFindFloatTensorWithData(const Tensors* raw) {
    const std::span<const Tensor> entries = tensor_entries(raw);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Returns the first entry in set order that is 32-bit float and for which rawHasData
        // holds.
        if (rawIsFloat(entries[i]) && rawHasData(entries[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool rawIsFloat(const Tensor& entry) {
    return entry.type == TENSOR_TYPE_FLOAT32;
}

std::optional<RawMatrixShape> rawBatchOfOneFloatMatrix(const Tensor& entry) {
    const std::span<const int32_t> dims = tensor_dims(entry);
    // Requires FLOAT32, rank 3 and a leading 1; the other two dimensions are returned without a
    // range check.
    if (!rawIsFloat(entry) || dims.size() != 3 || dims[0] != 1) {
        return std::nullopt;
    }
    return RawMatrixShape{dims[1], dims[2]};
}

std::optional<RawMatrixShape> rawMatrixShape(const Tensor& entry) {
    const std::span<const int32_t> dims = tensor_dims(entry);
    // Unlike rawBatchOfOneFloatMatrix, no element type is checked. A [1, r, c] entry is read as r
    // rows, so a rank-2 [1, n] entry counts as one row of n.
    if (dims.size() == 2) {
        return RawMatrixShape{dims[0], dims[1]};
    }
    if (dims.size() == 3 && dims[0] == 1) {
        return RawMatrixShape{dims[1], dims[2]};
    }
    return std::nullopt;
}

std::optional<int32_t> rawVectorLength(const Tensor& entry) {
    const std::span<const int32_t> dims = tensor_dims(entry);
    // Both [n] and [1, n] give n, so [1, 1] gives 1. Nothing is said here about the type or data
    // size.
    if (dims.size() == 1) {
        return dims[0];
    }
    if (dims.size() == 2 && dims[0] == 1) {
        return dims[1];
    }
    return std::nullopt;
}

bool rawTensorReadable(const Tensor& entry, const char* tag, const char* role) {
    // check_tensor decides whether shape, type and data size agree; any fault is logged with its
    // text and the bytes held.
    const TensorFault fault = check_tensor(entry);
    if (fault == TensorFault::None) {
        return true;
    }
    rawRefuse("Warning! [%s] %s tensor '%s' is malformed (%s; %llu bytes of data).\n", tag, role,
              entryName(entry), tensor_fault_text(fault), static_cast<unsigned long long>(entry.size));
    return false;
}

std::optional<RawBoxesAndScores> rawFloatBoxesAndScores(const Tensors* raw, int boxesIndex, int scoresIndex,
                                                        const char* tag) {
    // Runs before any indexing, because a failed name lookup leaves an index of -1.
    if (boxesIndex < 0 || scoresIndex < 0) {
        rawRefuse("Warning! [%s] Could not locate required tensors (boxes=%d, scores=%d).\n", tag, boxesIndex,
                  scoresIndex);
        return std::nullopt;
    }
    const Tensor& boxes = raw->tensors[boxesIndex];
    const Tensor& scores = raw->tensors[scoresIndex];
    // The type is checked before readability, so a non-float entry is refused with this message
    // rather than a fault report.
    if (!rawIsFloat(boxes) || !rawIsFloat(scores)) {
        rawRefuse("Warning! [%s] boxes or scores tensor is not FLOAT.\n", tag);
        return std::nullopt;
    }
    if (!rawTensorReadable(boxes, tag, "Boxes") || !rawTensorReadable(scores, tag, "Scores")) {
        return std::nullopt;
    }
    return RawBoxesAndScores{&boxes, &scores};
}

bool rawTensorHolds(const Tensor& entry, uint64_t needed, const char* tag, const char* role) {
    const uint64_t held = tensor_element_count(entry);
    // The caller computes `needed` from the layout; an entry holding more elements than needed is
    // accepted.
    if (held >= needed) {
        return true;
    }
    rawRefuse("Warning! [%s] %s tensor '%s' holds %llu values, %llu needed.\n", tag, role, entryName(entry),
              static_cast<unsigned long long>(held), static_cast<unsigned long long>(needed));
    return false;
}

bool rawClassCountUsable(int64_t classes, const char* tag) {
    // Both ends are inclusive, so 1 and kRawMaxClasses are accepted, while 0 and 4097 are refused.
    if (classes >= 1 && classes <= kRawMaxClasses) {
        return true;
    }
    rawRefuse("Warning! [%s] Class count %lld is out of range (1 to %lld).\n", tag,
              static_cast<long long>(classes), static_cast<long long>(kRawMaxClasses));
    return false;
}
