// Helpers of the scheduler's tests: asking for a task without ever waiting.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/platform/context.h"
#include "internal/scheduler/scheduler.h"
#include "internal/task/task.h"

namespace orvane::testutil {

// A context that has already ended: GetNext with it hands a task out only
// when that is possible at once, and never blocks.
inline platform::Context Ended() {
  auto ctx = platform::WithCancel(platform::Context::Background());
  ctx.Cancel();
  return ctx.ctx();
}

// Whether `t` is handed out at once, and to nobody else.
inline bool HandedOutAtOnce(scheduler::Scheduler& s, const std::shared_ptr<task::Task>& t) {
  auto got = s.GetNext(Ended(), t);
  if (!got) return false;
  EXPECT_EQ(t, *got) << "handed out someone else's task";
  return true;
}

}  // namespace orvane::testutil
