// A pseudo-terminal standing in for a board on a serial port: the connection
// opens the terminal side by its path; the test talks through the peer side.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct Pty {
  Pty() {
    char name[256] = {};
    EXPECT_EQ(::openpty(&peer, &terminal, name, nullptr, nullptr), 0);
    path = name;
    ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
    // The peer end is raw as well so bytes pass unchanged towards the connection.
    termios t{};
    ::tcgetattr(peer, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(peer, TCSANOW, &t);
  }
  ~Pty() {
    ::close(peer);
    ::close(terminal);  // kept open so the peer never sees a hang-up between opens
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Reads from the peer until `count` bytes arrived or 5 s passed.
  std::vector<std::uint8_t> read_peer(std::size_t count) const {
    std::vector<std::uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::uint8_t> buf(65536);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(peer, buf.data(), std::min(buf.size(), count - out.size()));
      if (n > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
  }
  void write_peer(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(peer, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{peer, POLLOUT, 0};
        ::poll(&p, 1, 50);
      }
    }
  }

  int peer = -1;
  int terminal = -1;
  std::string path;
};

}  // namespace test_support
