// The station's engine loop and the functions it calls.
#include "station/station_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/list.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time_text.h"
#include "engine/loop/accept_rest.h"
#include "engine/loop/due.h"
#include "engine/window/block_ring.h"
#include "engine/peer/block_serve.h"
#include "engine/services/broker.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"
#include "engine/window/console_bufmap.h"
#include "engine/peer/link.h"
#include "engine/peer/link_dispatch.h"
#include "engine/services/netenv.h"
#include "engine/peer/peer_msg.h"
#include "engine/services/service_request.h"
#include "engine/play/stream_out.h"
#include "engine/services/tsync.h"
#include "engine/services/upnp.h"
#include "engine/loop/net.h"
#include "station/block_cutter.h"
#include "transport/kcp_host.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

// The wall clock (read as `wall`) less the monotonic clock, in ms.
int64_t wall_offset_ms(const timespec& wall) {
  const int64_t wall_ms = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
  return wall_ms - static_cast<int64_t>(clock_mono_ms());
}

constexpr uint16_t kDefaultBrokerPort = 3912;
constexpr int kBindAttempts = 200;
constexpr uint32_t kResyncSpacingMs = 15000;
constexpr uint32_t kPeerRequestMs = 60000;
// A readable TCP or reliable-UDP link is served again while it has data,
// up to this many times per turn (so one busy peer cannot hold the loop).
constexpr int kLinkReruns = 64;

int link_protocol(PLINK* link) {
  return link != nullptr && link->socket != nullptr ? link->socket->protocol() : 0;
}

int link_fd(PLINK* link) {
  return link != nullptr && link->socket != nullptr ? link->socket->descriptor() : 0;
}

sockaddr_in ipv4_address(uint32_t ip_net, uint16_t port_host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip_net;
  a.sin_port = htons(port_host);
  return a;
}

// The channel's KCP host: made on first use and bound to the address and port
// (host order); closed and destroyed at the end; pumped twice per turn.
int station_kcp_host_open(PCHANNEL* channel, uint32_t ip_net, uint16_t port) {
  if (channel->kcp_host == nullptr) channel->kcp_host = new (std::nothrow) KCPHost();
  if (channel->kcp_host == nullptr || channel_share_uplink(channel) != 0) return -1;
  sockaddr_in a = ipv4_address(ip_net, port);
  return channel->kcp_host->open(reinterpret_cast<sockaddr*>(&a), sizeof a, 0);
}
void station_kcp_host_close(PCHANNEL* channel) {
  if (channel->kcp_host == nullptr) return;
  channel->kcp_host->close();
  delete channel->kcp_host;
  channel->kcp_host = nullptr;
}
void station_kcp_host_service(PCHANNEL* channel) {
  if (channel->kcp_host != nullptr) channel->kcp_host->pump();
}

void rudp_service(PCHANNEL* channel) {
  if (channel->rudp_host != nullptr) channel->rudp_host->service(0);
}

// Removes the link from the list and frees it, remembering its peer unless
// it failed with -44 or the station has at most 4 links.
void drop_link(PCHANNEL* channel, PLISTNODE* node, PLINK* link, int result) {
  if (result != kLinkFull && list_count(&channel->links) > 4)
    chan_add_dropped_peer(channel, link->peer.peer_id);
  list_remove(&channel->links, node);
  link_free(link);
}

std::string peer_id_text(const uint8_t id[8]) {
  char t[17];
  for (int i = 0; i < 8; i++) snprintf(t + 2 * i, 3, "%02x", id[i]);
  return std::string(t, 16);
}

void print_status_lines(PCHANNEL* channel, uint32_t now, time_t second) {
  console_bufmap_text(channel);
  char line[256];
  station_format_stats(line, sizeof line, channel, now);
  log_printf("V1", "%s", line);
  log_printf("V1", "[BufMap]: %s\n", channel->bufmap_text);
  // The source writes its texts under the input queue's mutex.
  char fps[256];
  char err[256];
  uint32_t err_flag;
  mutex_lock(&channel->input_mutex);
  memcpy(fps, channel->stream.source_fps_text, sizeof fps);
  memcpy(err, channel->stream.source_error_text, sizeof err);
  err_flag = channel->stream.source_error_flag;
  mutex_unlock(&channel->input_mutex);
  fps[sizeof fps - 1] = 0;
  err[sizeof err - 1] = 0;
  log_printf("V1", "%s\n", station_stamp_fps_text(fps, second).c_str());
  if (err_flag) log_printf("V1", "%s\n", err);
}

