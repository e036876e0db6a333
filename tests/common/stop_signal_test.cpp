#include "common/stop_signal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace nodewarden {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalLink, ClosesTheChildOnlyWhileItLives) {
  {
    StopSignal parent, child;
    std::optional<StopSignal::Link> link(std::in_place, parent, child);
    EXPECT_FALSE(child.IsClosed());
    std::thread closer([&] { parent.Close(); });
    EXPECT_TRUE(child.WaitFor(5s)) << "a waiter on the child wakes when the parent closes";
    closer.join();
  }
  {
    // Linked to a parent that is already closed: the child closes at once.
    StopSignal parent, child;
    parent.Close();
    StopSignal::Link link(parent, child);
    EXPECT_TRUE(child.IsClosed());
  }
  {
    // Once the link is gone the parent no longer reaches the child.
    StopSignal parent, child;
    { StopSignal::Link link(parent, child); }
    parent.Close();
    EXPECT_FALSE(child.IsClosed());
  }
  {
    // Closing the child leaves the parent open.
    StopSignal parent, child;
    StopSignal::Link link(parent, child);
    child.Close();
    EXPECT_FALSE(parent.IsClosed());
  }
}

}  // namespace
}  // namespace nodewarden
