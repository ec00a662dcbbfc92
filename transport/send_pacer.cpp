// SendPacer: see send_pacer.h.
#include "transport/send_pacer.h"

#include <algorithm>

namespace {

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
    if (now_us > refilled_us_)
        tokens_ = std::min(tokens_ + rate_ * static_cast<double>(now_us - refilled_us_) / 1e6, burst_bytes(rate_));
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
}

void SendPacer::forget(const void *flow) { flows_.erase(flow); }

void SendPacer::tick(uint64_t now_us)
{
    const uint64_t dt = now_us - tick_start_us_;
    for (int k = PACER_READING_TICKS - 1; k > 0; k--)
        acked_past_[k] = acked_past_[k - 1];
    for (int k = 2 * PACER_READING_TICKS - 1; k > 0; k--) {
        sent_past_[k] = sent_past_[k - 1];
        resent_past_[k] = resent_past_[k - 1];
    }
    // In wire bytes, as sent.
    const double scale = counted_total_ > 0 && wire_total_ >= counted_total_
                             ? static_cast<double>(wire_total_) / static_cast<double>(counted_total_)
                             : 1.0;
    acked_past_[0] = static_cast<uint64_t>(static_cast<double>(acked_in_tick_) * scale);
    sent_past_[0] = sent_in_tick_;
    resent_past_[0] = resent_in_tick_;
    acked_in_tick_ = 0;
    sent_in_tick_ = 0;
    resent_in_tick_ = 0;
    tick_start_us_ = now_us;

    uint32_t delay = UINT32_MAX;
    uint32_t longest_base = 0;
    uint32_t samples_in_reading = 0;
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
                delay = std::min(delay, low - std::min(low, base));
                longest_base = std::max(longest_base, base);
                samples_in_reading += count;
            }
        }
        ++it;
    }
    if (samples_in_reading < PACER_MIN_SAMPLES)
        delay = UINT32_MAX;

    // Delivery over about two base round trips (4 to 8 ticks), no more than
    // a tenth faster than the sending over as long a window one round trip
    // before: the round trip is not a whole number of ticks, and of two
    // windows a tick apart the larger counts.
    const int shift = static_cast<int>(
        std::clamp<uint64_t>((uint64_t(longest_base) + PACER_TICK_US - 1) / PACER_TICK_US, 1, PACER_READING_TICKS));
    const int window = std::clamp(2 * shift, 4, PACER_READING_TICKS);
    uint64_t acked = 0, sent_before = 0, sent_later = 0, resent = 0;
    for (int k = 0; k < window; k++) {
        acked += acked_past_[k];
        sent_before += sent_past_[k + shift];
        sent_later += sent_past_[k + shift - 1];
        resent += resent_past_[k];
    }
    // What was lost took the uplink as much as what arrived: the resends of
    // the window stand for it (a random loss must not lower the rate; a
    // queue that overflows shows as delay first), up to a quarter of what
    // arrived (20 % loss), since resends of what was merely late (KCP's,
    // on a path that reorders) would read as more room.
    acked += std::min(resent, acked / 4);
    const double sent = static_cast<double>(std::max(sent_before, sent_later));
    const double span_us = static_cast<double>(dt) * window;
    if (acked > 0)
        samples_.emplace_back(now_us, std::min(static_cast<double>(acked), 1.1 * std::max(sent, 1.0)) * 1e6 / span_us);
    while (!samples_.empty() && samples_.front().first + PACER_BW_WINDOW_US < now_us)
        samples_.pop_front();
    bw_max_ = 0;
    for (const auto &s : samples_)
        bw_max_ = std::max(bw_max_, s.second);

    if (delay != UINT32_MAX) {
        last_delay_us_ = delay;
        if (delay < target_us_ / 4)
            last_drained_us_ = now_us;
        // A reading covers about two round trips: a cut waits for it to show.
        const uint64_t reading_us = std::max<uint64_t>(2 * uint64_t(longest_base), 2 * PACER_TICK_US);
        // A cut drains the queue seen within about two round trips: the
        // longer the queue, the deeper the cut (0.5 to 0.9).
        const double round = static_cast<double>(std::max<uint64_t>(longest_base, PACER_TICK_US));
        const double cut = std::clamp(1 - static_cast<double>(delay) / (2 * round), 0.5, 0.9);
        if (delay > target_us_) {
            if (starting_) {
                starting_ = false;
                factor_ = cut;
                last_cut_us_ = now_us;
                cycle_start_us_ = now_us;
                cycle_phase_ = 1;  // drain first
                cuts_++;
            } else if (now_us > last_drained_us_ + PACER_YIELD_US) {
                // Not our queue: hold what the uplink gives us.
                yielded_ticks_++;
                factor_ = std::min(1.0, factor_ * 1.01);
            } else if (now_us >= last_cut_us_ + reading_us) {
                factor_ = std::max(PACER_MIN_FACTOR, factor_ * cut);
                last_cut_us_ = now_us;
                cuts_++;
            }
        } else if (delay < target_us_ / 4) {
            factor_ = std::min(1.0, factor_ * 1.1);
        } else if (delay < target_us_ / 2) {
            factor_ = std::min(1.0, factor_ * 1.03);
        }
    }
    if (starting_) {
        rate_ = std::max({rate_, 2 * bw_max_, PACER_START_RATE});
        return;
    }
    static constexpr double kGain[] = {1.15, 0.85, 1, 1};
    const uint64_t round_us = std::max<uint64_t>(longest_base, PACER_TICK_US);
    if (now_us >= cycle_start_us_ + round_us) {
        cycle_start_us_ = now_us;
        cycle_phase_ = (cycle_phase_ + 1) % 4;
    }
    const double bw = bw_max_ > 0 ? bw_max_ : rate_;
    rate_ = std::max(bw * kGain[cycle_phase_] * factor_, PACER_MIN_RATE);
}
