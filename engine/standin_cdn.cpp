/*
 * Deletes a channel's CDN feed state; with none set, nothing happens.
 */
#include "engine/standin_cdn.h"

#include "engine/channel.h"

void cdn_fetcher_destroy(PCHANNEL* channel) {
    delete channel->cdn;
    channel->cdn = nullptr;
}
