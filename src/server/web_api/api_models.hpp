// OpenAPI component schemas of the API models that travel as a JSON body or
// answer (`schema`, returning the component name and the schema). The query
// parameters of the query models come from their field tables
// (query_model.hpp), and so do the schemas of the three query models that are
// documented as components too.
//
//   auto [name, schema] = api::ApiModel<models::DataPackages>::schema();
//
// These only describe the models; what the server accepts and writes is
// decided by the models themselves (models.hpp).
#pragma once

#include <string>
#include <utility>

#include "src/server/connection/info.hpp"
#include "src/server/web_api/api_schema.hpp"
#include "src/server/web_api/error.hpp"
#include "src/server/web_api/extract.hpp"
#include "src/server/web_api/models.hpp"
#include "src/system/system_info.hpp"

namespace zodazive_zu::web_api::api {

using NamedSchema = std::pair<std::string, Json>;

template <class Model>
struct ApiModel;

#define ZZ_API_SCHEMA(T)         \
  template <>                    \
  struct ApiModel<T> {           \
    static NamedSchema schema(); \
  }

ZZ_API_SCHEMA(models::OutputAcquisition);
ZZ_API_SCHEMA(models::D2xxConfiguration);
ZZ_API_SCHEMA(models::D3xxConfiguration);
ZZ_API_SCHEMA(models::D2xxTimeouts);
ZZ_API_SCHEMA(models::AcquisitionMetadata);
ZZ_API_SCHEMA(models::AcquisitionDetails);
ZZ_API_SCHEMA(models::AllAcquisitionDetails);
ZZ_API_SCHEMA(models::AcquisitionList);
ZZ_API_SCHEMA(models::DataPackages);
ZZ_API_SCHEMA(models::DeviceList);
ZZ_API_SCHEMA(models::ConnectionInfoResponse);
ZZ_API_SCHEMA(models::SystemInfo);

// The bodies of failed requests: the handlers' JSON error and the framework's
// plain-text rejection of a request it cannot decode.
ZZ_API_SCHEMA(ErrorResponse);
ZZ_API_SCHEMA(Rejection);

// The host snapshot inside SystemInfo, component "system.SystemInfo".
ZZ_API_SCHEMA(zodazive_zu::system::SystemInfo);

// The device-list entry and the connection information of the board
// connections.
ZZ_API_SCHEMA(zodazive_zu::connection::DeviceListEntry);
ZZ_API_SCHEMA(zodazive_zu::connection::ConnectionInfo);
ZZ_API_SCHEMA(zodazive_zu::connection::UdpConnectionInfo);
ZZ_API_SCHEMA(zodazive_zu::connection::SerialConnectionInfo);
ZZ_API_SCHEMA(zodazive_zu::connection::D2xxConnectionInfo);
ZZ_API_SCHEMA(zodazive_zu::connection::D3xxConnectionInfo);

#undef ZZ_API_SCHEMA

}  // namespace zodazive_zu::web_api::api
