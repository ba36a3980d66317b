// The stand-in for AuthenticationServices on systems that do not have it (see standin.h).

#include "standin.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace q7::native_auth::standin {
namespace {

constexpr std::string_view kClassNames[] = {"ASWebAuthenticationSession", "ASAuthorizationAppleIDProvider",
                                            "ASAuthorizationController"};
constexpr std::string_view kEchoToken = "test";

// Only the exact text "echo" switches the mode on; an unset variable or other spelling such as
// "Echo" leaves it off. The name goes through a std::string because getenv needs a terminating
// zero, which a string_view does not promise, and that temporary lives until the call has
// returned.
bool echo_mode_from_environment() {
  const char* mode = std::getenv(std::string{kModeVariable}.c_str());
  return mode != nullptr && mode == kEchoMode;
}

// One running sheet: the thread that ends it waits on this until its delay passes or it is cancelled.
struct Run {
  std::mutex mutex;
  std::condition_variable wake;
  bool canceled = false;

  void cancel() {
    {
      // The flag changes under the mutex so that a waiter cannot test it, find it false and then
      // miss the notification before it sleeps. A cancel that comes before the wait begins is kept
      // too, since the wait tests the flag first.
      std::lock_guard lock(mutex);
      canceled = true;
    }
    wake.notify_all();
  }
};

// One mutex guards everything here, including the contents of the given records, which the session
// objects and these lists share.
struct State {
  std::mutex mutex;
  bool echo = false;
  // std::less<> lets class_available() look up a string_view without building a string.
  std::map<std::string, bool, std::less<>> available;
  // Plans are used first in, first out, one per start; with the queue empty, the mode decides how
  // the sheet ends.
  std::deque<SessionPlan> session_plans;
  std::deque<ApplePlan> apple_plans;
  std::vector<std::shared_ptr<GivenSession>> sessions;
  std::vector<std::shared_ptr<GivenAppleRequest>> apple_requests;
  // Weak, so the list keeps no finished run alive; expired entries stay until the next reset.
  std::vector<std::weak_ptr<Run>> runs;

  // Runs without the mutex, because the one State is built inside the static initialization in
  // state(), which other threads wait for.
  State() { reset_locked(); }

  // Callers other than the constructor must hold the mutex. The environment is read again each
  // time, so a changed mode variable takes effect at the next reset.
  void reset_locked() {
    echo = echo_mode_from_environment();
    available.clear();
    for (std::string_view name : kClassNames) available.emplace(std::string{name}, echo);
    session_plans.clear();
    apple_plans.clear();
    sessions.clear();
    apple_requests.clear();
    runs.clear();
  }
};

// Stand-in threads may still run while the process exits, so the state is never destroyed.
State& state() {
  static State* const instance = new State();
  return *instance;
}

// Calls `finish(canceled)` from a thread of its own once the delay has passed or the run was cancelled.
template <class Finish>
void finish_later(std::shared_ptr<Run> run, bool wait_for_cancel, std::int64_t delay_ms, Finish finish) {
  // The closure shares ownership of the run and owns the completion, so the thread needs nothing
  // from the session or sign-in object that started it, which may be gone by then.
  auto body = [run, wait_for_cancel, delay_ms, finish = std::move(finish)]() mutable {
    bool canceled = false;
    {
      std::unique_lock lock(run->mutex);
      auto stop = [&] { return run->canceled; };
      if (wait_for_cancel) {
        // With wait_for_cancel the delay plays no part: the run ends on cancel() and not before.
        run->wake.wait(lock, stop);
      } else {
        // A negative delay counts as zero. The predicate also absorbs spurious wakeups: with a
        // delay of 500 ms and a cancel after 20 ms the wait ends at about 20 ms, while a stray
        // wakeup goes back to waiting for the rest.
        run->wake.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(delay_ms, 0)), stop);
      }
      // Read while the lock is still held, so a cancel that arrives just as the delay runs out
      // still counts.
      canceled = run->canceled;
    }
    // Called after the lock is released, so the completion can take as long as it likes without
    // blocking a thread that calls cancel() on this run.
    finish(canceled);
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: end the sheet at once rather than never.
    body();
  }
}

// Settings and flags go straight into the shared record, so given_sessions() sees them at once,
// even after this object is gone. Destroying the session does not cancel its run. After a reset,
// the record is no longer listed and later writes to it are not visible to the tests.
class StandinSession final : public WebSession {
 public:
  StandinSession(std::string url, std::string callback_scheme, std::shared_ptr<GivenSession> given)
      : url_(std::move(url)), callback_scheme_(std::move(callback_scheme)), given_(std::move(given)) {}

  void set_prefers_ephemeral(bool ephemeral) override {
    std::lock_guard lock(state().mutex);
    given_->ephemeral = ephemeral;
  }

  void set_presentation_anchor() override {
    std::lock_guard lock(state().mutex);
    given_->anchor = true;
  }

