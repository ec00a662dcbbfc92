// The serving side of a link: request maps from the peer become queued block
// requests or immediate refusals; the send pump empties the link's message
// queue and sends the head request's block piece by piece (a type-61 first
// piece, then type-62 continuations), each piece sized to what the transport
// takes at the moment. Also the byte counters and rates of links and
// channels, the window drift check and the network interface counters.
//
// What is served. Every held block a peer asks for and lacks, once per link.
// A request is cancelled when the peer's buffer map shows the block held or
// past its window, when the block leaves our window, or when the peer's
// request map starts past it; a block under way that only left our window is
// finished. The exception: a station sends a block more than
// copy_free_offset (48) blocks ahead of the window start, where no player
// reads yet, to one peer, and refuses a second copy until a map shows it
// held for copy_spacing_ms (or the first copy has had 10 s), so that the
// peers pass it on and the copies do not crowd out the blocks no peer has.
// Near the players (within 3 s of stream of that offset) the hold lasts only
// copy_spacing_ms after the last copy began, and a first copy a TCP link's
// kernel has not wholly taken by then holds it no longer: every player waits
// for such a block, and no peer can pass on what it has not got.
//
// In what order. A station's uplink is the one place that holds a block no
// peer has yet. On its datagram links, whose transport sends what the pump
// chooses next, blocks begin in deadline order across the links: first those
// only the station can give and those a caught-up player is about to be sent
// (within 2 blocks of kPlayerReadAhead), then those with a copy under way
// whose arrival no map shows, then those a peer holds (served only while the
// uplink has no better work: the requester may take them from that peer);
// within each, the lower window offset first, blocks behind every start
// last. A link begins none while another link has a lower-ranked block
// waiting and room to send it, so the uplink carries one block at a time at
// its whole rate; the pieces of the most urgent block go marked
// PSOCK_SEND_URGENT (the reliable-UDP host sends them ahead of its other
// connections, transport/rudp.h). Sent in request order instead, the blocks
// players need next wait behind blocks due half a minute later. A station's
// TCP links, and every client's link, serve in request order: a TCP link's
// kernel buffer holds seconds of data whatever the pump chooses. The
// figures behind these rules and the alternatives measured: docs/swarm.md.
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
// Whether the transport has room for what the link's send pump would send
// next: a queued message when it takes one at all, a block piece only when
// its room exceeds what a piece needs (else the pump sends nothing, and the
// acknowledgements that make room reach the loop's wait as datagrams).
bool link_pump_has_room(PLINK* link);

void link_update_bandwidth(PLINK* link, PCHANNEL* channel);

void link_check_window_drift(PCHANNEL* channel);

// Reads the byte counters of one interface from the proc net/dev file (an
// empty name: the first interface). 0 or -1.
int net_read_proc_dev(const char* name, uint64_t* received, uint64_t* sent);
// Same, from a given file (tests).
int net_read_proc_dev_file(const char* path, const char* name, uint64_t* received, uint64_t* sent);
int net_dev_rates(PCHANNEL* channel);
