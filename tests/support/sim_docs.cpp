/*
 * Answers the node's capability, attachment upload and item tree routes from data a test sets. The
 * handlers run on the node's thread while the setters and `uploads` are called from the test, so
 * both sides meet in one shared state under its mutex. The handlers hold that state weakly and
 * answer an empty 404 once the object is gone.
 */
#include "support/sim_docs.h"

#include "kernel/uuid.h"

namespace q7::test {

SimDocs::SimDocs(SimNode& node) {
  std::weak_ptr<State> weak = state_;
  node.on("GET", "/v1/capabilities", [weak](const SimRequest&) {
    auto s = weak.lock();
    if (!s) return SimResponse::text(404, "");
    std::lock_guard lock(s->mutex);
    return SimResponse::json(200, kernel::json::dump(s->capabilities));
  });
  node.on("POST", "/v1/attachments", [weak](const SimRequest& r) {
    auto s = weak.lock();
    if (!s) return SimResponse::text(404, "");
    std::lock_guard lock(s->mutex);
    // `body_length` also counts bytes a sink took, in which case `body` is empty, so the size is
    // stored apart from the text.
    s->uploads.push_back(Upload{std::string(r.header("content-type").value_or("")), r.body_length, r.body});
    SimResponse res = SimResponse::json(201, kernel::json::dump(kernel::json::Json{
                                                 {"id", kernel::new_uuid_v4()}, {"fileSize", r.body_length}}));
    // The node waits this out after the handler has returned, so the lock is not held during the
    // delay.
    res.delay = s->upload_delay;
    return res;
  });
  node.on("GET", "/v1/items/tree/{id}", [weak](const SimRequest& r) {
    auto s = weak.lock();
    if (!s) return SimResponse::text(404, "");
    std::lock_guard lock(s->mutex);
    auto it = s->trees.find(r.params.at("id"));
    if (it == s->trees.end()) return SimResponse::json(404, R"({"error":"ERR_NOT_FOUND"})");
    return SimResponse::json(200, kernel::json::dump(it->second));
  });
}

void SimDocs::set_capabilities(kernel::json::Json value) {
  std::lock_guard lock(state_->mutex);
  state_->capabilities = std::move(value);
}

std::vector<SimDocs::Upload> SimDocs::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

void SimDocs::set_upload_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->upload_delay = delay;
}

std::int64_t SimDocs::change_content_as(SimSync& sync, const std::string& attachment_id, std::string bytes,
                                        const std::string& user) {
  sync.set_content(attachment_id, std::move(bytes));
  return sync.patch("ATTACHMENT", attachment_id, kernel::json::Json{{"updatedBy", user}});
}

void SimDocs::set_tree(std::string id, kernel::json::Json value) {
  std::lock_guard lock(state_->mutex);
  state_->trees[std::move(id)] = std::move(value);
}

}  // namespace q7::test
