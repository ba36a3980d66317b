// The support report against the simulated node: who may send one, what reaches the node, when the
// log archive is attached and what the caller gets back; and the update status routes.
#include "account_fixture.h"
#include "localapi/support_report.h"
#include "support/sim_support.h"
#include "zip_entries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace q7::localapi::fixture {
namespace {

class SupportReportTest : public AccountFixture {
 protected:
  SupportReportTest() {
    ::unsetenv("Q7_SHELL_LOG_DIR");
    std::filesystem::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "logs" / "app.log") << "started\nAuthorization: Bearer abc\nsynced\n";
  }
  ~SupportReportTest() override { ::unsetenv("Q7_APP_VERSION"); }

  std::shared_ptr<const AppView> support_view(bool secret) {
    auto v = std::const_pointer_cast<AppView>(view(secret));
    v->data_dir = dir_;
    return v;
  }
  // Sends a report as the shell would (with the launch secret) unless `headers` say otherwise.
  Answer send(std::string target = "/v1/local/support/reports", std::string body = R"({"summary":"Не грузится"})",
              std::optional<std::vector<std::pair<std::string, std::string>>> headers = std::nullopt) {
    auto h = headers.value_or(std::vector<std::pair<std::string, std::string>>{shell()});
    return answer_of(test::run_sync(support::report(support_view(true), request("POST", target, h, body))));
  }
  std::size_t report_requests() const {
    std::size_t n = 0;
    for (const auto& r : node_.sim.requests()) n += r.path.starts_with("/v1/support/") ? 1 : 0;
    return n;
  }
  static json::Json refusal(std::string_view code, std::string_view message) {
    return {{"code", code}, {"message", message}, {"success", false}};
  }
  // The names and texts of an archive's entries.
  static std::vector<std::pair<std::string, std::string>> entries(const std::string& bytes) {
    return test::zip_entries(bytes);
  }

  Node node_;
  test::SimSupport support_{node_.sim};
};

TEST_F(SupportReportTest, TheReportGoesToTheNodeWithTheCleanedLogs) {
  test::SimTokens t = sign_in(node_, "u1", "u1@example.com");
  Answer a = send();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::Json({{"desktopBundleAttached", true}, {"id", "r-1"}, {"status", "NEW"}}));

  auto reports = support_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, json::Json({{"summary", "Не грузится"}}));
  EXPECT_EQ(reports[0].telemetry_limit, "200");
  EXPECT_EQ(reports[0].authorization, "Bearer " + t.access_token);

  auto bundles = support_.bundles();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].report_id, "r-1");
  EXPECT_EQ(bundles[0].parts, 1u);
  EXPECT_EQ(bundles[0].file_name, "ostrel_desktop_support_r-1.zip");
  EXPECT_EQ(bundles[0].content_type, "application/zip");
  EXPECT_EQ(bundles[0].authorization, "Bearer " + t.access_token);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries(bundles[0].bytes), (Entries{{"0-app.log", "started\nsynced\n"}}));
}

TEST_F(SupportReportTest, TheTelemetryLimitIsPassedOn) {
  sign_in(node_, "u1", std::nullopt);
  EXPECT_EQ(send("/v1/local/support/reports?telemetryLimit=0&other=x").status, 200);
  EXPECT_EQ(send("/v1/local/support/reports?telemetryLimit=4294967295").status, 200);
  auto reports = support_.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].telemetry_limit, "0");
  EXPECT_EQ(reports[1].telemetry_limit, "4294967295");
}

TEST_F(SupportReportTest, BadRequestsAreRejectedBeforeTheCallerCheck) {
  sign_in(node_, "u1", std::nullopt);
  const std::vector<std::pair<std::string, std::string>> stranger;
  struct Case {
    std::string target;
    std::optional<std::string> body;  // none: sent without a JSON content type
    std::uint16_t status;
  };
  const Case cases[] = {
      {"/v1/local/support/reports?telemetryLimit=-1", "{}", 400},
      {"/v1/local/support/reports?telemetryLimit=abc", "{}", 400},
      {"/v1/local/support/reports?telemetryLimit=4294967296", "{}", 400},
      {"/v1/local/support/reports?telemetryLimit=1&telemetryLimit=2", "{}", 400},
      {"/v1/local/support/reports", "{not json", 400},
      {"/v1/local/support/reports", std::nullopt, 415},
  };
  for (const Case& c : cases) {
    kernel::HttpRequest r = request("POST", c.target, {}, c.body);
    if (!c.body) r.body = std::string("{}");
    Answer a = answer_of(test::run_sync(support::report(support_view(true), r)));
    EXPECT_EQ(a.status, c.status) << c.target;
  }
  EXPECT_EQ(report_requests(), 0u);
}

TEST_F(SupportReportTest, RefusalsSendNothing) {
  // Neither the shell nor a window.
  sign_in(node_, "u1", std::nullopt);
  Answer a = send("/v1/local/support/reports", "{}", std::vector<std::pair<std::string, std::string>>{});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, refusal("ERR_LOCAL_ONLY", "Forbidden"));
  // A window may send one.
  const std::string window_id = open_window();
  EXPECT_EQ(send("/v1/local/support/reports", "{}", std::vector{window(window_id)}).status, 200);

  // Offline: nothing is tried.
  net_.set(kernel::NetState::Offline);
  a = send();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, refusal("ERR_REMOTE_UNREACHABLE", "Нет связи с сервером — отчёт отправится, когда она появится"));
  EXPECT_EQ(support_.reports().size(), 1u);
  // Degraded still sends.
  net_.set(kernel::NetState::Degraded);
  EXPECT_EQ(send().status, 200);
  EXPECT_EQ(support_.reports().size(), 2u);
}

