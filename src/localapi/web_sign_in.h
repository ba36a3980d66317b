// Web sign-in through a provider page, secured with PKCE:
//   GET  /desktop/auth-data/google/start     } a provider address for the shell to open, and the
//   GET  /desktop/auth-data/apple/start      } attempt's "clientState" (callers who may sign in)
//   GET  /desktop/auth-data/sso/start        }
//   GET  /auth/callback                      the browser's return from the provider: the ticket is
//                                            exchanged with the verifier, the account signed in
//   GET  /desktop/auth-data/google/status    the attempt's state, and its window session once signed in
//   POST /desktop/auth-data/google/confirm-2fa the second factor of an attempt that waits for it
//   GET|POST /desktop/auth-data/apple/native/... 501: not available in this program
//   GET  /v1/instance-config                 which providers the node offers
// The status and the confirmation answer only callers who may sign in: the client state travels in
// browser addresses and must not be enough to pick up a window session. The provider list is asked of
// a stored account's node, or of any node for a caller who may sign in; anyone else is told that every
// provider is off, without a request.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/task.h"
#include "localapi/app_view.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::localapi::oauth {

struct StartQuery {
  std::optional<std::string> server_url;
  bool native_callback = false;
  std::optional<std::string> ref;  // the Apple start only
};

// 2n lower-case hex characters cut from random version-4 UUIDs.
std::string random_hex(std::size_t n);
// The S256 challenge of PKCE: SHA-256 of the verifier in base64url without padding (43 characters).
std::string s256(std::string_view verifier);
// 1 to 64 bytes of A-Z a-z 0-9 "-" "." "_".
bool sso_id_ok(std::string_view id);
// {"auth": {"apple": {"enabled": bool}, "esia", "google", "vk", "yandex"}} from the node's document; a
// provider whose "enabled" is not a JSON boolean counts as disabled.
kernel::json::Json providers_of(const kernel::json::Json& document);
// application/x-www-form-urlencoded bytes: A-Z a-z 0-9 "*-._" kept, space as "+", the rest "%XX".
std::string form_encode(std::string_view text);
// Where a provider's ticket is exchanged.
std::string exchange_path(std::string_view provider);
// The browser's result page (200 on success, 400 on failure).
kernel::HttpResponse page(bool success);

// Stores a new attempt for `provider` and answers its provider address.
kernel::HttpResponse start(const localapi::AppView& app, const StartQuery& query, std::string provider);
// Exchanges the attempt's ticket (with `code` as its second factor) and records the outcome.
kernel::Task<void> exchange(std::shared_ptr<const localapi::AppView> app, std::string client_state,
                            std::optional<std::string> code);

// The handlers.
kernel::Task<kernel::HttpResponse> google_start(std::shared_ptr<const localapi::AppView> app,
                                                const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> apple_start(std::shared_ptr<const localapi::AppView> app,
                                               const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> sso_start(std::shared_ptr<const localapi::AppView> app,
                                             const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> instance_config(std::shared_ptr<const localapi::AppView> app,
                                                   const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> callback(std::shared_ptr<const localapi::AppView> app,
                                            const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> status(std::shared_ptr<const localapi::AppView> app,
                                          const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> confirm_2fa(std::shared_ptr<const localapi::AppView> app,
                                               const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> apple_native(std::shared_ptr<const localapi::AppView> app,
                                                const kernel::HttpRequest& request);

}  // namespace q7::localapi::oauth
