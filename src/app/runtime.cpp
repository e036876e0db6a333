#include "app/program.hpp"

namespace nodewarden::app {

RuntimeFactory DefaultRuntimeFactory() {
  // The server link is not wired in yet: `run` only logs its start line.
  return nullptr;
}

}  // namespace nodewarden::app
