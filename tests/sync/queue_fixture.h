// Shared helpers of the queue tests: JSON from text, and one builder of local changes.
#pragma once
#include "kernel/json.h"
#include "store_fixture.h"
#include "sync/store/queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::test {

using store::Change;
using store::Op;
using store::Operation;
using store::OpState;

inline Json j(std::string_view text) {
  auto v = kernel::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

inline Change change(Operation op, std::string type, std::string id, std::optional<Json> data = std::nullopt,
                     std::optional<std::string> blob = std::nullopt) {
  Change c;
  c.operation = op;
  c.entity_type = std::move(type);
  c.entity_id = std::move(id);
  c.data = std::move(data);
  c.blob = std::move(blob);
  return c;
}

}  // namespace q7::sync::test
