// The add-on's JavaScript side: five functions over the platform's sign-in sheets, promises settled on the
// JavaScript thread through one thread-safe function per running operation.
//
// The slots that hold the running web session and Apple sign-in are touched only on the JavaScript thread:
// a completion arrives on a platform thread, crosses over through its thread-safe function, and only the call
// that settles its promise clears the slot, and only while the slot still holds that operation's own object.
// A late completion of a cancelled session therefore never releases the session that replaced it.

#include <napi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "constants.h"
#include "outcomes.h"
#include "platform.h"
#ifdef Q7_NATIVE_AUTH_TEST_CONTROLS
#include "test_controls.h"
#endif

namespace q7::native_auth {
namespace {

struct Slots {
  std::mutex mutex;  // several JavaScript threads (workers) may load the add-on
  std::uint64_t last_id = 0;
  std::uint64_t session_id = 0;
  std::unique_ptr<WebSession> session;  // owns the session's presentation anchor too
  std::uint64_t apple_id = 0;
  std::unique_ptr<AppleSignIn> apple;
};

Slots& slots() {
  static Slots instance;
  return instance;
}

// The promise of one operation that reached the platform; freed once its promise is settled.
struct Pending {
  Napi::Promise::Deferred deferred;
};

// The operation's thread-safe function: carries the one settling call to the JavaScript thread, after which
// (or after a refused start) it is released and no longer keeps the event loop alive.
class Delivery {
 public:
  Delivery(Napi::Env env, const char* name)
      : tsfn_(Napi::ThreadSafeFunction::New(env, Napi::Function::New(env, [](const Napi::CallbackInfo&) {}),
                                            name, 0, 1)) {}

  // From any thread. The settle call is dropped when it cannot be queued (the runtime is going away).
  void send(std::function<void(Napi::Env)> settle) {
    std::lock_guard lock(mutex_);
    if (used_) return;
    used_ = true;
    tsfn_.BlockingCall([settle = std::move(settle)](Napi::Env env, Napi::Function) { settle(env); });
    tsfn_.Release();
  }

  void abandon() {
    std::lock_guard lock(mutex_);
    if (used_) return;
    used_ = true;
    tsfn_.Release();
  }

 private:
  std::mutex mutex_;
  bool used_ = false;
  Napi::ThreadSafeFunction tsfn_;
};

Napi::Value rejection(Napi::Env env, const std::string& message) {
  return Napi::Error::New(env, message).Value();
}

// Cancels the running web session and empties the slot; its completion still follows and settles its promise.
void cancel_session_locked(Slots& s) {
  if (!s.session) return;
  s.session->cancel();
  s.session.reset();
  s.session_id = 0;
}

void settle_web_session(Napi::Env env, Pending& pending, std::uint64_t id, const WebOutcome& outcome) {
  {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    if (s.session && s.session_id == id) {
      s.session.reset();
      s.session_id = 0;
    }
  }
  if (!outcome.callback_url.empty()) {
    pending.deferred.Resolve(Napi::String::New(env, outcome.callback_url));
    return;
  }
  Napi::Object error =
      rejection(env, outcome.message.empty() ? std::string{kWebSessionFailedMessage} : outcome.message)
          .As<Napi::Object>();
  error.Set("canceled", Napi::Boolean::New(env, outcome.canceled));
  pending.deferred.Reject(error);
}

void settle_apple_sign_in(Napi::Env env, Pending& pending, std::uint64_t id, const AppleResult& result) {
  {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    if (s.apple && s.apple_id == id) {
      s.apple.reset();
      s.apple_id = 0;
    }
  }
  if (result.ok) {
    Napi::Object credential = Napi::Object::New(env);
    credential.Set("identityToken", result.identity_token);
    credential.Set("authorizationCode", result.authorization_code);
    credential.Set("user", result.user);
    credential.Set("email", result.email);
    credential.Set("givenName", result.given_name);
    credential.Set("familyName", result.family_name);
    pending.deferred.Resolve(credential);
    return;
  }
  Napi::Object error = rejection(env, result.error).As<Napi::Object>();
  error.Set("canceled", Napi::Boolean::New(env, result.canceled));
  error.Set("code", Napi::Number::New(env, static_cast<double>(result.code)));
  pending.deferred.Reject(error);
}

Napi::Value is_available(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), platform().class_available(kWebSessionClass));
}

