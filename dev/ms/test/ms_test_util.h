// Shared fixture: the layer started on the in-memory store, with a clock
// that moves one second per reading.
#pragma once

#include <gtest/gtest.h>

#include "log_sandbox.h"
#include "mem.h"
#include "ms.h"
#include "ms_memstore.h"
#include "val.h"

namespace mstest {

inline TimeValue gClock = 400000000;
inline TimeValue tick() { return ++gClock; }

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, memInit());
    ASSERT_EQ(0, valInit());
    memstore::reset();
    MsHooks h{};
    h.now = tick;
    h.stampingOn = [] { return false; };
    h.copyCountingOn = [] { return false; };
    customise(h);
    msSetHooks(&h);
    msgSetLeavingHook(nullptr);
    msjSetLock(0);
    ASSERT_EQ(0, msInit(0, 0));
  }
  void TearDown() override {
    EXPECT_EQ(0, msTerm());
    msSetHooks(nullptr);
    msgSetLeavingHook(nullptr);
    memstore::reset();
  }
  virtual void customise(MsHooks&) {}
  static FolderRef ref(FolderId id) {
    FolderRef r;
    r.id = id;
    return r;
  }
};

}  // namespace mstest
