// A small user-space UDP relay that loses, delays and reorders datagrams
// between one client and one target on 127.0.0.1.  The client sends to the
// relay's port; whatever comes from the target goes back to the last client
// address seen.  Each datagram is dropped with the given probability, or held
// for a random delay in [min_delay, max_delay] ms, so that differing delays
// reorder them.  With a rate, each direction is also a bottleneck of that many
// bytes per second with a queue of queue_ms: a datagram leaves when the ones
// before it have, and one that would wait longer than queue_ms is dropped
// (counted in overflowed).  The wait of every datagram that entered a
// bottleneck's queue is recorded: queue_wait_ms(0.95) is its 95th
// percentile.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <queue>
#include <random>
#include <thread>
#include <vector>

class UdpImpairRelay {
public:
    static constexpr int kSocketBuffer = 8 << 20;
    UdpImpairRelay(sockaddr_in target, double loss, int min_delay_ms, int max_delay_ms, uint32_t seed,
                   uint64_t rate_bytes_per_s = 0, int queue_ms = 0)
        : target_(target), loss_(loss), min_delay_(min_delay_ms), max_delay_(max_delay_ms), rng_(seed),
          rate_(rate_bytes_per_s), queue_(std::chrono::milliseconds(queue_ms))
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        // The relay loses only what it is told to: with the socket's default
        // buffers a burst of a few hundred datagrams (one KCP flush) overran
        // them, and a path of 5 % loss lost some 10 %, in bursts.  Root may
        // go past the system's limits.
        for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
            const int bytes = kSocketBuffer;
            if (::setsockopt(fd_, SOL_SOCKET, opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
                ::setsockopt(fd_, SOL_SOCKET, opt, &bytes, sizeof bytes);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof addr_;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &l);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpImpairRelay()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    sockaddr_in address() const { return addr_; }
    uint64_t dropped() const { return dropped_; }
    uint64_t forwarded() const { return forwarded_; }
    uint64_t overflowed() const { return overflowed_; }
    // Datagrams that arrived from the target (before any loss).
    uint64_t from_target() const { return from_target_; }
    // Datagrams that entered a bottleneck's queue (both directions).
    uint64_t queued() const
    {
        std::lock_guard<std::mutex> lock(waits_mutex_);
        return waits_us_.size();
    }
    // Forgets the queue waits so far (the end of a warm-up); overflowed
    // counts on.
    void restart_queue_waits()
    {
        std::lock_guard<std::mutex> lock(waits_mutex_);
        waits_us_.clear();
    }
    // The given quantile (0..1) of the queue waits, in ms; 0 when none.
    double queue_wait_ms(double q) const
    {
        std::lock_guard<std::mutex> lock(waits_mutex_);
        if (waits_us_.empty())
            return 0;
        std::vector<uint32_t> w = waits_us_;
        const size_t i = std::min(w.size() - 1, static_cast<size_t>(q * static_cast<double>(w.size())));
        std::nth_element(w.begin(), w.begin() + static_cast<long>(i), w.end());
        return w[i] / 1000.0;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        uint64_t order;
        sockaddr_in to;
        std::vector<uint8_t> data;
        bool operator>(const Held &o) const { return due != o.due ? due > o.due : order > o.order; }
    };

    void run()
    {
        std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        std::uniform_int_distribution<int> delay(min_delay_, max_delay_);
        sockaddr_in client{};
        uint64_t order = 0;
        Clock::time_point line_free[2] = {Clock::now(), Clock::now()};  // per direction
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            auto now = Clock::now();
            while (!held.empty() && held.top().due <= now) {
                const Held &h = held.top();
                ::sendto(fd_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr *>(&h.to), sizeof h.to);
                forwarded_++;
                held.pop();
            }
            int wait = 5;
            if (!held.empty()) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held.top().due - now).count();
                wait = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 5)));
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0)
                continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n < 0)
                    break;
                bool from_target = from.sin_addr.s_addr == target_.sin_addr.s_addr && from.sin_port == target_.sin_port;
                if (from_target)
                    from_target_++;
                if (!from_target)
                    client = from;
                else if (client.sin_port == 0)
                    continue;
                if (coin(rng_) < loss_) {
                    dropped_++;
                    continue;
                }
                Held h;
                h.due = Clock::now();
                if (rate_ > 0) {
                    Clock::time_point &line = line_free[from_target ? 1 : 0];
                    const Clock::time_point start = std::max(line, h.due);
                    if (start - h.due > queue_) {
                        overflowed_++;
                        continue;
                    }
                    {
                        std::lock_guard<std::mutex> lock(waits_mutex_);
                        waits_us_.push_back(static_cast<uint32_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(start - h.due).count()));
                    }
                    line = start + std::chrono::nanoseconds(static_cast<int64_t>(n) * 1000000000 /
                                                            static_cast<int64_t>(rate_));
                    h.due = line;
                }
                h.due += std::chrono::milliseconds(max_delay_ > 0 ? delay(rng_) : 0);
                h.order = order++;
                h.to = from_target ? client : target_;
                h.data.assign(buf.begin(), buf.begin() + n);
                held.push(std::move(h));
            }
        }
    }

    int fd_ = -1;
    sockaddr_in addr_{};
    sockaddr_in target_;
    double loss_;
    int min_delay_, max_delay_;
    std::mt19937 rng_;
    uint64_t rate_;
    Clock::duration queue_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> dropped_{0}, forwarded_{0}, from_target_{0}, overflowed_{0};
    mutable std::mutex waits_mutex_;
    std::vector<uint32_t> waits_us_;
    std::thread thread_;
};
