// One unit of a device's work: a root stage or a chained child, from its admission until its result
// is postprocessed. Units count against the device's share and the engine's limit; a unit is given
// back once, by release() or when the last holder of the request lets go of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vekai {

using UnitCount = std::shared_ptr<std::atomic<int32_t>>;

class WorkUnit {
public:
    WorkUnit(UnitCount device, UnitCount total) : device(std::move(device)), total(std::move(total)) {
        this->device->fetch_add(1);
        this->total->fetch_add(1);
    }
    ~WorkUnit() { release(); }
    WorkUnit(const WorkUnit&) = delete;
    WorkUnit& operator=(const WorkUnit&) = delete;

    void release() {
        if (released.exchange(true))
            return;
        device->fetch_sub(1);
        total->fetch_sub(1);
    }

private:
    // Shared, so that a request still in a runtime's hands can give its unit back late.
    UnitCount device;
    UnitCount total;
    std::atomic<bool> released{false};
};

}  // namespace vekai
