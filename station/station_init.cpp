// Station start-up: local peer, the station's channel defaults, the network
// environment, the block window and the station's identity.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/buffer.h"
#include "base/clock.h"
#include "base/list.h"
#include "base/md5.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "engine/services/netenv.h"
#include "engine/services/auth.h"
#include "station/station.h"

namespace {

// Brings the channel and the local peer to the state the run loop starts from. station_init drives
// the steps in a fixed order: defaults, network environment, block window, identity. The window
// divides by the block time and ring length that the defaults set, so it cannot come earlier.
// Failures travel up as negative codes, on which station_main gives up.
constexpr uint32_t kDefaultCutPeriod = 498;
constexpr uint8_t kStationUserId[8] = {0, 0, 0, 0, 0, 0, 0x02, 0x8F};

// Two random bytes that do not repeat between stations started in the same
// millisecond.
uint16_t random16() {
  uint16_t v = 0;
  ssize_t n;
  do {
    n = getrandom(&v, sizeof v, 0);
  } while (n < 0 && errno == EINTR);
  // Any failure other than an interrupted call, or a short read, falls back to rand(), which
  // station_make_random_id seeds just before.
  if (n != static_cast<ssize_t>(sizeof v)) v = static_cast<uint16_t>(rand());
  return v;
}

}  // namespace

int station_set_defaults(PCHANNEL* ch, PLOCAL* local, uint32_t cut_period) {
  if (channel_init_common(ch, local, kRoleOrigin) != 0) return -1;
  // Zero selects the default here, which also keeps block_time_ms, a divisor in
  // station_reset_window, from being zero.
  const uint32_t period = cut_period ? cut_period : kDefaultCutPeriod;
  ch->target_peers = 9;
  ch->max_links = 15;
  ch->map_spacing_fast = 2;
  ch->map_spacing_slow = 2;
  ch->first_map_delay = 16;
  ch->copy_spacing_ms = 2000;
  ch->copy_free_offset = 48;  // the furthest a player reads ahead of the window start
  // Two blocks' time: 996 ms with the default period.
  ch->window_step_ms = 2 * period;
  ch->start_delay_ms = 0;
  ch->cut_period_ms = period;
  ch->block_time_ms = period;
  ch->ring_length_default = 112;
  ch->buffer_ratio_default = 100;
  ch->source_timeout_s = 35;
  ch->status_interval_ms = 20000;
  ch->no_input_timeout_ms = 120000;
  ch->source_idle_ms = 20000;
  ch->drift_check_interval_ms = 100000;
  ch->drift_limit_ms = 15000;
  ch->fill_high = 80;
  ch->peer_request_fast_ms = 1000;
  ch->peer_request_slow_ms = 20000;
  ch->prune_interval_ms = 5000;
  ch->dropped_hold_ms = 40000;
  ch->status_query_ms = 60000;
  ch->candidate_lifetime_ms = 90000;
  ch->peer_list_ms = 60000;
  ch->candidate_limit = 150;

  if (buf_create(&ch->input_queue, 393216, 1048576) != 0) return -1;
  mutex_init(&ch->input_mutex);
  if (buf_create(&ch->side_queue, 65536, 1048576) != 0) return -1;
  mutex_init(&ch->side_mutex);
  ch->ts_segments = list_init(nullptr);
  if (!ch->ts_segments) return -1;
  ch->last_segment_block = 0;
  local->flags |= kLocalOrigin;
  // With an auth_url set, station_make_random_id does not run, so its reseeding does not replace
  // this seed.
  srand(static_cast<unsigned>(time(nullptr)));
  peer_identity_fill(ch, nullptr, 0);
  return 0;
}

// Block numbers are clock time divided by block time. With now at 996000 and 498 ms blocks the
// window starts at block 2000, the next cut is block 2000 + 112 - 5 = 2107 and the ring offset is
// 2000 % 112 = 96.
void station_reset_window(PCHANNEL* ch) {
  const uint32_t now = clock_now();
  ch->window_start = now / ch->block_time_ms;
  ch->next_cut_block = ch->window_start + ch->ring_length_default - 5;
  ch->ring_offset = ch->window_start % ch->ring_length_default;
  // Starting the stamps at now makes their intervals count from start-up, not from an older value.
  ch->last_cut_time = now;
  ch->last_input_time = now;
  ch->last_window_step = now;
  ch->last_status_report = now;
  ch->last_drift_check = now;
  ch->start_delay_ms = 0;
}