TEST_F(SupportReportTest, WithoutAnAccountOrWhenTheAccountChangedUnderway) {
  Answer a = send();
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, refusal("ERR_NOT_AUTHENTICATED", "Нет входа"));

  // The account the report was taken for is no longer the one whose token can be had: the report is
  // not sent, neither to the old node nor with the other node's token.
  Node other;
  test::SimSupport other_support(other.sim);
  sign_in(other, "u2", std::nullopt);
  sign_in(node_, "u1", std::nullopt);  // active now, in memory and in the database
  ASSERT_TRUE(db_->activate(other.origin()));  // the database moves on underneath
  a = send();
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(report_requests(), 0u);
  EXPECT_TRUE(other_support.reports().empty());
}

TEST_F(SupportReportTest, TheNodesAnswerDecidesTheArchive) {
  sign_in(node_, "u1", std::nullopt);
  struct Case {
    std::uint16_t status;
    std::string body;
    std::uint16_t answered;
    json::Json expected;
    bool bundled;
  };
  const Case cases[] = {
      {200, R"({"id":42})", 200, {{"desktopBundleAttached", false}, {"id", 42}}, false},
      {200, R"({"id":null,"desktopBundleAttached":true})", 200, {{"desktopBundleAttached", false}, {"id", nullptr}},
       false},
      {201, R"([{"id":"r-9"}])", 200, json::Json::array({{{"id", "r-9"}}}), false},
      {202, "", 200, nullptr, false},
      {200, "not json", 200, nullptr, false},
      {200, R"({"id":"a/b ../c"})", 200, {{"desktopBundleAttached", true}, {"id", "a/b ../c"}}, true},
      {500, R"({"id":"r-1"})", 502, refusal("ERR_REMOTE_CREATE_FAILED", "Сервер не принял отчёт"), false},
      {404, "", 502, refusal("ERR_REMOTE_CREATE_FAILED", "Сервер не принял отчёт"), false},
  };
  for (const Case& c : cases) {
    support_.answer_create(std::pair{c.status, c.body});
    std::size_t before = support_.bundles().size();
    Answer a = send();
    EXPECT_EQ(a.status, c.answered) << c.body;
    if (c.expected.is_null()) {
      EXPECT_EQ(a.body, json::Json(nullptr)) << c.body;
    } else {
      EXPECT_EQ(a.body, c.expected) << c.body;
    }
    EXPECT_EQ(support_.bundles().size() - before, c.bundled ? 1u : 0u) << c.body;
  }
  // The id reached the node as one path segment.
  ASSERT_FALSE(support_.bundles().empty());
  EXPECT_EQ(support_.bundles().back().report_id, "a/b ../c");
  bool encoded = false;
  for (const auto& r : node_.sim.requests()) encoded = encoded || r.path == "/v1/support/reports/a%2Fb%20..%2Fc/bundle";
  EXPECT_TRUE(encoded);
}

TEST_F(SupportReportTest, AFailedUploadOrNoAnswerAtAll) {
  sign_in(node_, "u1", std::nullopt);
  support_.answer_bundle(500);
  Answer a = send();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.value("desktopBundleAttached", true), false);
  EXPECT_EQ(support_.bundles().size(), 1u) << "sent, and refused";

  // No log folder at all: the empty archive still goes.
  support_.answer_bundle(0);
  std::filesystem::remove_all(dir_ / "logs");
  a = send();
  EXPECT_EQ(a.body.value("desktopBundleAttached", false), true);
  ASSERT_EQ(support_.bundles().size(), 2u);
  EXPECT_EQ(support_.bundles().back().bytes.size(), 22u);

  node_.sim.refuse_connections();
  a = send();
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, refusal("ERR_REMOTE_UNREACHABLE", "Сервер не ответил"));
}

TEST_F(SupportReportTest, UpdateStatusNamesTheShell) {
  auto status = [&] { return answer_of(support::updates_status(*support_view(true))); };
  ::unsetenv("Q7_APP_VERSION");
  Answer a = status();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::Json({{"checkInFlight", false},
                                {"currentVersion", nullptr},
                                {"serverUrl", nullptr},
                                {"statusSource", "shell"},
                                {"updateAvailable", false}}));
  ::setenv("Q7_APP_VERSION", "", 1);
  sign_in(node_, "u1", std::nullopt);
  a = status();
  EXPECT_EQ(a.body["currentVersion"], "");
  EXPECT_EQ(a.body["serverUrl"], node_.origin());
  ::setenv("Q7_APP_VERSION", "2.4.1", 1);
  ASSERT_TRUE(sessions_->sign_in_local());
  a = status();
  EXPECT_EQ(a.body["currentVersion"], "2.4.1");
  EXPECT_EQ(a.body["serverUrl"], "local://this-computer");

  Answer action = answer_of(support::updates_action());
  EXPECT_EQ(action.status, 200);
  EXPECT_EQ(action.body,
            json::Json({{"action", "shell"}, {"message", "Обновления проверяет оболочка"}, {"success", false}}));
}

}  // namespace
}  // namespace q7::localapi::fixture