  bool start(WebSessionCompletion done) override {
    SessionPlan plan;
    {
      State& s = state();
      std::lock_guard lock(s.mutex);
      if (!s.session_plans.empty()) {
        // The plan is taken before the refusal is checked, so a refused start uses up its plan and
        // the next start gets the one after it.
        plan = std::move(s.session_plans.front());
        s.session_plans.pop_front();
      } else if (s.echo) {
        plan.echo = true;
      } else {
        // Without a plan or echo mode the sheet stays up until it is cancelled, as if the user
        // never answered.
        plan.wait_for_cancel = true;
      }
      // Leaves before `started` is set and before a run exists, so the record shows an unstarted
      // session and `done` is dropped uncalled.
      if (plan.refuse_start) return false;
      given_->started = true;
    }
    WebSessionReport report;
    // The report is completed here, on the caller's thread, so the waiting thread never reads this
    // object. Echo wins over a planned URL or error; otherwise both are passed on as planned, even
    // when both or neither are set.
    if (plan.echo) {
      report.callback_url = echo_callback(url_, callback_scheme_);
    } else {
      report.callback_url = plan.callback_url;
      report.error = plan.error;
    }
    run_ = std::make_shared<Run>();
    {
      std::lock_guard lock(state().mutex);
      // Registered before the thread starts, so that a reset can find and cancel the run from its
      // first moment.
      state().runs.push_back(run_);
    }
    finish_later(run_, plan.wait_for_cancel, plan.delay_ms,
                 [report = std::move(report), done = std::move(done)](bool canceled) {
                   // A cancel replaces whatever was planned, so a session planned with a URL and a
                   // long delay reports the cancellation error when it is cut short.
                   if (!canceled) return done(report);
                   done(WebSessionReport{.error = PlatformError{std::string{kWebSessionErrorDomain}, 1,
                                                                std::string{kCanceledDescription}}});
                 });
    return true;
  }

  void cancel() override {
    {
      std::lock_guard lock(state().mutex);
      // Recorded even when the session never started; then there is no run to wake and no
      // completion follows.
      given_->canceled = true;
    }
    if (run_) run_->cancel();
  }

 private:
  std::string url_;
  std::string callback_scheme_;
  std::shared_ptr<GivenSession> given_;
  std::shared_ptr<Run> run_;
};

class StandinAppleSignIn final : public AppleSignIn {
 public:
  explicit StandinAppleSignIn(std::shared_ptr<GivenAppleRequest> given) : given_(std::move(given)) {}

  void perform(AppleCompletion done) override {
    ApplePlan plan;
    {
      State& s = state();
      std::lock_guard lock(s.mutex);
      if (!s.apple_plans.empty()) {
        plan = std::move(s.apple_plans.front());
        s.apple_plans.pop_front();
      } else if (s.echo) {
        // The echo credential fills both tokens and the user; email and names stay empty.
        plan.report.credential = AppleCredential{.apple_id = true,
                                                 .identity_token = std::string{kEchoToken},
                                                 .authorization_code = std::string{kEchoToken},
                                                 .user = std::string{kEchoToken}};
      } else {
        plan.report.error =
            PlatformError{std::string{kAuthorizationErrorDomain}, 1001, std::string{kCanceledDescription}};
      }
      given_->anchor = true;
      given_->performed = true;
    }
    // This run is not entered in State::runs, so a reset does not cut it short: the result arrives
    // once the delay has passed, and the canceled argument is ignored.
    finish_later(std::make_shared<Run>(), false, plan.delay_ms,
                 [report = std::move(plan.report), done = std::move(done)](bool) { done(report); });
  }

 private:
  std::shared_ptr<GivenAppleRequest> given_;
};

class StandinPlatform final : public Platform {
 public:
  bool class_available(std::string_view name) override {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A name that was never entered counts as absent, just like one set to false.
    auto it = s.available.find(name);
    return it != s.available.end() && it->second;
  }

  std::string web_session_error_domain() override { return std::string{kWebSessionErrorDomain}; }
  std::string authorization_error_domain() override { return std::string{kAuthorizationErrorDomain}; }

  std::unique_ptr<WebSession> web_session(const std::string& url,
                                          const std::string& callback_scheme) override {
    // Checked before a record is made, so a rejected URL leaves no trace in given_sessions().
    if (!is_uri_reference(url)) return nullptr;
    auto given = std::make_shared<GivenSession>();
    given->url = url;
    given->callback_scheme = callback_scheme;
    {
      State& s = state();
      std::lock_guard lock(s.mutex);
      s.sessions.push_back(given);
    }
    return std::make_unique<StandinSession>(url, callback_scheme, std::move(given));
  }

