// Channel context and local-peer record: set-up, identity texts, the derived
// timings.
#include "engine/window/channel.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

#include "base/list.h"
#include "engine/window/block_ring.h"
#include "engine/peer/candidates.h"
#include "engine/play/player.h"
#include "engine/services/service_request.h"
#include "transport/kcp_host.h"
#include "transport/rudp_socket.h"
#include "transport/send_pacer.h"

// The channel's reliable-UDP host (no host bound yet). Its sending limit
// comes with the run that binds it (channel_share_uplink).
static int channel_make_hosts(PCHANNEL* ch) {
  // The nothrow form turns a failed allocation into null, which becomes the -1 that
  // channel_init_common hands to its caller.
  ch->rudp_host = new (std::nothrow) PHOST();
  return ch->rudp_host ? 0 : -1;
}

int channel_share_uplink(PCHANNEL* ch) {
  // The pacer is created once and kept, so a later call, made after another host appears, attaches
  // that host to the same limit instead of giving it one of its own.
  if (ch->uplink_pacer == nullptr) ch->uplink_pacer = new (std::nothrow) SendPacer();
  if (ch->uplink_pacer == nullptr) return -1;
  if (ch->rudp_host != nullptr) ch->rudp_host->set_pacer(ch->uplink_pacer);
  if (ch->kcp_host != nullptr) ch->kcp_host->set_pacer(ch->uplink_pacer);
  return 0;
}

void channel_release_uplink(PCHANNEL* ch) {
  // Both hosts must let go of the pacer before it is deleted, or they would keep a dangling
  // pointer. A second call does no harm, because the pointer is null by then and deleting null
  // does nothing.
  if (ch->rudp_host != nullptr) ch->rudp_host->set_pacer(nullptr);
  if (ch->kcp_host != nullptr) ch->kcp_host->set_pacer(nullptr);
  delete ch->uplink_pacer;
  ch->uplink_pacer = nullptr;
}

