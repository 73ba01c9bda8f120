// The libftdi1 backend can only be exercised without a device here: these
// tests check what it does when nothing (or no such device) is attached.
#include "src/d2xx/libftdi_backend.hpp"

#include <gtest/gtest.h>

using namespace d2xx;

namespace {

TEST(LibftdiBackend, WithoutSuchADeviceOpeningFailsAndHandlesAreChecked) {
  auto backend = make_libftdi_backend();
  std::uint32_t count = 12345;
  FT_STATUS listed = backend->FT_CreateDeviceInfoList(&count);
  // A host without USB access reports a failure; otherwise the list is read back whole.
  if (listed == FT_OK) {
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count + 1);
    std::uint32_t filled = count + 1;
    EXPECT_EQ(backend->FT_GetDeviceInfoList(nodes.data(), &filled), FT_OK);
    EXPECT_EQ(filled, count);
  } else {
    EXPECT_EQ(listed, FT_OTHER_ERROR);
  }

  FT_HANDLE handle = nullptr;
  EXPECT_NE(backend->FT_OpenEx("ZZ-NO-SUCH-SERIAL", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(backend->FT_OpenEx("ZZ", 2, &handle), FT_INVALID_PARAMETER);

  int not_a_handle = 0;
  std::uint32_t n = 7;
  char buffer[64];
  struct Case {
    const char* call;
    FT_STATUS status;
  };
  const Case cases[] = {
      {"FT_SetBaudRate", backend->FT_SetBaudRate(&not_a_handle, 9600)},
      {"FT_SetDataCharacteristics", backend->FT_SetDataCharacteristics(&not_a_handle, 8, 0, 0)},
      {"FT_SetFlowControl", backend->FT_SetFlowControl(&not_a_handle, 0, 0, 0)},
      {"FT_SetTimeouts", backend->FT_SetTimeouts(&not_a_handle, 5, 5)},
      {"FT_Purge", backend->FT_Purge(&not_a_handle, 3)},
      {"FT_Write", backend->FT_Write(&not_a_handle, buffer, 4, &n)},
      {"FT_Read", backend->FT_Read(&not_a_handle, buffer, 4, &n)},
      {"FT_Close", backend->FT_Close(&not_a_handle)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.status, FT_INVALID_HANDLE);
  }
  EXPECT_EQ(n, 0u);  // nothing reported as moved
}

}  // namespace
