// The client's per-channel loop: binds the peer ports and the play port,
// registers with the broker (new_peer) and turns until the channel ends: the
// command poll, the broker request, the readiness wait, the datagram host,
// every link's handler and send pump, the listeners and players, the window,
// the download scheduler, the peer upkeep, the reports and the status lines.
#include "client/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "base/clock.h"
#include "base/list.h"
#include "engine/loop/accept_rest.h"
#include "engine/loop/due.h"
#include "base/log.h"
#include "base/url.h"
#include "client/engine_core.h"
#include "client/events.h"
#include "client/peer_upkeep.h"
#include "client/vesko_impl.h"
#include "engine/window/block_ring.h"
#include "engine/peer/block_serve.h"
#include "engine/services/broker.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"
#include "engine/window/console_bufmap.h"
#include "engine/peer/link.h"
#include "engine/peer/link_dispatch.h"
#include "engine/services/netenv.h"
#include "engine/play/player.h"
#include "engine/peer/scheduler.h"
#include "engine/services/service_request.h"
#include "engine/play/stream_out.h"
#include "engine/services/cdn_fetch.h"
#include "engine/services/tsync.h"
#include "engine/loop/net.h"
#include "transport/kcp_host.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

constexpr uint16_t kDefaultBrokerPort = 3912;
constexpr int kRudpPeerSlots = 120;
constexpr uint32_t kResyncSpacingMs = 180000;

int link_protocol(PLINK* link) {
  return link != nullptr && link->socket != nullptr ? link->socket->protocol() : 0;
}

int link_fd(PLINK* link) {
  return link != nullptr && link->socket != nullptr ? link->socket->descriptor() : 0;
}

void rudp_service(PCHANNEL* channel) {
  if (channel->rudp_host != nullptr) channel->rudp_host->service(0);
}

void kcp_service(PCHANNEL* channel) {
  if (channel->kcp_host != nullptr) channel->kcp_host->pump();
}

void kcp_host_release(PCHANNEL* channel) {
  if (channel->kcp_host == nullptr) return;
  channel->kcp_host->close();
  delete channel->kcp_host;
  channel->kcp_host = nullptr;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint16_t capped_ms(uint32_t ms) { return static_cast<uint16_t>(ms > 65535 ? 65535 : ms); }

// Frees what the start-up opened when it cannot finish.
void release_startup(PCHANNEL* channel, PLINK* tcp, PLINK* udp, PLINK* kcp) {
  link_free(tcp);
  link_free(udp);
  link_free(kcp);
  chan_free_candidates(&channel->candidates);
  chan_free_candidates(&channel->priority_candidates);
  delete channel->senders;
  channel->senders = nullptr;
  delete channel->segment_starts;
  channel->segment_starts = nullptr;
  free(channel->cache_server_text);
  channel->cache_server_text = nullptr;
  client_channel_release_hosts(channel);
  kcp_host_release(channel);
}

// The -K start-up: 0, or -1 / -100.
int cache_node_setup(PCHANNEL* channel, CVeskoImpl* impl) {
  channel->cache_node = 1;
  channel->cache_bandwidth = static_cast<uint32_t>(impl->cache_bandwidth) * 1000000u;
  channel->server_bandwidth = channel->cache_bandwidth;
  channel->cache_quota = static_cast<uint32_t>(impl->cache_qc);
  channel->cache_link_timeout = static_cast<uint32_t>(impl->cache_timeout) * 1000u;
  channel->target_peers = 6;
  channel->max_links = 60;
  snprintf(channel->interface_name, sizeof channel->interface_name, "%s",
           impl->cache_interface.c_str());
  PURL url{};
  if (url_parse(impl->cache_list_url.c_str(), &url) != 0 || url.host == nullptr) {
    url_free(&url);
    return -1;
  }
  uint32_t addrs[8] = {};
  int n = net_resolve_ipv4(url.host, addrs, 8);
  if (n <= 0) {
    url_free(&url);
    channel->stop_code = -100;
    channel->quit = 1;
    return -100;
  }
  int port = url.port > 0 ? url.port : 80;
  snprintf(channel->cache_broker_host, sizeof channel->cache_broker_host, "%s:%d", url.host, port);
  snprintf(channel->cache_broker_path, sizeof channel->cache_broker_path, "%s",
           url.path != nullptr ? url.path : "/");
  channel->cache_broker_entry.external_ip = addrs[0];
  channel->cache_broker_entry.internal_ip = addrs[0];
  channel->cache_broker_entry.external_port = htons(static_cast<uint16_t>(port));
  channel->cache_broker_entry.internal_port = htons(static_cast<uint16_t>(port));
  url_free(&url);
  return 0;
}

}  // namespace

