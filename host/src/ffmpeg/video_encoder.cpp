/*
 * Encodes video frames with libavcodec into a single-stream file written by libavformat. open sets
 * up the muxer, the encoder and the stream, and writes the header. The caller then feeds frames
 * with send, moves finished packets to the file with writeEncoded, and ends with finish, which
 * flushes the encoder and writes the trailer. Once finish has run the output handle is reset, so
 * later calls to send or writeEncoded fail, and a second finish succeeds without doing anything.
 */
#include <vekhost/ffmpeg/video_encoder.h>

extern "C" {
#include <libavutil/opt.h>
}

namespace vekhost::ffmpeg {

Outcome<std::unique_ptr<VideoEncoder>> VideoEncoder::open(const std::filesystem::path& path,
                                                          const EncoderSettings& settings) {
    quietenLogging();
    Packet packet(av_packet_alloc());
    if (!packet)
        return Failure{"out of memory"};
    AVFormatContext* rawOutput = nullptr;
    // An empty container name passes null, which lets libavformat choose the format from the file
    // name.
    int result = avformat_alloc_output_context2(
        &rawOutput, nullptr, settings.container.empty() ? nullptr : settings.container.c_str(), path.c_str());
    if (result < 0 || !rawOutput)
        return Failure{"no container for this name: " + errorText(result)};
    OutputFile output(rawOutput);
    Codec codec(avcodec_alloc_context3(settings.codec));
    if (!codec)
        return Failure{"out of memory"};
    codec->width = settings.width;
    codec->height = settings.height;
    codec->pix_fmt = settings.pixelFormat;
    codec->time_base = settings.timeBase;
    codec->framerate = settings.frameRate;
    codec->gop_size = settings.keyFrameInterval;
    // Every picture leaves the encoder as it comes, so that a file cut short still has them all.
    codec->max_b_frames = 0;
    codec->bit_rate = settings.bitRate;
    // The result of av_opt_set is not checked, so an option the encoder does not know is skipped
    // without failing open.
    for (const auto& [name, value] : settings.encoderOptions)
        av_opt_set(codec->priv_data, name.c_str(), value.c_str(), 0);
    // Containers that want codec headers in the file header need the encoder to put them in
    // extradata rather than in the stream.
    if (output->oformat->flags & AVFMT_GLOBALHEADER)
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((result = avcodec_open2(codec.get(), settings.codec, nullptr)) < 0)
        return Failure{"cannot open the encoder " + std::string(settings.codec->name) + ": " +
                       errorText(result)};
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (!stream)
        return Failure{"out of memory"};
    stream->time_base = settings.timeBase;
    // This runs after avcodec_open2 so the stream gets the extradata that the opened encoder
    // produced.
    if ((result = avcodec_parameters_from_context(stream->codecpar, codec.get())) < 0)
        return Failure{errorText(result)};
    if ((result = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
        return Failure{"cannot create the file: " + errorText(result)};
    // avformat_write_header may change the stream's time base, which is why writeEncoded rescales
    // each packet.
    if ((result = avformat_write_header(output.get(), nullptr)) < 0)
        return Failure{"cannot write the header: " + errorText(result)};
    return std::unique_ptr<VideoEncoder>(new VideoEncoder(
        std::move(output), std::move(codec), std::move(packet), stream, settings.packetDuration));
}

VideoEncoder::VideoEncoder(OutputFile output, Codec codec, Packet packet, AVStream* stream,
                           int64_t packetDuration)
    : output(std::move(output)),
      codec(std::move(codec)),
      packet(std::move(packet)),
      stream(stream),
      packetDuration(packetDuration) {}

Status VideoEncoder::send(const AVFrame* frame) {
    if (!output)
        return Failure{"the file is complete"};
    if (const int result = avcodec_send_frame(codec.get(), frame); result < 0)
        return Failure{"cannot encode: " + errorText(result)};
    return success();
}

Status VideoEncoder::writeEncoded() {
    if (!output)
        return Failure{"the file is complete"};
    for (;;) {
        const int received = avcodec_receive_packet(codec.get(), packet.get());
        // EAGAIN means the encoder needs more input, and EOF means it is fully drained after a
        // flush; both end the loop without an error.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return success();
        if (received < 0)
            return Failure{errorText(received)};
        // A packet without a duration gets the configured one, when that is set, so the muxer can
        // time the last frame.
        if (packet->duration <= 0 && packetDuration > 0)
            packet->duration = packetDuration;
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (const int result = av_interleaved_write_frame(output.get(), packet.get()); result < 0)
            return Failure{"cannot write: " + errorText(result)};
    }
}

Status VideoEncoder::finish() {
    if (!output)
        return success();
    // A null frame puts the encoder into flush mode, so that writeEncoded drains the pictures it
    // still holds.
    avcodec_send_frame(codec.get(), nullptr);
    Status drained = writeEncoded();
    // The trailer is written and the output released even when draining failed, and a drain error
    // is reported before a trailer error.
    const int result = av_write_trailer(output.get());
    output.reset();
    if (!drained)
        return drained;
    if (result < 0)
        return Failure{"cannot complete the file: " + errorText(result)};
    return success();
}

}  // namespace vekhost::ffmpeg