void plocal_init(PLOCAL* local) {
  *local = PLOCAL{};
  // The share handle keeps one DNS cache for every request of the process.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto* request = new (std::nothrow) PREQUEST();
  if (request) {
    request->share = curl_share_init();
    // If the share handle cannot be made, the request is still stored with a null share; if the
    // request itself cannot be made, dns_share stays null.
    if (request->share)
      curl_share_setopt(request->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  local->dns_share = request;
  srand(static_cast<unsigned>(time(nullptr)));
}

int channel_init_common(PCHANNEL* ch, PLOCAL* local, uint32_t role) {
  *ch = PCHANNEL{};
  ch->local = local;
  ch->role = role;
  srand(static_cast<unsigned>(time(nullptr)));
  // The lists are set up only after the record has been zeroed, since that assignment would wipe
  // them.
  list_init(&ch->links);
  list_init(&ch->dropped_peers);
  list_init(&ch->candidates);
  list_init(&ch->priority_candidates);
  list_init(&ch->parked);
  list_init(&ch->players);
  for (uint32_t& b : ch->segment_table) b = 0;
  ch->segment_count = 0;
  ch->segments_seen = 0;
  ch->last_segment_seen = 0;
  ch->media_sequence = -1;
  ch->stream_ptr = &ch->stream;
  return channel_make_hosts(ch);
}

void channel_snapshot(PCHANNEL* dst, const PCHANNEL* src) {
  *dst = *src;
  // Nothing below belongs to the copy: it is only read for a report.
  dst->rudp_host = nullptr;
  dst->kcp_host = nullptr;
  dst->uplink_pacer = nullptr;
  // The struct copy brought over list heads that refer to the source's items. They are reset
  // without freeing anything, because those items still belong to the source.
  for (PLIST* l : {&dst->links, &dst->dropped_peers, &dst->candidates, &dst->priority_candidates,
                   &dst->parked, &dst->players})
    list_init(l);
  dst->channel_name = nullptr;
  dst->pending_channel_name = nullptr;
  dst->stream.header = nullptr;
  dst->stream.header_length = 0;
  dst->pending_stream.header = nullptr;
  dst->pending_stream.header_length = 0;
  dst->status = nullptr;
  dst->requester = nullptr;
  dst->blocks = nullptr;
  // With a length of 0, blk_in_window rejects every block number, so the null status and block
  // arrays are not indexed through it.
  dst->ring_length = 0;
  dst->input_queue = PBUFFER{};
  dst->second_queue = PBUFFER{};
  dst->side_queue = PBUFFER{};
  // A mutex may not be used as a byte copy of another one, which might even have been locked at
  // that moment, so the copy gets fresh ones.
  dst->input_mutex = PTHREAD_MUTEX_INITIALIZER;
  dst->second_mutex = PTHREAD_MUTEX_INITIALIZER;
  dst->side_mutex = PTHREAD_MUTEX_INITIALIZER;
  dst->ts_segments = nullptr;
  dst->senders = nullptr;
  dst->segment_starts = nullptr;
  dst->cache_server_text = nullptr;
  dst->cdn = nullptr;
  // The copied value still pointed at the stream inside the source record.
  dst->stream_ptr = &dst->stream;
}

uint32_t peer_type_from_flags(uint8_t flag_byte) {
  // The tests run in order of precedence: a byte of 0xC0 gives 1, not 5, and a byte with none of
  // the three bits gives 2.
  if (flag_byte & 0x80) return 1;
  if (flag_byte & 0x40) return 5;
  if (flag_byte & 0x20) return 6;
  return 2;
}

const char* peer_role_text(uint32_t peer_type) {
  switch (peer_type) {
    case 1: return "originator";
    case 2: return "peer";
    case 5: return "qvcache";
    case 6: return "cache";
    default: return "unknown";
  }
}

static void copy_text(char* dst, size_t size, const char* text) {
  snprintf(dst, size, "%s", text);
}

void peer_identity_fill(PCHANNEL* ch, char* text, size_t size) {
  if (ch) {
    const uint32_t flags = ch->local ? ch->local->flags : 0;
    // The role bits sit in the second byte of the flags: 0x4000 shifted down is 0x40, hence type 5
    // and "linux:qvcache". A channel without a local record counts as flags 0 and becomes
    // "linux:peer".
    const char* role = peer_role_text(peer_type_from_flags(static_cast<uint8_t>(flags >> 8)));
    snprintf(ch->app_name, sizeof ch->app_name, "linux:%s", role);
    snprintf(ch->app_name_1, sizeof ch->app_name_1, "linux:%s", role);
    snprintf(ch->app_name_2, sizeof ch->app_name_2, "linux:%s", role);
    copy_text(ch->version_text, sizeof ch->version_text, "1.0");
    copy_text(ch->hash_text, sizeof ch->hash_text, "linux:hash");
    copy_text(ch->device_brand, sizeof ch->device_brand, "linux");
    copy_text(ch->device_model, sizeof ch->device_model, "linux");
    copy_text(ch->device_id, sizeof ch->device_id, "linux_id");
    copy_text(ch->device_os_version, sizeof ch->device_os_version, "linux_os_version");
  }
  if (text && size > 0) {
    const size_t length = strnlen(text, size);
    if (length >= size) {  // no terminator inside the buffer: keep it terminated
      text[size - 1] = '\0';
      return;
    }
    // One byte is reserved for the terminator and the tail is cut to fit. With size 10 and 4
    // characters present, room is 5, so "|d[li" is appended and the terminator lands at index 9.
    const size_t room = size - length - 1;  // characters that still fit
    if (room == 0) return;
    static const char kTail[] = "|d[linux_id]|a[linux:peer]";
    const size_t n = std::min(room, sizeof kTail - 1);
    memcpy(text + length, kTail, n);
    text[length + n] = '\0';
  }
}

void sched_set_block_time(PCHANNEL* ch) {
  const uint32_t bt = ch->stream.block_time;
  if (bt == 0) return;
  ch->window_step_ms = 2 * bt;
  // Both spacings shrink as blocks get longer, with floors of 2 and 1. A block time of 100 gives 5
  // for both and a tick of 30 ms; 400 gives 2 and 1 with a tick of 120 ms.
  const uint32_t q = 512 / bt;
  ch->map_spacing_fast = q >= 2 ? q : 2;
  ch->map_spacing_slow = q != 0 ? q : 1;
  ch->sched_tick_ms = 3 * bt / 10;
}

void channel_free_run_state(PCHANNEL* ch) {
  chan_free_candidates(&ch->candidates);
  chan_free_candidates(&ch->priority_candidates);
  while (void* e = list_pop(&ch->dropped_peers, nullptr, LIST_FRONT)) free(e);
  player_free_all(ch);
  blk_ring_free(ch);
  ch->fill = 0;
  // This dereferences the hosts that exist, so the caller must release them only afterwards.
  channel_release_uplink(ch);
  for (PSTREAMINFO* s : {&ch->stream, &ch->pending_stream}) {
    free(s->header);
    // Clearing pointer and length together keeps a repeated teardown from freeing the header
    // twice.
    s->header = nullptr;
    s->header_length = 0;
  }
}

// ---- Rate meters ----

bool rate_counts(uint32_t bytes) { return bytes != 0 && bytes != 0xFFFFFFFFu; }

uint32_t rate_of(uint64_t bytes, uint32_t elapsed_ms)
{
    // The product is formed in 64 bits, so large counts do not wrap before the cap is applied. An
    // elapsed time of 0 is treated as 1 ms. For example, 300,000 bytes over 1,500 ms give 200,000
    // bytes/s.
    const uint64_t r = bytes * 1000u / (elapsed_ms ? elapsed_ms : 1);
    return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(r);
}

void chan_count_sent(PCHANNEL* ch, uint32_t bytes)
{
    const uint32_t now = ch->now;
    // Zero means the meter has not started, so a first call at engine time 0 stores 1 instead. The
    // elapsed time is then -1 when read as signed, which the test below treats as not yet due.
    if (ch->send_rate_time == 0)
        ch->send_rate_time = now ? now : 1;
    if (rate_counts(bytes))
        ch->sent_total += bytes;
    const uint32_t elapsed = now - ch->send_rate_time;
    // The rate is renewed only by a call that comes at least 1,500 ms after the last renewal. The
    // unsigned difference stays right across a clock wrap.
    if (int32_t(elapsed) > 1499) {
        // Only bytes counted since the last mark enter the rate, so it describes the latest
        // interval and not the whole run.
        ch->upload_rate = rate_of(ch->sent_total - ch->sent_mark, elapsed);
        ch->sent_mark = ch->sent_total;
        ch->send_rate_time = now;
        if (ch->upload_rate > ch->upload_rate_max)
            ch->upload_rate_max = ch->upload_rate;
        // The process-wide figure only rises here, and it outlives the channel because
        // channel_init_common does not reset the local record.
        if (ch->local && ch->upload_rate > ch->local->upload_bandwidth)
            ch->local->upload_bandwidth = ch->upload_rate;
    }
}

void chan_count_received(PCHANNEL* ch, uint32_t bytes)
{
    const uint32_t now = ch->now;
    if (ch->receive_rate_time == 0)
        ch->receive_rate_time = now ? now : 1;
    if (rate_counts(bytes))
        ch->received_total += bytes;
    const uint32_t elapsed = now - ch->receive_rate_time;
    // Same rule as in chan_count_sent, with separate marks and times, so the two directions renew
    // their rates independently.
    if (int32_t(elapsed) > 1499) {
        ch->download_rate = rate_of(ch->received_total - ch->received_mark, elapsed);
        ch->received_mark = ch->received_total;
        ch->receive_rate_time = now;
        if (ch->download_rate > ch->download_rate_max)
            ch->download_rate_max = ch->download_rate;
        if (ch->local && ch->download_rate > ch->local->download_bandwidth)
            ch->local->download_bandwidth = ch->download_rate;
    }
}
