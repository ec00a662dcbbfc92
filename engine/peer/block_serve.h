// The serving side of a link: request maps from the peer become queued block
// requests or immediate refusals; the send pump empties the link's message
// queue and sends the head request's block piece by piece (a type-61 first
// piece, then type-62 continuations), each piece sized to what the transport
// takes at the moment. Also the byte counters and rates of links and
// channels, the window drift check and the network interface counters.
#pragma once

#include <cstdint>

struct PLINK;
struct PCHANNEL;

// Results.
enum : int {
  kServeRetry = -25,      // link_send_block: piece not sent, try again later
  kServeQueueFull = -24,  // link_queue_block: the request queue is full
  kServeBadMap = -26,     // a map has a bad length or version
};

// Type 60 from the peer.
int peer_handle_request_map(PLINK* link, PCHANNEL* channel);
int link_serve_request_map(PLINK* link, PCHANNEL* channel);
// Queues block b, or (refuse set) sends a refusal; an empty block is answered
// at once with a 13-byte message of payload length 0.
int link_queue_block(PLINK* link, PCHANNEL* channel, uint32_t block, int refuse);
void link_drop_stale_requests(PLINK* link, PCHANNEL* channel, uint32_t window_start);
void link_drop_unwanted_requests(PLINK* link, PCHANNEL* channel);
// A station notes the blocks it sent that the link's new buffer map shows
// held: from then on the peers can take them from one another.
void link_note_copies_arrived(PLINK* link, PCHANNEL* channel);
int link_block_in_progress(const PLINK* link);
// -25 when the head request is for the block and in progress; an untouched
// head request for it is removed (0); otherwise 0.
int link_has_block_queued(PLINK* link, uint32_t block);
int link_send_pump(PLINK* link, PCHANNEL* channel);

void link_update_bandwidth(PLINK* link, PCHANNEL* channel);

void link_check_window_drift(PCHANNEL* channel);

// Reads the byte counters of one interface from the proc net/dev file (an
// empty name: the first interface). 0 or -1.
int net_read_proc_dev(const char* name, uint64_t* received, uint64_t* sent);
// Same, from a given file (tests).
int net_read_proc_dev_file(const char* path, const char* name, uint64_t* received, uint64_t* sent);
int net_dev_rates(PCHANNEL* channel);
