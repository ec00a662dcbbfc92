// SendPacer: one sending limit for the uplink that the datagram hosts of a
// channel context share (the reliable-UDP host and the KCP host).  Every
// connection keeps its own window; the pacer adds one rate for all of them,
// so that many connections behind one thin uplink do not keep its queue
// full.  Loss is never a signal here: the connections resend what was lost.
// Why each rule, with its measurements: docs/transports.md.
//
// Each tick (PACER_TICK_US), from the bytes each acknowledgement proved
// delivered and its round trip:
// - Delivery: the bytes acknowledged over a window of two base round trips
//   and at least 48 round-trip deviations (4 to PACER_DELIVERY_TICKS ticks),
//   plus those resent over it (up to a quarter: a lost datagram took the
//   uplink too), never a tenth above what was sent a base round trip before
//   (bunched acknowledgements show no faster uplink).  The largest sample of
//   PACER_BW_WINDOW_US is the delivery maximum.
// - Delay: per connection, the lowest round trip of a reading (the last two
//   base round trips, 2 to PACER_READING_TICKS ticks) less its lowest of
//   10 s; for the uplink the smallest over the connections with a sample
//   (they cross one queue), given PACER_MIN_SAMPLES over all of them.
// - Rate: PACER_START_RATE and twice the delivery maximum until the first
//   delay above the target (PACER_DELAY_TARGET_US); then the sample times
//   1 + (target - delay) / T, T = max(200 ms, 4 base round trips), a delay
//   above the target counted twice, within 0.5 and 1.25, never below
//   PACER_MIN_FACTOR of the maximum.  A factor holds for its tick only.  A
//   window that left a tenth of its allowance unused lowers the rate only
//   above the target.  Below half the target (no queue) the sample is at
//   least 0.9 of the larger of the maximum and 0.75 of the largest of
//   PACER_BASE_WINDOW_US, raised by the share of the last PACER_LONG_TICKS
//   of sending never counted delivered (up to a quarter, never above what
//   left in its window).
// - Refresh: every PACER_REFRESH_US the rate is PACER_REFRESH_FACTOR of the
//   delivery for a base round trip and two ticks, so that a queue held at
//   the target drains out of the base round trips; no steering across it.
// - Yield: a queue above 1.25 times the target for PACER_YIELD_US is not
//   ours: it looks for 5 % more than it delivers until the queue nears it.
// Tokens fill at the rate up to PACER_BURST_US of it (at least 4 datagrams,
// the 10 ms between two KCP pumps); a datagram sent with tokens left may
// take the bucket below zero.  Never paced (callers see to it): acks, ping
// answers, the connect family, disconnects, KCP's acks, probes and window
// answers.  One thread at a time (the channel context's); no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

constexpr uint32_t PACER_DELAY_TARGET_US = 30000;
constexpr uint64_t PACER_TICK_US = 50000;
constexpr uint64_t PACER_BW_WINDOW_US = 2000000;
constexpr uint64_t PACER_BASE_WINDOW_US = 10000000;
constexpr uint64_t PACER_YIELD_US = 3000000;
constexpr uint64_t PACER_REFRESH_US = 4000000;
constexpr double PACER_REFRESH_FACTOR = 0.75;
constexpr uint64_t PACER_REFRESH_MAX_US = 1000000;
constexpr uint64_t PACER_BURST_US = 10000;
constexpr uint32_t PACER_MIN_SAMPLES = 4;
constexpr int PACER_READING_TICKS = 8;
constexpr int PACER_DELIVERY_TICKS = 16;
constexpr int PACER_LONG_TICKS = 80;
constexpr double PACER_START_RATE = 128000;  // bytes per second
constexpr double PACER_MIN_FACTOR = 0.25;
constexpr double PACER_MIN_RATE = 16000;   // bytes per second
constexpr uint32_t PACER_DATAGRAM = 1400;  // bytes, for the bucket's floor
// Headers of a UDP datagram over IPv4, counted with what is paced.
constexpr uint32_t PACER_UDP_OVERHEAD = 28;

class SendPacer {
public:
    explicit SendPacer(uint32_t delay_target_us = PACER_DELAY_TARGET_US) : target_us_(delay_target_us) {}

