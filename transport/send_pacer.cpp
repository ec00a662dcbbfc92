// SendPacer: see send_pacer.h.
#include "transport/send_pacer.h"

#include <algorithm>
#include <cstdio>

#include "base/trace_file.h"

namespace {

// VESKO_PACER_TRACE=<file>: one line per tick of every pacer of the process
// (its readings, delivery sample and rate).  Nothing without the variable.
FILE *pacer_trace()
{
    static FILE *f = trace_file_open("VESKO_PACER_TRACE");
    return f;
}

// The delivery window spans at least this many mean deviations of the
// round trip: acknowledgements that jitter across its edges then move a
// sample by a few per cent only.
constexpr double kJitterSpan = 48;
constexpr int kMinWindow = 4;  // ticks
// The steering: the rate is the delivery times 1 + (target - delay) / T,
// T = max(kSteerMinUs, kSteerRounds base round trips); a delay above the
// target counts twice (a queue drains faster than it is let grow).
constexpr double kSteerMinUs = 200000;
constexpr double kSteerRounds = 4;
constexpr double kSteerDown = 2;
constexpr double kSteerLow = 0.5, kSteerHigh = 1.25;
// Below this share of the delivery maximum the rate is not steered from
// the last sample (after a pause in sending, the sender starts from it).
constexpr double kDeliveryFloor = 0.5;
constexpr double kEmptyFloor = 0.9;
// and from at least this share of the largest delivery of 10 s: a delivery
// maximum of 2 s that cuts on a reading that was not our queue (a loaded
// machine's late acknowledgements) or a sender's stall have pressed down
// must not take many windows to climb back.
constexpr double kLongFloor = 0.75;
// The most the long-run share of what left uncounted raises a sample by.
constexpr double kUncountedMax = 1.25;
// A window in which this share of the rate's allowance went unused is
// app-limited.
constexpr double kAppLimited = 0.1;
// A reading of at most this share of the target counts as our own queue
// under control.
constexpr double kInControl = 1.25;
// While the queue is not ours the rate looks for more by this factor.
constexpr double kYieldGain = 1.05;

double burst_bytes(double rate)
{
    return std::max(rate * static_cast<double>(PACER_BURST_US) / 1e6, 4.0 * PACER_DATAGRAM);
}

}  // namespace

void SendPacer::run_ticks(uint64_t now_us)
{
    if (!started_) {
        started_ = true;
        tick_start_us_ = now_us;
        last_drained_us_ = now_us;
        refilled_us_ = now_us;
        return;
    }
    if (now_us >= tick_start_us_ + PACER_TICK_US)
        tick(now_us);
}

void SendPacer::refill(uint64_t now_us)
{
    if (now_us > refilled_us_) {
        const double add = rate_ * static_cast<double>(now_us - refilled_us_) / 1e6;
        const double room = std::max(0.0, burst_bytes(rate_) - tokens_);
        unused_in_tick_ += std::max(0.0, add - room);
        tokens_ = std::min(tokens_ + add, burst_bytes(rate_));
    }
    refilled_us_ = std::max(refilled_us_, now_us);
}

bool SendPacer::may_send(uint64_t now_us)
{
    run_ticks(now_us);
    refill(now_us);
    return rate_ <= 0 || tokens_ > 0;
}

int64_t SendPacer::tokens_at(uint64_t now_us) const
{
    if (rate_ <= 0)
        return INT64_MAX / 2;
    double t = tokens_;
    if (now_us > refilled_us_)
        t = std::min(t + rate_ * static_cast<double>(now_us - refilled_us_) / 1e6, burst_bytes(rate_));
    return static_cast<int64_t>(t);
}

void SendPacer::spend(uint64_t now_us, uint32_t wire, uint32_t counted, uint32_t resent)
{
    run_ticks(now_us);
    sent_in_tick_ += wire;
    resent_in_tick_ += counted > 0 ? static_cast<uint64_t>(wire) * std::min(resent, counted) / counted : 0;
    wire_total_ += wire;
    counted_total_ += counted;
    if (wire_total_ > (1ull << 40)) {
        wire_total_ /= 2;
        counted_total_ /= 2;
    }
    refill(now_us);
    tokens_ -= wire;
}

