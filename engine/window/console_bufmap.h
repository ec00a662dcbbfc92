// The channel's buffer-map text: 50 characters, one per pair of the first
// 100 window slots.  Rendering it also refreshes the stream's bit rate
// estimate from the held payloads.
#pragma once

struct PCHANNEL;

// Renders into out (at least 51 bytes); the ring length, or -1 (empty text)
// when the ring has no status bytes.
int console_bufmap_render(PCHANNEL* channel, char* out);
// Renders into the channel's bufmap_text.
int console_bufmap_text(PCHANNEL* channel);
