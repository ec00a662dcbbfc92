// SendPacer: one sending limit for the uplink that the datagram hosts of a
// channel context share (the reliable-UDP host and the KCP host).  Every
// connection keeps its own window; the pacer adds a rate for all of them
// together, so that many connections behind one thin uplink do not keep its
// queue full.
//
// Rate.  Every acknowledgement reports the bytes it proved delivered and its
// round trip.  Every tick (PACER_TICK_US) the bytes acknowledged over a
// window give a delivery-rate sample, never more than a tenth above what
// was sent over as many ticks about one base round trip before
// (acknowledgements that come bunched do not show a faster uplink).  The
// window spans two base round trips and at least 48 mean deviations of the
// round trip (4 to PACER_DELIVERY_TICKS ticks): on a path whose delay
// varies by 50 ms a round trip, acknowledgements that jitter across the
// edges of a shorter window moved the samples by 5 to 10 %, and a rate
// built on their largest queued the uplink.  The bytes resent over the
// window count as delivered (up to a quarter of it): a lost datagram took
// the uplink as much as one that arrived, and without them a random loss
// of 20 % held the rate at 0.64 of the uplink.  The largest sample of the
// last PACER_BW_WINDOW_US is kept as the delivery maximum.
//
// The pacer starts at PACER_START_RATE and at twice the delivery maximum
// (so a whole KCP window never leaves at once) until the first queuing
// delay above the target.  From then on it steers the queue to the target:
// the rate is the last delivery sample times
//     1 + (target - delay) / T,  T = max(200 ms, 4 base round trips),
// with a delay above the target counted twice, within 0.5 and 1.25, and
// never below a quarter of the delivery maximum (PACER_MIN_FACTOR).  While
// the delay reads below half the target (no queue) the sample it starts
// from is at least 0.9 of the delivery maximum: after a drain, a sample
// from the drain took many windows to climb back at 100 ms each way.  While
// the uplink has a queue the delivery is the uplink's rate, and the queue
// settles where the delay reads the target; while it has none the rate
// rises by up to target / T each window.  The delay reading carries some
// jitter (the lowest of a reading is a few ms above the base on a path with
// +-25 % of 100 ms each way): the queue then settles that much below the
// target, and the uplink stays busy while there is one.  Loss is never a
// signal here: the connections resend what was lost.
//
// Thin flows.  One KCP link carrying a channel sends each block in a burst
// and little between them, and a loaded machine delivers acknowledgements
// late (a reading far above the target that is no queue).  So a factor
// holds only for the tick of its reading: held over the ticks without one,
// a cut compounded on deliveries that already showed it, down to where too
// few round trips came back for a reading to lift it (the whole channel at
// 40 ms each way and 20 % loss stalled 43-50 s).  A window in which a tenth
// of the rate's allowance went unused is app-limited: its sample does not
// lower the rate unless the queue stands above the target.  And with no
// queue the rate starts from at least 0.9 of the larger of the delivery
// maximum and 0.75 of the largest delivery of PACER_BASE_WINDOW_US, so that
// a maximum pressed down with the rate climbs back at once.
//
// Uncounted loss.  A KCP segment lost and then removed by a later una
// counts once however often it left, so at 20 % loss each way the
// acknowledged bytes came out 15-20 % below the sending, and the steering
// from them, with the queue empty, took the rate down window after window
// below the stream (the whole channel under the sanitizers: 380 to 210 kB/s
// in 18 s, then a 12-40 s stall).  Over PACER_LONG_TICKS (4 s) a queue
// holds only a few per cent of what left, so while the delay reads below
// half the target the samples are raised by the share of that time's
// sending that was never counted delivered, up to a quarter, and never
// above what left over the sample's window (raised above it, the
// saturated KCP path with 20 % loss queued 57-67 ms at p95 in 2 of 7 runs
// under the sanitizers; 23-36 ms in 9 runs with this bound).
//
// Refresh.  A queue held at the target would creep into the base round
// trips (the lowest of 10 s): every PACER_REFRESH_US the rate is held at
// PACER_REFRESH_FACTOR of the delivery for a base round trip and two ticks,
// which drains the queue so that the round trips of that time show the
// path's own delay.  The delivery samples that span the refresh are not
// steered from.
//
// Queuing delay.  For each connection: its lowest round trip over the last
// 10 s is its base; the lowest sample within a reading, less that base, is
// its queuing delay.  A reading spans the last two base round trips (2 to
// PACER_READING_TICKS ticks).  The lowest of a reading filters jitter and
// acknowledgements held by the receiver (a KCP peer that acknowledges only
// at its 40 ms flush): only a rise that every sample of it shows counts.
// The uplink's delay is the smallest over the connections with a sample in
// the reading, since every one of them crosses the same queue; a reading
// needs PACER_MIN_SAMPLES samples over all of them (sixteen connections
// have about one each a tick).
//
// Other traffic.  A queue that stays above 1.25 times the target for
// PACER_YIELD_US is not the pacer's own (the station's TCP links, or
// another program filling the same uplink): the pacer then stops steering
// on delay and looks for 5 % more than it delivers until the queue reads
// near the target again, so that it does not hand the uplink to flows that
// do not yield.
//
// Tokens.  Bytes may leave while the bucket holds tokens; it fills at the
// rate and holds at most PACER_BURST_US of it (at least 4 datagrams), which
// covers the 10 ms between two KCP pumps.  A datagram that leaves with tokens
// left may take the bucket below zero by its size.
//
// Never paced (callers see to it): acknowledgements, ping answers, the
// connect family and disconnects, KCP's acknowledgements, probes and window
// answers.
//
// One thread at a time (the channel context's); no locks.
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
