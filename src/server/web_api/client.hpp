// A minimal HTTP/1.1 client for the server's requests to itself: the readiness
// probe and the shutdown request.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "src/base/result.hpp"

namespace zodazive_zu::web_api::client {

using zz::base::Result;

// Sends one request with an empty body to `addr` and reads the answer.
// Returns the answer's status, or the transport error (connection refused,
// time-out after `timeout` as boost::asio::error::timed_out, ...).
boost::asio::awaitable<Result<unsigned, boost::system::error_code>> request(
    std::string_view method, boost::asio::ip::tcp::endpoint addr, std::string_view target,
    std::chrono::steady_clock::duration timeout);

// "127.0.0.1:7878" or "[::1]:80".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& addr);

}  // namespace zodazive_zu::web_api::client
