// Contracts between the program's parts: the network state, the per-request context with its window
// id, the node headers and user agent, the shared HTTP handle, the `Session` and `OfflineHandler`
// interfaces and the kernel context handed to the sync engine and the documents.
#pragma once
#include "http.h"
#include "http_client.h"
#include "coro_sync.h"
#include "target.h"
#include "task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Only named here; kernel/bearer.h brings the whole type to the files that use it.
namespace boost::urls {
class url;
}  // namespace boost::urls

namespace q7::kernel {

// The node's reachability as the program believes it. The order is used as an index by callers.
enum class NetState { Online, Degraded, Offline };
// "online", "degraded", "offline" (JSON)
std::string_view net_state_json(NetState s);
// "Online", "Degraded", "Offline" (log fields)
std::string_view net_state_name(NetState s);

// Values that live for one interface request, passed down explicitly (coroutines hop threads, so
// thread-locals cannot carry them).
struct RequestCtx {
  std::optional<std::string> window;  // the window on whose behalf the request runs
};

// The window id of an interface request, from header "x-ostrel-window".
std::optional<std::string> window_from(const Headers& headers);

// "x-ostrel-client: desktop", plus "x-ostrel-background: 1" for requests no user waits for.
Headers node_headers(bool background);

inline constexpr std::string_view kBaseUserAgent = "q7-desktop/0.1.0";
std::string compose_user_agent(std::optional<std::string_view> override_text);
// `compose_user_agent` over Q7_USER_AGENT, computed once per process.
const std::string& user_agent();

// Handle on the one shared HTTP client, built on first use.
class Http {
 public:
  using Builder = std::function<std::shared_ptr<HttpClient>()>;
  static Http lazy(Builder build);
  // Builds the client on the first call (once, even under concurrent first calls).
  std::shared_ptr<HttpClient> client() const;

 private:
  struct Cell {
    Builder build;
    std::once_flag once;
    std::shared_ptr<HttpClient> client;
  };
  std::shared_ptr<Cell> cell_;
};

// The node's address with its token (kernel/bearer.h).
struct Bearer;

// What the sync engine and the documents may ask of the signed-in session.
class Session {
 public:
  virtual ~Session() = default;
  // The active account's node address; none without an account, for the serverless address, or when
  // the stored address does not parse.
  virtual std::optional<boost::urls::url> node_url() const = 0;
  // The access token (refreshed first when it is about to expire) with the node it belongs to.
  virtual Task<std::optional<Bearer>> bearer() = 0;
  virtual std::optional<std::string> account_id() const = 0;
};

// Either an answer, or the body handed back unread for the next handler.
using AnswerOrBody = std::variant<HttpResponse, BodyStreamPtr>;

// Hooks the proxy consults around every forwarded interface call, in registration order; the first
// handler that answers decides. `target` is the request's target as the server took it apart.
class OfflineHandler {
 public:
  virtual ~OfflineHandler() = default;
  virtual Task<std::optional<HttpResponse>> offline_read(const RequestCtx& ctx, std::string_view method,
                                                        const Target& target, const Headers& headers) = 0;
  virtual Task<std::optional<HttpResponse>> offline_write(const RequestCtx& ctx, std::string_view method,
                                                         const Target& target, const Headers& headers,
                                                         std::string body) = 0;
  virtual Task<AnswerOrBody> offline_upload(const RequestCtx& ctx, std::string_view method,
                                            const Target& target, const Headers& headers,
                                            BodyStreamPtr body) = 0;
  virtual Task<std::optional<HttpResponse>> online_read(const RequestCtx& ctx, std::string_view method,
                                                       const Target& target, const Headers& headers) = 0;
  // Whether `online_read` could answer this read at all; false only where it surely declines. Asked
  // first, without a coroutine: most forwarded reads are for none of the handlers, and a handler that
  // says no is not asked `online_read`.
  virtual bool may_answer_online_read(std::string_view /*method*/, const Target& /*target*/) const { return true; }
  // Merges unsent local changes into a read answer; with no answer it may build one from local data.
  virtual std::optional<std::string> amend_read(const RequestCtx& ctx, std::string_view method,
                                                const Target& target,
                                                std::optional<std::string_view> answer) = 0;
  virtual Task<std::optional<HttpResponse>> guard_online_write(const RequestCtx& ctx,
                                                              std::string_view method,
                                                              const Target& target,
                                                              std::string_view body) = 0;
  virtual void after_online_write(const RequestCtx& ctx, std::string_view method, const Target& target,
                                  std::string_view body, std::optional<std::string_view> answer) = 0;
  virtual Task<AnswerOrBody> online_write(const RequestCtx& ctx, std::string_view method,
                                          const Target& target, const Headers& headers,
                                          BodyStreamPtr body) = 0;
};

// The kernel context handed to the sync engine and the documents.
struct KernelCtx {
  std::filesystem::path data_dir;
  std::shared_ptr<Session> session;
  WatchReceiver<NetState> net;
  Http http;
};

}  // namespace q7::kernel
