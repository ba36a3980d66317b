// The platform interface over AuthenticationServices, AppKit and Foundation: thin call-throughs. What the
// results mean (cancellation, missing tokens, texts that are not UTF-8) is decided by the shared code.
// Built with ARC.

#import <AppKit/AppKit.h>
#import <AuthenticationServices/AuthenticationServices.h>
#import <Foundation/Foundation.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform.h"

namespace {

using q7::native_auth::AppleCompletion;
using q7::native_auth::AppleCredential;
using q7::native_auth::AppleReport;
using q7::native_auth::PlatformError;

// The key window, else the first visible window, else nothing.
NSWindow* OstrelPresentationWindow() {
  NSApplication* application = [NSApplication sharedApplication];
  if (NSWindow* key = application.keyWindow) return key;
  for (NSWindow* window in application.windows) {
    if (window.isVisible) return window;
  }
  return nil;
}

std::string OstrelUtf8(NSString* text) {
  if (text == nil) return {};
  NSData* bytes = [text dataUsingEncoding:NSUTF8StringEncoding];
  return bytes == nil ? std::string{} : std::string(static_cast<const char*>(bytes.bytes), bytes.length);
}

// Raw bytes; the shared code decides whether they are UTF-8.
std::optional<std::string> OstrelBytes(NSData* data) {
  if (data == nil) return std::nullopt;
  return std::string(static_cast<const char*>(data.bytes), data.length);
}

NSString* OstrelString(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

PlatformError OstrelError(NSError* error) {
  return PlatformError{OstrelUtf8(error.domain), static_cast<std::int64_t>(error.code),
                       OstrelUtf8(error.localizedDescription)};
}

}  // namespace

@interface OstrelAuthAnchor : NSObject <ASWebAuthenticationPresentationContextProviding>
@end

@implementation OstrelAuthAnchor
- (ASPresentationAnchor)presentationAnchorForWebAuthenticationSession:(ASWebAuthenticationSession*)session {
  return OstrelPresentationWindow();
}
@end

@interface OstrelAppleSignIn
    : NSObject <ASAuthorizationControllerDelegate, ASAuthorizationControllerPresentationContextProviding>
@property(nonatomic, copy) void (^completion)(const AppleReport* report);
@property(nonatomic, strong) ASAuthorizationController* controller;
- (void)finish:(const AppleReport*)report;
@end

@implementation OstrelAppleSignIn
- (ASPresentationAnchor)presentationAnchorForAuthorizationController:(ASAuthorizationController*)controller {
  return OstrelPresentationWindow();
}

// Hands the report on at most once.
- (void)finish:(const AppleReport*)report {
  void (^completion)(const AppleReport*) = self.completion;
  self.completion = nil;
  self.controller = nil;
  if (completion != nil) completion(report);
}

- (void)authorizationController:(ASAuthorizationController*)controller
    didCompleteWithAuthorization:(ASAuthorization*)authorization {
  AppleCredential credential;
  id given = authorization.credential;
  if ([given isKindOfClass:[ASAuthorizationAppleIDCredential class]]) {
    ASAuthorizationAppleIDCredential* apple = given;
    credential.apple_id = true;
    credential.identity_token = OstrelBytes(apple.identityToken);
    credential.authorization_code = OstrelBytes(apple.authorizationCode);
    credential.user = OstrelUtf8(apple.user);
    credential.email = OstrelUtf8(apple.email);
    credential.given_name = OstrelUtf8(apple.fullName.givenName);
    credential.family_name = OstrelUtf8(apple.fullName.familyName);
  }
  AppleReport report;
  report.credential = std::move(credential);
  [self finish:&report];
}

- (void)authorizationController:(ASAuthorizationController*)controller didCompleteWithError:(NSError*)error {
  AppleReport report;
  report.error = OstrelError(error);
  [self finish:&report];
}
@end

namespace q7::native_auth {
namespace {

class MacWebSession final : public WebSession {
 public:
  MacWebSession(NSURL* url, NSString* callback_scheme) : url_(url), callback_scheme_(callback_scheme) {}

