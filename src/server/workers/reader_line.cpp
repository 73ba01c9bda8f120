#include "src/server/workers/reader_line.hpp"

#include <algorithm>
#include <utility>

namespace zodazive_zu::workers {

using runtime::SendError;
using Kind = SendError<DataMessage>::Kind;

ReaderLine::ReaderLine(DataSender tx, std::optional<std::size_t> held_bound) {
  const std::size_t bound = held_bound.value_or(tx.byte_bound());
  state_ = std::make_shared<State>(std::move(tx), bound);
}

ReaderTurn ReaderLine::join() const {
  zz::base::MutexLock lock(state_->mutex);
  const std::uint64_t id = state_->next_id++;
  state_->places.push_back(Place{id, {}, false});
  // A mark weighs nothing: the channel takes it unless no receiver is left.
  if (state_->places.size() == 1) (void)state_->tx.send(mark_message(Mark::NewConnection));
  return ReaderTurn(state_, id);
}

std::expected<void, SendError<DataMessage>> ReaderLine::State::send(std::uint64_t id,
                                                                    DataMessage message) {
  zz::base::MutexLock lock(mutex);
  // A later connection's mark may have gone out: nothing of this one follows it.
  if (id < cut_below)
    return std::unexpected(SendError<DataMessage>{Kind::Full, std::move(message)});
  // Sent under the line's lock: what a turn held went out, in `pass_turns`,
  // under the same lock before the turn came, so nothing overtakes it.
  if (places.empty() || places.front().id == id) return tx.send(std::move(message));
  auto place =
      std::find_if(places.begin(), places.end(), [id](const Place& p) { return p.id == id; });
  if (place == places.end()) return tx.send(std::move(message));
  if (tx.is_disconnected()) {
    return std::unexpected(SendError<DataMessage>{Kind::Disconnected, std::move(message)});
  }
  const std::size_t weight = message_bytes(message);
  if (weight > 0 && held_bytes > 0 && weight > held_bound - std::min(held_bound, held_bytes)) {
    // The wait is at its bound: the readers before this one are cut off, and
    // its turn comes. The message goes behind what was held, as it would
    // have been held: the channel's bound is for what comes after it.
    cut_below = id;
    pass_turns();
    return tx.send_past_bound(std::move(message));
  }
  place->held.push_back(std::move(message));
  held_bytes += weight;
  return {};
}

void ReaderLine::State::end(std::uint64_t id) {
  zz::base::MutexLock lock(mutex);
  auto place =
      std::find_if(places.begin(), places.end(), [id](const Place& p) { return p.id == id; });
  if (place == places.end()) return;
  place->ended = true;
  pass_turns();
}

void ReaderLine::State::pass_turns() {
  // Every reader at the head of the line that has ended or is cut off leaves
  // it; the next one's turn comes: the mark of its connection, then what it
  // held.
  while (!places.empty() && (places.front().ended || places.front().id < cut_below)) {
    places.pop_front();
    if (places.empty()) break;
    Place& next = places.front();
    (void)tx.send(mark_message(Mark::NewConnection));
    for (auto& message : next.held) {
      held_bytes -= message_bytes(message);
      (void)tx.send_past_bound(std::move(message));
    }
    next.held.clear();
  }
}

ReaderTurn::ReaderTurn(DataSender tx)
    : state_(std::make_shared<ReaderLine::State>(tx, tx.byte_bound())) {
  zz::base::MutexLock lock(state_->mutex);
  state_->places.push_back(ReaderLine::Place{0, {}, false});
  state_->next_id = 1;
}

ReaderTurn::ReaderTurn(ReaderTurn&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

ReaderTurn& ReaderTurn::operator=(ReaderTurn&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

ReaderTurn::~ReaderTurn() { end(); }

void ReaderTurn::end() {
  if (auto state = std::exchange(state_, nullptr)) state->end(id_);
}

bool ReaderTurn::cut() const {
  zz::base::MutexLock lock(state_->mutex);
  return id_ < state_->cut_below;
}

bool ReaderTurn::waiting() const {
  zz::base::MutexLock lock(state_->mutex);
  return !state_->places.empty() && state_->places.front().id != id_;
}

std::expected<void, SendError<DataMessage>> ReaderTurn::send(DataMessage message) const {
  return state_->send(id_, std::move(message));
}

}  // namespace zodazive_zu::workers