// The set-up failed before the loop began: the code is the channel's stop
// code (unless one is recorded already), so the program ends on an error.
int end_before_loop(PCHANNEL* channel, int code, bool record = true) {
  if (record && channel->stop_code == 0) channel->stop_code = code;
  channel->quit = 1;
  log_printf("V1", "[Stop]: %d\n", code);
  return code;
}

// The record the cutter and the file source follow (read by the source under
// the input queue's mutex).
void set_stream_ptr(PCHANNEL* channel, PSTREAMINFO* record) {
  mutex_lock(&channel->input_mutex);
  channel->stream_ptr = record;
  mutex_unlock(&channel->input_mutex);
}

}  // namespace

// ---------------------------------------------------------------------------
// Small functions of the loop
// ---------------------------------------------------------------------------

std::string station_stamp_fps_text(const char* text, time_t when) {
  static constexpr char kTag[] = "[FPS]: ";
  static constexpr size_t kTagLength = sizeof kTag - 1;
  static constexpr size_t kStampLength = 19;  // "%Y-%m-%dT%H:%M:%S"
  std::string out = text != nullptr ? text : "";
  if (out.compare(0, kTagLength, kTag) != 0 || out.size() < kTagLength + kStampLength ||
      out[kTagLength + 4] != '-' || out[kTagLength + 10] != 'T')
    return out;
  const std::string stamp = time_local_iso(when);
  if (stamp.size() != kStampLength) return out;
  return out.replace(kTagLength, kStampLength, stamp);
}

int station_status_wait_ms(const timespec& wall, time_t printed) {
  if (wall.tv_sec != printed) return 0;
  return static_cast<int>((1000000 - wall.tv_nsec / 1000 + 999) / 1000);
}

int station_format_stats(char* out, int room, const PCHANNEL* channel, uint32_t now) {
  uint32_t up = (now - channel->start_time) / 1000;
  return snprintf(out, static_cast<size_t>(room), "[Stats]: %d %d %u %u %u %d %uH:%02uM%02uS\n",
                  static_cast<int>(channel->fill > 100 ? 100 : channel->fill), channel->qc,
                  channel->download_rate, channel->upload_rate,
                  (now - channel->player_active_time) / 1000, channel->users, up / 3600,
                  (up / 60) % 60, up % 60);
}

int station_select_sockets(PCHANNEL* channel, PLINK* tcp_listener, PLINK* udp_listener,
                           PLINK* time_link, PPLAYER* player_listener, PREADSET* set, int ms) {
  set->clear();
  for (PLISTNODE* n = channel->links.first; n != nullptr; n = n->next) {
    PLINK* l = static_cast<PLINK*>(n->data);
    if (link_protocol(l) == PSOCK_PROTO_TCP) set->add(link_fd(l));
  }
  // A listener resting for want of descriptors stays out of the wait.
  for (int fd : {link_fd(tcp_listener), link_fd(udp_listener),
                 player_listener != nullptr ? player_listener->descriptor : 0})
    if (!accept_resting(fd)) set->add(fd);
  if (link_protocol(time_link) == PSOCK_PROTO_TCP) set->add(link_fd(time_link));
  // The datagram hosts' sockets, and the descriptor that flags raised on
  // other threads or in a signal handler write.
  // (The datagram listener's descriptor is the host's: one entry.)
  if (channel->rudp_host != nullptr) set->want(channel->rudp_host->descriptor(), POLLIN);
  if (channel->kcp_host != nullptr) set->want(channel->kcp_host->descriptor(), POLLIN);
  set->add(loop_wake_fd());
  if (ms < 0) return 0;  // gathered only: the caller adds more and waits
  return set->wait(ms);
}

void station_report_due(PCHANNEL* channel, PDUE* due, [[maybe_unused]] bool have_time_link) {
  const uint32_t now = channel->now;
  bool can = false;
  uint32_t at = zqso_cut_due(channel, &can);
  if (can) due->engine(at, "cutter");
  at = blk_window_due(channel, &can);
  if (can) due->engine(at, "window step");
  due->engine(due_after(now, channel->last_drift_check, channel->drift_check_interval_ms), "drift check");
  // Dropped peers are forgotten after their hold.
  for (PLISTNODE* n = channel->dropped_peers.first; n != nullptr; n = n->next) {
    uint32_t t = 0;
    if (n->size >= 4) memcpy(&t, n->data, 4);
    due->engine(t + channel->dropped_hold_ms + 1, "dropped peers");
  }
  const uint32_t target = channel->target_peers;
  const uint32_t links = static_cast<uint32_t>(list_count(&channel->links));
  if (links >= 2 * target / 3) due->engine(due_after(now, channel->last_duplicate_prune, 1000), "duplicate prune");
  due->engine(due_after(now, channel->last_peer_request, kPeerRequestMs + 1), "peer request");
  // Candidates are taken one a turn while more links are wanted, within
  // 1 ms: whether they are wanted depends on the links, which no due time
  // reports.
  if (channel->candidates.first != nullptr && !(channel->role == kRoleOrigin && channel->no_outbound))
    due->soon("candidates");
  if (channel->rudp_host != nullptr) {
    const int64_t d = channel->rudp_host->due_in();
    if (d >= 0) due->in_ms(d, "reliable-UDP host");
  }
  if (channel->kcp_host != nullptr) {
    const int64_t d = channel->kcp_host->due_in(static_cast<uint32_t>(clock_mono_ms()));
    if (d >= 0) due->in_ms(d, "KCP host");
  }
}

