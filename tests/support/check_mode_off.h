// The loops' checking mode (VESKO_LOOP_CHECK, set for the integration tests)
// wakes every loop every 1 ms. A test that times a loop as it runs turns it
// off for the programs it starts while this record lives.
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

struct CheckModeOff {
  std::string saved;
  bool had = false;
  CheckModeOff() {
    if (const char* v = getenv("VESKO_LOOP_CHECK")) {
      saved = v;
      had = true;
    }
    unsetenv("VESKO_LOOP_CHECK");
  }
  ~CheckModeOff() {
    if (had) setenv("VESKO_LOOP_CHECK", saved.c_str(), 1);
  }
  CheckModeOff(const CheckModeOff&) = delete;
  CheckModeOff& operator=(const CheckModeOff&) = delete;
};

}  // namespace test_support