  std::unique_ptr<AppleSignIn> apple_sign_in(AppleIdRequest request) override {
    auto given = std::make_shared<GivenAppleRequest>();
    // The request is recorded when the controller is created; `performed` stays false until
    // perform() is called, which tells the two steps apart.
    given->nonce = std::move(request.nonce);
    given->scopes = std::move(request.scopes);
    {
      State& s = state();
      std::lock_guard lock(s.mutex);
      s.apple_requests.push_back(given);
    }
    return std::make_unique<StandinAppleSignIn>(std::move(given));
  }
};

bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unreserved, sub-delimiter and the general delimiters that may stand inside a path, query or fragment.
bool is_uri_char(unsigned char c) {
  return is_alpha(c) || is_digit(c) ||
         std::string_view{"-._~!$&'()*+,;=:@/?"}.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void reset() {
  std::vector<std::weak_ptr<Run>> running;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Taken out before reset_locked() clears the list, then cancelled with the state mutex
    // released, so no run's mutex is ever locked inside it. The cancelled sessions report from
    // their own threads, possibly after reset() has returned.
    running = std::move(s.runs);
    s.reset_locked();
  }
  for (const auto& run : running) {
    if (auto alive = run.lock()) alive->cancel();
  }
}

void set_available(std::string_view class_name, bool available) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Accepts names outside kClassNames too; these last until the next reset.
  s.available.insert_or_assign(std::string{class_name}, available);
}

void plan_session(SessionPlan plan) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.session_plans.push_back(std::move(plan));
}

void plan_apple_sign_in(ApplePlan plan) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.apple_plans.push_back(std::move(plan));
}

std::vector<GivenSession> given_sessions() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<GivenSession> out;
  // Copies the records under the mutex, so the caller gets a snapshot that later session calls
  // cannot change.
  for (const auto& given : s.sessions) out.push_back(*given);
  return out;
}

std::vector<GivenAppleRequest> given_apple_requests() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<GivenAppleRequest> out;
  for (const auto& given : s.apple_requests) out.push_back(*given);
  return out;
}

bool is_uri_reference(std::string_view text) {
  if (text.empty()) return false;
  // A scheme, when there is one, is a letter followed by letters, digits, "+", "-" and ".".
  const std::size_t colon = text.find(':');
  const std::size_t first_delimiter = text.find_first_of("/?#");
  // A colon starts a scheme only when it stands before the first "/", "?" or "#". In "a/b:c" the
  // colon is at 3 and the slash at 1, so there is no scheme; in "x:y" no delimiter exists, npos is
  // the largest value, and "x" is checked as one. A leading colon is refused.
  if (colon != std::string_view::npos && colon < first_delimiter) {
    if (colon == 0 || !is_alpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
  }
  // Brackets belong only to an IP literal in the authority.
  std::size_t authority_begin = std::string_view::npos;
  std::size_t authority_end = std::string_view::npos;
  const std::size_t after_scheme =
      (colon != std::string_view::npos && colon < first_delimiter) ? colon + 1 : 0;
  if (text.substr(after_scheme, 2) == "//") {
    authority_begin = after_scheme + 2;
    authority_end = text.find_first_of("/?#", authority_begin);
    if (authority_end == std::string_view::npos) authority_end = text.size();
  }
  bool fragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // An escape needs two hex digits after it: "%4" ends too early and fails, while "%41" passes
      // and the loop skips its digits.
      if (i + 2 >= text.size() || !is_hex(static_cast<unsigned char>(text[i + 1])) ||
          !is_hex(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (c == '#') {
      if (fragment) return false;
      fragment = true;
    } else if (c == '[' || c == ']') {
      if (authority_begin == std::string_view::npos || i < authority_begin || i >= authority_end)
        return false;
    } else if (!is_uri_char(c)) {
      // Spaces, quotes, control characters and all non-ASCII bytes end up here, so such text must
      // be percent-encoded first.
      return false;
    }
  }
  return true;
}

std::string echo_callback(std::string_view url, std::string_view callback_scheme) {
  std::string_view state_value;
  const std::size_t question = url.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = url.substr(question + 1);
    // Cuts the fragment off; with no "#", find gives npos and the whole query stays.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::size_t equals = pair.find('=');
      // The name must match in full, and the first match wins. For "x=1&state=a%20b#top" the first
      // pair is passed over and the second gives "a%20b", still encoded. A bare "state" gives an
      // empty value.
      if (pair.substr(0, equals) == "state") {
        state_value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        break;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  std::string out{callback_scheme};
  out += "://callback?code=";
  out += kEchoToken;
  out += "&state=";
  // With no state in the URL the callback still ends in "&state=", with nothing after it.
  out += state_value;
  return out;
}

}  // namespace q7::native_auth::standin

namespace q7::native_auth {

// The object has no fields of its own; what changes lives in state(), so a reset takes effect
// without replacing the platform.
Platform& platform() {
  static Platform* const instance = new standin::StandinPlatform();
  return *instance;
}

}  // namespace q7::native_auth