Napi::Value start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsString()) {
    throw Napi::TypeError::New(env, kStartArgumentsMessage);
  }
  auto pending = std::make_shared<Pending>(Pending{Napi::Promise::Deferred::New(env)});
  Napi::Promise promise = pending->deferred.Promise();
  Platform& p = platform();
  if (!p.class_available(kWebSessionClass)) {
    pending->deferred.Reject(rejection(env, kWebSessionUnavailableMessage));
    return promise;
  }
  const std::string url = info[0].As<Napi::String>().Utf8Value();
  const std::string scheme = info[1].As<Napi::String>().Utf8Value();
  std::unique_ptr<WebSession> session = p.web_session(url, scheme);
  if (!session) {
    pending->deferred.Reject(rejection(env, kInvalidUrlMessage));
    return promise;
  }
  auto delivery = std::make_shared<Delivery>(env, kWebSessionTsfnName);
  session->set_prefers_ephemeral(true);
  session->set_presentation_anchor();

  Slots& s = slots();
  std::unique_lock lock(s.mutex);
  // Only one sheet can be up: a new start cancels the running session, whose promise rejects as cancelled.
  cancel_session_locked(s);
  const std::uint64_t id = ++s.last_id;
  s.session_id = id;
  s.session = std::move(session);
  WebSession& running = *s.session;
  const bool started =
      running.start([delivery, pending, id, domain = p.web_session_error_domain()](WebSessionReport report) {
        WebOutcome outcome = web_outcome(report, domain);
        delivery->send([pending, id, outcome = std::move(outcome)](Napi::Env env) {
          settle_web_session(env, *pending, id, outcome);
        });
      });
  if (!started) {
    delivery->abandon();
    s.session.reset();
    s.session_id = 0;
    lock.unlock();
    pending->deferred.Reject(rejection(env, kRefusedStartMessage));
  }
  return promise;
}

Napi::Value cancel(const Napi::CallbackInfo& info) {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  cancel_session_locked(s);
  return info.Env().Undefined();
}

Napi::Value apple_sign_in_available(const Napi::CallbackInfo& info) {
  Platform& p = platform();
  return Napi::Boolean::New(info.Env(), p.class_available(kAppleIdProviderClass) &&
                                            p.class_available(kAuthorizationControllerClass));
}

Napi::Value apple_sign_in(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto pending = std::make_shared<Pending>(Pending{Napi::Promise::Deferred::New(env)});
  Napi::Promise promise = pending->deferred.Promise();
  std::string nonce;
  if (info.Length() > 0 && info[0].IsString()) nonce = info[0].As<Napi::String>().Utf8Value();
  Platform& p = platform();
  if (!p.class_available(kAppleIdProviderClass)) {
    Napi::Object error = rejection(env, kAppleUnavailableMessage).As<Napi::Object>();
    error.Set("code", Napi::Number::New(env, static_cast<double>(kAppleUnavailableCode)));
    pending->deferred.Reject(error);
    return promise;
  }
  Slots& s = slots();
  std::unique_lock lock(s.mutex);
  if (s.apple) {
    lock.unlock();
    Napi::Object error = rejection(env, kAppleInProgressMessage).As<Napi::Object>();
    error.Set("code", Napi::Number::New(env, static_cast<double>(kAppleInProgressCode)));
    pending->deferred.Reject(error);
    return promise;
  }
  auto delivery = std::make_shared<Delivery>(env, kAppleSignInTsfnName);
  AppleIdRequest request{.scopes = {AppleScope::full_name, AppleScope::email}};
  if (!nonce.empty()) request.nonce = std::move(nonce);
  const std::uint64_t id = ++s.last_id;
  s.apple_id = id;
  s.apple = p.apple_sign_in(std::move(request));
  s.apple->perform([delivery, pending, id, domain = p.authorization_error_domain()](AppleReport report) {
    AppleResult result = apple_result(report, domain);
    delivery->send([pending, id, result = std::move(result)](Napi::Env env) {
      settle_apple_sign_in(env, *pending, id, result);
    });
  });
  return promise;
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("isAvailable", Napi::Function::New(env, is_available, "isAvailable"));
  exports.Set("start", Napi::Function::New(env, start, "start"));
  exports.Set("cancel", Napi::Function::New(env, cancel, "cancel"));
  exports.Set("appleSignInAvailable",
              Napi::Function::New(env, apple_sign_in_available, "appleSignInAvailable"));
  exports.Set("appleSignIn", Napi::Function::New(env, apple_sign_in, "appleSignIn"));
#ifdef Q7_NATIVE_AUTH_TEST_CONTROLS
  exports.Set("__test", test_controls(env));
#endif
  return exports;
}

}  // namespace
}  // namespace q7::native_auth

namespace {
Napi::Object register_native_auth(Napi::Env env, Napi::Object exports) {
  return q7::native_auth::init(env, exports);
}
}  // namespace

NODE_API_MODULE(native_auth, register_native_auth)