// Runs a link's handler, again while its socket has more to read (bounded).
int client_session_run_link(PLINK* link, PCHANNEL* channel, const PREADSET& set, PDUE* due) {
  if (link->handler == nullptr) return 0;
  const PLINK_STAMPS stamps = link_timer_stamps(link);
  int r = link->handler(link, channel, &set);
  const bool again = link_drains_on_receive(link, set.readable(link_fd(link)));
  int i = 0;
  for (; again && r == 0 && i < kSessionLinkReruns && link_nothing_to_read(link) == 0; i++)
    r = link->handler(link, channel, &set);
  if (due != nullptr) {
    // Stopped at the rerun cap: what is left is read in the next turn, at once.
    if (r == 0 && i == kSessionLinkReruns) due->now("link reruns");
    link_timers_checked(link, channel, due, stamps);
  }
  return r;
}

// ---------------------------------------------------------------------------

int client_session_bind_peer_ports(PCHANNEL* channel, const char* bind_address, int first_port,
                                   PLINK** tcp_listener) {
  *tcp_listener = nullptr;
  PLOCAL* local = channel->local;
  const bool s_mode = local != nullptr && (local->flags & kLocalSMode) != 0;
  uint32_t bind_ip = 0;
  if (bind_address != nullptr && net_resolve_first(bind_address, &bind_ip) != 0) bind_ip = 0;
  if (channel->rudp_host == nullptr) channel->rudp_host = new (std::nothrow) PHOST();
  if (channel->kcp_host == nullptr) channel->kcp_host = new (std::nothrow) KCPHost();
  if (channel->rudp_host == nullptr || channel->kcp_host == nullptr) return -101;
  (void)channel_share_uplink(channel);
  int p = first_port;
  for (int attempt = 0; attempt < kSessionPortTries; attempt++) {
    if (p < kSessionPortLow || p > kSessionPortHigh)
      p = kSessionPortLow + rand() % (kSessionPortHigh - kSessionPortLow + 1);
    channel->internal_port = htons(static_cast<uint16_t>(p));
    PLINK* tcp = link_listen_tcp(channel, bind_address, static_cast<uint16_t>(p), 1);
    bool rudp_ok = false;
    if (tcp != nullptr) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = bind_ip;
      a.sin_port = htons(static_cast<uint16_t>(s_mode ? p + 500 : p));
      rudp_ok = channel->rudp_host->open(reinterpret_cast<sockaddr*>(&a), sizeof a, kRudpPeerSlots) == 0;
      if (rudp_ok) link_guard_relay(channel);
    }
    bool kcp_ok = false;
    if (rudp_ok) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = bind_ip;
      a.sin_port = htons(static_cast<uint16_t>(s_mode ? p : p + 500));
      kcp_ok = channel->kcp_host->open(reinterpret_cast<sockaddr*>(&a), sizeof a, 0) == 0;
    }
    if (tcp != nullptr && rudp_ok && kcp_ok) {
      *tcp_listener = tcp;
      return p;
    }
    link_free(tcp);
    if (rudp_ok) channel->rudp_host->close();
    if (kcp_ok) channel->kcp_host->close();
    p += 1 + rand() % 99;  // never the same port again
  }
  channel->internal_port = 0;
  client_channel_release_hosts(channel);
  kcp_host_release(channel);
  return -101;
}

int client_session_select(PLIST* links, PLINK* first_listener, PLINK* second_listener,
                          PPLAYER* player_listener, PREADSET* set, int ms) {
  set->clear();
  for (PLISTNODE* n = links != nullptr ? links->first : nullptr; n != nullptr; n = n->next) {
    PLINK* l = static_cast<PLINK*>(n->data);
    if (link_protocol(l) == PSOCK_PROTO_TCP) set->add(link_fd(l));
  }
  // A listener resting for want of descriptors stays out of the wait.
  for (int fd : {link_fd(first_listener), link_fd(second_listener),
                 player_listener != nullptr ? player_listener->descriptor : 0})
    if (!accept_resting(fd)) set->add(fd);
  if (ms < 0) return 0;  // gathered only: the caller adds more and waits
  if (set->fds.empty()) {
    if (ms > 0) sleep_ms(ms);
    return 0;
  }
  return set->wait(ms);
}

