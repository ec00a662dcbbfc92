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
// request map starts its window past it; a block under way that only left
// our window is finished. A station sends a block more than
// copy_free_offset blocks ahead of the window start, where no player reads
// yet, to one peer at a time: a second copy is refused until a peer's map has
// shown the first held for copy_spacing_ms (or the first has had a hold's
// time), so that the peers pass it on. Near the players' reach the hold is
// shorter (copy_spacing_ms from the last copy's start), and a TCP copy its
// kernel has not taken within copy_spacing_ms holds the block no longer: no
// peer can pass on what it has not got.
//
// In what order. A station's uplink is the one place that holds a block no
// peer has yet. On its datagram links (reliable UDP, KCP), whose transports
// send what the pump chooses next, blocks begin in deadline order across
// the links: first those only the station can give (no copy begun, no
// peer's map shows them) and those a caught-up player is about to be sent
// that no peer can give yet; then those with a copy under way; then those a
// peer holds, which the requester can take from that peer. Within a tier the
// lower window offset goes first, and blocks behind where any player starts
// last. A block a peer holds never ranks ahead of the fresh blocks' first
// copies, even at the read-ahead limit: with every player waiting there,
// copies for each of them would starve the fresh blocks and the swarm would
// never hold what comes next. Before a block begins, the link's lowest-ranked
// request (among the first 64) moves to the head; a link begins none while
// another has a lower-ranked block to send and room to send it, and the
// pieces of a block only the station can give go to the transport marked
// urgent (PSOCK_SEND_URGENT). A station's TCP links, and every client's
// link, serve in request order: a TCP kernel buffer holds seconds of data
// behind a capped uplink whatever the pump chooses.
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
