// Stand-in for a running mongod in tests: a process of that name that takes
// any arguments and waits until it is killed.
#include <unistd.h>

int main() {
  for (;;) pause();
}
