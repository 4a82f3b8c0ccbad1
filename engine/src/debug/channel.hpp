// An unbounded first-in-first-out channel between threads, with counted
// sending and receiving ends: a receive reports when every sender is gone,
// a send when the receiver is. The debugger's command and event channels
// are both this template.
//
// Waits block the calling thread only; a caller holding the interpreter
// lock releases it around them (see debug/wait.hpp). Deadlines are on the
// monotonic clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ombrel::debug {

using Clock = std::chrono::steady_clock;

enum class RecvStatus { Value, Timeout, Closed, Aborted };

template <class T>
class Channel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make() {
    auto c = std::make_shared<Channel>();
    return {Sender(c), Receiver(c)};
  }

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel> c) : c_(std::move(c)) {
      std::lock_guard lock(c_->mutex_);
      ++c_->senders_;
    }
    Sender(const Sender& o) : Sender(o.c_) {}
    Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(c_, o.c_);
      return *this;
    }
    ~Sender() { close(); }
    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      if (!c_) return false;
      std::unique_lock lock(c_->mutex_);
      if (c_->receivers_ == 0) return false;
      c_->queue_.push_back(std::move(value));
      lock.unlock();
      c_->cv_.notify_all();
      return true;
    }
    // Drops this end; `aborted` tells the receiver why, once the last sender is gone.
    void close(bool aborted = false) {
      if (!c_) return;
      {
        std::lock_guard lock(c_->mutex_);
        --c_->senders_;
        if (aborted) c_->aborted_ = true;
      }
      c_->cv_.notify_all();
      c_.reset();
    }
    explicit operator bool() const { return c_ != nullptr; }

   private:
    std::shared_ptr<Channel> c_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Channel> c) : c_(std::move(c)) {
      std::lock_guard lock(c_->mutex_);
      ++c_->receivers_;
    }
    Receiver(Receiver&& o) noexcept : c_(std::move(o.c_)) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(c_, o.c_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }
    void close() {
      if (!c_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(c_->mutex_);
        --c_->receivers_;
        if (c_->receivers_ == 0) dropped.swap(c_->queue_);
      }
      c_.reset();
      // `dropped` dies here, outside the lock.
    }
    // Waits until a value arrives, every sender is gone, or the deadline passes.
    RecvStatus recv_until(Clock::time_point deadline, std::optional<T>& out) const {
      if (!c_) return RecvStatus::Closed;
      std::unique_lock lock(c_->mutex_);
      c_->cv_.wait_until(lock, deadline, [&] { return !c_->queue_.empty() || c_->senders_ == 0; });
      if (!c_->queue_.empty()) {
        out.emplace(std::move(c_->queue_.front()));
        c_->queue_.pop_front();
        return RecvStatus::Value;
      }
      if (c_->senders_ == 0) return c_->aborted_ ? RecvStatus::Aborted : RecvStatus::Closed;
      return RecvStatus::Timeout;
    }
    explicit operator bool() const { return c_ != nullptr; }

   private:
    std::shared_ptr<Channel> c_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  int senders_ = 0;
  int receivers_ = 0;
  bool aborted_ = false;
};

}  // namespace ombrel::debug