// The id is the four address bytes, three random bytes and a last byte derived from the third. The
// key is the first half of an MD5 over the id and a constant, so equal ids give equal keys.
void station_make_random_id(PLOCAL* local, uint8_t id[8], uint8_t key[8]) {
  memcpy(id, &local->public_ip, 4);  // as stored: network order
  id[2] &= 0x7F;
  srand(clock_now());
  const uint16_t r1 = random16();
  const uint16_t r2 = random16();
  id[4] = static_cast<uint8_t>(r1);
  id[5] = static_cast<uint8_t>(r1 >> 8);
  id[6] = static_cast<uint8_t>(r2);
  // A third address byte of 0xC9 becomes 0x49 above and gives 0x48 here. This must be set before
  // the id is copied into the hash input.
  id[7] = static_cast<uint8_t>(id[2] & ~0x01);
  uint8_t input[16];
  memcpy(input, id, 8);
  memcpy(input + 8, SETTINGS_SESSION_KEY_CONSTANT.data(), 8);
  uint8_t digest[16];
  md5_digest(digest, input, sizeof input);
  memcpy(key, digest, 8);
}

// Works on local copies and fills the peer record only at the end, so a failed request leaves that
// record's identity as it was. Without an auth_url the id and key are made here; with one, the
// service supplies them.
int station_authenticate(PCHANNEL* ch, PLOCAL* local, const char* user, const char* password,
                         uint32_t channel_id) {
  uint8_t user_id[8];
  uint8_t peer_id[8];
  uint8_t key[8];
  if (!auth_url) {
    memcpy(user_id, kStationUserId, 8);
    station_make_random_id(local, peer_id, key);
  } else {
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", 6, 5, 5);
    const int r = auth_station_request(auth_url, version, user ? user : "",
                                       password ? password : "", channel_id, user_id, peer_id, key);
    if (r < 0) {
      printf("Can't connect to service provider 1: %d\n", r);
      printf("Can't connect to service provider 2: %d\n", r);
      return -102;
    }
    ch->authenticated = 1;
  }
  // Set on both paths and after the key was made: a random id is hashed with this bit clear but
  // stored with it set.
  peer_id[2] |= 0x80;
  memset(local->access_token, 0, sizeof local->access_token);
  local->protocol_version = kLocalProtocolVersion;
  memcpy(local->peer_id, peer_id, 8);
  memcpy(local->user_id, user_id, 8);
  memcpy(local->session_key, key, 8);
  return 0;
}

int station_init(PCHANNEL* ch, PLOCAL* local, uint32_t channel_id, const char* user,
                 const char* password, const char* bind_address, uint32_t cut_period,
                 int32_t service_port) {
  plocal_init(local);
  // A null address becomes an empty string. The parser has already refused words too long for this
  // field, so nothing from the command line is cut.
  snprintf(local->bind_address, sizeof local->bind_address, "%s", bind_address ? bind_address : "");
  if (station_set_defaults(ch, local, cut_period) != 0) return -102;
  local->local_port = service_port;
  ch->channel_id = channel_id;
  if (netenv_start(local) < 0) {
    printf("Access or time sync service not available, must quit\n");
    return -102;
  }
  station_reset_window(ch);
  const int r = station_authenticate(ch, local, user, password, channel_id);
  if (r < 0) {
    printf("Service not available. Quit!\n");
    return r;
  }
  return 0;
}

// station_main calls this after joining the run thread. Nothing may take the input mutex
// afterwards, and it is unlocked first because destroying a held mutex is undefined.
void station_destroy(PCHANNEL* ch) {
  mutex_lock(&ch->input_mutex);
  buf_free(&ch->input_queue);
  mutex_unlock(&ch->input_mutex);
  mutex_destroy(&ch->input_mutex);
}
