/*
 * Keeps a channel's set of peer links near its target by pruning weak links and dialling new
 * peers. client_session_manage_outbound_peers drives this: it prunes, decides from the link count
 * and the elapsed time whether to dial, then takes candidates from two queues until one is dealt
 * with. Pruning and failed links put peers on the channel's dropped list, which the dialling step
 * consults, so a peer just given up is not dialled again until its entry expires. All times are
 * compared with channel->now, so the caller must keep that current.
 */
#include "client/peer_upkeep.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/list.h"
#include "client/cache_fetcher.h"
#include "client/vesko_impl.h"
#include "engine/peer/candidates.h"
#include "engine/peer/link.h"
#include "engine/peer/link_dispatch.h"
#include "transport/socket.h"

namespace {

bool id_is_zero(const uint8_t id[8]) {
  static const uint8_t zero[8] = {};
  return memcmp(id, zero, 8) == 0;
}

std::string id_text(const uint8_t id[8]) {
  char t[17];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // t[16], hence 17 bytes.
  for (int i = 0; i < 8; i++) snprintf(t + 2 * i, 3, "%02x", id[i]);
  return std::string(t, 16);
}

int link_proto(const PLINK* l) {
  return l->socket != nullptr ? l->socket->protocol() : 0;
}

void remove_link(PCHANNEL* channel, PLINK* link) {
  // Detach comes first so that the channel's list no longer holds the link when it is released.
  // Callers must not touch the link afterwards.
  link_detach(channel, link);
  link_release(link, channel);
}

// Opens the links for one candidate (TCP and/or one datagram link); the
// number of links opened.
int connect_candidate(PCHANNEL* channel, const PCANDIDATE* c) {
  int opened = 0;
  const uint16_t type = peerinfo_link_type(c->peer);
  // TCP and datagram links are tried independently, so one candidate can yield 0, 1 or 2 links.
  if (type & kLinkTypeTcpOnly) {
    PLINK* l = link_connect_tcp(channel, &c->peer, 1);
    if (l != nullptr) {
      l->handler = link_step_download;
      link_attach(channel, l);
      opened++;
    }
  }
  // The S mode only decides the fallback for a candidate that names neither datagram type but has
  // a referrer; an explicit KCP or RUDP bit wins over it.
  const bool s_mode = channel->local != nullptr && (channel->local->flags & kLocalSMode) != 0;
  PLINK* d = nullptr;
  if (type & kLinkTypeKcp)
    d = link_connect_kcp(channel, &c->peer, c->referrer_ip, c->referrer_port, 1);
  else if (type & kLinkTypeRudp)
    d = link_connect_udp(channel, &c->peer, c->referrer_ip, c->referrer_port, 1);
  else if (c->referrer_ip != 0)
    d = s_mode ? link_connect_kcp(channel, &c->peer, c->referrer_ip, c->referrer_port, 1)
               : link_connect_udp(channel, &c->peer, c->referrer_ip, c->referrer_port, 1);
  if (d != nullptr) {
    d->peer.relay_ip = c->referrer_ip;
    d->peer.relay_port = c->referrer_port;
    d->handler = link_step_download;
    link_attach(channel, d);
    opened++;
  }
  return opened;
}

bool is_origin(const PCHANNEL* channel, const PPEERINFO& peer) {
  // Without the zero test, a channel whose origin is not known would take a peer with a zero id
  // for its origin.
  return !id_is_zero(channel->origin_entry.peer_id) &&
         memcmp(peer.peer_id, channel->origin_entry.peer_id, 8) == 0;
}

}  // namespace

