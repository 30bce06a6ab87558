// The runner of the package tests. A service started by the tests is supervised by a process of this
// program (the service manager stand-in starts its supervisor from the calling executable), so the
// supervisor's entry comes first.
#include <gtest/gtest.h>

#include "platform/services.h"

int main(int argc, char** argv) {
  ov::platform::services::RunSupervisorIfMarked();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