void SendPacer::acked(const void *flow, uint32_t bytes, uint32_t rtt_us, uint64_t now_us)
{
    run_ticks(now_us);
    acked_in_tick_ += bytes;
    if (rtt_us == UINT32_MAX)
        return;  // bytes alone
    Flow &f = flows_[flow];
    if (f.base_epoch_us == 0 || now_us >= f.base_epoch_us + PACER_BASE_WINDOW_US / 2) {
        f.base_prev = f.base_now;
        f.base_now = UINT32_MAX;
        f.base_epoch_us = now_us;
    }
    f.base_now = std::min(f.base_now, rtt_us);
    f.tick_min = std::min(f.tick_min, rtt_us);
    f.tick_count++;
    f.last_us = now_us;
    if (f.mean_us == 0) {
        f.mean_us = rtt_us;
    } else {
        const double d = static_cast<double>(rtt_us) - f.mean_us;
        f.dev_us += ((d < 0 ? -d : d) - f.dev_us) / 16;
        f.mean_us += d / 8;
    }
}

void SendPacer::forget(const void *flow) { flows_.erase(flow); }

void SendPacer::tick(uint64_t now_us)
{
    const uint64_t dt = now_us - tick_start_us_;
    for (int k = PACER_DELIVERY_TICKS - 1; k > 0; k--)
        acked_past_[k] = acked_past_[k - 1];
    refill(now_us);
    for (int k = 2 * PACER_DELIVERY_TICKS - 1; k > 0; k--) {
        sent_past_[k] = sent_past_[k - 1];
        resent_past_[k] = resent_past_[k - 1];
        unused_past_[k] = unused_past_[k - 1];
    }
    // In wire bytes, as sent.
    const double scale = counted_total_ > 0 && wire_total_ >= counted_total_
                             ? static_cast<double>(wire_total_) / static_cast<double>(counted_total_)
                             : 1.0;
    acked_past_[0] = static_cast<uint64_t>(static_cast<double>(acked_in_tick_) * scale);
    sent_past_[0] = sent_in_tick_;
    resent_past_[0] = resent_in_tick_;
    unused_past_[0] = unused_in_tick_;
    unused_in_tick_ = 0;
    acked_in_tick_ = 0;
    sent_in_tick_ = 0;
    resent_in_tick_ = 0;
    tick_start_us_ = now_us;

    uint32_t delay = UINT32_MAX;
    uint32_t longest_base = 0;
    double widest_dev = 0;
    uint32_t samples_in_reading = 0;
    readings_.clear();
    for (auto it = flows_.begin(); it != flows_.end();) {
        Flow &f = it->second;
        if (f.last_us + PACER_BASE_WINDOW_US < now_us) {
            it = flows_.erase(it);
            continue;
        }
        for (int k = PACER_READING_TICKS - 1; k > 0; k--) {
            f.past_min[k] = f.past_min[k - 1];
            f.past_count[k] = f.past_count[k - 1];
        }
        f.past_min[0] = f.tick_min;
        f.past_count[0] = f.tick_count;
        f.tick_min = UINT32_MAX;
        f.tick_count = 0;
        const uint32_t base = f.base();
        if (base != UINT32_MAX) {
            const uint64_t span = 2 * uint64_t(base) / PACER_TICK_US + 1;
            const int ticks = static_cast<int>(std::clamp<uint64_t>(span, 2, PACER_READING_TICKS));
            uint32_t low = UINT32_MAX, count = 0;
            for (int k = 0; k < ticks; k++) {
                low = std::min(low, f.past_min[k]);
                count += f.past_count[k];
            }
            if (count > 0) {
                readings_.push_back(low - std::min(low, base));
                longest_base = std::max(longest_base, base);
                widest_dev = std::max(widest_dev, f.dev_us);
                samples_in_reading += count;
            }
        }
        ++it;
    }
    deepest_us_ = 0;
    if (samples_in_reading >= PACER_MIN_SAMPLES && !readings_.empty()) {
        // The lower median over the connections: one that joined while a
        // queue stood (its base holds that queue) reads none, one whose
        // receiver holds its acknowledgements reads more than there is.
        auto mid = readings_.begin() + static_cast<long>((readings_.size() - 1) / 2);
        std::nth_element(readings_.begin(), mid, readings_.end());
        delay = *mid;
        deepest_us_ = *std::max_element(readings_.begin(), readings_.end());
    }

    // Delivery over about two base round trips (4 to 8 ticks), no more than
    // a tenth faster than the sending over as long a window one round trip
    // before: the round trip is not a whole number of ticks, and of two
    // windows a tick apart the larger counts.
    const int shift = static_cast<int>(
        std::clamp<uint64_t>((uint64_t(longest_base) + PACER_TICK_US - 1) / PACER_TICK_US, 1, PACER_DELIVERY_TICKS));
    const double window_us = std::max(2.0 * longest_base, kJitterSpan * widest_dev);
    const int window = std::clamp(static_cast<int>(window_us / PACER_TICK_US) + 1, kMinWindow, PACER_DELIVERY_TICKS);
    uint64_t acked = 0, sent_before = 0, sent_later = 0, resent = 0;
    double unused = unused_past_[shift - 1];
    for (int k = 0; k < window; k++) {
        acked += acked_past_[k];
        sent_before += sent_past_[k + shift];
        sent_later += sent_past_[k + shift - 1];
        resent += resent_past_[k];
        unused += unused_past_[k + shift];
    }
    // What was lost took the uplink as much as what arrived: the resends of
    // the window stand for it (a random loss must not lower the rate; a
    // queue that overflows shows as delay first), up to a quarter of what
    // arrived (20 % loss), since resends of what was merely late (KCP's,
    // on a path that reorders) would read as more room.
    acked += std::min(resent, acked / 4);
    // Over PACER_LONG_TICKS the uplink's queue changes by a few per cent of
    // what left at most: what left then and was never counted as delivered
    // (lost, and not told as resent: a KCP segment whose last send a later
    // una acknowledges counts once) took the uplink as much as what
    // arrived.  The samples are raised by that share, up to a quarter (20 %
    // loss), so that such a loss does not pull the rate down window after
    // window with the queue empty.
    for (int k = PACER_LONG_TICKS - 1; k > 0; k--) {
        long_sent_[k] = long_sent_[k - 1];
        long_acked_[k] = long_acked_[k - 1];
    }
    long_sent_[0] = sent_past_[0];
    long_acked_[0] = acked_past_[0] + std::min(resent_past_[0], acked_past_[0] / 4);
    uint64_t long_sent = 0, long_acked = 0;
    for (int k = 0; k + shift < PACER_LONG_TICKS; k++) {
        long_acked += long_acked_[k];
        long_sent += long_sent_[k + shift];
    }
    // Only while no queue stands: a queue that grows holds what left too.
    const bool no_queue = delay != UINT32_MAX && delay < target_us_ / 2;
    const double uncounted =
        no_queue && long_acked > 0
            ? std::clamp(static_cast<double>(long_sent) / static_cast<double>(long_acked), 1.0, kUncountedMax)
            : 1.0;
    const double sent = static_cast<double>(std::max(sent_before, sent_later));
    const double span_us = static_cast<double>(dt) * window;
    double last_sample = -1;
    if (acked > 0) {
        // Raised up to what left, never above it.
        const double counted = std::min(static_cast<double>(acked), 1.1 * std::max(sent, 1.0));
        last_sample = std::max(counted, std::min(static_cast<double>(acked) * uncounted, sent)) * 1e6 / span_us;
        samples_.emplace_back(now_us, last_sample);
    }
    while (!samples_.empty() && samples_.front().first + PACER_BASE_WINDOW_US < now_us)
        samples_.pop_front();
    bw_max_ = 0;
    bw_long_max_ = 0;
    for (const auto &s : samples_) {
        bw_long_max_ = std::max(bw_long_max_, s.second);
        if (s.first + PACER_BW_WINDOW_US >= now_us)
            bw_max_ = std::max(bw_max_, s.second);
    }
    // The sender left a tenth of its allowance unused while what the sample
    // counts was sent: the sample shows what it had to send, not the uplink.
    const bool app_limited = unused > kAppLimited * (static_cast<double>(sent_later) + unused);

    steer(now_us, delay, longest_base, last_sample, app_limited, static_cast<uint64_t>(span_us));
    if (FILE *tf = pacer_trace())
        std::fprintf(tf, "%llu pacer %p delay %d deepest %u flows %zu samples %u base %u sample %.0f max %.0f "
                         "long %.0f app %d factor %.3f rate %.0f start %d\n",
                     static_cast<unsigned long long>(now_us), static_cast<const void *>(this),
                     delay == UINT32_MAX ? -1 : static_cast<int>(delay), deepest_us_, readings_.size(),
                     samples_in_reading, longest_base, last_sample, bw_max_, bw_long_max_, app_limited ? 1 : 0,
                     factor_, rate_, starting_ ? 1 : 0);
}

