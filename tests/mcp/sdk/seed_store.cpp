// mcp_sdk_seed_store <app data dir>: writes the sample library
// (tests/mcp/sample_store.hpp) into <dir>/quil.db for the SDK test.
#include <cstdio>

#include "app/setup.hpp"
#include "../sample_store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mcp_sdk_seed_store <app data dir>\n");
    return 2;
  }
  quil::app::listen_to_record_events();  // as the app does: notes bring their tasks, index and sync change
  auto written = quil::mcp::testing::write_sample_store(argv[1]);
  if (!written) {
    std::fprintf(stderr, "seeding failed: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
