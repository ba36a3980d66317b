/*
 * Reads the stored accounts of an SQLite database and builds a JSON profile and workspace list for
 * them. read_accounts first collects the auth_data rows, then has read_profile look up the users
 * row of an account that has a user id, and read_profile in turn calls read_workspaces. Optional
 * tables and columns are probed before they are queried: a missing table gives an empty result, a
 * missing optional column is selected as null. The column numbers passed to row.get follow the
 * order of the select lists below, so the two must change together. A database error on auth_data
 * fails the whole read, while one in a profile costs only that account its profile and workspaces.
 */
#include "migrate/accounts.h"

#include "kernel/text.h"

#include <fmt/format.h>

#include <tuple>

namespace q7::migrate {

namespace db = kernel::db;
using kernel::json::Json;

namespace {

// Matches tables only, so a view of the same name counts as absent.
constexpr std::string_view kTableExists = "select 1 from sqlite_master where type='table' and name=?1";
// The table name is formatted in, not bound, so it must not contain a double quote; the calls in
// this file pass literals.
constexpr std::string_view kTableInfo = "pragma table_info(\"{}\")";
// The named columns are required: without one of them the statement does not prepare and
// read_accounts fails. The slot takes the refresh token column or null, read as column 5.
constexpr std::string_view kSelectAccounts = "select server_url, login, userId, token, authenticated, {} from auth_data";
// The eight slots become columns 3 to 10, in the order of the name list in read_profile:
// display_name is 3, isDarkMode 8, createdat 10.
constexpr std::string_view kSelectProfile =
    "select id, email, name, {}, {}, {}, {}, {}, {}, {}, {} from users where id = ?1";
// Using exists instead of a join lists a workspace once even when the user has several membership
// rows for it. Ids are compared without surrounding spaces, and a null deleted mark counts as not
// deleted.
constexpr std::string_view kMembershipFilter =
    "and exists (select 1 from user_workspace_membership m where trim(m.workspace_id) = trim(w.id)\n"
    "               and trim(m.user_id) = ?1 and coalesce(m.deleted, 0) = 0)";
// Keeps ?1 in the statement so that the same bind works without a membership table. The bound id
// is text and never null, so the condition holds for every row and the workspaces not marked
// deleted are all returned.
constexpr std::string_view kNoMembershipFilter = "and ?1 is not null";
// The first three slots are columns 2 to 4, the fourth is the membership filter and the last the
// sort key.
constexpr std::string_view kSelectWorkspaces =
    "select w.id, w.name, {}, {}, {} from workspaces w where coalesce(w.is_deleted, 0) = 0 {} order by {}";

// The column between double quotes when the table has it, else the bare word null.
db::Result<std::string> optional_column(db::Connection& conn, std::string_view table, std::string_view column,
                                        std::string_view prefix = {}) {
  // The probe matters because SQLite may read an unknown name in double quotes as a string
  // literal: a missing "lang" would then yield the text lang instead of null.
  auto has = has_column(conn, table, column);
  if (!has) return std::unexpected(std::move(has.error()));
  if (!*has) return std::string("null");
  // With the prefix "w." and the column icon this gives w."icon".
  return fmt::format("{}\"{}\"", prefix, column);
}

// A stored boolean: true only for a non-zero integer.
db::Result<bool> stored_flag(const db::Row& row, int index) {
  auto v = row.get<std::optional<std::int64_t>>(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(0) != 0;
}

// An empty stored token becomes none, so callers have one form of "no token" to check.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string trimmed(std::string_view s) {
  return std::string(kernel::text::trim_white(s));
}

Json text_or(const std::optional<std::string>& v, Json fallback) {
  return v ? Json(*v) : fallback;
}

// "createdat" as text: text as stored, an integer as its digits, a real number or a blob as "".
Json created_at_text(const db::Row& row, int index) {
  // The type is tested first, so each get below asks for the type the column holds and its result
  // is used without an error check.
  switch (row.column_type(index)) {
    case db::ColumnType::Null:
      return nullptr;
    case db::ColumnType::Text:
      return Json(*row.get<std::string>(index));
    case db::ColumnType::Integer:
      return Json(std::to_string(*row.get<std::int64_t>(index)));
    default:
      return Json("");
  }
}

// The profile and the workspaces of one account; none when the user has no row.
db::Result<std::optional<std::pair<Json, Json>>> read_profile(db::Connection& conn, std::string_view user_id) {
  auto users = table_exists(conn, "users");
  if (!users) return std::unexpected(std::move(users.error()));
  // A missing users table is treated like a missing user: no profile and no error.
  if (!*users) return std::nullopt;
  std::vector<std::string> cols;
  // The order is fixed by the slots of kSelectProfile; a name added or moved here shifts the
  // column numbers read below.
  for (std::string_view c : {"display_name", "first_name", "last_name", "nickname", "lang", "isDarkMode",
                             "active_workspace_id", "createdat"}) {
    auto expr = optional_column(conn, "users", c);
    if (!expr) return std::unexpected(std::move(expr.error()));
    cols.push_back(std::move(*expr));
  }
  const std::string sql =
      fmt::format(fmt::runtime(kSelectProfile), cols[0], cols[1], cols[2], cols[3], cols[4], cols[5], cols[6], cols[7]);
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind(1, trimmed(user_id)); !b) return std::unexpected(std::move(b.error()));
  auto has_row = st->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  // Only the first matching row is used.
  if (!*has_row) return std::nullopt;
  const db::Row row = st->row();

