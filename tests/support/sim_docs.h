// The simulated node's answers that only the documents ask for: GET "/v1/capabilities" (a JSON
// object the test sets) and GET "/v1/items/tree/{id}" (the tree set for the id, 404 otherwise; the
// query is ignored). "/v1/me" comes with sim_auth.h, attachment details and contents with sim_sync.h.
// Also POST "/v1/attachments" (a new file uploaded whole; answered 201 with a new id, the upload
// recorded), optionally slow to answer, and a change of an attachment's content made by another user.
#pragma once
#include "kernel/json.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"

#include <chrono>
#include <cstdint>
#include <vector>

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

  // A new file as the node received it.
  struct Upload {
    std::string content_type;
    std::uint64_t size = 0;
    std::string body;
  };
  std::vector<Upload> uploads() const;
  // The upload route waits this long before its answer (zero: at once).
  void set_upload_delay(std::chrono::milliseconds delay);
  // Another user replaces the attachment's content on the node (a new version, a feed record, the
  // attachment's "updatedBy" set to `user`); returns the new version.
  static std::int64_t change_content_as(SimSync& sync, const std::string& attachment_id, std::string bytes,
                                        const std::string& user);

 private:
  struct State {
    std::mutex mutex;
    kernel::json::Json capabilities = kernel::json::Json::object();
    std::map<std::string, kernel::json::Json> trees;
    std::vector<Upload> uploads;
    std::chrono::milliseconds upload_delay{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace q7::test