void station_stdin_quit_check(PCHANNEL* channel) {
  char line[256];
  int n = cmd_read_stdin(line, sizeof line);
  if (n > 0 && strcmp(line, "quit\n") == 0) channel->quit = 1;
}

int station_vmrss_kb_from(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  char word[1024];
  int kb = 0;
  while (fscanf(f, " %1023s", word) == 1) {
    if (strcmp(word, "VmRSS:") == 0) {
      if (fscanf(f, " %d", &kb) != 1) kb = 0;
      break;
    }
  }
  fclose(f);
  return kb;
}

int station_vmrss_kb() { return station_vmrss_kb_from("/proc/self/status"); }

int station_count_peers_in_window(PCHANNEL* channel) {
  int count = 0;
  chan_for_each_link(channel, [&](PLINK* l) {
    if (!l->peer_map.empty()) {
      int32_t d = static_cast<int32_t>(l->peer_window_start - channel->window_start);
      if (d >= 0 || static_cast<uint32_t>(-d) <= channel->ring_length / 2) count++;
    }
    return true;
  });
  return count;
}

void station_expire_dropped_peers(PCHANNEL* channel) { chan_expire_dropped_peers(channel); }

int station_prune_duplicate_peers(PCHANNEL* channel) {
  const uint32_t now = channel->now;
  const int n = list_count(&channel->links);
  PLINK* duplicate = nullptr;
  if (n >= static_cast<int>(channel->max_links) - 4) {
    std::map<std::string, PLINK*> seen;
    for (PLISTNODE* node = channel->links.first; node != nullptr && duplicate == nullptr;
         node = node->next) {
      PLINK* l = static_cast<PLINK*>(node->data);
      auto [it, fresh] = seen.emplace(peer_id_text(l->peer.peer_id), l);
      if (!fresh) duplicate = link_protocol(l) == PSOCK_PROTO_TCP ? l : it->second;
    }
  }
  PLISTNODE* slowest = nullptr;
  uint64_t slowest_score = 0, slowest_tiebreak = 0;
  uint32_t candidates = 0;
  for (PLISTNODE* node = channel->links.first; node != nullptr;) {
    PLISTNODE* next = node->next;
    PLINK* l = static_cast<PLINK*>(node->data);
    uint32_t age = now - l->created;
    if (age < channel->prune_interval_ms || l->peer_role == 5 || l->peer_role == 6) {
      node = next;
      continue;
    }
    if (l == duplicate) {
      list_remove(&channel->links, node);
      link_release(l, channel);
      return 1;
    }
    bool behind = !l->peer_map.empty() &&
                  static_cast<int32_t>(channel->window_start - l->peer_window_start) >
                      static_cast<int32_t>(channel->ring_length / 2);
    bool starved = l->active && age > 99999 &&
                   static_cast<int64_t>(channel->fill) - l->peer_held > 12;
    if (starved || (!l->active && age > 9999) || behind) {
      chan_add_dropped_peer(channel, l->peer.peer_id);
      list_remove(&channel->links, node);
      link_free(l);
      return 1;
    }
    uint64_t score = l->send_rate > l->recv_rate ? l->send_rate : l->recv_rate;
    if (score > 0) score = score * 8 + l->peer_bandwidth / 20;
    uint64_t bytes = l->sent_total > l->received_total ? l->sent_total : l->received_total;
    uint64_t secs = age / 1000;
    uint64_t tiebreak = secs > 0 ? bytes / secs : bytes;
    if (slowest == nullptr || score < slowest_score ||
        (score == slowest_score && tiebreak < slowest_tiebreak)) {
      slowest = node;
      slowest_score = score;
      slowest_tiebreak = tiebreak;
    }
    candidates++;
    node = next;
  }
  if (slowest != nullptr && candidates >= channel->max_links) {
    PLINK* l = static_cast<PLINK*>(slowest->data);
    chan_add_dropped_peer(channel, l->peer.peer_id);
    list_remove(&channel->links, slowest);
    link_free(l);
    return 1;
  }
  return 0;
}

