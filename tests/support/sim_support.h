// The simulated node's support reports:
//   POST /v1/support/reports?telemetryLimit=N   keeps the report JSON and answers 201 {"id": "r-N",
//                                               "status": "NEW"}, or the answer the test set (another
//                                               status, an id that is a number, an array, an empty body)
//   POST /v1/support/reports/{id}/bundle        multipart/form-data: keeps the part "file" (its file
//                                               name, content type and bytes) under the report id and
//                                               answers 200 {"ok": true}, or the status the test set
// Both note the authorization header they got.
#pragma once
#include "kernel/json.h"
#include "support/sim_node.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace q7::test {

struct SimReport {
  std::string id;
  kernel::json::Json body;                      // as parsed; null when not JSON
  std::optional<std::string> telemetry_limit;   // the query value as sent
  std::optional<std::string> authorization;
};

struct SimBundle {
  std::string report_id;  // the path segment, percent-decoded
  std::optional<std::string> authorization;
  std::string file_name;
  std::string content_type;
  std::string bytes;       // the archive as received
  std::size_t parts = 0;   // form parts in the body
};

class SimSupport {
 public:
  // Registers the routes on `node`, which must outlive this object's use.
  explicit SimSupport(SimNode& node);
  SimSupport(const SimSupport&) = delete;
  SimSupport& operator=(const SimSupport&) = delete;

  // Report creation answers `status` with `body` (JSON or not) from now on; none goes back to the
  // default answer with a new id.
  void answer_create(std::optional<std::pair<std::uint16_t, std::string>> answer);
  // Uploads are answered `status` (the archive is still kept); 0 goes back to 200.
  void answer_bundle(std::uint16_t status);

  std::vector<SimReport> reports() const;
  std::vector<SimBundle> bundles() const;

 private:
  SimResponse on_create(const SimRequest& r);
  SimResponse on_bundle(const SimRequest& r);

  mutable std::mutex mutex_;
  std::optional<std::pair<std::uint16_t, std::string>> create_answer_;
  std::uint16_t bundle_status_ = 0;
  std::vector<SimReport> reports_;
  std::vector<SimBundle> bundles_;
};

}  // namespace q7::test