// What the peer upkeep's periods follow: the link count and where the fill
// stands against its high mark.
// When sched_tick next runs; *can false while it cannot (no block time,
// ring or merged marks yet).
static uint32_t client_sched_due(const PCHANNEL* channel, bool* can, uint32_t* raw = nullptr) {
  *can = channel->stream.block_time != 0 && channel->ring_length != 0 && channel->status != nullptr &&
         channel->marks_merged;
  // sched_quick_start's answer, without its bookkeeping.
  const uint32_t now = channel->now;
  const bool quick = sched_quick_start_due(channel);
  if (raw) *raw = channel->last_sched_tick + (quick ? 20 : channel->sched_tick_ms);
  return due_after(now, channel->last_sched_tick, quick ? 20 : channel->sched_tick_ms);
}

static int64_t client_upkeep_key(const PCHANNEL* channel) {
  const int64_t n = list_count(&channel->links);
  int64_t key = n * 4 + (channel->fill <= channel->fill_high ? 1 : 0) + (channel->quick_start != 0 ? 2 : 0);
  // And the values its periods are made of.
  key = key * 31 + channel->target_peers;
  key = key * 31 + channel->last_peer_request;
  key = key * 31 + channel->peer_request_fast_ms;
  key = key * 31 + channel->peer_request_slow_ms;
  return key;
}

void client_session_report_due(PCHANNEL* channel, PDUE* due, int32_t jitter, bool status_request_idle) {
  const uint32_t now = channel->now;
  bool can = false;
  const uint32_t at = blk_window_due(channel, &can);
  if (can) due->engine(at, "window step");
  due->engine(due_after(now, channel->last_drift_check, channel->drift_check_interval_ms), "drift check");
  const uint32_t sched_at = client_sched_due(channel, &can);
  if (can) due->engine(sched_at, "scheduler tick");
  // The peer upkeep: its prune and request timers, and candidates taken one
  // a turn while links are wanted.
  const int64_t t = channel->target_peers;
  const int64_t n = list_count(&channel->links);
  due->engine(due_after(now, channel->last_peer_request, (n > (2 * t) / 3 ? 999 : 4999) + 1), "peer prune");
  const bool go = channel->quick_start != 0 ? n < (t / 5) * 8 : n < t;
  if (go && (channel->candidates.first != nullptr || channel->priority_candidates.first != nullptr))
    due->soon("candidates");
  if (!go) {
    uint32_t wait = channel->fill <= channel->fill_high ? channel->peer_request_fast_ms
                                                        : channel->peer_request_slow_ms;
    if (channel->fill > channel->fill_high && n == t) wait /= 2;
    due->engine(due_after(now, channel->last_peer_request, wait + 1), "peer request");
  }
  // Dropped peers are let go by the upkeep once its gate opens (links
  // wanted, or its request timer above): an expiry is its work only then. A
  // wait cut to one while the gate is shut returned at once until it opened.
  if (go) {
    for (PLISTNODE* d = channel->dropped_peers.first; d != nullptr; d = d->next) {
      uint32_t stamp = 0;
      if (d->size >= 4) memcpy(&stamp, d->data, 4);
      due->engine(stamp + channel->dropped_hold_ms + 1, "dropped peers");
    }
  }
  if (status_request_idle)
    due->engine(due_after(now, channel->last_status_report,
                          static_cast<uint32_t>(static_cast<int64_t>(channel->status_interval_ms) + jitter) + 1),
                "peer status");
  if (channel->cache_node && status_request_idle)
    due->engine(due_after(clock_now(), channel->last_cache_report, channel->cache_report_interval_ms), "cache report");
  if (channel->rudp_host != nullptr) {
    const int64_t d = channel->rudp_host->due_in();
    if (d >= 0) due->in_ms(d, "reliable-UDP host");
  }
  if (channel->kcp_host != nullptr) {
    const int64_t d = channel->kcp_host->due_in(static_cast<uint32_t>(clock_mono_ms()));
    if (d >= 0) due->in_ms(d, "KCP host");
  }
}

void client_peer_status_tick(PCHANNEL* channel, PREQUEST* request, int32_t jitter) {
  if (request->easy != nullptr) return;
  const int64_t due = static_cast<int64_t>(channel->status_interval_ms) + jitter;
  if (static_cast<int64_t>(static_cast<uint32_t>(channel->now - channel->last_status_report)) <= due)
    return;
  request->kind = BROKER_PEER_STATUS;
  request->start_ms = static_cast<uint32_t>(clock_wall_ms());
  request->timeout_ms = broker_timeout_peer_status_ms;
  broker_send(channel, request);
  channel->last_status_report = channel->now;
  memset(channel->origin_entry.peer_id, 0, 8);
}

