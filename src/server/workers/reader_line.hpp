// The board readers in line for the data channel, one connection after another.
//
// A released connection's reader may go on for a while: a device loop
// finishes its last pass, which may wait for the device behind a long write,
// and forwards what that pass read. The connection worker never waits for it.
// Instead each new connection's reader joins the line behind the readers
// before it, and its stream follows theirs on the data channel: while a
// reader before it still runs, what it sends is held, in order; once every
// reader before it has ended, the new connection's mark goes out, then what
// was held, and from then on its messages go straight to the channel. So the
// packager gets the old board's last bytes before the mark and the new
// board's after it, and never joins the two.
//
//   ReaderLine line(from_board_tx);
//   ReaderTurn turn = line.join();        // the mark goes out when its turn comes
//   turn.send(bytes);                     // straight on, or held until then
//   // dropping the turn (the reader has ended) lets the next one's stream follow
//
// What the waiting turns hold together is bounded, beside the channel's own
// bound, by the same weight of messages (the channel's bound,
// DATA_QUEUE_BYTES in the server). A send that would take the wait past it
// does not drop the new board's bytes: the readers before that turn have
// kept it waiting long enough, and are cut off. Their connections' streams
// end there: what each held goes out behind its mark, then the turn comes,
// and every later send of a cut-off reader is refused as Full (its reader
// counts the loss at WARN, `cut` telling it why), so that none of it follows
// the later connection's mark. A reader is cut off only where it has held a
// newer connection back by that much data: a long write or device read,
// never in the normal course of a switch. When a turn comes, what it held
// goes into the channel even past the channel's bound: it was bounded while
// held, and dropping it then would lose bytes the reader already counted as
// sent.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/workers/data_channel.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zodazive_zu::workers {

class ReaderTurn;

class ReaderLine {
 public:
  // `held_bound`: what the waiting turns may hold together; the channel's
  // own byte bound when not given.
  explicit ReaderLine(DataSender tx, std::optional<std::size_t> held_bound = std::nullopt);

  // A place at the end of the line, for a new connection's reader. When no
  // reader is before it, its turn has come: the new connection's mark goes
  // out at once.
  ReaderTurn join() const;

 private:
  friend class ReaderTurn;
  struct Place {
    std::uint64_t id;
    std::deque<DataMessage> held;
    bool ended = false;
  };
  struct State {
    State(DataSender tx, std::size_t held_bound) : tx(std::move(tx)), held_bound(held_bound) {}
    const DataSender tx;
    const std::size_t held_bound;
    zz::base::Mutex mutex;
    // The places in line; the first one's turn it is.
    std::deque<Place> places GUARDED_BY(mutex);
    std::uint64_t next_id GUARDED_BY(mutex) = 0;
    std::uint64_t cut_below GUARDED_BY(mutex) = 0;  // the readers cut off: ids below it
    std::size_t held_bytes GUARDED_BY(mutex) = 0;   // what every place holds, weighed

    std::expected<void, runtime::SendError<DataMessage>> send(std::uint64_t id, DataMessage message)
        EXCLUDES(mutex);
    void end(std::uint64_t id) EXCLUDES(mutex);
    // Gives the turn to the first place in line that has not ended and is
    // not cut off.
    void pass_turns() REQUIRES(mutex);
  };

  std::shared_ptr<State> state_;
};

// A reader's way onto the data channel, in its connection's turn. Move-only;
// dropping it ends the turn. A turn made from a sender alone has the channel
// to itself: its turn is there from the start, and it sends no mark.
class ReaderTurn {
 public:
  ReaderTurn(DataSender tx);  // NOLINT(google-explicit-constructor): a line of one
  ReaderTurn(ReaderTurn&& other) noexcept;
  ReaderTurn& operator=(ReaderTurn&& other) noexcept;
  ReaderTurn(const ReaderTurn&) = delete;
  ReaderTurn& operator=(const ReaderTurn&) = delete;
  ~ReaderTurn();

  // Sends `message` on the data channel, or holds it until the turn comes.
  // Fails as the channel's send does: Full (the channel is at its bound, or
  // this reader was cut off) or Disconnected (no receiver left), giving the
  // message back.
  [[nodiscard]] std::expected<void, runtime::SendError<DataMessage>> send(
      DataMessage message) const;
  // True while a reader before this one has not ended: what it sends is held.
  bool waiting() const;
  // True once a later connection's turn could wait no longer and cut this
  // reader off: its sends are refused from then on.
  bool cut() const;
  // True when the data channel has no receiver left.
  bool is_disconnected() const { return state_->tx.is_disconnected(); }
  std::string debug() const { return state_->tx.debug(); }

 private:
  friend class ReaderLine;
  ReaderTurn(std::shared_ptr<ReaderLine::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void end();

  std::shared_ptr<ReaderLine::State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace zodazive_zu::workers
