/*
 * Small FFmpeg helpers: one turns an error code into its message text, and one lowers the
 * library's global log level to errors, once per process.
 */
#include <vekhost/ffmpeg/ffmpeg_handles.h>

#include <mutex>

namespace vekhost::ffmpeg {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

void quietenLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace vekhost::ffmpeg
