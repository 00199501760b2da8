#pragma once

// What every store must do, whatever keeps its data: a suite of tests over the `db` interface that
// each store instantiates with a factory for fresh, serving instances of itself.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "storage/db.hpp"

namespace pernu::testing {

struct StoreSetup {
  std::string adminPassword;
  std::function<Time()> now;  // the store's clock
};

// Where the two stores differ, a test states what each does.
enum class StoreKind { ram, postgres };

struct StoreUnderTest {
  std::shared_ptr<db> store;
  std::function<void()> close;  // stops the store and waits for it
  StoreKind kind = StoreKind::ram;
};

using StoreFactory = std::function<StoreUnderTest(const StoreSetup&)>;

class DbContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override { open(""); }
  void TearDown() override {
    if (current_.close) current_.close();
  }
  void open(const std::string& adminPassword) {
    if (current_.close) current_.close();
    current_ = GetParam()({adminPassword, [this] { return clock; }});
    store = current_.store.get();
  }
  bool postgres() const { return current_.kind == StoreKind::postgres; }
  // Moves the store's clock.
  void advance(int64_t seconds) { clock = clock.addSeconds(seconds); }

  Time clock = Time::local(1577090993);
  db* store = nullptr;

 private:
  StoreUnderTest current_;
};

}  // namespace pernu::testing
