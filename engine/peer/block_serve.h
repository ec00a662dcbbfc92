// The serving side of a link: request maps from the peer become queued block
// requests or immediate refusals; the send pump empties the link's message
// queue and sends the head request's block piece by piece (a type-61 first
// piece, then type-62 continuations), each piece sized to what the transport
// takes at the moment. Also the byte counters and rates of links and
// channels, the window drift check and the network interface counters.
//
// What is served. Every held block a peer asks for and lacks, once per link:
// a block asked for again while its request waits or is under way is
// answered by that request. A request is cancelled, and nothing more of its
// block goes out, when the peer's buffer map shows the block held (it got
// it elsewhere: a client's map reaches every link it has requests open at
// after each block it gets) or past its window, when the block leaves our
// window, or when the peer's request map starts its window past it; a block
// under way that only left our window is finished. The one exception: a
// station sends a block more than copy_free_offset (48) blocks ahead of the
// window start, where no player reads yet, to one peer, and refuses a second
// copy until a peer's map has shown it held for copy_spacing_ms (or the
// first copy has had 10 s), so that the peers pass it on. Within 3 s of
// stream of that offset, where the players are about to need it, a block
// whose copies no map yet shows arrived is held only for copy_spacing_ms
// after the last copy began: a first copy handed whole to a backed-up link,
// or dribbling over a slow one, held it for up to 10 s while every player
// ran dry (the swarm lab at 2x over TCP: two stalls of 3-4 s shared by all
// players in a run, 1-5 of 16 clean; with the shorter hold 16, 16 and 2 of
// 16 in three runs, the third with one such stall). A first copy that
// a TCP link's kernel has not wholly taken after copy_spacing_ms (the link
// backed up behind its own back-fill) holds the block no longer: no peer
// can pass on what it has not got, and every player waits for that block,
// so another link carries a copy. On datagram links the station orders
// what begins (below), and a second copy of a slow first one only split
// the uplink (measured: 1.85-1.90x the stream sent, no client clean).
//
// In what order. A station's uplink is the one place that holds a block no
// peer has yet, and every player waits for such a block when its turn
// comes; blocks a peer holds can come from that peer. So on a station's
// datagram links (reliable UDP, KCP), whose transport holds a window of
// data and so sends what the pump chooses next, blocks begin in deadline
// order across the links:
//   - first the blocks only the station can give (no copy begun on any
//     link, no other peer's map shows them held) and those a caught-up
//     player is about to be sent (within 2 blocks of kPlayerReadAhead),
//     then those with a copy under way whose arrival no map shows yet,
//     then those a peer holds, which the requester may take from it (a
//     request for such a block waits while the uplink has better work, and
//     at 2x the stream it waits until its requester gives up on it: served
//     after 2 or 5 s instead, the station sent its whole cap, 1.86-1.87x
//     the stream in payload, where it sends 1.3-1.5x);
//   - within each, the block the players reach first: a lower window
//     offset (every player sits at most kPlayerReadAhead blocks in, and a
//     joining one needs its start stretch at once); blocks behind where any
//     player starts come last, no player being sent them;
//   - before a block begins on a link, its lowest-ranked request (among
//     the first 64) moves to the head; a link begins none while another
//     link has a block of a lower rank under way or waiting and room to
//     send it, so the uplink carries one block at a time at its whole rate;
//   - the pieces of a block only the station can give and a player will
//     need go to the transport marked urgent (PSOCK_SEND_URGENT), unless
//     another link has a lower-ranked block under way; so do those of the
//     block under way ahead of one on its link (a block once begun is
//     finished). The reliable-UDP host sends urgent data ahead of its other
//     connections' under the shared sending limit (transport/rudp.h).
// Why: a new channel whose viewers arrive at once has a station holding
// some 60 blocks nobody else has, each due at the players within seconds
// to half a minute, while fresh blocks have half a minute before any
// player reaches them. Sent in the order the requests came (rarest first
// picks them at random) or fresh copies first, behind an uplink of twice
// the stream the blocks the players needed next waited behind blocks due
// 20 s later: the swarm lab (16 clients joining 2 s apart, 2x cap, 60 s)
// played 0-14 of 16 clean with first bytes up to 50 s; in deadline order
// 16 of 16 in each of 7 runs, first bytes 0.2-5.1 s, the station sending
// 1.43-1.59x the stream.
// A station's TCP links, and every client's link, serve in request order:
// behind a capped uplink a TCP link's kernel buffer holds seconds of data
// whatever the pump chooses, and holding the other links only delays their
// requests (measured in the swarm lab: clean runs over TCP did not rise). A
// send buffer held small on the station's TCP links (TCP_NOTSENT_LOWAT,
// 16 KiB) was measured too and left out: the station, answering at once,
// was asked for more of what the peers could give (1.5-1.8x the stream
// against 1.3-1.5x) and played no cleaner.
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
