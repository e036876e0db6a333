#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace nodewarden::testing {

// The bytes of tests/fixtures/<name> (line endings kept); a missing file
// fails the current test. The source tree comes from $NW_SOURCE_DIR.
inline std::string FixtureFile(const std::string& name) {
  const char* root = std::getenv("NW_SOURCE_DIR");
  std::string path = std::string(root != nullptr ? root : ".") + "/tests/fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing fixture " << path;
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

}  // namespace nodewarden::testing