    // Whether paced data may leave now (tokens left, or not limiting).
    bool may_send(uint64_t now_us);
    // Tokens now, without changing anything; a large value while the pacer
    // is not limiting.
    int64_t tokens_at(uint64_t now_us) const;
    // A paced datagram of `wire` bytes (every header included) left,
    // carrying `counted` bytes in the units that acknowledgements report
    // (acked): the delivery samples are scaled by the ratio of the two, so
    // that the rate is not a few per cent short of the uplink.  `resent`
    // of the counted bytes were sent before.
    void spend(uint64_t now_us, uint32_t wire, uint32_t counted, uint32_t resent = 0);
    // An acknowledgement of `flow` (any stable pointer of one connection)
    // proved `bytes` delivered, with this round trip (UINT32_MAX: bytes
    // without a round trip).
    void acked(const void *flow, uint32_t bytes, uint32_t rtt_us, uint64_t now_us);
    // The connection is gone: its base round trip goes with it.
    void forget(const void *flow);

    bool limiting() const { return rate_ > 0; }
    // Still in the start (no queuing seen yet).
    bool starting() const { return starting_; }
    // Bytes per second.
    double rate() const { return rate_; }
    // The largest delivery sample of the window, bytes per second.
    double delivery_max() const { return bw_max_; }
    // The uplink's queuing delay at the last tick with a reading, in µs.
    uint32_t queuing_delay_us() const { return last_delay_us_; }
    uint32_t delay_target_us() const { return target_us_; }
    // Ticks in which the delay held the rate below the delivery, and ticks
    // in which the queue was taken for another sender's.
    uint64_t cuts() const { return cuts_; }
    uint64_t yielded_ticks() const { return yielded_ticks_; }
    // Wire bytes of the paced datagrams so far (halved with the counted
    // bytes past 2^40).
    uint64_t wire_bytes() const { return wire_total_; }

private:
    struct Flow {
        uint32_t base_now = UINT32_MAX;   // lowest of the current half window
        uint32_t base_prev = UINT32_MAX;  // lowest of the half window before
        uint64_t base_epoch_us = 0;
        uint32_t tick_min = UINT32_MAX;
        uint32_t tick_count = 0;
        // The lowest sample and the count of the last ticks, newest first.
        uint32_t past_min[PACER_READING_TICKS] = {};
        uint32_t past_count[PACER_READING_TICKS] = {};
        uint64_t last_us = 0;
        // Its round trips' mean and mean deviation (1/8 and 1/16 a sample).
        double mean_us = 0;
        double dev_us = 0;
        uint32_t base() const { return base_now < base_prev ? base_now : base_prev; }
    };
    void refill(uint64_t now_us);
    void run_ticks(uint64_t now_us);
    void tick(uint64_t now_us);
    void steer(uint64_t now_us, uint32_t delay, uint32_t longest_base, double delivered, bool app_limited,
               uint64_t span_us);

    uint32_t target_us_;
    double rate_ = PACER_START_RATE;
    bool starting_ = true;
    double tokens_ = 4.0 * PACER_DATAGRAM;
    uint64_t refilled_us_ = 0;
    bool started_ = false;
    uint64_t tick_start_us_ = 0;
    uint64_t acked_in_tick_ = 0;
    uint64_t sent_in_tick_ = 0;
    uint64_t acked_past_[PACER_DELIVERY_TICKS] = {};
    uint64_t sent_past_[2 * PACER_DELIVERY_TICKS] = {};
    uint64_t resent_in_tick_ = 0;
    uint64_t resent_past_[2 * PACER_DELIVERY_TICKS] = {};
    // The rate's allowance that found the bucket full (the sender had
    // nothing to send), per tick, in bytes.
    double unused_in_tick_ = 0;
    double unused_past_[2 * PACER_DELIVERY_TICKS] = {};
    // What left and what was counted delivered, per tick, newest first.
    uint64_t long_sent_[PACER_LONG_TICKS] = {};
    uint64_t long_acked_[PACER_LONG_TICKS] = {};
    double factor_ = 1;  // the steering's last factor
    uint64_t wire_total_ = 0;
    uint64_t counted_total_ = 0;
    double delivered_ = 0;  // the last delivery sample steered from
    uint64_t refresh_us_ = 0;
    uint64_t refresh_end_us_ = 0;
    std::deque<std::pair<uint64_t, double>> samples_;  // of the last PACER_BASE_WINDOW_US
    double bw_max_ = 0;
    double bw_long_max_ = 0;  // the largest sample of PACER_BASE_WINDOW_US
    uint64_t last_drained_us_ = 0;
    uint32_t last_delay_us_ = 0;
    uint64_t cuts_ = 0;
    uint64_t yielded_ticks_ = 0;
    std::unordered_map<const void *, Flow> flows_;
    std::vector<uint32_t> readings_;  // each connection's, in the last tick
    uint32_t deepest_us_ = 0;         // the largest of them
};
