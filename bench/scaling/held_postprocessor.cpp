// An objects postprocessor that holds the plugin up, for the rows of bench_scaling that measure how
// the other cameras fare. Its --ProcessorName says how:
//   slow    answers each request 2 s after it took it, changing nothing
//   stuck   takes the first request and never answers it nor reads another one
#include <chrono>
#include <string>
#include <thread>

#include "processor_loop.h"

int main(int argc, char** argv) {
    const std::string name = sample::option(argc, argv, "--ProcessorName", "");
    return sample::serve(argc, argv, [&](const msgpack_object& request, msgpack_packer& answer) {
        if (name == "stuck")
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        msgpack_pack_map(&answer, 4);
        sample::packCorrelation(answer, request);
        sample::packText(answer, "Objects");
        msgpack_pack_map(&answer, 0);
        sample::packText(answer, "Events");
        msgpack_pack_array(&answer, 0);
        return true;
    });
}
