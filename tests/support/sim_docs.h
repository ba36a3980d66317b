// The simulated node's answers that only the documents ask for: GET "/v1/capabilities" (a JSON
// object the test sets) and GET "/v1/items/tree/{id}" (the tree set for the id, 404 otherwise; the
// query is ignored). "/v1/me" comes with sim_auth.h, attachment details and contents with sim_sync.h.
#pragma once
#include "kernel/json.h"
#include "support/sim_node.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace q7::test {

class SimDocs {
 public:
  // Registers the routes on `node`; the node must outlive this object's use.
  explicit SimDocs(SimNode& node);
  void set_capabilities(kernel::json::Json value);
  void set_tree(std::string id, kernel::json::Json value);

 private:
  struct State {
    std::mutex mutex;
    kernel::json::Json capabilities = kernel::json::Json::object();
    std::map<std::string, kernel::json::Json> trees;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace q7::test
