// The sync API's offline-handler hooks: the program's offline handler of one account (its sync service
// is one, with the account's state bound at the start). Offline reads and writes go to the two
// dispatchers (dispatch.h), sprints and flows created here read back through `items::created_read`, a
// window's file or recorded write is queued and the engine woken, a large attachment is served from the
// copy the engine fetches for it, a window's online write is guarded, followed up and, for a large
// upload, queued, and node answers are amended with what is not sent yet (items/amend.h). A read or
// write that no row of the dispatchers' tables takes is declined, so the proxy answers it as it answers
// any call it cannot reach the node with. Every hook declines on doubt, so a declined request goes on
// its ordinary road; one that has consumed a body always answers. Each hook that touches the store runs
// it on the blocking pool.
//
// The handler of one account among several answers only while that account is the active one
// (`answer_while`): once another is signed in, every hook declines (a body comes back unread) before it
// touches the store, so no request of the next user is answered from, or queued into, this account's.
//
// `target` is the request's target as the server took it apart; the hooks that wait keep a copy of it
// and of the state they work on, since their store work may outlive the caller's request.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "kernel/task.h"
#include "sync/api/constants.h"
#include "sync/api/handle.h"
#include "sync/api/window_upload.h"
#include "sync/engine/download_failures.h"
#include "sync/node/http_remote.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::api {

// How a window's read of a large attachment waits for the engine's download of it.
struct ContentWait {
  std::chrono::milliseconds poll = kContentPoll;   // between looks at the download
  std::chrono::milliseconds stall = kContentStall;  // without progress
  std::chrono::milliseconds max = kContentWaitMax;  // in all
};

// What the hooks work with: the account's handle, its node client (none for an account without a
// node), the failures the engine notes for waiting windows, the waits and limits, and the runner of
// the background re-reads that follow online writes.
struct HookParts {
  SyncHandle handle;
  std::shared_ptr<node::HttpRemote> remote{};
  std::shared_ptr<engine::DownloadFailures> download_failures = std::make_shared<engine::DownloadFailures>();
  ContentWait content_wait{};
  window_upload::Limits upload_limits{};
  std::function<void(kernel::Task<void>)> follow_up{};
};

class Hooks : public kernel::OfflineHandler {
 public:
  explicit Hooks(HookParts parts) : parts_(std::move(parts)) {}

  // The state the sync API's routes and answers work on (copies of the Disk, kick and status).
  SyncHandle handle() const { return parts_.handle; }

  // Whether the account is still the active one, asked at every hook that could answer or change
  // something; without it the hooks always answer. Set before the handler is registered, never after.
  void answer_while(std::function<bool()> active) { active_ = std::move(active); }

  // A read answered from local data, inside the store's read scope; none when nothing local answers it
  // (a read that fails unexpectedly included: the proxy then answers it as unreachable).
  kernel::Task<std::optional<kernel::HttpResponse>> offline_read(const kernel::RequestCtx& ctx,
                                                                 std::string_view method,
                                                                 const kernel::Target& target,
                                                                 const kernel::Headers& headers) override;

  // A write carried out on local data; wakes the engine once for an answered write. None when no row of
  // the write table takes it.
  kernel::Task<std::optional<kernel::HttpResponse>> offline_write(const kernel::RequestCtx& ctx,
                                                                  std::string_view method,
                                                                  const kernel::Target& target,
                                                                  const kernel::Headers& headers,
                                                                  std::string body) override;

  // A window's multipart file upload while the node is away: received into the blob store and queued as
  // a new attachment, answered as its JSON, the engine woken. Anything else (not an upload row, a
  // replacement, not multipart) hands the body back unread; a declared length that would leave less than
  // the upload margin free is refused. A write that failed queued nothing: its error is the write's own.
  kernel::Task<kernel::AnswerOrBody> offline_upload(const kernel::RequestCtx& ctx, std::string_view method,
                                                    const kernel::Target& target, const kernel::Headers& headers,
                                                    kernel::BodyStreamPtr body) override;

  // Only an attachment download can be answered online: every other forwarded read is told so before
  // any frame is made. Whether the account is still the active one is left to `online_read`.
  bool may_answer_online_read(std::string_view method, const kernel::Target& target) const override;

  // A window's online download of a large attachment (above `kBigAttachmentBytes`, with room to keep it):
  // answered from the local copy, which the engine is asked to fetch first when there is none; while it
  // comes the window waits, and learns how far it got (503 CONTENT_PARTIAL) when the node goes away, the
  // download stalls or the wait runs out, or why it failed (502 CONTENT_FAILED) from the noted failures.
  // None for every other read, which goes to the node.
  kernel::Task<std::optional<kernel::HttpResponse>> online_read(const kernel::RequestCtx& ctx,
                                                                std::string_view method,
                                                                const kernel::Target& target,
                                                                const kernel::Headers& headers) override;

  // Blocking: a node's GET answer to a read local changes touch, with the local unsent changes merged
  // in; none to keep it as it is (and for any other read or method, or without an answer: no answer is
  // built here). The request's window keys the answer recorded as served.
  std::optional<std::string> amend_read(const kernel::RequestCtx& ctx, std::string_view method,
                                        const kernel::Target& target,
                                        std::optional<std::string_view> answer) override;

  // A window's buffered online write of a page, form or task, checked before it goes to the node: queued
  // locally instead when an unsent change of the entity waits in the queue, or when the node's detail
  // has moved on from what this window was shown in a way the write would overwrite. None sends it.
  kernel::Task<std::optional<kernel::HttpResponse>> guard_online_write(const kernel::RequestCtx& ctx,
                                                                       std::string_view method,
                                                                       const kernel::Target& target,
                                                                       std::string_view body) override;

  // Blocking: after the node took a window's write, the local copies are updated; the re-read of the
  // entity's detail that should follow runs in the background (`HookParts::follow_up`).
  void after_online_write(const kernel::RequestCtx& ctx, std::string_view method, const kernel::Target& target,
                          std::string_view body, std::optional<std::string_view> answer) override;

  // A window's online upload: a qualifying large one is received and queued (window_upload.h); anything
  // else hands the body back untouched.
  kernel::Task<kernel::AnswerOrBody> online_write(const kernel::RequestCtx& ctx, std::string_view method,
                                                  const kernel::Target& target, const kernel::Headers& headers,
                                                  kernel::BodyStreamPtr body) override;

 private:
  bool active() const { return !active_ || active_(); }

  HookParts parts_;
  std::function<bool()> active_;
};

}  // namespace q7::sync::api
