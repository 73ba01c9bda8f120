// What every request handler does alike: it opens its span, and answers a
// failure with the error's response after logging the error's message in that
// span.
//
//   auto span = handler_span(kTarget, "connect_udp", [&] {
//     return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
//   });
//   if (!addresses) co_return fail(span, RequestError::InvalidArguments);
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "src/logging/log.hpp"
#include "src/server/web_api/error.hpp"
#include "src/server/web_api/http.hpp"

namespace zodazive_zu::web_api {

// The handler's INFO span `name` under `target`; its fields are rendered only
// when the span is recorded.
template <class MakeFields>
logging::Span handler_span(std::string_view target, std::string_view name, MakeFields make_fields) {
  return logging::Span(target, logging::Level::Info, name,
                       logging::LazyFields{std::move(make_fields)});
}

// Logs the error in the handler's span and turns it into the answer.
inline HttpResponse fail(const logging::Span& span, RequestError error,
                         std::source_location location = std::source_location::current()) {
  span.error("", {{"error", std::string(message(error))}}, location);
  return into_response(error);
}

}  // namespace zodazive_zu::web_api
