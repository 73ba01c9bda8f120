#include <gtest/gtest.h>

#include "src/server/workers/answers.hpp"
#include "tests/support/runtime.hpp"

using namespace zodazive_zu;
using namespace zodazive_zu::workers::answers;
namespace asio = boost::asio;

namespace {

// A fake board: every written command whose id bytes are set is answered on
// the answers channel (through the answer task) unless listed as silent.
struct FakeBoard {
  runtime::Sender<Bytes> answers_tx;
  std::vector<Bytes> written;
  std::mutex mutex;
  bool fail_second = false;
  bool silent = false;

  SendCommand sender() {
    return [this](std::span<const std::uint8_t> bytes) -> asio::awaitable<bool> {
      Bytes command(bytes.begin(), bytes.end());
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        index = written.size();
        written.push_back(command);
      }
      if (fail_second && index == 1) co_return false;
      if (!silent) {
        // Answer AD 00 00 00 <id hi> <id lo> <index> 0A 0B
        Bytes answer{0xAD,
                     0,
                     0,
                     0,
                     command.size() > 3 ? command[2] : std::uint8_t{0},
                     command.size() > 3 ? command[3] : std::uint8_t{0},
                     static_cast<std::uint8_t>(index),
                     0x0A,
                     0x0B};
        if (command[0] != 0xAD || command.size() < 4) answer[0] = 0x00;  // untagged
        (void)answers_tx.send(std::move(answer));
      }
      co_return true;
    };
  }
};

}  // namespace

TEST(AnswerWorker, ReadsEachCommandsOwnAnswerInOrder) {
  test_support::Runtime rt(2);
  auto [tx, rx] = runtime::channel<Bytes>();
  AnswerWorker worker(rx, Answers(ANSWER_CAPACITY));
  rt.run(worker.start());
  FakeBoard board{tx, {}, {}};

  // An answer filed earlier under an id must never satisfy a later read.
  std::vector<Bytes> commands{
      {0xAD, 0x00, 0x00, 0x00}, {0xAD, 0x01, 0x00, 0x00, 0x42}, {0xAD, 0x02, 0xFF, 0xFF}};
  auto results = rt.run(worker.read_all(board.sender(), commands));
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]);
    const Bytes& w = board.written[i];
    EXPECT_EQ((*results[i])[4], w[2]);
    EXPECT_EQ((*results[i])[5], w[3]);
    EXPECT_NE((w[2] << 8) | w[3], 0);
  }
  EXPECT_TRUE(rt.run(worker.read_all(board.sender(), {})).empty());
}