  auto id_raw = row.get<std::string>(0);
  if (!id_raw) return std::unexpected(std::move(id_raw.error()));
  const std::string id = trimmed(*id_raw);
  std::optional<std::string> texts[9];
  // email, name, display_name, first_name, last_name, nickname, lang; then active_workspace_id.
  const int text_cols[] = {1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < 7; ++i) {
    auto v = row.get<std::optional<std::string>>(text_cols[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    texts[i] = std::move(*v);
  }
  auto dark = stored_flag(row, 8);
  if (!dark) return std::unexpected(std::move(dark.error()));
  auto active = row.get<std::optional<std::string>>(9);
  if (!active) return std::unexpected(std::move(active.error()));
  Json created = created_at_text(row, 10);
  // The names are references into texts, in the order of text_cols, so texts must stay unchanged
  // while they are in use.
  const auto& [email, name, display, first, last, nickname, lang] =
      std::tie(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6]);
  // Releases the statement before the connection is queried again. The row came from it, so
  // whatever is needed has been copied out above.
  st = {};

  auto workspaces = read_workspaces(conn, id);
  if (!workspaces) return std::unexpected(std::move(workspaces.error()));

  // The stored active workspace counts only if it is among those just read; otherwise the first in
  // the list takes its place. With w1 and w2 in the list, a stored w2 is kept and a stored w9
  // becomes w1. With an empty list the result is null.
  Json active_id = nullptr;
  if (*active) {
    const std::string wanted = trimmed(**active);
    for (const auto& w : *workspaces) {
      if (w["workspaceId"].is_string() && w["workspaceId"].get<std::string>() == wanted) active_id = wanted;
    }
  }
  if (active_id.is_null() && !workspaces->empty() && (*workspaces)[0]["workspaceId"].is_string()) {
    active_id = (*workspaces)[0]["workspaceId"];
  }

  // A display_name of only white space falls back to name, and to "" when that is null too. A
  // usable one is kept as stored, untrimmed.
  std::string display_name;
  if (display && !kernel::text::trim_white(*display).empty()) {
    display_name = *display;
  } else if (name) {
    display_name = *name;
  }
  // Values without a column in the query are fixed constants. The nickname falls back to the
  // display name only when it is null; an empty one stays empty.
  Json profile = {
      {"id", id},
      {"name", name.value_or("")},
      {"displayName", display_name},
      {"email", email.value_or("")},
      {"nickname", nickname ? *nickname : display_name},
      {"username", nullptr},
      {"firstName", text_or(first, nullptr)},
      {"lastName", text_or(last, nullptr)},
      {"profilePicture", {{"url", ""}}},
      {"workspaces", *workspaces},
      {"activeWorkspaceId", active_id},
      {"passwordSet", true},
      {"createdAt", created},
      {"plan", "PAID"},
      {"lang", lang.value_or("ru")},
      {"darkMode", *dark},
      {"metaData", "{}"},
      {"mood", nullptr},
      {"timeZone", nullptr},
      {"twoFactorEnabled", false},
      {"mode", "SERVER"},
      {"connected", "server"},
      {"lastSeenAt", nullptr},
      {"lastSeenVisibility", "CONTACTS"},
      {"primaryMediaId", nullptr},
      {"profileMedia", Json::array()},
      {"profileRef", fmt::format("user:{}", id)},
      {"profileSetup",
       {{"policyVersion", "1"},
        {"required", Json::array()},
        {"missing", Json::array()},
        {"completed", true},
        {"completedAt", nullptr}}},
      {"profileVersion", 1},
      {"taskCalendarFeed", nullptr},
      {"usernameCanonical", nullptr},
      {"usernameDiscoverability", "NOBODY"},
  };
  // The profile already holds its own copy of the list, so the original can be moved out as the
  // second half of the pair.
  return std::pair{std::move(profile), std::move(*workspaces)};
}

}  // namespace

db::Result<bool> table_exists(db::Connection& conn, std::string_view table) {
  auto st = conn.prepare(kTableExists);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind(1, table); !b) return std::unexpected(std::move(b.error()));
  // The result of step is the answer: true when a row came back, false when none did.
  return st->step();
}

