// Every target starts with the log silenced (see QuietLog).
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nodewarden::fuzz::QuietLog();
  return 0;
}
