// The numbers and fixed texts of the support report and the update status routes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::localapi::support {

// Each log file gives at most its last 2 MiB to the archive.
inline constexpr std::uint64_t kLogTailBytes = 2 * 1024 * 1024;
// Only files with exactly this extension are packed.
inline constexpr std::string_view kLogExtension = ".log";
// The program's own log folder inside the data folder; the shell may name a second one.
inline constexpr std::string_view kLogFolder = "logs";
inline constexpr std::string_view kShellLogDirVar = "Q7_SHELL_LOG_DIR";
// DOS date and time of every entry: 1980-01-01 00:00:00.
inline constexpr std::uint16_t kEntryDosDate = 0x0021;
inline constexpr std::uint16_t kEntryDosTime = 0;

// Words that mark a line as one that may carry a credential (ASCII lower case); the last one is the
// opening of a PEM block.
inline constexpr std::string_view kSensitiveWords[] = {
    "token",     "password", "passwd", "bearer",  "cookie",  "secret",  "authorization",
    "eyj",       "signature", "x-amz-", "api_key", "api-key", "apikey", "-----begin",
};

// Secret values shorter than this are not looked for in log lines (every line would match); a local
// session id is this many lower-case hex digits.
inline constexpr std::size_t kSecretMinLength = 8;
inline constexpr std::size_t kSessionIdLength = 64;
// A window cookie's value is "<issued>.<nonce>.<mac>": decimal seconds, then this many lower-case hex
// digits each. Windows' cookies are not stored anywhere, so their shape is what gives them away.
inline constexpr std::size_t kWindowNonceLength = 32;
inline constexpr std::size_t kWindowMacLength = 64;

// The report route's query: the node's telemetry limit, 200 unless named.
inline constexpr std::string_view kTelemetryLimitKey = "telemetryLimit";
inline constexpr std::uint32_t kDefaultTelemetryLimit = 200;

// Node paths of the report and its archive.
inline constexpr std::string_view kReportsPath = "/v1/support/reports";
inline constexpr std::string_view kBundleFileName = "ostrel_desktop_support_{}.zip";
inline constexpr std::string_view kAttachedFlag = "desktopBundleAttached";

// Answers of the report route.
inline constexpr std::string_view kForbiddenText = "Forbidden";
inline constexpr std::string_view kLocalOnlyCode = "ERR_LOCAL_ONLY";
inline constexpr std::string_view kNotSignedInText = "Нет входа";
inline constexpr std::string_view kNotAuthenticatedCode = "ERR_NOT_AUTHENTICATED";
inline constexpr std::string_view kOfflineReportText = "Нет связи с сервером — отчёт отправится, когда она появится";
inline constexpr std::string_view kUnreachableCode = "ERR_REMOTE_UNREACHABLE";
inline constexpr std::string_view kNoAnswerText = "Сервер не ответил";
inline constexpr std::string_view kRefusedText = "Сервер не принял отчёт";
inline constexpr std::string_view kCreateFailedCode = "ERR_REMOTE_CREATE_FAILED";

// Update status: the shell's version comes from the environment; updates are the shell's business.
inline constexpr std::string_view kAppVersionVar = "Q7_APP_VERSION";
inline constexpr std::string_view kStatusSource = "shell";
inline constexpr std::string_view kUpdatesText = "Обновления проверяет оболочка";

}  // namespace q7::localapi::support
