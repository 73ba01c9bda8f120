/*
 * Drives a Router through single requests: dispatch by method and exact path, 404 for unknown
 * paths, 405 with an Allow list for a wrong method, refusal of duplicate routes, merging, a thrown
 * handler turned into a logged 500, and the debug panel page. Each request runs to completion on
 * its own io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/logging/log.hpp"
#include "src/server/web_api/router.hpp"
#include "src/server/web_api/site/debug.hpp"

namespace zodazive_zu::web_api {
namespace {

using boost::asio::awaitable;

// Runs one request synchronously: the coroutine is spawned on a fresh io_context, run() returns
// once it finishes, and future.get() yields the response or rethrows what the coroutine threw.
HttpResponse handle(const Router& router, Method method, std::string target) {
  boost::asio::io_context io;
  HttpRequest request;
  request.method = method;
  request.target = std::move(target);
  auto future =
      boost::asio::co_spawn(io, router.handle(std::move(request)), boost::asio::use_future);
  io.run();
  return future.get();
}

// The body is captured by value, so every call answers 200 with the same text and a case can tell
// which route was taken.
Handler answer(std::string body) {
  return [body](HttpRequest) -> awaitable<HttpResponse> { co_return text_response(200, body); };
}

Router sample_router() {
  Router router;
  router.put("/board/raw", answer("write"));
  router.get("/board/raw", answer("read"));
  router.post("/acq", answer("create"));
  router.del("/acq", answer("delete"));
  // One handler serves two methods here; site::add_routes adds the root route behind the Post "/"
  // case and its Allow of GET,HEAD.
  router.route({Method::Get, Method::Put}, "/acq/misc-data", answer("misc"));
  site::add_routes(router);
  return router;
}

TEST(Router, DispatchesByMethodAndExactPath) {
  Router router = sample_router();
  struct Case {
    Method method;
    std::string target;
    unsigned status;
    std::string body;
    std::string allow;
  };
  // The query string is ignored for matching, but a trailing slash or a letter case change is not.
  // Allow follows registration order, e.g. PUT before GET for /board/raw, with HEAD after GET
  // wherever GET exists. HEAD on /board/raw is served by the GET handler and keeps its body; HEAD
  // on /acq, which has no GET, is 405.
  const Case cases[] = {
      {Method::Put, "/board/raw", 200, "write", ""},
      {Method::Get, "/board/raw?x=1", 200, "read", ""},
      {Method::Post, "/acq", 200, "create", ""},
      {Method::Delete, "/acq", 200, "delete", ""},
      {Method::Put, "/acq/misc-data", 200, "misc", ""},
      {Method::Get, "/acq/misc-data", 200, "misc", ""},
      {Method::Get, "/the/route/does/not/matter", 404, "", ""},
      {Method::Get, "/board/raw/", 404, "", ""},
      {Method::Get, "/Board/raw", 404, "", ""},
      {Method::Post, "/board/raw", 405, "", "PUT,GET,HEAD"},
      {Method::Get, "/acq", 405, "", "POST,DELETE"},
      {Method::Post, "/", 405, "", "GET,HEAD"},
      {Method::Head, "/acq", 405, "", "POST,DELETE"},
      {Method::Head, "/board/raw", 200, "read", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(method_text(c.method)) + " " + c.target);
    HttpResponse r = handle(router, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      // Error answers carry no body and no content type; only a 405 adds a header.
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.content_type);
      if (c.allow.empty()) {
        EXPECT_TRUE(r.headers.empty());
      } else {
        EXPECT_EQ(r.headers,
                  (std::vector<std::pair<std::string, std::string>>{{"Allow", c.allow}}));
      }
    }
  }
}

TEST(Router, RefusesARouteRegisteredTwice) {
  Router router;
  router.get("/a", answer("1"));
  EXPECT_THROW(router.get("/a", answer("2")), std::logic_error);
  Router other;
  other.get("/a", answer("3"));
  EXPECT_THROW(router.merge(other), std::logic_error);
}

TEST(Router, MergeAddsTheOtherRoutes) {
  Router router;
  router.get("/a", answer("a"));
  Router docs;
  docs.get("/api", answer("docs"));
  docs.put("/a", answer("put a"));
  // Merging adds a new path and a new method on an existing path, and the existing GET /a stays.
  router.merge(docs);
  EXPECT_EQ(handle(router, Method::Get, "/api").body, "docs");
  EXPECT_EQ(handle(router, Method::Put, "/a").body, "put a");
  EXPECT_EQ(handle(router, Method::Get, "/a").body, "a");
}

TEST(Router, AThrowingHandlerIsAnsweredAsUnknownAndLogged) {
  logging::Capture capture("zodazive_zu::web_api");
  Router router;
  router.get("/boom", [](HttpRequest) -> awaitable<HttpResponse> {
    throw std::runtime_error("kaput");
    co_return HttpResponse{};
  });
  // The router catches the throw, answers 500 with error id 0, and logs one Error line whose first
  // field is the exception message.
  HttpResponse r = handle(router, Method::Get, "/boom");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error_id":0,"message":"unknown error occurred"})");
  auto lines = capture.find("Handler failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  EXPECT_EQ(lines[0].fields.at(0).value, "kaput");
}

TEST(DebugPanel, ServedAtRootAndIndex) {
  Router router = sample_router();
  // "/?refresh=1" reaches the root page because the query is dropped before matching.
  for (const char* target : {"/", "/index.html", "/?refresh=1"}) {
    SCOPED_TRACE(target);
    HttpResponse r = handle(router, Method::Get, target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, site::debug_panel_html());
  }
}

TEST(DebugPanel, PageIsSelfContained) {
  std::string_view page = site::debug_panel_html();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("<title>Orvel Hardware Server - Debug Panel</title>"),
            std::string_view::npos);
  EXPECT_EQ(page.find("<script src"), std::string_view::npos);
  EXPECT_EQ(page.find("http://"), std::string_view::npos);
  EXPECT_EQ(page.find("https://"), std::string_view::npos);
  EXPECT_EQ(page.find("innerHTML"), std::string_view::npos);
}

}  // namespace
}  // namespace zodazive_zu::web_api