void client_cache_report_tick(PCHANNEL* channel, PREQUEST* request) {
  const uint32_t t = clock_now();
  if (t - channel->last_cache_report < channel->cache_report_interval_ms || request->easy != nullptr)
    return;
  channel->last_cache_report = t;
  request->kind = BROKER_CACHE_REPORT;
  request->start_ms = static_cast<uint32_t>(clock_wall_ms());
  request->timeout_ms = broker_timeout_cache_report_ms;
  broker_send(channel, request);
}

void client_session_free_players(PCHANNEL* channel) { player_free_all(channel); }

void client_session_teardown(PCHANNEL* channel, int quitting) {
  PLOCAL* local = channel->local;
  // 1. The report of a channel that ended cleanly: a value record whose
  // pointers own nothing (its links, ring and texts are freed below).
  if (channel->stop_code == 0 && local != nullptr) {
    PREQUEST* req = local->dns_share;
    if (local->previous_channel_pending && req != nullptr && req->easy != nullptr)
      broker_request_release(&local->previous_channel, req);
    channel_snapshot(&local->previous_channel, channel);
    local->previous_channel_pending = 1;
  }
  // 2. Links, each disconnect sent out at once.
  for (;;) {
    int32_t size = 0;
    auto* l = static_cast<PLINK*>(list_pop(&channel->links, &size, LIST_FRONT));
    if (l == nullptr) break;
    link_free(l);
    rudp_service(channel);
  }
  // 3. and 4. Candidates, dropped peers, players, the ring with its stored
  // and parked blocks, the stream headers.
  channel_free_run_state(channel);
  free(channel->cache_server_text);
  channel->cache_server_text = nullptr;
  // 5.
  delete channel->senders;
  channel->senders = nullptr;
  delete channel->segment_starts;
  channel->segment_starts = nullptr;
  // 6. At quit the report goes out now, waited for a bounded time.
  if (quitting == 1 && local != nullptr) {
    local->quitting = 1;
    const uint64_t give_up = clock_mono_ms() + kSessionQuitReportMs;
    while (local->previous_channel_pending == 1) {
      client_send_del_peer(local);
      if (local->previous_channel_pending != 1) break;
      if (clock_mono_ms() >= give_up) {
        PREQUEST* req = local->dns_share;
        if (req != nullptr && req->easy != nullptr) broker_request_release(&local->previous_channel, req);
        local->previous_channel_pending = 0;
        break;
      }
      sleep_ms(10);
    }
  }
  // 7.
  client_channel_release_hosts(channel);
  kcp_host_release(channel);
  // 8.
  channel->quit = 1;
}

// ---------------------------------------------------------------------------