db::Result<bool> has_column(db::Connection& conn, std::string_view table, std::string_view column) {
  auto st = conn.prepare(fmt::format(fmt::runtime(kTableInfo), table));
  if (!st) return std::unexpected(std::move(st.error()));
  bool found = false;
  auto ok = st->for_each([&](const db::Row& row) -> db::Result<void> {
    // Column 1 of table_info is the column's name.
    auto name = row.get<std::string>(1);
    if (!name) return std::unexpected(std::move(name.error()));
    // The comparison is case-sensitive, unlike SQLite's own name lookup, so isDarkMode and
    // isdarkmode are different here.
    if (*name == column) found = true;
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return found;
}

db::Result<Json> read_workspaces(db::Connection& conn, std::string_view user_id) {
  Json out = Json::array();
  auto exists = table_exists(conn, "workspaces");
  if (!exists) return std::unexpected(std::move(exists.error()));
  // Without the table the answer is an empty array, which read_profile accepts as a user without
  // workspaces.
  if (!*exists) return out;
  auto membership = table_exists(conn, "user_workspace_membership");
  if (!membership) return std::unexpected(std::move(membership.error()));
  std::vector<std::string> cols;
  for (std::string_view c : {"icon", "created_by", "storageLimitGb", "createdAt"}) {
    auto expr = optional_column(conn, "workspaces", c, "w.");
    if (!expr) return std::unexpected(std::move(expr.error()));
    cols.push_back(std::move(*expr));
  }
  // cols[3], the creation time, goes in last because it only sorts and is not selected. If the
  // column is missing, the query orders by null, which leaves the order open.
  const std::string sql = fmt::format(fmt::runtime(kSelectWorkspaces), cols[0], cols[1], cols[2],
                                      *membership ? kMembershipFilter : kNoMembershipFilter, cols[3]);
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto ok = st->for_each(
      [&](const db::Row& row) -> db::Result<void> {
        auto id = row.get<std::string>(0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto name = row.get<std::optional<std::string>>(1);
        if (!name) return std::unexpected(std::move(name.error()));
        auto icon = row.get<std::optional<std::string>>(2);
        if (!icon) return std::unexpected(std::move(icon.error()));
        auto creator = row.get<std::optional<std::string>>(3);
        if (!creator) return std::unexpected(std::move(creator.error()));
        auto limit = row.get<std::optional<std::int64_t>>(4);
        if (!limit) return std::unexpected(std::move(limit.error()));
        // The workspace id is trimmed because read_profile compares it with a trimmed active id.
        // Only the limit in GB comes from the database, with null as 0; the other storage figures
        // and the member count are constants.
        out.push_back(Json{
            {"workspaceId", trimmed(*id)},
            {"workspaceName", name->value_or("")},
            {"workspaceIcon", icon->value_or("")},
            {"invitation", nullptr},
            {"plan", "PAID"},
            {"storageLimitGb", limit->value_or(0)},
            {"storageLimitKb", 0},
            {"storageUsedKb", 0},
            {"storageAvailableKb", 0},
            {"createdBy", *creator ? Json(trimmed(**creator)) : Json(nullptr)},
            {"storageByCategory", Json::array()},
            {"totalMembers", 1},
            {"workspaceAlias", ""},
        });
        return {};
      },
      trimmed(user_id));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<std::vector<LegacyAccount>> read_accounts(db::Connection& conn) {
  std::vector<LegacyAccount> accounts;
  auto exists = table_exists(conn, "auth_data");
  if (!exists) return std::unexpected(MigrateError::from_db(exists.error()));
  // A database without auth_data has no accounts to read, which is a success with an empty list.
  if (!*exists) return accounts;
  // Serves only as a test for the column. A column that exists comes back in double quotes, so the
  // result can equal the bare word null only when it is missing.
  auto refresh = optional_column(conn, "auth_data", "refresh_token");
  if (!refresh) return std::unexpected(MigrateError::from_db(refresh.error()));
  // The bare column name, as the earlier product wrote it.
  const std::string refresh_col = *refresh == "null" ? "null" : "refresh_token";
  auto st = conn.prepare(fmt::format(fmt::runtime(kSelectAccounts), refresh_col));
  if (!st) return std::unexpected(MigrateError::from_db(st.error()));
  // A row that cannot be read stops the loop, and the accounts gathered so far are dropped with
  // the error.
  auto ok = st->for_each([&](const db::Row& row) -> db::Result<void> {
    LegacyAccount a;
    auto server = row.get<std::string>(0);
    if (!server) return std::unexpected(std::move(server.error()));
    auto login = row.get<std::string>(1);
    if (!login) return std::unexpected(std::move(login.error()));
    auto user = row.get<std::optional<std::string>>(2);
    if (!user) return std::unexpected(std::move(user.error()));
    auto token = row.get<std::optional<std::string>>(3);
    if (!token) return std::unexpected(std::move(token.error()));
    auto authenticated = stored_flag(row, 4);
    if (!authenticated) return std::unexpected(std::move(authenticated.error()));
    auto refresh_token = row.get<std::optional<std::string>>(5);
    if (!refresh_token) return std::unexpected(std::move(refresh_token.error()));
    a.server_url = std::move(*server);
    a.login = std::move(*login);
    a.user_id = std::move(*user);
    a.token = non_empty(std::move(*token));
    a.refresh_token = non_empty(std::move(*refresh_token));
    a.authenticated = *authenticated;
    accounts.push_back(std::move(a));
    return {};
  });
  if (!ok) return std::unexpected(MigrateError::from_db(ok.error()));
  // The auth_data statement is released before the profile queries use the same connection; that
  // is why the accounts are collected first and completed in a second pass.
  st = {};
  for (auto& a : accounts) {
    // An account without a user id stays in the list, only without profile and workspaces.
    if (!a.user_id) continue;
    auto profile = read_profile(conn, *a.user_id);
    // A failed read and a missing user are handled alike: the account keeps its login and tokens,
    // and the loop goes on with the next one.
    if (!profile || !*profile) continue;
    a.profile = std::move((*profile)->first);
    a.workspaces = std::move((*profile)->second);
  }
  return accounts;
}

}  // namespace q7::migrate
