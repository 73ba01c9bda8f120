// The OpenAPI document of the HTTP API and the documentation router that
// serves it with the Swagger UI page.
//
//   Json doc = api::ApiDoc::openapi();      // the whole document, built in code
//   router.merge(api::ui());                 // "/api", "/api/", page assets, "/openapi.json"
//
// The document is built once per `ui()` call and served as compact JSON. Its
// operations come from the API's route tables (routes.hpp), the ones the
// server registers, so it names exactly the served paths and methods; its
// components are the schemas of the models (api_models.hpp), and every
// reference in it resolves.
#pragma once

#include <span>
#include <string_view>

#include "src/server/web_api/api_schema.hpp"
#include "src/server/web_api/router.hpp"

namespace zodazive_zu::web_api::api {

struct ApiDoc {
  // The complete document (OpenAPI 3.0.3). Cannot fail.
  static Json openapi();
};

// One file of the documentation page, embedded into the program.
struct Asset {
  std::string_view name;  // file name below "/api/", e.g. "swagger-ui.css"
  std::string_view content_type;
  std::string_view bytes;
};

// Every embedded page file.
std::span<const Asset> assets();

// The documentation routes (GET only): "/api" (303 to "/api/"), "/api/" (the
// page), "/api/<file>" for each page file, and "/openapi.json" (the document
// built here, once, as "application/json").
Router ui();

}  // namespace zodazive_zu::web_api::api