void SendPacer::steer(uint64_t now_us, uint32_t delay, uint32_t longest_base, double delivered, bool app_limited,
                      uint64_t span_us)
{
    // A factor holds only for the tick of its reading: ticks without one
    // (a thin flow between its bursts, or at a low rate) steer from a
    // delivery that already shows the last cut, and a cut held over them
    // compounded tick after tick down to the floor, where too few round
    // trips come back for a reading that would lift it.
    if (now_us >= refresh_end_us_)
        factor_ = 1;
    if (delay != UINT32_MAX) {
        last_delay_us_ = delay;
        if (delay < kInControl * target_us_)
            last_drained_us_ = now_us;
        if (starting_ && delay > target_us_) {
            starting_ = false;
            refresh_us_ = now_us;
        }
        if (!starting_) {
            if (now_us >= refresh_us_ + PACER_REFRESH_US) {
                refresh_us_ = now_us;
                // Long enough to drain the deepest queue a connection reads.
                const uint64_t drain_us = std::min<uint64_t>(
                    PACER_REFRESH_MAX_US, static_cast<uint64_t>(deepest_us_ / (1 - PACER_REFRESH_FACTOR)));
                refresh_end_us_ = now_us + longest_base + 2 * PACER_TICK_US + drain_us;
            }
            if (now_us < refresh_end_us_) {
                factor_ = PACER_REFRESH_FACTOR;
            } else if (delay > target_us_ && now_us > last_drained_us_ + PACER_YIELD_US) {
                // Not our queue: hold a share of the uplink.
                yielded_ticks_++;
                factor_ = kYieldGain;
            } else {
                const double t = std::max(kSteerMinUs, kSteerRounds * longest_base);
                const double off = (static_cast<double>(target_us_) - delay) / t;
                factor_ = std::clamp(1 + (off < 0 ? kSteerDown : 1) * off, kSteerLow, kSteerHigh);
                if (factor_ < 1)
                    cuts_++;
            }
        }
    }
    if (starting_) {
        rate_ = std::max({rate_, 2 * bw_max_, PACER_START_RATE});
        return;
    }
    // The samples that span a refresh show its lower rate, not the uplink's.
    if (delivered > 0 && (now_us > refresh_end_us_ + span_us + longest_base || now_us < refresh_us_ + longest_base))
        delivered_ = delivered;
    // With no queue the uplink carries what it carried lately: the rate
    // does not start from below 0.9 of its largest delivery then (after a
    // drain, a slow sample would take many windows to climb back).
    const bool empty = last_delay_us_ < target_us_ / 2;
    const double floor = empty ? kEmptyFloor * std::max(bw_max_, kLongFloor * bw_long_max_) : kDeliveryFloor * bw_max_;
    const double d = std::max(delivered_ > 0 ? delivered_ : rate_, floor);
    const double steered = std::max({d * factor_, PACER_MIN_FACTOR * bw_max_, PACER_MIN_RATE});
    // A sample of a sender that had too little to send does not lower the
    // rate unless the queue stands above the target.
    rate_ = app_limited && factor_ >= 1 ? std::max(rate_, steered) : steered;
}