TEST(AnswerWorker, FailuresStayWithTheirCommand) {
  test_support::Runtime rt(2);
  auto [tx, rx] = runtime::channel<Bytes>();
  AnswerWorker worker(rx, Answers(ANSWER_CAPACITY));
  rt.run(worker.start());

  FakeBoard failing{tx, {}, {}};
  failing.fail_second = true;
  auto results = rt.run(
      worker.read_all(failing.sender(), {{0xAD, 0, 0, 0}, {0xAD, 0, 0, 0}, {0xAD, 0, 0, 0}}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error(), zodazive_zu::workers::AnswerWorkerError::SendFailed);
  EXPECT_TRUE(results[2]);

  FakeBoard silent{tx, {}, {}};
  silent.silent = true;
  auto timed_out = rt.run(worker.read_all(silent.sender(), {{0xAD, 0, 0, 0}}));
  ASSERT_EQ(timed_out.size(), 1u);
  ASSERT_FALSE(timed_out[0]);
  EXPECT_EQ(timed_out[0].error(), zodazive_zu::workers::AnswerWorkerError::ReceiveTimeout);
}

TEST(AnswerWorker, TimeoutGrowsWithTheCommandsUpToFiveSeconds) {
  struct Case {
    std::size_t n;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {{1, std::chrono::milliseconds(50)},
                        {10, std::chrono::milliseconds(500)},
                        {100, std::chrono::milliseconds(5000)},
                        {150, std::chrono::milliseconds(5000)}};
  for (const auto& c : cases) EXPECT_EQ(read_timeout(c.n), c.timeout) << c.n;
}

TEST(Answers, WaiterWakesOnFilingAndClearDropsEverything) {
  test_support::Runtime rt(2);
  Answers answers(4);
  auto waiting =
      asio::co_spawn(rt.io(), answers.wait_answer(7, std::chrono::seconds(10)), asio::use_future);
  answers.insert(8, {1});
  answers.insert(7, {2});
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Bytes{2});
  EXPECT_EQ(answers.size(), 1u);
  answers.clear();
  EXPECT_EQ(answers.size(), 0u);
  EXPECT_EQ(rt.run(answers.wait_answer(8, std::chrono::milliseconds(20))), std::nullopt);
}

// The answers of one read_all stay for their reads while more answers than
// the store holds arrive for other ids: here the second command's answer
// comes first, then a flood, then the first command's answer.
TEST(AnswerWorker, AnAnswerWaitsForItsReadThroughAFloodOfOthers) {
  test_support::Runtime rt(2);
  auto [tx, rx] = runtime::channel<Bytes>();
  AnswerWorker worker(rx, Answers(ANSWER_CAPACITY));
  rt.run(worker.start());
  auto answer_to = [](const Bytes& c) { return Bytes{0xAD, c[1], 0, 0, c[2], c[3], 0x0A, 0x0B}; };
  std::vector<Bytes> written;
  SendCommand send = [&, tx = tx](std::span<const std::uint8_t> bytes) -> asio::awaitable<bool> {
    written.emplace_back(bytes.begin(), bytes.end());
    if (written.size() == 2) {
      EXPECT_TRUE(tx.send(answer_to(written[1])));
      for (int k = 0; k < 3 * static_cast<int>(ANSWER_CAPACITY); ++k) {
        EXPECT_TRUE(
            tx.send(Bytes{0xAD, 0x09, 0, 0, 0xF0, static_cast<std::uint8_t>(k), 0x0A, 0x0B}));
      }
      EXPECT_TRUE(tx.send(answer_to(written[0])));
    }
    co_return true;
  };
  auto results = rt.run(worker.read_all(send, {{0xAD, 0x01, 0, 0}, {0xAD, 0x02, 0, 0}}));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]);
  ASSERT_TRUE(results[1]);
  EXPECT_EQ(*results[0], answer_to(written[0]));
  EXPECT_EQ(*results[1], answer_to(written[1]));
}

// Ids that share a lock and ids that do not: the store still keeps the most
// recently filed ids over all of them, a read's expect drops an answer filed
// earlier under its id only, and what a read did not take is filed when it
// lets go.
TEST(Answers, FilingExpectingAndReleasingAcrossIds) {
  Answers answers(4);
  for (std::uint16_t id : {1, 65, 2, 129, 3}) answers.insert(id, {static_cast<std::uint8_t>(id)});
  EXPECT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers.take(1), std::nullopt) << "the oldest id stays filed past the capacity";
  EXPECT_EQ(answers.take(65), Bytes{65});

  answers.expect(129);  // 129 shares its lock with 1 and 65
  EXPECT_EQ(answers.take(129), std::nullopt) << "expect keeps an earlier answer";
  EXPECT_EQ(answers.take(2), Bytes{2});
  answers.insert(129, {0xAA});
  answers.insert(129, {0xBB});  // one kept answer per read: the newest
  answers.release(129);
  EXPECT_EQ(answers.size(), 2u);  // 3 and 129
  EXPECT_EQ(answers.take(129), Bytes{0xBB});
  EXPECT_EQ(answers.take(3), Bytes{3});
  EXPECT_EQ(answers.size(), 0u);
  EXPECT_EQ(answers.take(3), std::nullopt);

  // Two reads of one id keep the two newest answers; when one lets go, the
  // other keeps the newest.
  answers.expect(7);
  answers.expect(7);
  for (std::uint8_t b : {1, 2, 3}) answers.insert(7, {b});
  answers.release(7);
  EXPECT_EQ(answers.take(7), Bytes{3});
  EXPECT_EQ(answers.take(7), std::nullopt);
  answers.release(7);
  EXPECT_EQ(answers.size(), 0u);
}