int station_manage_outbound_peers(PCHANNEL* channel) {
  const uint32_t now = channel->now;
  const uint32_t target = channel->target_peers;
  uint32_t links = static_cast<uint32_t>(list_count(&channel->links));
  if (links >= 2 * target / 3 && now - channel->last_duplicate_prune > 999) {
    channel->last_duplicate_prune = now;
    station_prune_duplicate_peers(channel);
    links = static_cast<uint32_t>(list_count(&channel->links));
  }
  uint32_t c = static_cast<uint32_t>(station_count_peers_in_window(channel));
  station_expire_dropped_peers(channel);
  if (channel->role == kRoleOrigin && channel->no_outbound) return 0;
  bool want = (c <= 6 * target / 10 && links < 3 * target / 2) || (c < target && links < target);
  if (!want) return 0;
  for (;;) {
    int32_t size = 0;
    auto* cand = static_cast<PCANDIDATE*>(list_pop(&channel->candidates, &size, LIST_FRONT));
    if (cand == nullptr) return -20;
    if (peer_is_self(channel, &cand->peer) || link_find(channel, &cand->peer) != nullptr ||
        chan_is_dropped_peer(channel, cand->peer.peer_id)) {
      free(cand);
      continue;
    }
    uint16_t type = peerinfo_link_type(cand->peer);
    PLINK* link = nullptr;
    if (channel->local != nullptr && netenv_udp_usable(channel->local)) {
      if (type & kLinkTypeKcp)
        link = link_connect_kcp(channel, &cand->peer, cand->referrer_ip, cand->referrer_port, 1);
      else if (type & kLinkTypeRudp)
        link = link_connect_udp(channel, &cand->peer, cand->referrer_ip, cand->referrer_port, 1);
      else
        link = link_connect_tcp(channel, &cand->peer, 1);
    } else if (type & kLinkTypeTcpOnly) {
      link = link_connect_tcp(channel, &cand->peer, 1);
    } else {
      link = link_connect_udp(channel, &cand->peer, cand->referrer_ip, cand->referrer_port, 1);
    }
    free(cand);
    if (link == nullptr) return -17;
    link->handler = link_step_outgoing_serve;
    link_attach(channel, link);
    return 0;
  }
}

