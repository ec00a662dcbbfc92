// A trace of a peer's block traffic for the swarm lab: with
// VESKO_BLOCK_TRACE=<file> in the environment, every request map sent, every
// block that becomes whole from a link and every block a stream writer opens
// is appended to that file as one line, stamped with CLOCK_MONOTONIC
// milliseconds (the clock the lab's own timings use):
//   <ms> R <peer id> <block>...   blocks asked of a peer in one request map
//   <ms> G <peer id> <block>      a block held, its last piece from that peer
//   <ms> P <block> <window start> a player's writer opens a block
//   <ms> W <window start> <fill> <quick start> <slots>  once a second, a
//        client's window: per slot from the window start '.' missing, 'r'
//        requested, 'h' held, 'S' a held segment start, 's' a missing one
// and, on the serving side (what a station's links send when):
//   <ms> Q <peer id> <block> <queued>  a request queued (queue length after)
//   <ms> B <peer id> <block> <offset>  a block's first piece taken by the
//                                      transport (window offset of the block)
//   <ms> E <peer id> <block>           its last piece taken
//   <ms> X <peer id> <block>           a block refused or a request dropped
// Without the variable nothing is written and each call costs one test.
#pragma once

#include <cstdint>
#include <string>

struct PLINK;

bool block_trace_on();
void block_trace_request(const PLINK* link, const uint32_t* blocks, int count);
void block_trace_got(const PLINK* link, uint32_t block);
void block_trace_play(uint32_t block, uint32_t window_start);
void block_trace_window(uint32_t window_start, uint32_t fill, int quick_start, const std::string& slots);
void block_trace_serve(const PLINK* link, char kind, uint32_t block, int64_t value);
void block_trace_serve(const PLINK* link, char kind, uint32_t block);
