// The dumping reference boxes file: whatever it holds, what it loads must save and load back the same.
#include <cstdlib>

#include "corvane/analytics/vekai_dumping_cache.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

// Each input becomes the cache file; what loads is saved into a copy directory and loaded again,
// and the reload must hold as many devices, and per device the same boxes in the same order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::scratch().path / "dumping_known_bboxes.json";
    fuzz::writeFile(path, data, size);
    vekai::KnownBoxes boxes;
    vekai::vekai_load_dumping_cache(path.string(), boxes);

    const auto copyDirectory = fuzz::scratch().path / "copy";
    const auto copy = copyDirectory / "dumping_known_bboxes.json";
    // Removing the previous input's copy keeps a failed save from leaving older content that this
    // input's reload would then read.
    std::filesystem::remove(copy);
    vekai::vekai_save_dumping_cache(copyDirectory.string(), copy.string(), boxes);
    vekai::KnownBoxes reloaded;
    vekai::vekai_load_dumping_cache(copy.string(), reloaded);
    if (reloaded.size() != boxes.size())
        std::abort();
    for (const auto& [device, deviceBoxes] : boxes) {
        // A device missing from the reload gets an empty list here, so its box count check fails.
        const auto& other = reloaded[device];
        if (other.size() != deviceBoxes.size())
            std::abort();
        for (size_t i = 0; i < deviceBoxes.size(); ++i) {
            // Coordinates are compared exactly, so any rounding between save and load aborts the
            // run.
            if (other[i].x != deviceBoxes[i].x || other[i].y != deviceBoxes[i].y ||
                other[i].width != deviceBoxes[i].width || other[i].height != deviceBoxes[i].height)
                std::abort();
        }
    }
    return 0;
}
