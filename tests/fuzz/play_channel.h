// A channel for the play-port fuzz targets: the lists the player code walks,
// an identity, and stream parameters for a ring from block 1000 (the stream
// header and the blocks are each target's own).
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/list.h"
#include "engine/window/channel.h"

inline constexpr uint32_t kPlayFirstBlock = 1000;

inline PCHANNEL* play_channel(uint32_t role, uint32_t stream_type) {
    clock_init();
    auto* ch = new PCHANNEL();
    list_init(&ch->players);
    list_init(&ch->links);
    list_init(&ch->parked);
    ch->role = role;
    ch->channel_id = 123;
    ch->media_sequence = -1;
    ch->stream.stream_info_type = stream_type;
    ch->stream.block_time = 498;
    ch->stream.buffer_size = 112;
    ch->stream.block_start = kPlayFirstBlock;
    ch->now = clock_now();
    return ch;
}
