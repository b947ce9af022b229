// A serial-port server of the test's own, for what real servers do not do on demand: refuse the
// serial-port option, never negotiate, never answer a setting, answer another rate, tell of a
// break or a modem-line change, or speak raw TCP. It listens on a port the kernel picks (no
// collision between parallel runs), serves one client at a time on a thread, and is written
// apart from the library's codec so a fault there cannot hide here. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

class FakeServer {
  public:
    enum class Mode {
        kSilent,            // accepts and never says a word
        kRefusesComPort,    // DONT to the serial-port option
        kNeverAnswersLine,  // agrees the options, never answers a setting
        kAnswersOtherRate,  // answers every rate with 300
        kAgreeable,         // answers settings as asked, never answers SET-CONTROL
        kRaw,               // no Telnet: echoes nothing, just collects and sends data
    };

    explicit FakeServer(Mode mode) : mode_(mode) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string Name(const char* scheme = "rfc2217") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

    // Sends bytes to the client as they are (the caller frames Telnet itself).
    void Send(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> hold(mu_);
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    // The data bytes the client sent (unescaped for Telnet modes).
    std::vector<uint8_t> Data() {
        std::lock_guard<std::mutex> hold(mu_);
        return data_;
    }
    // Every serial-port subnegotiation the client sent, payload only, in order.
    std::vector<std::vector<uint8_t>> Requests() {
        std::lock_guard<std::mutex> hold(mu_);
        return requests_;
    }
    int clients() const { return clients_; }
    // Drops the client's connection once what Send queued went (a close, as a server that quits).
    void DropClient() { drop_ = true; }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++clients_;
            Talk(client);
            close(client);
        }
    }

    void Talk(int client) {
        enum { kData, kIac, kVerb, kSb, kSbIac } state = kData;
        uint8_t verb = 0;
        std::vector<uint8_t> sub;
        drop_ = false;
        while (!stop_) {
            {
                std::lock_guard<std::mutex> hold(mu_);
                if (!out_.empty()) {
                    if (send(client, out_.data(), out_.size(), MSG_NOSIGNAL) < 0)
                        return;
                    out_.clear();
                }
            }
            if (drop_)
                return;  // after what was queued before the drop went out
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            uint8_t buffer[4096];
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0)
                return;
            if (mode_ == Mode::kSilent)
                continue;
            std::vector<uint8_t> reply;
            std::lock_guard<std::mutex> hold(mu_);
            for (ssize_t i = 0; i < n; ++i) {
                const uint8_t b = buffer[i];
                if (mode_ == Mode::kRaw) {
                    data_.push_back(b);
                    continue;
                }
                switch (state) {
                    case kData:
                        if (b == 255)
                            state = kIac;
                        else
                            data_.push_back(b);
                        break;
                    case kIac:
                        if (b == 255) {
                            data_.push_back(255);
                            state = kData;
                        } else if (b == 250) {
                            sub.clear();
                            state = kSb;
                        } else if (b >= 251) {
                            verb = b;
                            state = kVerb;
                        } else {
                            state = kData;
                        }
                        break;
                    case kVerb:
                        Answer(verb, b, reply);
                        state = kData;
                        break;
                    case kSb:
                        if (b == 255)
                            state = kSbIac;
                        else
                            sub.push_back(b);
                        break;
                    case kSbIac:
                        if (b == 240) {
                            if (sub.size() >= 2 && sub[0] == 44) {
                                requests_.emplace_back(sub.begin() + 1, sub.end());
                                AnswerRequest(requests_.back(), reply);
                            }
                            state = kData;
                        } else {
                            sub.push_back(b);
                            state = kSb;
                        }
                        break;
                }
            }
            if (!reply.empty())
                send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    void Answer(uint8_t verb, uint8_t option, std::vector<uint8_t>& reply) {
        const bool comPort = option == 44;
        const bool binary = option == 0;
        if (verb == 251) {  // WILL
            const bool yes = binary || (comPort && mode_ != Mode::kRefusesComPort);
            reply.insert(reply.end(), {255, static_cast<uint8_t>(yes ? 253 : 254), option});
        } else if (verb == 253) {  // DO
            reply.insert(reply.end(), {255, static_cast<uint8_t>(binary ? 251 : 252), option});
        }
    }

    void AnswerRequest(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
        const uint8_t command = request[0];
        if (mode_ == Mode::kNeverAnswersLine || command == 5 /* SET-CONTROL: never */)
            return;
        if (command < 1 || command > 4)
            return;
        std::vector<uint8_t> value(request.begin() + 1, request.end());
        if (command == 1 && mode_ == Mode::kAnswersOtherRate)
            value = {0, 0, 1, 44};  // 300
        reply.insert(reply.end(), {255, 250, 44, static_cast<uint8_t>(command + 100)});
        for (uint8_t v : value) {
            reply.push_back(v);
            if (v == 255)
                reply.push_back(255);
        }
        reply.insert(reply.end(), {255, 240});
    }

    const Mode mode_;
    int listener_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::atomic<int> clients_{0};
    std::mutex mu_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> data_;
    std::vector<std::vector<uint8_t>> requests_;
};

}  // namespace orvane::test
