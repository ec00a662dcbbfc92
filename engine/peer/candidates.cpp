// Connection candidates and the list of recently dropped peers.
#include "engine/peer/candidates.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/peer/link.h"
#include "engine/peer/peer_msg.h"

namespace {

constexpr int kDroppedEntryLen = 12;

// Age of a time stamp against the turn's now; a stamp from later in the same
// turn counts as age 0.
uint32_t age_of(uint32_t now, uint32_t stamp)
{
    // Reading the unsigned difference as signed keeps ages right when the 32-bit clock wraps: now
    // 5 and stamp 0xFFFFFFFB give 10.
    const int32_t d = int32_t(now - stamp);
    return d < 0 ? 0 : uint32_t(d);
}

void referrer_of(PCHANNEL* channel, PLINK* ref, uint32_t* ip, uint16_t* port)
{
    if (!ref) {
        *ip = 0;
        *port = 0;
        return;
    }
    const PPEERINFO p = ref->peer;
    // A referrer with our own public address is behind the same NAT, so its internal address is
    // recorded instead.
    if (channel->local && p.external_ip == channel->local->public_ip) {
        *ip = p.internal_ip;
        *port = p.internal_port;
    } else {
        *ip = p.external_ip;
        *port = p.external_port;
    }
}

PCANDIDATE* make_candidate(const PPEERINFO& peer, uint32_t now, uint32_t ip, uint16_t port)
{
    // Allocated with calloc because every holder releases candidates with free(). No destructor
    // runs then, so PCANDIDATE must not gain members that need one.
    void* mem = std::calloc(1, sizeof(PCANDIDATE));
    if (!mem)
        return nullptr;
    auto* c = new (mem) PCANDIDATE();
    c->peer = peer;
    c->queued = now;
    c->referrer_ip = ip;
    c->referrer_port = port;
    return c;
}

uint32_t candidate_limit(const PCHANNEL* channel)
{
    // An unset (zero) limit means 150.
    return channel->candidate_limit ? channel->candidate_limit : 150;
}

}  // namespace

void chan_expire_candidates(PCHANNEL* channel)
{
    const uint32_t limit = candidate_limit(channel);
    uint32_t lifetime = channel->candidate_lifetime_ms;
    // A queue at least half full ages twice as fast: with limit 150, from 75 entries on, a
    // lifetime of 60000 ms counts as 30000.
    if (uint32_t(list_count(&channel->candidates)) >= limit / 2)
        lifetime /= 2;
    for (PLISTNODE* n = channel->candidates.first; n;) {
        // Read before the removal, after which n may no longer be used.
        PLISTNODE* next = n->next;
        auto* c = static_cast<PCANDIDATE*>(n->data);
        if (age_of(channel->now, c->queued) >= lifetime) {
            list_remove(&channel->candidates, n);
            std::free(c);
        }
        n = next;
    }
}

int chan_refresh_candidate(PCHANNEL* channel, const PPEERINFO* entry, PLINK* referrer)
{
    const PPEERINFO want = *entry;
    for (PLISTNODE* n = channel->candidates.first; n; n = n->next) {
        auto* c = static_cast<PCANDIDATE*>(n->data);
        const PPEERINFO have = c->peer;
        // Address and id must both match. Ports are not compared, and a match leaves the stored
        // description as it was.
        if (have.external_ip != want.external_ip || std::memcmp(have.peer_id, want.peer_id, 8) != 0)
            continue;
        c->queued = channel->now;
        if (referrer)
            referrer_of(channel, referrer, &c->referrer_ip, &c->referrer_port);
        return 1;
    }
    return 0;
}

void peer_add_candidates(PLINK* referrer, PCHANNEL* channel, const uint8_t* entries, int n)
{
    // Expiring first keeps stale entries from using up the room that the limit check below allows.
    chan_expire_candidates(channel);
    // Entries that no link referred may fill the queue to twice the limit, 300 by default.
    const uint32_t limit = candidate_limit(channel) * (referrer ? 1 : 2);
    uint32_t ip, port16;
    uint16_t port;
    referrer_of(channel, referrer, &ip, &port);
    port16 = port;
    for (int i = 0; i < n; i++) {
        PPEERINFO p;
        ppeerinfo_get(entries + size_t(i) * kPeerEntryLen, p);
        // Comes before the limit test, so a known peer is renewed even when the queue is full.
        if (chan_refresh_candidate(channel, &p, referrer))
            continue;
        // Ends the whole batch: later entries are neither added nor refreshed.
        if (uint32_t(list_count(&channel->candidates)) >= limit)
            return;
        PCANDIDATE* c = make_candidate(p, channel->now, ip, uint16_t(port16));
        if (!c)
            return;
        // Each entry goes in front of the one before, so the last of the batch ends up first. If
        // the push fails, the candidate is still ours to free.
        if (list_push(&channel->candidates, c, sizeof(PCANDIDATE), LIST_FRONT) != 0) {
            std::free(c);
            return;
        }
    }
}

int chan_append_candidate(PCHANNEL* channel, const PPEERINFO* peer, uint32_t referrer_ip,
                          uint16_t referrer_port)
{
    // Does not look for an existing entry; chan_refresh_candidate does that.
    PCANDIDATE* c = make_candidate(*peer, channel->now, referrer_ip, referrer_port);
    if (!c)
        return -1;
    if (list_push(&channel->candidates, c, sizeof(PCANDIDATE), LIST_BACK) != 0) {
        std::free(c);
        return -1;
    }
    return 0;
}

int chan_is_dropped_peer(PCHANNEL* channel, const uint8_t peer_id[8])
{
    for (PLISTNODE* n = channel->dropped_peers.first; n; n = n->next) {
        // An entry is 4 bytes of time followed by the 8-byte id, hence the offset; shorter entries
        // are passed over.
        if (n->size >= kDroppedEntryLen && std::memcmp(static_cast<uint8_t*>(n->data) + 4, peer_id, 8) == 0)
            return 1;
    }
    return 0;
}

void chan_add_dropped_peer(PCHANNEL* channel, const uint8_t peer_id[8])
{
    uint8_t e[kDroppedEntryLen];
    const uint32_t now = channel->now;
    std::memcpy(e, &now, 4);
    std::memcpy(e + 4, peer_id, 8);
    // LIST_COPY is needed because e is on the stack. A peer dropped again gets a second entry and
    // counts as dropped until the newer one expires.
    list_push(&channel->dropped_peers, e, sizeof e, LIST_COPY | LIST_BACK);
}

void chan_expire_dropped_peers(PCHANNEL* channel)
{
    for (PLISTNODE* n = channel->dropped_peers.first; n;) {
        PLISTNODE* next = n->next;
        uint32_t t = 0;
        if (n->size >= 4)
            std::memcpy(&t, n->data, 4);
        // An entry exactly dropped_hold_ms old is still kept.
        if (age_of(channel->now, t) > channel->dropped_hold_ms) {
            // The data is the copy made by list_push, so it is freed separately from its node.
            std::free(n->data);
            list_remove(&channel->dropped_peers, n);
        }
        n = next;
    }
}

void chan_free_candidates(PLIST* list)
{
    while (void* c = list_pop(list, nullptr, LIST_FRONT))
        std::free(c);
}
