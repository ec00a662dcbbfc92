// The FFmpeg remux source (the station's default source): opens any URL or
// file FFmpeg can read (RTMP, RTSP, HTTP, HLS, SRT, UDP, files), copies its
// H.264/HEVC/MPEG-2 video and MP2/MP3/AAC/AC-3 audio without re-encoding into
// an MPEG transport stream ("mpegts" muxer) and appends the muxer's bytes to
// the channel's input queue. Video is paced to the stream's frame rate; the
// "[FPS]" and "[ffm]" status texts and source_health are kept for the run
// loop. The source is reopened after any failure; three failed opens in a row
// stop the channel. Runs on the main thread until `quit` or `stopped`.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/window/channel.h"

// Engine time of the source's last progress (read by the interrupt callback).
extern std::atomic<uint32_t> source_progress_ms;
// Wait before each reopen (2,000 ms); tests may shorten it.
extern uint32_t src_retry_delay_ms;

// Stop code when the source cannot be opened three times in a row.
inline constexpr int32_t kStopSourceFailed = -110;

// Runs the source: 0 when a flag stopped it, or after the third failed open
// in a row (then stop_code -110, `quit` and `stopped` set).
int src_ffmpeg_remux(PCHANNEL* channel, const char* source);
// The muxer's write callback: appends the bytes to input_queue; count, or an
// FFmpeg error when the queue refuses them (its cap stops the channel).
int src_queue_append(void* channel, uint8_t* bytes, int count);
// FFmpeg's interrupt callback: 1 when `stopped` or `quit` is set or the source
// made no progress for source_timeout_s seconds; else 0 (also without a channel).
int src_interrupt_check(void* channel);