int client_session_run(PCHANNEL* channel, const char* broker_host, int broker_port,
                       uint32_t channel_id, const char* bind_address, int service_port,
                       int public_port, int play_port, CVeskoEngine* engine) {
  CVeskoImpl* impl = engine->owner;
  PLOCAL* local = channel->local != nullptr ? channel->local : engine->local;
  channel->local = local;
  // 1.
  if (impl->enabled == 0) {
    client_channel_release_hosts(channel);
    return -120;
  }
  // 2.
  channel->senders = new (std::nothrow) std::map<uint32_t, std::string>();
  channel->segment_starts = new (std::nothrow) std::map<uint32_t, int32_t>();
  // 3.
  snprintf(channel->broker_host, sizeof channel->broker_host, "%s", broker_host ? broker_host : "");
  channel->broker_port =
      htons(broker_port > 0 && broker_port <= 65535 ? static_cast<uint16_t>(broker_port) : kDefaultBrokerPort);
  channel->broker_entry.external_port = channel->broker_port;
  channel->broker_entry.internal_port = channel->broker_port;
  channel->channel_id = channel_id;
  // 4.
  const int32_t jitter = rand() % 3000 - 1500;
  // 5. The peer ports.
  const int first_port = service_port != 0 ? service_port : 3903 + rand() % 20000;
  PLINK* tcp_listener = nullptr;
  const int p = client_session_bind_peer_ports(channel, bind_address, first_port, &tcp_listener);
  if (p < 0) {
    release_startup(channel, nullptr, nullptr, nullptr);
    channel->stop_code = -101;
    channel->quit = 1;
    return -101;
  }
  // 6.
  PLINK* udp_listener = link_listen_udp(channel, bind_address, static_cast<uint16_t>(p), 1);
  PLINK* kcp_listener = link_listen_kcp(channel, bind_address, static_cast<uint16_t>(p), 1);
  for (PLINK* l : {tcp_listener, udp_listener, kcp_listener})
    if (l != nullptr) l->handler = link_accept_download;
  // 7. A public port that only repeats the first port tried follows the
  // bind when it had to move to another one.
  const int announced = public_port == first_port ? p : public_port;
  channel->public_port = announced != 0 ? htons(static_cast<uint16_t>(announced)) : channel->internal_port;
  // 8. The play port and its three successors.
  const char* play_address = impl->public_play ? "0.0.0.0" : "127.0.0.1";
  PPLAYER* player_listener = nullptr;
  int bound_play_port = 0;
  for (int i = 0; i < 4 && player_listener == nullptr; i++) {
    const int port = play_port + i;
    if (port <= 0 || port > 65535) continue;
    channel->player_port = htons(static_cast<uint16_t>(port));
    player_listener = player_listen(play_address, channel->player_port);
    if (player_listener != nullptr) bound_play_port = port;
  }
  if (player_listener == nullptr) {
    release_startup(channel, tcp_listener, udp_listener, kcp_listener);
    channel->stop_code = -101;
    channel->quit = 1;
    return -101;
  }
  player_listener->handler = player_accept;
  // 9.
  channel->public_ip = local->public_ip;
  channel->internal_ip = local->local_ip;
  // 10.
  client_session_add_cache_peer(channel, impl);
  // 11.
  if (impl->cache_broker_flag) {
    int r = cache_node_setup(channel, impl);
    if (r < 0) {
      player_free(player_listener);
      release_startup(channel, tcp_listener, udp_listener, kcp_listener);
      return r;
    }
  }
  // 12.
  snprintf(channel->access_code, sizeof channel->access_code, "%s", impl->code.c_str());
  snprintf(channel->proxy, sizeof channel->proxy, "%s", impl->proxy.c_str());
  // 13.
  uint32_t now = clock_now();
  channel->now = now;
  channel->start_time = now;
  channel->last_window_step = now;
  channel->last_peer_request = now;
  channel->channel_start_time = now;
  channel->player_active_time = now;
  channel->outstanding_cap = 12;
  channel->last_status_report = now - 30000;
  channel->last_ageing = now + 200;
  local->channel_started += 1;
  const uint32_t loop_start = now;
  uint32_t last_poll = now - 20000;
  uint32_t last_stats = now, low_fill_since = now;
  uint32_t last_bufmap = 0, last_resync = 0, last_cdn_scan = 0;
  // 14. new_peer.
  PREQUEST request;
  request.kind = BROKER_NEW_PEER;
  request.start_ms = static_cast<uint32_t>(clock_wall_ms());
  request.timeout_ms = broker_timeout_new_peer_ms;
  broker_send(channel, &request);

  PLINK* time_link = nullptr;
  PREADSET set;
  PDUE due;
  int64_t upkeep_key = -1;
  PDUE_KEY window_key, sched_key;  // the window's and the scheduler's reports
  bool status_armed = false;  // the peer status timer ran when the wait began  // what the peer upkeep's periods followed when the wait began
  bool commands_seen = true;  // the first turn polls the sources
  bool listener = impl->listener != nullptr;
  // Stamps a start-up time (ms since the loop began, never 0: 0 is "not yet")
  // the first turn its event happens; true on that turn.
  auto first_time = [&](uint16_t* stamp, bool happened) {
    if (*stamp != 0 || !happened) return false;
    *stamp = capped_ms(now - loop_start);
    if (*stamp == 0) *stamp = 1;
    return true;
  };

  for (;;) {
    // 1.
    now = clock_now();
    channel->now = now;
    // 2.
    if (channel->stopped || channel->quit || impl->quitting()) break;
    listener = impl->listener != nullptr;
    // 3. Commands: when their sources have something (or a control client
    // waits for its idle close), at most every 10 ms.
    if ((commands_seen || !impl->control_clients.empty()) && now - last_poll > 9) {
      if (impl->poll_step(0) > 0) break;
      last_poll = now;
      commands_seen = false;
    }
    impl->set_buffer_percent(channel->segment_table[0] != 0 ? static_cast<int>(channel->fill) : 0);
    // 4. Joined.
    if (first_time(&channel->time_peer_got, channel->broker_apply_result >= 0) && listener)
      impl->emit(&IVeskoListener::on_start,
                 event_start_text(impl->current_address, impl->cache_server, channel->broker_apply_result));
    // 5. The first block is held.
    if (first_time(&channel->time_ts_prepared, channel->fill != 0) && listener) {
      const std::string address = player_play_address(channel, bound_play_port, false);
      log_printf("V1", "[Prepared]: %s\n", address.c_str());
      impl->emit(&IVeskoListener::on_prepared, event_prepared_http_text(address));
    }
    // 6. The playlist lists its first segments (MPEG-TS only: the other
    // types have no HLS output).
    if (first_time(&channel->time_hls_prepared, channel->segment_table[0] != 0 && hls_playlist_ready(channel)) &&
        listener &&
        !player_play_address(channel, bound_play_port, true).empty()) {
      log_printf("V1", "[Prepared]: http://127.0.0.1:%d/%u/index.m3u8\n", bound_play_port, channel->channel_id);
      impl->emit(&IVeskoListener::on_prepared, event_prepared_hls_text(bound_play_port, channel->channel_id));
    }
    // 7.
    if (channel->time_eighty_blocks == 0 && channel->fill >= 80) {
      channel->time_eighty_blocks = now - loop_start;
      if (channel->time_eighty_blocks == 0) channel->time_eighty_blocks = 1;
    }
    // 8. Once a second.
    if (due.after(now, last_stats, 999, "stats")) {
      if (listener) {
        const int buffer = static_cast<int>(channel->fill > 100 ? 100 : channel->fill);
        const uint32_t last_conn = (now - channel->player_active_time) / 1000;
        impl->emit(&IVeskoListener::on_info,
                   event_info_text(buffer, channel->download_rate, channel->upload_rate,
                                   channel->received_total, channel->sent_total, last_conn));
        log_printf("V1", "[Stats]: %d %u %u %u\n", buffer, channel->download_rate, channel->upload_rate,
                   last_conn);
      }
      // What the network environment's probe thread has learnt since.
      if (upnp_mapped.load() != 0) local->nat_type |= 0x02;
      if (udp_reachable.load() == 0) local->nat_type &= ~0x05u;
      last_stats = now;
    }
    // 9.
    broker_poll(channel, &request);
    // 10. The wait: until the earliest due time that the steps reported, a
    // descriptor is ready or the wake descriptor is written.
    client_session_select(&channel->links, tcp_listener, udp_listener, player_listener, &set, -1);
    // Each link's timers and send pump, each player's socket and time-outs.
    for (PLISTNODE* n = channel->links.first; n != nullptr; n = n->next)
      link_report_due(static_cast<PLINK*>(n->data), channel, &due, &set);
    player_report_due(channel, &due, &set);
    // (The datagram listener's descriptor is the host's: one entry.)
    if (channel->rudp_host != nullptr) set.want(channel->rudp_host->descriptor(), POLLIN);
    if (channel->kcp_host != nullptr) set.want(channel->kcp_host->descriptor(), POLLIN);
    if (link_protocol(time_link) == PSOCK_PROTO_TCP) set.add(link_fd(time_link));
    tsync_report_due(time_link, channel, &due, &set);
    set.add(loop_wake_fd());
    if (commands_seen) {
      // Seen but not yet polled (the 10 ms spacing): out of the wait.
      due.engine(last_poll + 10, "command poll");
    } else {
      impl->gather_commands(&set, &due);
      if (!impl->control_clients.empty()) due.engine(last_poll + 10, "command poll");
    }
    broker_request_due(&request, &due, &set);
    if (local->previous_channel_pending && local->dns_share != nullptr &&
        (strncmp(channel->broker_host, local->previous_channel.broker_host, 127) != 0 ||
         channel->channel_id != local->previous_channel.channel_id)) {
      if (local->dns_share->easy == nullptr)
        due.now("previous channel report");
      else
        broker_request_due(local->dns_share, &due, &set);
    }
    for (int fd : {link_fd(tcp_listener), link_fd(udp_listener),
                   player_listener != nullptr ? player_listener->descriptor : 0})
      if (fd > 0 && accept_resting(fd)) due.in_ms(accept_rest_left_ms(fd), "resting listener");
    cdn_report_due(channel, &due, &set, loop_start, last_cdn_scan);
    if (channel->fill < 3) due.engine(due_after(now, low_fill_since, channel->starve_timeout_ms + 1), "starvation");
    client_session_report_due(channel, &due, jitter, request.easy == nullptr);
    upkeep_key = client_upkeep_key(channel);
    {
      // (Keyed on the timers' own stamps and spans.)
      bool can = false;
      uint32_t raw = 0;
      blk_window_due(channel, &can, &raw);
      window_key.keep(can, raw);
      client_sched_due(channel, &can, &raw);
      sched_key.keep(can, raw);
    }
    status_armed = request.easy == nullptr;
    const int wait = due.wait_ms(clock_now(), static_cast<uint32_t>(clock_mono_ms()));
    loop_trace_turn(due, wait);
    if (set.wait(wait) < 0) break;
    if (set.readable(loop_wake_fd())) loop_wake_drain();
    // The datagram hosts read their sockets only when the wait found a
    // datagram there.
    if (channel->rudp_host != nullptr) channel->rudp_host->note_wait(!set.idle(channel->rudp_host->descriptor()));
    if (channel->kcp_host != nullptr) channel->kcp_host->note_wait(!set.idle(channel->kcp_host->descriptor()));
    if (!commands_seen) commands_seen = impl->commands_waiting(set);
    due.begin();
    // The steps of the turn see the time they run at.
    now = clock_now();
    channel->now = now;
    // 11.
    rudp_service(channel);
    kcp_service(channel);
    // 12.
    {
      const uint32_t last = channel->last_drift_check;
      link_check_window_drift(channel);
      if (channel->last_drift_check != last) due.did_work(now, "drift check");
    }
    // 13.
    if (local->map_mismatch_count > 50) {
      local->map_mismatch_count = 0;
      clock_set_jumped(1);
    }
    // 14. A clock jump asks for a time re-sync, at most every 180 s.
    if (clock_take_jumped() == 1) {
      if (time_link == nullptr && now - last_resync > kResyncSpacingMs) {
        tsync_open_session(channel, &time_link);
        last_resync = now;
      } else {
        clock_set_jumped(1);
      }
    }
    // 15.
    if (time_link != nullptr && time_link->handler != nullptr &&
        time_link->handler(time_link, channel, &set) < 0) {
      link_free(time_link);
      time_link = nullptr;
    }
    // 16.
    if (channel->cache_node) {
      const uint32_t last = channel->last_cache_report;
      client_cache_report_tick(channel, &request);
      if (channel->last_cache_report != last && status_armed)
        due.did_work(channel->last_cache_report, "cache report");
    }
    // 17. The previous channel's del_peer.
    if (strncmp(channel->broker_host, local->previous_channel.broker_host, 127) != 0 ||
        channel->channel_id != local->previous_channel.channel_id)
      client_send_del_peer(local);
    // 18. Every link, then its send pump.
    for (PLISTNODE* node = channel->links.first; node != nullptr;) {
      PLISTNODE* next = node->next;
      PLINK* link = static_cast<PLINK*>(node->data);
      if (link_turn_idle(link, channel)) {
        node = next;
        continue;
      }
      int r = client_session_run_link(link, channel, set, &due);
      if (r < 0) {
        client_session_drop_failed_link(channel, link, r);
      } else {
        link_send_pump(link, channel);
      }
      node = next;
    }
    // 19. Listeners.
    PLINK** const listeners[] = {&tcp_listener, &udp_listener, &kcp_listener};
    link_step_listeners(channel, listeners, 3, &set);
    player_step_listener(&player_listener, channel, &set);
    // 20.
    player_run_all(channel, &set);
    // 21.
    {
      const uint32_t window_was = channel->window_start, started_was = channel->window_started;
      bool can = false;
      uint32_t raw = 0;
      blk_window_due(channel, &can, &raw);
      const bool same = window_key.same(can, raw);
      blk_window_advance(channel);
      if ((channel->window_start != window_was || channel->window_started != started_was) && same)
        due.did_work(now, "window step");
    }
    // 22.
    const uint32_t sched_was = channel->last_sched_tick;
    bool sched_can = false;
    uint32_t sched_raw = 0;
    client_sched_due(channel, &sched_can, &sched_raw);
    const bool sched_same = sched_key.same(sched_can, sched_raw);
    const int ticked = sched_tick(channel);
    if (channel->last_sched_tick != sched_was && sched_same) due.did_work(now, "scheduler tick");
    if (ticked < 0) {
      channel->stop_code = -106;
      break;
    }
    // 23.
    if (!(channel->cdn_first && channel->fill <= 31 && now - loop_start <= 4999)) {
      const uint32_t request_was = channel->last_peer_request;
      const bool upkeep_same = upkeep_key == client_upkeep_key(channel);
      const int dropped_was = list_count(&channel->dropped_peers);
      int r = client_session_manage_outbound_peers(channel);
      // (Its periods follow the link count and the fill: a change of either
      // since the wait moves them, and is no timer's.)
      // Only its timers set the stamp to now (a candidate put back moves it
      // to an earlier time).
      if (channel->last_peer_request != request_was && channel->last_peer_request == now && upkeep_same)
        due.did_work(now, "peer upkeep");
      if (list_count(&channel->dropped_peers) < dropped_was) due.did_work(now, "dropped peers");
      channel->get_peers = r == -20 ? 1 : 0;
    }
    // 24.
    const uint32_t status_was = channel->last_status_report;
    client_peer_status_tick(channel, &request, jitter);
    // (While a request was in flight at the wait the timer was not
    // running: its ending lets the report go at once.)
    if (channel->last_status_report != status_was && status_armed) due.did_work(now, "peer status");
    // 25. An event it takes (a peer come or gone) is the links' and the
    // listeners' in the next turn, at once; input it takes in is their
    // links' report.
    if (channel->rudp_host != nullptr && channel->rudp_host->service(0) > 0) due.now("reliable-UDP event");
    // 26. CDN fetching: the playlist unless a segment start lies 50 or
    // more slots in, then the first segment near the head that is not yet
    // whole and not behind the player.
    uint32_t cdn_elapsed = 0;
    if (cdn_feed_enabled(channel) && cdn_fetch_due(channel, loop_start, &cdn_elapsed)) {
      if (now - last_cdn_scan > 9 && channel->status != nullptr) {
        bool late_start = false;
        for (uint32_t k = 50; k < channel->ring_length && !late_start; k++)
          late_start = blk_is_segment_start(channel->status[blk_slot_at(channel, k)]) != 0;
        if (!late_start) cdn_queue_segment(channel, 0);
        const uint32_t limit = channel->cdn_first == 1 ? 50 : channel->quick_start ? 24 : 34;
        for (uint32_t k = 12; k < limit && k < channel->ring_length; k++) {
          if (!blk_is_segment_start(channel->status[blk_slot_at(channel, k)])) continue;
          const uint32_t n = channel->window_start + k;
          if ((channel->player_segment == 0 || static_cast<int32_t>(channel->player_segment - n) <= 0) &&
              blk_segment_ready(channel, n) == 0) {
            cdn_queue_segment(channel, static_cast<int32_t>(n));
            break;
          }
        }
        last_cdn_scan = now;
      }
      const auto cut_was = channel->blocks_from_cdn;
      cdn_poll(channel);
      // Blocks cut from a segment come after this turn's players and links:
      // the next turn goes at once.
      if (channel->blocks_from_cdn != cut_was) due.now("CDN blocks");
    }
    // 27. Starvation.
    if (channel->fill < 3) {
      if (now - low_fill_since > channel->starve_timeout_ms) {
        channel->stop_code = -109;
        break;
      }
    } else {
      low_fill_since = now;
    }
    // 28.
    if (due.after(now, last_bufmap, 799, "buffer map")) {
      console_bufmap_text(channel);
      last_bufmap = now;
    }
  }

  // Ending.
  channel->stop_code_copy = impl->requested_stop_code;
  impl->requested_stop_code = 0;
  broker_request_release(channel, &request);
  link_free(tcp_listener);
  link_free(udp_listener);
  link_free(kcp_listener);
  link_free(time_link);
  if (player_listener != nullptr) {
    client_session_free_players(channel);
    player_free(player_listener);
  }
  cdn_fetcher_destroy(channel);
  client_session_teardown(channel, impl->quitting() ? 1 : 0);
  int r = channel->stop_code;
  if (r == -111) {
    // The redirect address plays next, but only one a start command would
    // accept; any other ends the channel as refused.
    if (channel->redirect_url[0] != '\0' && CVeskoImpl::start_prefix_accepted(channel->redirect_url)) {
      impl->pending_address = channel->redirect_url;
    } else {
      r = -110;
      channel->stop_code = -110;
    }
  }
  return r;
}
