// Turns at work that only so many may do at once: the others wait for a turn
// in arrival order, as suspended coroutines, without holding a thread.
//
//   runtime::Turns turns(4);
//   runtime::Turns::Held turn = co_await turns.take();
//   auto job = [turn = std::move(turn)] { ... };   // the turn ends with the job
//   co_await runtime::run_blocking(pool, std::move(job));
//
// A turn ends when its Held is destroyed, on whatever thread that happens, and
// goes to the longest waiting take(). A take() that ends by cancellation
// (it throws operation_aborted) has taken no turn. Copies share the turns.
#pragma once

#include "src/server/runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace zodazive_zu::runtime {

class Turns {
  struct Token {};

 public:
  // A turn while it lives; a moved-from or default-made one holds none.
  class Held {
   public:
    Held() = default;
    Held(Held&&) noexcept = default;
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        end();
        back_ = std::move(other.back_);
      }
      return *this;
    }
    ~Held() { end(); }

    explicit operator bool() const { return back_ != nullptr; }

   private:
    friend class Turns;
    explicit Held(Sender<Token> back) : back_(std::make_unique<Sender<Token>>(std::move(back))) {}
    void end() {
      // Fails only once every Turns copy is gone: nobody can wait any more.
      if (auto back = std::move(back_)) (void)back->send(Token{});
    }

    std::unique_ptr<Sender<Token>> back_;
  };

  explicit Turns(std::size_t count) : Turns(channel<Token>(), count) {}

  // Waits for a turn.
  boost::asio::awaitable<Held> take() const {
    auto token = co_await free_.receive();  // never empty: this copy holds a sender
    (void)token;
    co_return Held(back_);
  }

  // take() calls waiting for a turn at this moment.
  std::size_t waiting() const { return free_.waiting(); }

 private:
  Turns(std::pair<Sender<Token>, Receiver<Token>> ends, std::size_t count)
      : back_(std::move(ends.first)), free_(std::move(ends.second)) {
    for (std::size_t i = 0; i < count; ++i) (void)back_.send(Token{});
  }

  Sender<Token> back_;
  Receiver<Token> free_;
};

}  // namespace zodazive_zu::runtime
