#pragma once
// The platform's sign-in sheets as the add-on sees them: the web-authentication session and the Sign in
// with Apple controller, reached by class name. The macOS side calls straight through to
// AuthenticationServices; other systems get a stand-in. Everything here is plain C++ so that the Node-API
// side stays shared.
//
// Completions may be called on any thread, at most once, and never from inside the call that started the
// operation. The add-on keeps every platform object it holds on the JavaScript thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::native_auth {

// An error as the platform reports it: its domain, its code and its localized description (UTF-8).
struct PlatformError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

// What a web-authentication session reports when it ends.
struct WebSessionReport {
  std::optional<std::string> callback_url;  // the callback URL's absolute string
  std::optional<PlatformError> error;
};
using WebSessionCompletion = std::function<void(WebSessionReport)>;

class WebSession {
 public:
  virtual ~WebSession() = default;
  virtual void set_prefers_ephemeral(bool ephemeral) = 0;
  // Gives the session a presentation context provider that answers with the application's window.
  virtual void set_presentation_anchor() = 0;
  // Starts the sheet; false when the platform refuses, and then `done` is never called.
  virtual bool start(WebSessionCompletion done) = 0;
  virtual void cancel() = 0;
};

enum class AppleScope { full_name, email };

struct AppleIdRequest {
  std::vector<AppleScope> scopes;
  std::optional<std::string> nonce;
};

// The credential of a finished authorization as the platform hands it over. Data fields are raw bytes (they
// may be missing or not be UTF-8); texts are already UTF-8, empty when the platform gave nothing.
struct AppleCredential {
  bool apple_id = false;  // false: some other credential type
  std::optional<std::string> identity_token;
  std::optional<std::string> authorization_code;
  std::string user;
  std::string email;
  std::string given_name;
  std::string family_name;
};

// What an authorization controller reports to its delegate: a credential or an error.
struct AppleReport {
  std::optional<AppleCredential> credential;
  std::optional<PlatformError> error;
};
using AppleCompletion = std::function<void(AppleReport)>;

class AppleSignIn {
 public:
  virtual ~AppleSignIn() = default;
  // Presents the sheet with this object as delegate and presentation context provider.
  virtual void perform(AppleCompletion done) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // True when the class can be looked up by name.
  virtual bool class_available(std::string_view name) = 0;
  // Error domains whose code says "the user cancelled".
  virtual std::string web_session_error_domain() = 0;
  virtual std::string authorization_error_domain() = 0;
  // A session for the URL, or nothing when the URL text is no URL the platform accepts.
  virtual std::unique_ptr<WebSession> web_session(const std::string& url,
                                                  const std::string& callback_scheme) = 0;
  // An authorization controller over one Apple ID request.
  virtual std::unique_ptr<AppleSignIn> apple_sign_in(AppleIdRequest request) = 0;
};

// The process's platform, created on first use and never destroyed (platform threads may outlive main).
Platform& platform();

}  // namespace q7::native_auth
