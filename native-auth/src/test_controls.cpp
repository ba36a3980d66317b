#include "test_controls.h"

#include <optional>
#include <string>

#include "standin.h"

namespace q7::native_auth {
namespace {

Napi::Object object_argument(const Napi::CallbackInfo& info, std::size_t index) {
  // The length is checked first; null fails the second test, since Node-API gives it a type of its
  // own.
  if (info.Length() <= index || !info[index].IsObject()) {
    throw Napi::TypeError::New(info.Env(), "expected an object argument");
  }
  return info[index].As<Napi::Object>();
}

// Only a real `true` counts: 1, "true" and a missing key all give false.
bool flag(const Napi::Object& object, const char* key) {
  Napi::Value value = object.Get(key);
  return value.IsBoolean() && value.As<Napi::Boolean>().Value();
}

std::int64_t number(const Napi::Object& object, const char* key) {
  Napi::Value value = object.Get(key);
  // Fractions are cut off, so 12.9 becomes 12; a missing key or a numeric string gives 0.
  return value.IsNumber() ? value.As<Napi::Number>().Int64Value() : 0;
}

// A string as UTF-8, a Buffer as its raw bytes, anything else as nothing.
std::optional<std::string> bytes(const Napi::Object& object, const char* key) {
  Napi::Value value = object.Get(key);
  if (value.IsBuffer()) {
    auto buffer = value.As<Napi::Buffer<char>>();
    // Copied with its explicit length, so zero bytes survive, and the plan does not depend on
    // memory that belongs to the JavaScript runtime when another thread reads it later.
    return std::string(buffer.Data(), buffer.Length());
  }
  if (value.IsString()) return value.As<Napi::String>().Utf8Value();
  return std::nullopt;
}

std::optional<PlatformError> platform_error(const Napi::Object& plan) {
  Napi::Value value = plan.Get("error");
  // Any object makes an error, even an empty one, which has empty texts and code 0. A missing or
  // null `error` means none.
  if (!value.IsObject()) return std::nullopt;
  Napi::Object error = value.As<Napi::Object>();
  return PlatformError{bytes(error, "domain").value_or(""), number(error, "code"),
                       bytes(error, "description").value_or("")};
}

// Returns without waiting for the sessions it cancels; their completions may still arrive
// afterwards.
Napi::Value reset(const Napi::CallbackInfo& info) {
  standin::reset();
  return info.Env().Undefined();
}

// setAvailable({ ASWebAuthenticationSession: true, ... })
Napi::Value set_available(const Napi::CallbackInfo& info) {
  Napi::Object classes = object_argument(info, 0);
  Napi::Array names = classes.GetPropertyNames();
  // Changes only the classes named in the object; the others keep their present state. A value
  // that is not a boolean makes its class absent.
  for (std::uint32_t i = 0; i < names.Length(); ++i) {
    std::string name = names.Get(i).As<Napi::String>().Utf8Value();
    standin::set_available(name, flag(classes, name.c_str()));
  }
  return info.Env().Undefined();
}

// nextSession({ callbackUrl, error: { domain, code, description }, refuseStart, echo, waitForCancel, delayMs
// })
Napi::Value next_session(const Napi::CallbackInfo& info) {
  Napi::Object plan = object_argument(info, 0);
  standin::plan_session(standin::SessionPlan{.refuse_start = flag(plan, "refuseStart"),
                                             .echo = flag(plan, "echo"),
                                             .wait_for_cancel = flag(plan, "waitForCancel"),
                                             .delay_ms = number(plan, "delayMs"),
                                             .callback_url = bytes(plan, "callbackUrl"),
                                             .error = platform_error(plan)});
  return info.Env().Undefined();
}

// nextAppleSignIn({ credential: { identityToken, authorizationCode, user, email, givenName, familyName },
//                   otherCredential, error, delayMs }); a token given as a Buffer is handed over byte for
//                   byte.
Napi::Value next_apple_sign_in(const Napi::CallbackInfo& info) {
  Napi::Object plan = object_argument(info, 0);
  standin::ApplePlan apple{.delay_ms = number(plan, "delayMs")};
  apple.report.error = platform_error(plan);
  // This is a credential of another type, which is different from no credential at all: the report
  // then has a value whose apple_id is false.
  if (flag(plan, "otherCredential")) apple.report.credential = AppleCredential{.apple_id = false};
  // Comes after otherCredential and replaces it when both are given. An error set above stays in
  // the report next to the credential.
  if (Napi::Value value = plan.Get("credential"); value.IsObject()) {
    Napi::Object credential = value.As<Napi::Object>();
    apple.report.credential = AppleCredential{.apple_id = true,
                                              .identity_token = bytes(credential, "identityToken"),
                                              .authorization_code = bytes(credential, "authorizationCode"),
                                              .user = bytes(credential, "user").value_or(""),
                                              .email = bytes(credential, "email").value_or(""),
                                              .given_name = bytes(credential, "givenName").value_or(""),
                                              .family_name = bytes(credential, "familyName").value_or("")};
  }
  standin::plan_apple_sign_in(std::move(apple));
  return info.Env().Undefined();
}

// Builds fresh objects from copies of the records, in the order in which sessions and requests
// were created. A test that wants later changes must call it again.
Napi::Value given(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array sessions = Napi::Array::New(env);
  for (const standin::GivenSession& given : standin::given_sessions()) {
    Napi::Object session = Napi::Object::New(env);
    session.Set("url", given.url);
    session.Set("callbackScheme", given.callback_scheme);
    session.Set("ephemeral", given.ephemeral);
    session.Set("anchor", given.anchor);
    session.Set("started", given.started);
    session.Set("canceled", given.canceled);
    // The current length is the next free index, so this appends.
    sessions.Set(sessions.Length(), session);
  }
  Napi::Array requests = Napi::Array::New(env);
  for (const standin::GivenAppleRequest& given : standin::given_apple_requests()) {
    Napi::Object request = Napi::Object::New(env);
    // null means that the request had no nonce, while an empty string means that an empty one was
    // given.
    request.Set("nonce", given.nonce ? Napi::Value(Napi::String::New(env, *given.nonce)) : env.Null());
    Napi::Array scopes = Napi::Array::New(env);
    for (AppleScope scope : given.scopes) {
      scopes.Set(scopes.Length(), scope == AppleScope::full_name ? "fullName" : "email");
    }
    request.Set("scopes", scopes);
    request.Set("anchor", given.anchor);
    request.Set("performed", given.performed);
    requests.Set(requests.Length(), request);
  }
  Napi::Object out = Napi::Object::New(env);
  out.Set("sessions", sessions);
  out.Set("appleRequests", requests);
  return out;
}

}  // namespace

Napi::Object test_controls(Napi::Env env) {
  Napi::Object controls = Napi::Object::New(env);
  controls.Set("reset", Napi::Function::New(env, reset, "reset"));
  controls.Set("setAvailable", Napi::Function::New(env, set_available, "setAvailable"));
  controls.Set("nextSession", Napi::Function::New(env, next_session, "nextSession"));
  controls.Set("nextAppleSignIn", Napi::Function::New(env, next_apple_sign_in, "nextAppleSignIn"));
  controls.Set("given", Napi::Function::New(env, given, "given"));
  Napi::Object domains = Napi::Object::New(env);
  // Exposed so that a test can plan an error in the same domain that the platform object names as
  // its own, or deliberately in a different one.
  domains.Set("webAuthenticationSession", std::string{standin::kWebSessionErrorDomain});
  domains.Set("authorization", std::string{standin::kAuthorizationErrorDomain});
  controls.Set("domains", domains);
  return controls;
}

}  // namespace q7::native_auth
