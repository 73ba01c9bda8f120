// OpenAPI descriptions of the API models: the query parameter list of each
// model that travels in a query string (`into_params`) and the component
// schema of each model that travels as a JSON body or answer (`schema`,
// returning the component name and the schema).
//
//   auto params = api::ApiModel<models::DataFormatConfig>::into_params();
//   auto [name, schema] = api::ApiModel<models::DataPackages>::schema();
//
// These only describe the models; what the server accepts and writes is
// decided by the models themselves (models.hpp).
#pragma once

#include <string>
#include <utility>

#include "src/connection/info.hpp"
#include "src/web_api/api_schema.hpp"
#include "src/web_api/models.hpp"

namespace zodazive_zu::web_api::api {

using NamedSchema = std::pair<std::string, Json>;

template <class Model>
struct ApiModel;

#define ZZ_API_PARAMS(T) \
  template <>            \
  struct ApiModel<T> {   \
    static Json into_params(); \
  }
#define ZZ_API_SCHEMA(T) \
  template <>            \
  struct ApiModel<T> {   \
    static NamedSchema schema(); \
  }
#define ZZ_API_BOTH(T)   \
  template <>            \
  struct ApiModel<T> {   \
    static Json into_params(); \
    static NamedSchema schema(); \
  }

ZZ_API_PARAMS(models::AcquisitionName);
ZZ_API_PARAMS(models::AcquisitionShowParams);
ZZ_API_PARAMS(models::AcquisitionShowAllParams);
ZZ_API_BOTH(models::OutputAcquisition);
ZZ_API_PARAMS(models::EventLocator);
ZZ_API_PARAMS(models::MiscDataLocator);
ZZ_API_PARAMS(models::AcquisitionMoveRequest);
ZZ_API_PARAMS(models::DataFormatConfig);
ZZ_API_PARAMS(models::UdpConnectionAddress);
ZZ_API_PARAMS(models::SerialConfiguration);
ZZ_API_BOTH(models::D2xxConfiguration);
ZZ_API_BOTH(models::D3xxConfiguration);
ZZ_API_SCHEMA(models::D2xxTimeouts);
ZZ_API_SCHEMA(models::AcquisitionMetadata);
ZZ_API_SCHEMA(models::AcquisitionDetails);
ZZ_API_SCHEMA(models::AllAcquisitionDetails);
ZZ_API_SCHEMA(models::AcquisitionList);
ZZ_API_SCHEMA(models::DataPackages);
ZZ_API_SCHEMA(models::DeviceList);
ZZ_API_SCHEMA(models::ConnectionInfoResponse);
ZZ_API_SCHEMA(models::SystemInfo);

// The device-list entry and the connection information of the board
// connections.
ZZ_API_SCHEMA(zodazive_zu::connection::DeviceListEntry);
ZZ_API_SCHEMA(zodazive_zu::connection::ConnectionInfo);
ZZ_API_SCHEMA(zodazive_zu::connection::UdpConnectionInfo);
ZZ_API_SCHEMA(zodazive_zu::connection::SerialConnectionInfo);
ZZ_API_SCHEMA(zodazive_zu::connection::D2xxConnectionInfo);

#undef ZZ_API_PARAMS
#undef ZZ_API_SCHEMA
#undef ZZ_API_BOTH

// Texts shared by several parameters and properties.
namespace text {
inline constexpr std::string_view kRtsCts =
    "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
    "RTS/CTS flow control.\n\n"
    "The value is an 8-bit unsigned integer (1 turns flow control on, any other value "
    "turns it off) because parameter descriptions support no booleans.";
inline constexpr std::string_view kOutputName =
    "Name of the acquisition. Without a name there is no target acquisition.";
}  // namespace text

}  // namespace zodazive_zu::web_api::api