  void set_prefers_ephemeral(bool ephemeral) override { ephemeral_ = ephemeral; }
  void set_presentation_anchor() override { anchor_ = [[OstrelAuthAnchor alloc] init]; }

  bool start(WebSessionCompletion done) override {
    auto completion = std::make_shared<WebSessionCompletion>(std::move(done));
    session_ = [[ASWebAuthenticationSession alloc] initWithURL:url_
                                             callbackURLScheme:callback_scheme_
                                             completionHandler:^(NSURL* callback, NSError* error) {
                                               WebSessionReport report;
                                               if (callback != nil)
                                                 report.callback_url = OstrelUtf8(callback.absoluteString);
                                               if (error != nil) report.error = OstrelError(error);
                                               (*completion)(std::move(report));
                                             }];
    [session_ setPrefersEphemeralWebBrowserSession:ephemeral_ ? YES : NO];
    if (anchor_ != nil) [session_ setPresentationContextProvider:anchor_];
    return [session_ start] == YES;
  }

  void cancel() override { [session_ cancel]; }

 private:
  NSURL* url_;
  NSString* callback_scheme_;
  bool ephemeral_ = false;
  OstrelAuthAnchor* anchor_ = nil;
  ASWebAuthenticationSession* session_ = nil;
};

class MacAppleSignIn final : public AppleSignIn {
 public:
  explicit MacAppleSignIn(AppleIdRequest request) : request_(std::move(request)) {}

  void perform(AppleCompletion done) override {
    ASAuthorizationAppleIDProvider* provider = [[ASAuthorizationAppleIDProvider alloc] init];
    ASAuthorizationAppleIDRequest* request = [provider createRequest];
    NSMutableArray<ASAuthorizationScope>* scopes = [NSMutableArray array];
    for (AppleScope scope : request_.scopes) {
      [scopes addObject:scope == AppleScope::full_name ? ASAuthorizationScopeFullName
                                                       : ASAuthorizationScopeEmail];
    }
    [request setRequestedScopes:scopes];
    if (request_.nonce) [request setNonce:OstrelString(*request_.nonce)];

    auto completion = std::make_shared<AppleCompletion>(std::move(done));
    delegate_ = [[OstrelAppleSignIn alloc] init];
    delegate_.completion = ^(const AppleReport* report) {
      (*completion)(*report);
    };
    ASAuthorizationController* controller =
        [[ASAuthorizationController alloc] initWithAuthorizationRequests:@[ request ]];
    [controller setDelegate:delegate_];
    [controller setPresentationContextProvider:delegate_];
    delegate_.controller = controller;
    [controller performRequests];
  }

 private:
  AppleIdRequest request_;
  OstrelAppleSignIn* delegate_ = nil;
};

class MacPlatform final : public Platform {
 public:
  bool class_available(std::string_view name) override {
    return NSClassFromString(OstrelString(name)) != nil;
  }
  std::string web_session_error_domain() override {
    return OstrelUtf8(ASWebAuthenticationSessionErrorDomain);
  }
  std::string authorization_error_domain() override { return OstrelUtf8(ASAuthorizationErrorDomain); }

  std::unique_ptr<WebSession> web_session(const std::string& url,
                                          const std::string& callback_scheme) override {
    NSURL* parsed = [NSURL URLWithString:OstrelString(url)];
    if (parsed == nil) return nullptr;
    return std::make_unique<MacWebSession>(parsed, OstrelString(callback_scheme));
  }

  std::unique_ptr<AppleSignIn> apple_sign_in(AppleIdRequest request) override {
    return std::make_unique<MacAppleSignIn>(std::move(request));
  }
};

}  // namespace

Platform& platform() {
  static Platform* const instance = new MacPlatform();
  return *instance;
}

}  // namespace q7::native_auth