void station_shutdown(PCHANNEL* channel) {
  for (;;) {
    int32_t size = 0;
    auto* l = static_cast<PLINK*>(list_pop(&channel->links, &size, LIST_FRONT));
    if (l == nullptr) break;
    link_free(l);
  }
  // Candidates, dropped peers, players, the ring with its stored and
  // parked blocks, and both stream headers.
  channel_free_run_state(channel);

  // Deregister: wait for the answer (the request's own time-out ends it
  // after 10 s at most).
  PREQUEST req;
  req.kind = BROKER_DEL_CHANNEL;
  req.start_ms = static_cast<uint32_t>(clock_wall_ms());
  req.timeout_ms = broker_timeout_del_channel_ms;
  if (broker_send(channel, &req) == 0) {
    uint64_t give_up = clock_mono_ms() + 11000;
    do {
      broker_poll(channel, &req);
      if (req.running != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (clock_mono_ms() < give_up);
  }
  broker_request_release(channel, &req);

  channel_release_uplink(channel);
  if (channel->rudp_host != nullptr) {
    channel->rudp_host->close();
    delete channel->rudp_host;
    channel->rudp_host = nullptr;
  }
  station_kcp_host_close(channel);
  channel->quit = 1;
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

int station_run(PCHANNEL* channel, const char* broker, int32_t broker_port,
                const char* channel_name, const char* bind_address, int32_t service_port,
                int32_t play_port) {
  PLOCAL* local = channel->local;
  // 1. The channel name, cut to 255 characters, kept for the loop's life.
  char name[256] = {};
  if (channel_name != nullptr) snprintf(name, sizeof name, "%s", channel_name);
  last_pcr = 0;
  last_random_access_pcr = -1;

  // 2. The broker.
  snprintf(channel->broker_host, sizeof channel->broker_host, "%s", broker ? broker : "");
  uint32_t addrs[kBrokerAddressMax] = {};
  int count = net_resolve_ipv4(channel->broker_host, addrs, kBrokerAddressMax);
  if (count <= 0) {
    log_printf("V1", "Error broker hostname resolve:%s\n", broker ? broker : "");
    return end_before_loop(channel, -100);
  }
  channel->now = clock_now();
  for (int i = 0; i < count && i < kBrokerAddressMax; i++)
    channel->broker_addresses[i] = PBROKERADDR{addrs[i], 0, channel->now};
  channel->broker_address_count = static_cast<uint32_t>(count);
  // 3. Broker port and entry; the channel name.
  channel->broker_port = htons(broker_port == 0 ? kDefaultBrokerPort : static_cast<uint16_t>(broker_port));
  channel->broker_entry = PPEERINFO{};
  channel->broker_entry.external_ip = addrs[0];
  channel->broker_entry.internal_ip = addrs[0];
  channel->broker_entry.external_port = channel->broker_port;
  channel->broker_entry.internal_port = channel->broker_port;
  free(channel->channel_name);
  channel->channel_name = strdup(name);

  // 4. The first header capture.
  set_stream_ptr(channel, &channel->stream);
  if (station_capture_header(channel, &channel->stream, 1) < 0) {
    // A capture that the flags ended (a signal, the reader's end) is no
    // error of its own.
    const bool asked = channel->stop_code == 0 && (channel->quit || channel->stopped);
    return end_before_loop(channel, -110, !asked);
  }
  if (channel->pending_channel_name != nullptr) {
    free(channel->channel_name);
    channel->channel_name = channel->pending_channel_name;
    channel->pending_channel_name = nullptr;
  }
  channel->recapture_header = 0;

  // 5. The listeners: TCP on p, reliable UDP and KCP on p and p + 500 (the
  // other way round in the -S mode).  A port that does not bind is retried
  // higher up, a bounded number of times.
  if (channel->rudp_host == nullptr) channel->rudp_host = new (std::nothrow) PHOST();
  (void)channel_share_uplink(channel);
  const bool s_mode = local != nullptr && (local->nat_type & 0x4) != 0;
  const uint32_t local_ip = local != nullptr ? local->local_ip : 0;
  const char* bind_text = bind_address != nullptr ? bind_address : "0.0.0.0";
  int p = service_port;
  PLINK* tcp_listener = nullptr;
  bool bound = false;
  for (int attempt = 0; attempt < kBindAttempts && !channel->quit; attempt++) {
    if (p < 1024 || p > 65035) p = 1024 + rand() % 60000;
    channel->internal_port = htons(static_cast<uint16_t>(p));
    channel->public_port = htons(static_cast<uint16_t>(p));
    const uint16_t rudp_port = static_cast<uint16_t>(s_mode ? p + 500 : p);
    const uint16_t kcp_port = static_cast<uint16_t>(s_mode ? p : p + 500);
    tcp_listener = link_listen_tcp(channel, bind_text, static_cast<uint16_t>(p), 1);
    bool rudp_ok = false;
    if (tcp_listener != nullptr && channel->rudp_host != nullptr) {
      sockaddr_in a = ipv4_address(local_ip, rudp_port);
      rudp_ok = channel->rudp_host->open(reinterpret_cast<sockaddr*>(&a), sizeof a, 30) == 0;
      if (rudp_ok) link_guard_relay(channel);
    }
    bool kcp_ok = rudp_ok && station_kcp_host_open(channel, local_ip, kcp_port) == 0;
    if (tcp_listener != nullptr && rudp_ok && kcp_ok) {
      bound = true;
      break;
    }
    link_free(tcp_listener);
    tcp_listener = nullptr;
    if (rudp_ok) channel->rudp_host->close();
    p += rand() % 100;
  }
  if (!bound) return end_before_loop(channel, -101);
  // 6. The datagram listeners.
  PLINK* udp_listener = link_listen_udp(channel, bind_text, static_cast<uint16_t>(p), 1);
  PLINK* kcp_listener = link_listen_kcp(channel, bind_text, static_cast<uint16_t>(p), 1);
  for (PLINK* l : {tcp_listener, udp_listener, kcp_listener})
    if (l != nullptr) l->handler = link_accept_serve;

  // 7. The play port.
  const char* play_address =
      channel->player_public == 1 || channel->player_public == 2 ? "0.0.0.0" : "127.0.0.1";
  channel->player_port = htons(static_cast<uint16_t>(play_port));
  // -p (1) also frames HLS segment bodies as chunks for the CDN fetcher.
  channel->chunked_segments = channel->player_public;
  PPLAYER* player_listener = player_listen(play_address, channel->player_port);
  if (player_listener == nullptr) {
    link_free(tcp_listener);
    link_free(udp_listener);
    link_free(kcp_listener);
    return end_before_loop(channel, -101);
  }
  player_listener->handler = player_accept;

  // 8. Times and addresses; the loop state.
  channel->now = clock_now();
  const uint32_t start = channel->now;
  channel->last_status_report = start;
  if (local != nullptr) {
    channel->public_ip = local->public_ip;
    channel->internal_ip = local->local_ip;
  }
  channel->channel_start_time = start;
  channel->player_active_time = start;
  channel->start_time = start;
  PREQUEST request;
  PLINK* time_link = nullptr;
  const uint32_t jitter = static_cast<uint32_t>(rand() % 2000 - 1000);
  uint32_t last_resync = start - 20000;
  channel->last_peer_request = start + 120000;
  uint32_t last_stdin = 0;
  // The status lines come once in every second of the wall clock (the
  // clock of their time stamps): a period of its own would drift against
  // the seconds, printing two lines in one second and none in the next.
  time_t last_status_second = 0;
  int64_t status_wall_offset = 0;  // wall minus monotonic ms at the last report
  int prepared = 0;
  // Headers of file sources captured while an earlier one waits to become
  // current (element addresses stay put: the cutter follows the newest).
  std::deque<PSTREAMINFO> waiting_headers;
  int code = 0;  // a code of this loop's own; 0: the recorded stop_code
  int result = 0;
  PREADSET set;
  PDUE due;
  bool prune_armed = false;
  PDUE_KEY cut_key, window_key;  // the cutter's and the window's reports
  bool status_armed = false;  // the peer status timer ran when the wait began  // the duplicate prune's timer ran when the wait began

  for (;;) {
    // 1.
    channel->now = clock_now();
    uint32_t now = channel->now;
    // 2. new_channel, once.
    if (!channel->registration_sent && request.easy == nullptr) {
      request.kind = BROKER_NEW_CHANNEL;
      request.start_ms = static_cast<uint32_t>(clock_wall_ms());
      request.timeout_ms = broker_timeout_new_channel_ms;
      broker_send(channel, &request);
      channel->registration_sent = 1;
    }
    // 3.
    broker_poll(channel, &request);
    // 4. The wait: until the earliest due time that the steps reported, a
    // descriptor is ready or the wake descriptor is written.
    station_select_sockets(channel, tcp_listener, udp_listener, time_link, player_listener, &set, -1);
    // Each link's timers and send pump, each player's socket and time-outs.
    for (PLISTNODE* n = channel->links.first; n != nullptr; n = n->next)
      link_report_due(static_cast<PLINK*>(n->data), channel, &due, &set);
    player_report_due(channel, &due, &set);
    if (!cmd_stdin_at_eof()) {
      // Standard input is read on its period: it joins the wait once the
      // period is over, and leaves it at its end.
      if (cmd_stdin_line_waiting()) {
        due.now("standard input");
      } else if (now - last_stdin > 100) {
        set.fds.push_back(pollfd{0, POLLIN, 0});
      } else {
        due.engine(last_stdin + 101, "standard input");
      }
    }
    broker_request_due(&request, &due, &set);
    for (int fd : {link_fd(tcp_listener), link_fd(udp_listener),
                   player_listener != nullptr ? player_listener->descriptor : 0})
      if (fd > 0 && accept_resting(fd)) due.in_ms(accept_rest_left_ms(fd), "resting listener");
    if (request.easy == nullptr)
      due.engine(due_after(clock_now(), channel->last_status_report, channel->status_interval_ms + jitter + 1),
                 "peer status");
    station_report_due(channel, &due, time_link != nullptr);
    tsync_report_due(time_link, channel, &due, &set);
    status_armed = request.easy == nullptr;
    {
      // (Keyed on the timers' own stamps and spans.)
      bool can = false;
      uint32_t raw = 0;
      zqso_cut_due(channel, &can, &raw);
      cut_key.keep(can, raw);
      blk_window_due(channel, &can, &raw);
      window_key.keep(can, raw);
    }
    prune_armed = static_cast<uint32_t>(list_count(&channel->links)) >= 2 * channel->target_peers / 3;
    const int wait = due.wait_ms(clock_now(), static_cast<uint32_t>(clock_mono_ms()));
    if (set.wait(wait) < 0) {
      code = -103;
      channel->stopped = 1;
      break;
    }
    if (set.readable(loop_wake_fd())) loop_wake_drain();
    if (channel->rudp_host != nullptr) channel->rudp_host->note_wait(!set.idle(channel->rudp_host->descriptor()));
    if (channel->kcp_host != nullptr) channel->kcp_host->note_wait(!set.idle(channel->kcp_host->descriptor()));
    due.begin();
    // The steps of the turn see the time they run at.
    channel->now = clock_now();
    now = channel->now;
    // 5.
    station_kcp_host_service(channel);
    rudp_service(channel);
    // 6. (Standard input is in the wait set only once its period is over:
    // what it has is read then; while it is silent nothing is due.)
    if (now - last_stdin > 100 && (set.readable(0) || cmd_stdin_line_waiting())) {
      station_stdin_quit_check(channel);
      last_stdin = now;
    }
    // 7.
    if (channel->stopped || channel->quit) break;
    // 8. A changed stream header (the next file of a file source). While an
    // earlier one still waits to become current, the new one waits behind
    // it: each header is announced, and cuts its players off, at its own
    // first block.
    // A header that is byte for byte the one in force (the same file opened
    // again) is no switch: its bytes have left the queue, and the stream
    // goes on under the header it has, unannounced (see
    // station_recapture_goes_on).
    if (channel->recapture_header) {
      PSTREAMINFO* const in_force = channel->stream_ptr != nullptr ? channel->stream_ptr : &channel->stream;
      const bool behind = channel->pending_stream.header != nullptr;
      PSTREAMINFO* next = &channel->pending_stream;
      if (behind) {
        waiting_headers.emplace_back();
        next = &waiting_headers.back();
      }
      set_stream_ptr(channel, next);
      if (station_capture_header(channel, next, 0) < 0) {
        code = -110;
        channel->stopped = 1;
        break;
      }
      if (station_recapture_goes_on(*in_force, *next)) {
        set_stream_ptr(channel, in_force);
        free(next->header);
        *next = PSTREAMINFO{};
        if (behind) waiting_headers.pop_back();
        channel->recapture_header = 0;
      } else {
        next->block_start = channel->next_cut_block;
        channel->recapture_header = 0;
        if (!behind) peer_broadcast_header_update(channel, nullptr, &channel->pending_stream);
      }
    }
    // 9.
    {
      const uint32_t last = channel->last_drift_check;
      link_check_window_drift(channel);
      if (channel->last_drift_check != last) due.did_work(now, "drift check");
    }
    // 10. A clock jump asks for a time re-sync.  A re-sync that cannot be
    // opened is tried again after the spacing; it does not end the station.
    if (clock_take_jumped()) {
      if (time_link == nullptr && now - last_resync > kResyncSpacingMs) {
        tsync_open_session(channel, &time_link);
        last_resync = now;
      } else {
        clock_set_jumped(1);
      }
    }
    // 11.
    if (time_link != nullptr && time_link->handler != nullptr &&
        time_link->handler(time_link, channel, &set) < 0) {
      link_free(time_link);
      time_link = nullptr;
    }
    // 12.
    const uint32_t last_cut = channel->last_cut_time;
    bool cut_can = false;
    uint32_t cut_raw = 0;
    zqso_cut_due(channel, &cut_can, &cut_raw);
    const bool cut_same = cut_key.same(cut_can, cut_raw);
    const int cut = zqso_block_segment(channel);
    if (channel->last_cut_time != last_cut && cut_same) due.did_work(clock_now(), "cutter");
    if (cut < 0) {
      code = -110;
      channel->stopped = 1;
      break;
    }
    // 13. Every link, then its send pump.
    for (PLISTNODE* node = channel->links.first; node != nullptr;) {
      PLISTNODE* next = node->next;
      PLINK* link = static_cast<PLINK*>(node->data);
      if (link_turn_idle(link, channel)) {
        node = next;
        continue;
      }
      const PLINK_STAMPS stamps = link_timer_stamps(link);
      int r = link->handler != nullptr ? link->handler(link, channel, &set) : 0;
      if (r == 0) {
        if (link_drains_on_receive(link, set.readable(link_fd(link)))) {
          int i = 0;
          for (; i < kLinkReruns && r == 0 && link_nothing_to_read(link) == 0; i++)
            r = link->handler(link, channel, &set);
          // Stopped at the rerun cap: the rest is read in the next turn, at once.
          if (r == 0 && i == kLinkReruns) due.now("link reruns");
        }
      }
      link_timers_checked(link, channel, &due, stamps);
      if (r >= 0) r = link_send_pump(link, channel);
      if (r < 0) drop_link(channel, node, link, r);
      node = next;
    }
    // 14. The source thread writes its status texts into the stream record
    // under the input mutex, and a header switch replaces that record.
    // When the next file's header becomes current the channel goes on with
    // it: the cutter and the file source follow the current record again.
    mutex_lock(&channel->input_mutex);
    const uint32_t window_was = channel->window_start, started_was = channel->window_started;
    bool window_can = false;
    uint32_t window_raw = 0;
    blk_window_due(channel, &window_can, &window_raw);
    const bool window_same = window_key.same(window_can, window_raw);
    const int advanced = blk_window_advance(channel);
    if ((channel->window_start != window_was || channel->window_started != started_was) && window_same)
      due.did_work(now, "window step");
    if (advanced == kBlkHeaderSwitched) {
      if (waiting_headers.empty()) {
        channel->stream_ptr = &channel->stream;
      } else {
        // The next waiting header is announced now; the cutter keeps
        // following the newest one.
        const bool newest = channel->stream_ptr == &waiting_headers.front();
        channel->pending_stream = waiting_headers.front();
        waiting_headers.pop_front();
        if (newest) channel->stream_ptr = &channel->pending_stream;
        peer_broadcast_header_update(channel, nullptr, &channel->pending_stream);
      }
    }
    mutex_unlock(&channel->input_mutex);
    channel->fill_seen = channel->fill;
    // 15. Accept links and players; serve the players.
    PLINK** const listeners[] = {&tcp_listener, &udp_listener, &kcp_listener};
    link_step_listeners(channel, listeners, 3, &set);
    player_step_listener(&player_listener, channel, &set);
    player_run_all(channel, &set);
    // 16. An event the reliable-UDP host takes here (a peer come or gone)
    // is the links' and the listeners' in the next turn, at once; input it
    // takes in is their links' report.
    station_kcp_host_service(channel);
    if (channel->rudp_host != nullptr && channel->rudp_host->service(0) > 0) due.now("reliable-UDP event");
    // 17.
    const uint32_t prune_was = channel->last_duplicate_prune;
    const int dropped_was = list_count(&channel->dropped_peers);
    int om = station_manage_outbound_peers(channel);
    // (A prune that links accepted in this turn brought about is no timer's.)
    if (channel->last_duplicate_prune != prune_was && prune_armed) due.did_work(now, "duplicate prune");
    if (list_count(&channel->dropped_peers) < dropped_was) due.did_work(now, "dropped peers");
    if (om != -20 && now - channel->last_peer_request > kPeerRequestMs) due.did_work(now, "peer request");
    if (om == -20 || now - channel->last_peer_request > kPeerRequestMs) {
      channel->last_peer_request = now;
      channel->get_peers = 1;
    }
    // 18.
    const uint32_t status_was = channel->last_status_report;
    broker_peer_status_tick(channel, &request, jitter);
    // (While a request was in flight at the wait the timer was not
    // running: its ending lets the report go at once.)
    if (channel->last_status_report != status_was && status_armed)
      due.did_work(channel->last_status_report, "peer status");
    // 19.
    // (The wall clock read precisely: the wait ends at the second's edge,
    // where a coarse read could still give the second before.)
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const time_t second = wall.tv_sec;
    if (second != last_status_second) {
      // The second's edge lies within the millisecond reported before (the
      // first lines are no timer's).
      // A wall clock set or slewed since the wait (the machine's time
      // service) moves the edge against the monotonic clock: no wait of
      // ours was too long then.
      if (last_status_second != 0 && std::llabs(wall_offset_ms(wall) - status_wall_offset) <= 2)
        due.did_work_mono(static_cast<uint32_t>(clock_mono_ms()) + 1, "status lines");
      print_status_lines(channel, now, second);
      if (station_vmrss_kb() > kStationMemoryLimitKb) {
        channel->stop_code = -114;
        channel->quit = 1;
      }
      last_status_second = second;
    }
    clock_gettime(CLOCK_REALTIME, &wall);
    status_wall_offset = wall_offset_ms(wall);
    due.in_ms(station_status_wait_ms(wall, last_status_second), "status lines");
    // 20.
    if (!prepared && channel->fill > 90) {
      // The HLS playlist for MPEG-TS, the plain stream for other types.
      std::string address = player_play_address(channel, play_port, true);
      if (address.empty()) address = player_play_address(channel, play_port, false);
      log_printf("V1", "[Prepared]: %s\n", address.c_str());
      prepared = 1;
    }
  }

  if (code != 0) {
    if (channel->stop_code == 0) channel->stop_code = code;
    result = code;
  } else {
    result = channel->stop_code;
  }
  log_printf("V1", "[Stop]: %d\n", result);
  channel->stopped = 1;
  set_stream_ptr(channel, &channel->stream);
  for (PSTREAMINFO& w : waiting_headers) free(w.header);
  link_free(tcp_listener);
  link_free(udp_listener);
  link_free(kcp_listener);
  link_free(time_link);
  if (player_listener != nullptr) player_free(player_listener);
  broker_request_release(channel, &request);
  upnp_remove_mapping(local);
  station_shutdown(channel);
  return result;
}
