// Answers of the node that are not whole, made from the answer a route would give: an empty 200, a
// body that ends short of its declared length, a head no client reads (a bad answer) and a head cut
// before its blank line. Every caller of the node client is held to the same table: none of them is
// taken as what the caller asked for, and only a failure of the network counts as the node being away.
#pragma once
#include "support/sim_node.h"

#include <string>
#include <vector>

namespace q7::test {

enum class NodeFault { Empty200, ShortBody, BadAnswer, CutHead };

struct NodeFaultRow {
  const char* what;
  NodeFault fault;
  // The node client reports it as a bad answer (the others: an answer, or a broken transfer).
  bool bad_answer;
};

inline const std::vector<NodeFaultRow>& node_fault_rows() {
  static const std::vector<NodeFaultRow> rows = {
      {"an empty 200", NodeFault::Empty200, false},
      {"a body short of its declared length", NodeFault::ShortBody, false},
      {"a head no client reads", NodeFault::BadAnswer, true},
      {"a head cut before its blank line", NodeFault::CutHead, true},
  };
  return rows;
}

// `good` turned into the fault; its body (or source) must not be empty.
inline SimResponse faulty(NodeFault fault, const SimResponse& good) {
  SimResponse out;
  out.delay = good.delay;
  switch (fault) {
    case NodeFault::Empty200:
      out.status = 200;
      out.headers = good.headers;
      out.headers.remove("content-length");
      return out;
    case NodeFault::ShortBody:
      out = good;
      out.cut_after = good.source ? std::size_t{1} : good.body.size() / 2;
      return out;
    case NodeFault::BadAnswer:
      out.raw = "HTTP/1.7 200 OK\r\nContent-Length: 2\r\n\r\nok";
      return out;
    case NodeFault::CutHead: {
      std::string head = "HTTP/1.1 " + std::to_string(good.status) + " OK\r\n";
      for (const auto& h : good.headers) head += h.name + ": " + h.value + "\r\n";
      out.raw = std::move(head);
      return out;
    }
  }
  return out;
}

}  // namespace q7::test