std::string client_complete_cache_server(const std::string& text) {
  const size_t colon = text.find(':');
  if (text.empty() || colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return text;
  return text + ":" + std::to_string(kCacheListDefaultLinkType);
}

bool client_cache_peer_info(const char* text, PPEERINFO* out) {
  if (text == nullptr || text[0] == '\0') return false;
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = text; *p; p++) {
    if (*p == ':') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  parts.push_back(cur);
  if (parts.size() != 3) return false;
  // Only a dotted address: a host name read as an address would become the
  // broadcast address.
  in_addr a{};
  if (inet_pton(AF_INET, parts[0].c_str(), &a) != 1) return false;
  char* end = nullptr;
  long port = strtol(parts[1].c_str(), &end, 10);
  // The empty test is needed because strtol reads an empty text as 0 and leaves end on the
  // terminator, which would pass as port 0.
  if (parts[1].empty() || *end != '\0' || port < 0 || port > 65535) return false;
  long type = strtol(parts[2].c_str(), &end, 10);
  if (parts[2].empty() || *end != '\0' || type < 0 || type > 65535) return false;
  PPEERINFO info{};
  info.peer_id[0] = info.peer_id[1] = info.peer_id[2] = info.peer_id[3] = 0x7F;
  memcpy(info.peer_id + 4, &a.s_addr, 4);
  info.external_ip = a.s_addr;
  info.internal_ip = a.s_addr;
  info.external_port = htons(static_cast<uint16_t>(port));
  info.internal_port = htons(static_cast<uint16_t>(port));
  peerinfo_set_link_type(info, static_cast<uint16_t>(type));
  info.relay_ip = 0;
  info.relay_port = 0;
  *out = info;
  return true;
}

int client_session_add_cache_peer_text(PCHANNEL* channel, const char* text) {
  // The old setting is cleared before the new text is parsed, so an unusable text leaves the
  // channel without a cache server, and the result is still 0. The text must not be
  // channel->cache_server_text itself, which is freed here before parsing.
  if (channel->local != nullptr) channel->local->flags &= ~kLocalUsesCache;
  free(channel->cache_server_text);
  channel->cache_server_text = nullptr;
  PPEERINFO info{};
  if (!client_cache_peer_info(text, &info)) return 0;
  peer_add_candidates(nullptr, channel, reinterpret_cast<const uint8_t*>(&info), 1);
  if (channel->local != nullptr) channel->local->flags |= kLocalUsesCache;
  channel->cache_server_text = strdup(text);
  return 0;
}

int client_session_add_cache_peer(PCHANNEL* channel, CVeskoImpl* impl) {
  return client_session_add_cache_peer_text(channel, impl != nullptr ? impl->cache_server.c_str() : "");
}

void client_session_expire_dropped(PCHANNEL* channel) { chan_expire_dropped_peers(channel); }

void client_session_drop_failed_link(PCHANNEL* channel, PLINK* link, int result) {
  // A failing origin is always held back. Another peer is held back only if the link did not
  // simply close and more than 6 links exist, counting this one, which is still attached.
  if (is_origin(channel, link->peer) || (result != kLinkClosed && list_count(&channel->links) > 6))
    chan_add_dropped_peer(channel, link->peer.peer_id);
  remove_link(channel, link);
}

// Deals with at most one dialled candidate per call. Returns 0 when it dialled, postponed or had
// no need to, and -20 when both queues ran empty.
int client_session_manage_outbound_peers(PCHANNEL* channel) {
  const uint32_t now = channel->now;
  const int64_t t = channel->target_peers;
  int64_t n = list_count(&channel->links);

  // 1. Pruning, at most once a second with many links, else every 5 s.
  const uint32_t prune_wait = n > (2 * t) / 3 ? 999 : 4999;
  // Unsigned subtraction keeps the elapsed time right when the clock wraps. The gate below uses
  // the same time stamp, so a call that prunes can pass that gate only by its link count.
  if (now - channel->last_peer_request > prune_wait) {
    channel->last_peer_request = now;
    client_session_prune_duplicate_peers(channel);
    n = list_count(&channel->links);
  }

  // 2. Gate.
  const bool quick = channel->quick_start != 0;
  // The division comes first and drops the remainder: a target of 30 allows 48 links in quick
  // start, a target of 12 allows 16.
  bool go = quick ? n < (t / 5) * 8 : n < t;
  if (!go) {
    uint32_t wait = channel->fill <= channel->fill_high ? channel->peer_request_fast_ms
                                                        : channel->peer_request_slow_ms;
    if (channel->fill > channel->fill_high && n == t) wait /= 2;
    if (now - channel->last_peer_request > wait) {
      channel->last_peer_request = now;
      go = true;
    }
  }
  if (!go) return 0;

  // 3.
  client_session_expire_dropped(channel);

  // 4. Outgoing links; a link to the origin.
  int64_t outgoing = 0;
  bool origin_linked = false;
  chan_for_each_link(channel, [&](PLINK* l) {
    if (l->kind == kLinkOutgoing) outgoing++;
    if (memcmp(l->peer.peer_id, channel->origin_entry.peer_id, 8) == 0) origin_linked = true;
    return true;
  });

  // 5. A cache kind keeps a link to the origin.
  bool to_candidates = false;
  PLOCAL* local = channel->local;
  if (local != nullptr) {
    // The kind is derived from bits 8 to 15 of the flags.
    uint32_t type = peer_type_from_flags(static_cast<uint8_t>(local->flags >> 8));
    if ((type == 5 || type == 6) && !id_is_zero(channel->origin_entry.peer_id) && !origin_linked &&
        !chan_is_dropped_peer(channel, channel->origin_entry.peer_id)) {
      auto* c = static_cast<PCANDIDATE*>(calloc(1, sizeof(PCANDIDATE)));
      if (c != nullptr) {
        c->peer = channel->origin_entry;
        c->queued = now;
        // The list owns the entry once the push succeeds; otherwise it is freed here. The priority
        // queue is emptied before the ordinary one, so the origin goes ahead of ordinary
        // candidates.
        if (list_push(&channel->priority_candidates, c, sizeof(PCANDIDATE), LIST_BACK) != 0) free(c);
      }
      to_candidates = true;
    }
  }

  // 6. Enough outgoing links.
  if (!to_candidates && outgoing >= t) {
    // With a target of 30, 48 outgoing links end the search in any case. From 30 to 47 it goes on
    // only in quick start, without a PLOCAL, or when the low four bits of nat_type are 0.
    if (outgoing >= (t / 5) * 8) return 0;
    if (!quick && local != nullptr && (local->nat_type & 0x0F) != 0) return 0;
  }

  // 7. Candidate loop.
  for (;;) {
    // The loop owns each popped candidate and must free it or push it back on every path.
    int32_t size = 0;
    auto* c = static_cast<PCANDIDATE*>(list_pop(&channel->priority_candidates, &size, LIST_FRONT));
    if (c == nullptr) c = static_cast<PCANDIDATE*>(list_pop(&channel->candidates, &size, LIST_FRONT));
    if (c == nullptr) return -20;
    if (peer_is_self(channel, &c->peer)) {
      free(c);
      continue;
    }
    const uint16_t type = peerinfo_link_type(c->peer);
    PLINK* existing = link_find(channel, &c->peer);
    if (existing != nullptr) {
      if (existing->active == 0 && (type & kLinkTypeRudp) && c->referrer_ip != 0) {
        // A datagram link through the referrer may still be coming up: try
        // again three quarters of the fast interval later.
        if (list_push(&channel->candidates, c, sizeof(PCANDIDATE), LIST_BACK) != 0) free(c);
        channel->last_peer_request = now - channel->peer_request_fast_ms / 4;
        // Returning matters here: going on could pop the same candidate again and again if it is
        // the only one queued.
        return 0;
      }
      free(c);
      continue;
    }
    if (chan_is_dropped_peer(channel, c->peer.peer_id)) {
      free(c);
      continue;
    }
    // Without a low type bit or a referrer there is no way to reach the peer. A high digit of 6 is
    // refused whatever the low bits say, so 0x61 is dropped too.
    if (((type & 0x0F) == 0 && c->referrer_ip == 0) || (type & 0xF0) == 0x60) {
      free(c);
      continue;
    }
    // An origin that cannot even be dialled is held back like a failed link.
    if (connect_candidate(channel, c) == 0 && is_origin(channel, c->peer))
      chan_add_dropped_peer(channel, c->peer.peer_id);
    free(c);
    return 0;
  }
}

// Removes at most one link per call and returns 1 if it did, else 0.
int client_session_prune_duplicate_peers(PCHANNEL* channel) {
  const int64_t n = list_count(&channel->links);
  if (n == 0) return 0;
  const uint32_t now = channel->now;
  // w is the age a link must reach before it may be removed. An interval of 9000 gives 9000 with
  // fill above jump_fill and 6000 otherwise; quick start sets 3000.
  uint32_t w = channel->fill > channel->jump_fill ? channel->prune_interval_ms
                                                  : (2 * channel->prune_interval_ms) / 3;
  if (channel->quick_start) w = 3000;
  channel->last_duplicate_prune = now;
  const int64_t target = channel->target_peers;
  const int64_t max_links = channel->max_links;

  // 3. A second link to one peer: the TCP one, else the one seen first.
  PLINK* dup = nullptr;
  if (n >= target - 4) {
    std::map<std::string, PLINK*> seen;
    for (PLISTNODE* node = channel->links.first; node != nullptr && dup == nullptr; node = node->next) {
      PLINK* l = static_cast<PLINK*>(node->data);
      auto [it, fresh] = seen.emplace(id_text(l->peer.peer_id), l);
      if (!fresh) dup = link_proto(l) == PSOCK_PROTO_TCP ? l : it->second;
    }
  }

  // 4. The walk.
  PLINK* pick = nullptr;
  uint64_t pick_load = 0, pick_avg = 0;
  int64_t counted = 0;
  bool immediate = false;
  for (PLISTNODE* node = channel->links.first; node != nullptr; node = node->next) {
    PLINK* l = static_cast<PLINK*>(node->data);
    // This applies to the duplicate as well, so a young one stays until a later call.
    if (l->created == 0 || now - l->created < w) continue;
    if (l->peer_role == kRoleOrigin && l != dup) continue;
    if (l == dup) {
      // The walk ends here because the removal changes the list it is following.
      remove_link(channel, l);
      return 1;
    }
    // The signed difference makes a peer that is ahead of us negative, so only one that is behind
    // can exceed the limit. With our window at 1000, the peer's at 400 and a delay of 100, the lag
    // of 600 is over 300 and the link is picked at once.
    const int32_t lag = static_cast<int32_t>(channel->window_start - l->peer_window_start);
    if ((l->peer_window_start != 0 && lag > static_cast<int32_t>(3 * channel->first_map_delay)) ||
        l->peer_version == 0) {
      pick = l;
      // The full count stands in for the unfinished walk, so that the minimum count in step 6 does
      // not spare this link merely because it was met early.
      counted = max_links;
      immediate = true;
      break;
    }
    counted++;
    // Taking the larger direction protects a link that is busy only one way. The lowest current
    // load is picked, and the lifetime average settles ties.
    const uint64_t load = l->send_rate > l->recv_rate ? l->send_rate : l->recv_rate;
    const uint64_t bytes = l->sent_total > l->received_total ? l->sent_total : l->received_total;
    const uint64_t secs = (now - l->created) / 1000;
    // In its first second a link's total serves as its average, which avoids dividing by zero.
    const uint64_t avg = secs > 0 ? bytes / secs : bytes;
    if (pick == nullptr || load < pick_load || (load == pick_load && avg < pick_avg)) {
      pick = l;
      pick_load = load;
      pick_avg = avg;
    }
  }

  // 5. Keep a pick that is fast enough or holds more than we do.
  if (!immediate && pick != nullptr && counted < max_links - 4) {
    const uint64_t bps = channel->stream.bps;
    if (pick_load > bps / 64 || pick_avg > bps / 32) return 0;
    if (pick_load != 0 && static_cast<int64_t>(pick->peer_held) >= static_cast<int64_t>(channel->fill) + 5)
      return 0;
  }

  // 6.
  if (pick == nullptr || counted < target - 2) return 0;
  // The peer id has to be read before remove_link releases the link.
  if (pick->active == 1) chan_add_dropped_peer(channel, pick->peer.peer_id);
  remove_link(channel, pick);
  return 1;
}
