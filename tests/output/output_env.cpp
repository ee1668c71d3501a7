// Every test of this executable shares the private buses and the pactl
// stand-in on PATH.
#include "output_fixture.h"

namespace {
::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new velmo::testing::OutputEnv);
} // namespace
