/*
 * Decides what a request path means by comparing its segments with fixed patterns. One group of
 * functions answers yes or no for the proxy's tables, using segments_match and its "*" wildcard.
 * Another maps a method and path to a row naming a route and the ids taken from the path, choosing
 * a helper by the number of segments. A third judges whether segments may be sent on at all.
 * Nothing here keeps state, so the answers depend on the arguments alone, including the task key
 * test a caller passes in.
 */
#include "kernel/node_paths.h"

#include "kernel/text.h"
#include "kernel/uuid.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>

namespace q7::kernel::node_paths {
namespace {

using Segments = Target::Segments;

// --- The proxy's tables.

constexpr std::array<std::string_view, 32> kProxyReadable{
    "/v1/workspaces",
    "/v1/workspaces/*/first-week",
    "/v1/me",
    "/v1/me/contacts",
    "/v1/me/contacts/recommendations",
    "/v1/me/contacts/requests",
    "/v1/custom/workspaces/*/members",
    "/v1/notifications",
    "/v1/notifications/counts",
    "/v1/ui-prefs",
    "/v1/devices/list",
    "/v1/app-install/state",
    "/v1/mail-hosting/me",
    "/v1/capabilities",
    "/v1/esign/status",
    "/v1/integrations/*/status",
    "/v1/share-replies",
    "/v1/ui-prefs/*",
    "/v1/comments/tree2",
    "/v1/project/*/milestones",
    "/v1/project/task/*/activity",
    "/v1/project-tasks/*/meeting-origin",
    "/v1/workspaces/*/projects/*/fields/with-options",
    "/v1/attachments/by-parent",
    "/v1/access/items/*/inherit",
    "/v1/access/check",
    "/v1/access/workspaces/*/groups/detailed",
    "/v1/shared-with-me",
    "/v1/me/features",
    "/v1/continuity/projects/*",
    "/v1/continuity/workspaces/*/portfolio",
    "/v1/project/dashboard/activity",
};

struct MethodPattern {
  std::string_view method;
  std::string_view pattern;
};

constexpr std::array<MethodPattern, 2> kProxySilentWrites{{
    {"PUT", "/v1/ui-prefs/*"},
    {"POST", "/v1/object-context/open"},
}};

constexpr std::array<std::string_view, 7> kPublicPrefixes{
    "/v1/public/", "/v1/mode", "/v1/instance-config", "/envConfig", "/images/", "/auth/", "/desktop/health",
};

constexpr std::array<MethodPattern, 7> kDocsPaths{{
    {"POST", "/v1/attachments"},
    {"POST", "/v1/attachments/*/replace"},
    {"GET", "/v1/attachments/*/details"},
    {"GET", "/v1/attachments/*/content"},
    {"GET", "/v1/items/tree/*"},
    {"GET", "/v1/me"},
    {"GET", "/v1/capabilities"},
}};

constexpr std::array<std::string_view, 3> kNodeAnswerPaths{"/v1/me", "/v1/capabilities", "/v1/items/tree/*"};
constexpr std::array<std::string_view, 2> kUploadPaths{"/v1/attachments", "/v1/attachments/*/replace"};

// Segment by segment against a pattern after its leading "/" ("*" any one segment, an empty one too).
bool segments_match(std::string_view pattern, Segments have) {
  // Without this the leading "/" would give an empty first part, and "/v1/me" would ask for three
  // segments instead of two.
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  std::size_t i = 0;
  for (;;) {
    const std::size_t slash = pattern.find('/');
    const std::string_view part = pattern.substr(0, slash);
    if (i >= have.size() || (part != "*" && part != have[i])) return false;
    ++i;
    // The last part must also use up the last segment, so a pattern does not match paths that go
    // on below it.
    if (slash == std::string_view::npos) return i == have.size();
    pattern.remove_prefix(slash + 1);
  }
}

// The proxy's paths keep their leading "/" (one is the origin form's own) and drop trailing ones.
bool proxy_matches(std::string_view pattern, const Target& target) {
  return segments_match(pattern, target.without_trailing());
}

// --- The offline rows.

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool parses_as_uuid(std::string_view s) {
  return parse_uuid(s).has_value();
}

ReadMatch read(ReadRoute route, std::string_view id = {}, std::string_view word = {}) {
  // The id and word are copied into strings of their own, so a row may be built from a local such
  // as the decoded key in read4.
  return ReadMatch{route, std::string(id), std::string(word)};
}

WriteMatch write(WriteRoute route, std::string_view entity_type = {}, std::string_view id = {},
                 std::string_view word = {}, bool local_only = false) {
  return WriteMatch{route, std::string(entity_type), std::string(id), std::string(word), local_only};
}

WriteMatch local_write(WriteRoute route, std::string_view entity_type = {}, std::string_view id = {},
                       std::string_view word = {}) {
  return write(route, entity_type, id, word, true);
}

// Rows for v1/a/b, tried from top to bottom. A fixed word in the second place has to come before
// the row that takes any id there: "folders/search" and "attachments/by-parent" would otherwise be
// read as a folder and an attachment with those ids.
std::optional<ReadMatch> read3(std::string_view a, std::string_view b) {
  if (a == "disk" && b == "search") return read(ReadRoute::Search);
  if (a == "pages" && b != "search" && b != "ui") return read(ReadRoute::PageDetail, b);
  if (a == "access" && b == "roles") return read(ReadRoute::AccessRoles);
  if (a == "folders" && b == "search") return read(ReadRoute::Search);
  if (a == "folders") return read(ReadRoute::Folder, b);
  if (a == "comments" && b == "tree2") return read(ReadRoute::CommentsTree);
  if (a == "disk-guard" && b == "incidents") return read(ReadRoute::DiskGuardIncidents);
  if (a == "attachments" && b == "by-parent") return read(ReadRoute::AttachmentsByParent);
  if (a == "attachments") return read(ReadRoute::AttachmentFile, b);
  if (one_of(a, {"task-tags", "task-types", "item-statuses", "sprint-priorities"}) && b == "by-parent") {
    // The four dictionaries share one route; the word tells which of them was asked for.
    return read(ReadRoute::ByParentDictionary, {}, a);
  }
  if (a == "forms" && parses_as_uuid(b)) return read(ReadRoute::FormRead, b);
  // These words begin longer paths or name actions under "project", so they are not taken for a
  // project's id.
  if (a == "project" && !one_of(b, {"sprint", "task", "save", "milestone", "dashboard", "migration"})) {
    return read(ReadRoute::ProjectDetail, b);
  }
  return std::nullopt;
}

// Rows for v1/a/b/c. As in read3 the order matters, most of all under project/task, where the
// final row accepts whatever the rows before it left.
std::optional<ReadMatch> read4(std::string_view a, std::string_view b, std::string_view c, TaskKeyTest is_task_key) {
  if (a == "items" && b == "tree") return read(ReadRoute::ItemsTree, c);
  if (a == "pages" && b == "workspace") return read(ReadRoute::WorkspacePages, c);
  if (a == "pages" && c == "meeting-model") return read(ReadRoute::MeetingModel, b);
  if (a == "forms" && parses_as_uuid(b) && one_of(c, {"uiConfig", "editorConfig"})) {
    return read(ReadRoute::FormRead, b, c);
  }
  if (a == "folders" && c == "contents") return read(ReadRoute::FolderContents, b);
  if (a == "project" && b == "task") {
    // Before the key test and the detail row, so that "by-key" itself is not looked up as a task.
    if (c == "by-key") return read(ReadRoute::TaskByKeyQuery);
    if (is_task_key(c)) return read(ReadRoute::TaskByKeyPath, c);
    // The interface sends a key of non-ASCII letters percent-encoded; its lookup takes the key itself.
    if (c.find('%') != std::string_view::npos) {
      // A "+" in a path is an ordinary character, so it is kept rather than turned into a space.
      // The decoded text is used only if it passes the key test; otherwise the segment goes on
      // below as it was sent.
      std::string key = text::percent_decode(c, text::Plus::Keep);
      if (is_task_key(key)) return read(ReadRoute::TaskByKeyPath, key);
    }
    // Words of the task collection, not ids: they get no row here.
    if (one_of(c, {"list", "bulk"})) return std::nullopt;
    return read(ReadRoute::TaskDetail, c);
  }
  if (a == "favorites" && b == "workspace") return read(ReadRoute::Favorites, c);
  if (a == "attachments" && c == "content") return read(ReadRoute::AttachmentFile, b);
  return std::nullopt;
}

// Rows for v1/a: only POST has any at this length, and none of them carries an id.
std::optional<WriteMatch> write2(std::string_view m, std::string_view a) {
  if (m != "POST") return std::nullopt;
  if (a == "flow") return local_write(WriteRoute::CreateFlow);
  if (a == "forms") return write(WriteRoute::CreateForm);
  if (a == "folders") return write(WriteRoute::CreateFolder);
  if (a == "project") return local_write(WriteRoute::CreateProject);
  if (a == "task-tags") return local_write(WriteRoute::CreateTag);
  if (a == "attachments") return write(WriteRoute::Upload);
  if (a == "comments") return write(WriteRoute::CommentCreate);
  if (a == "favorites") return local_write(WriteRoute::FavoriteAdd);
  if (a == "search") return write(WriteRoute::Search);
  return std::nullopt;
}

std::optional<WriteMatch> write3(std::string_view m, std::string_view a, std::string_view b) {
  // The POST branch below returns in every case, so the rows after it see just PUT, PATCH and
  // DELETE, the other methods offline_write_row lets through.
  const bool put_patch = m == "PUT" || m == "PATCH";
  if (m == "POST") {
    if (a == "forms" && b == "ui") return write(WriteRoute::CreateForm);
    if (a == "pages" && b == "ui") return write(WriteRoute::CreatePage);
    if (a == "project" && b == "task") return write(WriteRoute::CreateTask);
    if (one_of(a, {"task-types", "sprint-priorities", "item-statuses"}) && b == "batch") {
      // One route serves the three dictionaries, told apart by the word.
      return local_write(WriteRoute::DictBatch, {}, {}, a);
    }
    return std::nullopt;
  }
  if (put_patch && a == "attachments") return write(WriteRoute::Update, "ATTACHMENT", b);
  if (put_patch && a == "folders") return write(WriteRoute::Update, "FOLDER", b);
  if (m == "DELETE" && a == "attachments") return write(WriteRoute::Delete, "ATTACHMENT", b);
  if (m == "DELETE" && a == "folders") return write(WriteRoute::Delete, "FOLDER", b);
  if (put_patch && a == "pages" && b != "ui") return write(WriteRoute::Replay, "PAGE", b);
  if (m == "DELETE" && a == "pages") return write(WriteRoute::Replay, "PAGE", b);
  // No method is tested: by this point it can be PUT, PATCH or DELETE, and all three are replayed
  // alike. A method newly admitted by offline_write_row would land here as well.
  if (a == "forms" && parses_as_uuid(b)) return write(WriteRoute::Replay, "FORM", b);
  if ((m == "PATCH" || m == "DELETE") && a == "flow") return local_write(WriteRoute::Replay, "FLOW", b);
  // "restore" in the id's place is not a comment's id, so a PUT to it gets no row.
  if (m == "PUT" && a == "comments" && b != "restore") return write(WriteRoute::CommentWrite, {}, b);
  if (m == "DELETE" && a == "comments") return write(WriteRoute::CommentWrite, {}, b);
  if (m == "DELETE" && a == "favorites") return local_write(WriteRoute::FavoriteRemove, {}, b);
  return std::nullopt;
}

std::optional<WriteMatch> write4(std::string_view m, std::string_view a, std::string_view b, std::string_view c) {
  if (m == "POST") {
    if (a == "attachments" && c == "duplicate") return write(WriteRoute::AttachmentDuplicate, {}, b);
    if (a == "attachments" && c == "restore") return write(WriteRoute::Restore, {}, b);
    if (a == "project" && b == "save" && c == "sprint") return local_write(WriteRoute::CreateSprint);
    if (a == "project" && b == "dashboard" && c == "statistics") return write(WriteRoute::DashboardStatistics);
    return std::nullopt;
  }
  // Like the forms row in write3 this takes PUT, PATCH and DELETE alike, relying on the POST
  // branch above and the method check in offline_write_row. "bulk" and "list" are words of the
  // collection, not task ids.
  if (a == "project" && b == "task" && !one_of(c, {"bulk", "list"})) {
    return write(WriteRoute::Replay, "PROJECTTASK", c);
  }
  if (m == "PUT" && a == "comments" && one_of(c, {"accept", "reject"})) {
    return write(WriteRoute::CommentWrite, {}, b);
  }
  if (m == "PATCH" && a == "attachments" && c == "move") return write(WriteRoute::AttachmentMove, {}, b);
  if (m == "PATCH" && a == "attachments" && c == "rename") return write(WriteRoute::AttachmentRename, {}, b);
  if (m == "PATCH" && a == "pages" && c == "draftContent") return write(WriteRoute::Replay, "PAGE", b);
  if (m == "PATCH" && a == "flow" && c == "graph") return local_write(WriteRoute::Replay, "FLOW", b);
  // Here the id is the last segment, after the fixed "items", unlike the rows above that take it
  // from the middle.
  if (m == "DELETE" && a == "workspaces" && b == "items") return write(WriteRoute::WorkspaceItemDelete, {}, c);
  return std::nullopt;
}

std::optional<WriteMatch> write5(std::string_view m, std::string_view a, std::string_view b, std::string_view c,
                                 std::string_view d) {
  if (m == "POST" && a == "project" && b == "task" && c == "list" && d == "smart") return write(WriteRoute::TaskList);
  if (m == "POST" && a == "project" && b == "task" && c == "bulk" && one_of(d, {"update", "delete"})) {
    // The word carries which bulk action was asked for, "update" or "delete".
    return write(WriteRoute::TaskBulk, {}, {}, d);
  }
  // Shares its route with POST attachments/<id>/restore in write4; both rows hold only the id.
  if (m == "PUT" && a == "workspaces" && b == "items" && d == "restore") return write(WriteRoute::Restore, {}, c);
  return std::nullopt;
}

// --- The follow-up's own id test: 8-4-4-4-12 hexadecimal digits, nothing else.
bool uuid_shaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23; 32 digits and 4
    // dashes make the 36 characters checked above.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

// Every cached path is "/v1/<word>/...": a path is held only against the patterns of its own word,
// not walked through all of them (most forwarded calls match none).
constexpr std::string_view kVersionPrefix = "/v1/";
// proxy_readable compares the first word literally, so a pattern with "*" there would never match.
// The build fails on such an entry instead.
static_assert(std::ranges::all_of(kProxyReadable, [](std::string_view p) {
  return p.starts_with(kVersionPrefix) && p.size() > kVersionPrefix.size() && p[kVersionPrefix.size()] != '*' &&
         p[kVersionPrefix.size()] != '/';
}));

// Each readable path's first segment after the version: asked for every forwarded call, most of
// which match none, so a path is compared whole only with those of its own first segment.
constexpr std::array<std::string_view, kProxyReadable.size()> kProxyReadableWords = [] {
  std::array<std::string_view, kProxyReadable.size()> words{};
  for (std::size_t i = 0; i < kProxyReadable.size(); ++i) {
    const std::string_view rest = kProxyReadable[i].substr(kVersionPrefix.size());
    // "/v1/me/contacts" gives "me". For "/v1/me" find() returns npos and substr takes all that is
    // left, again "me".
    words[i] = rest.substr(0, rest.find('/'));
  }
  return words;
}();

bool proxy_readable(const Target& target) {
  const Segments have = target.without_trailing();
  // The size test comes first because the word is read from have[1].
  if (have.size() < 2 || have[0] != "v1") return false;
  const std::string_view word = have[1];
  for (std::size_t i = 0; i < kProxyReadable.size(); ++i) {
    // The word only narrows the candidates. Entries with the same word, such as the several under
    // "me", are still compared whole until one matches.
    if (kProxyReadableWords[i] == word && segments_match(kProxyReadable[i], have)) return true;
  }
  return false;
}

bool proxy_silent_write(std::string_view method, const Target& target) {
  // Method and pattern must match in the same entry, so a POST to a path listed under PUT is not
  // found. The method is compared exactly, in upper case.
  return std::any_of(kProxySilentWrites.begin(), kProxySilentWrites.end(),
                     [&](const MethodPattern& w) { return w.method == method && proxy_matches(w.pattern, target); });
}

bool public_path(std::string_view path) {
  return std::any_of(kPublicPrefixes.begin(), kPublicPrefixes.end(),
                     [&](std::string_view p) { return path.starts_with(p); });
}

bool docs_path(std::string_view method, const Target& target) {
  return std::any_of(kDocsPaths.begin(), kDocsPaths.end(),
                     [&](const MethodPattern& d) { return d.method == method && proxy_matches(d.pattern, target); });
}

bool node_answer_path(const Target& target) {
  // The method plays no part here or in upload_path; a caller that cares about it has to test it
  // separately.
  return std::any_of(kNodeAnswerPaths.begin(), kNodeAnswerPaths.end(),
                     [&](std::string_view p) { return proxy_matches(p, target); });
}

bool upload_path(const Target& target) {
  return std::any_of(kUploadPaths.begin(), kUploadPaths.end(),
                     [&](std::string_view p) { return proxy_matches(p, target); });
}

namespace {

// Takes an unsigned char on purpose: where char is signed, the bytes of a non-ASCII letter would
// be negative and count as below 0x20.
bool control_byte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether a text holds a "%" with two hexadecimal digits after it.
bool holds_escape(std::string_view text) {
  // The search resumes one byte after each "%", not three, so "%%41" is found: the first "%" has
  // no two digits after it, the second does. The length test keeps both reads inside the text.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (text.size() - at >= 3 && std::isxdigit(static_cast<unsigned char>(text[at + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(text[at + 2])) != 0) {
      return true;
    }
  }
  return false;
}

bool holds_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return control_byte(static_cast<unsigned char>(c)); });
}

}  // namespace

// Judges a segment both as it is written and as it reads after one decoding, since the receiver
// may act on either form. Dot segments, separators and control characters are refused in both. An
// empty segment passes, so callers that need a value must test for that themselves, as id_segment
// does.
bool sendable_segment(std::string_view segment) {
  if (segment.find_first_of(";\\") != std::string_view::npos || holds_control(segment)) return false;
  // Most segments hold no escape and are settled without a copy.
  if (segment.find('%') == std::string_view::npos) return segment != "." && segment != "..";
  // Decoding brings out what the first test could not see: "%2e%2e" becomes ".." and "a%2Fb"
  // becomes "a/b", which would be two segments.
  const std::string decoded = text::percent_decode(segment, text::Plus::Keep);
  if (decoded == "." || decoded == "..") return false;
  if (decoded.find_first_of("/\\;") != std::string::npos || holds_control(decoded)) return false;
  // An escape left after one decoding would change meaning if decoded again: "%252e" becomes "%2e"
  // and is refused. A lone "%25" becomes "%", with no digits after it, and passes.
  return !holds_escape(decoded);
}

bool sendable_path(const Target& target) {
  // A single refused segment refuses the path; a path without segments passes.
  return std::all_of(target.segments().begin(), target.segments().end(),
                     [](std::string_view segment) { return sendable_segment(segment); });
}

bool id_segment(std::string_view id) {
  // "%" is not among the marks, so an id with an escape is refused before sendable_segment sees
  // it. That call is still needed for "." and "..", which consist of allowed characters.
  constexpr std::string_view kMarks = "-._~!$&'()*+,=:@";
  const bool plain = std::all_of(id.begin(), id.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
  // all_of is true for an empty id, hence the separate test.
  return !id.empty() && plain && sendable_segment(id);
}

bool pref_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/ui-prefs/";
  if (!path.starts_with(kPrefix)) return false;
  std::string_view key = path.substr(kPrefix.size());
  // Exactly one segment must follow the prefix: "/v1/ui-prefs/theme" is accepted, "/v1/ui-prefs/"
  // and "/v1/ui-prefs/a/b" are not.
  return !key.empty() && key.find('/') == std::string_view::npos;
}

// Recognises the path of one task, page or form and gives its type and id. The method is not
// looked at, and the id is not checked beyond the few fixed words that can stand in its place.
std::optional<DetailPath> detail_read(const Target& target) {
  const Segments s = target.inner(true);
  if (s.size() == 4 && s[0] == "v1" && s[1] == "project" && s[2] == "task" && s[3] != "bulk") {
    return DetailPath{"PROJECTTASK", s[3]};
  }
  if (s.size() == 3 && s[0] == "v1" && s[1] == "pages" && !one_of(s[2], {"workspace", "search", "ui"})) {
    return DetailPath{"PAGE", s[2]};
  }
  if (s.size() == 3 && s[0] == "v1" && s[1] == "forms") return DetailPath{"FORM", s[2]};
  return std::nullopt;
}

// Adds two paths to those of detail_read: the comments tree and a task's activity. Neither is an
// entity of its own, so detail_read gives no type and id for them.
bool amended_from_local(const Target& target) {
  if (detail_read(target)) return true;
  const Segments s = target.inner(true);
  if (s.size() == 3 && s[0] == "v1" && s[1] == "comments" && s[2] == "tree2") return true;
  return s.size() == 5 && s[0] == "v1" && s[1] == "project" && s[2] == "task" && s[4] == "activity";
}

std::optional<ReadMatch> offline_read_row(std::string_view method, const Target& target, TaskKeyTest is_task_key) {
  if (method != "GET") return std::nullopt;
  const Segments s = target.inner(false);
  // Besides ruling out lengths that have no row, the lower bound makes s[0] to s[2] readable. Six
  // segments get through and end in the default case.
  if (s.size() < 3 || s.size() > 7 || s[0] != "v1") return std::nullopt;
  // The count picks the helper, so read3 and read4 receive exactly the segments they name and need
  // no bounds checks.
  switch (s.size()) {
    case 3:
      return read3(s[1], s[2]);
    case 4:
      return read4(s[1], s[2], s[3], is_task_key);
    case 5:
      if (s[1] == "items" && s[2] == "tree" && s[4] == "path") return read(ReadRoute::ItemPath, s[3]);
      return std::nullopt;
    case 7:
      if (s[1] == "workspaces" && s[2] == "items" && s[3] == "hierarchy" && s[4] == "tree" && s[5] == "multiple") {
        return read(ReadRoute::Hierarchy, s[6]);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<WriteMatch> offline_write_row(std::string_view method, const Target& target) {
  // write3 and write4 depend on this list, as some of their rows test no method. Extending it
  // means going through those rows first.
  if (!one_of(method, {"POST", "PUT", "PATCH", "DELETE"})) return std::nullopt;
  const Segments s = target.inner(false);
  if (s.size() < 2 || s.size() > 5 || s[0] != "v1") return std::nullopt;
  switch (s.size()) {
    case 2:
      return write2(method, s[1]);
    case 3:
      return write3(method, s[1], s[2]);
    case 4:
      return write4(method, s[1], s[2], s[3]);
    // Only five segments can arrive here, given the bounds above, so s[4] exists.
    default:
      return write5(method, s[1], s[2], s[3], s[4]);
  }
}

// Names the entity a PUT or PATCH changes. It is narrower than offline_write_row: DELETE and POST
// give none, and so do comments, flows and the move and rename actions on attachments.
std::optional<WriteTarget> op_target_from_path(std::string_view method, const Target& target) {
  const bool put = method == "PUT";
  const bool patch = method == "PATCH";
  if (!put && !patch) return std::nullopt;
  const Segments s = target.inner(true);
  auto changed = [](std::string_view type, std::string_view id, bool draft) {
    return WriteTarget{std::string(type), std::string(id), draft};
  };
  if (s.size() == 3 && s[0] == "v1") {
    if (s[1] == "attachments") return changed("ATTACHMENT", s[2], false);
    if (s[1] == "folders") return changed("FOLDER", s[2], false);
    if (s[1] == "pages" && s[2] != "ui") return changed("PAGE", s[2], false);
    // Tested with uuid_shaped, not with parse_uuid as in the offline rows, so only the
    // 36-character form with dashes counts.
    if (s[1] == "forms" && uuid_shaped(s[2])) return changed("FORM", s[2], false);
  }
  if (s.size() == 4 && s[0] == "v1" && s[1] == "project" && s[2] == "task" && s[3] != "bulk" && s[3] != "list") {
    return changed("PROJECTTASK", s[3], false);
  }
  // The one row with the draft flag set, and for PATCH alone: a PUT to the same path gives none.
  if (patch && s.size() == 4 && s[0] == "v1" && s[1] == "pages" && s[3] == "draftContent") {
    return changed("PAGE", s[2], true);
  }
  return std::nullopt;
}

// The way back from detail_read for the same three types: "PAGE" and "7" give "/v1/pages/7". The
// id goes in unchanged, so it must already be in the form a path segment needs.
std::optional<std::string> detail_path(std::string_view entity_type, std::string_view id) {
  std::string_view prefix;
  if (entity_type == "PROJECTTASK") {
    prefix = "/v1/project/task/";
  } else if (entity_type == "PAGE") {
    prefix = "/v1/pages/";
  } else if (entity_type == "FORM") {
    prefix = "/v1/forms/";
  } else {
    return std::nullopt;
  }
  return fmt::format("{}{}", prefix, id);
}

// Covers reading one sprint or one flow, two paths for which offline_read_row has no row.
std::optional<CreatedRow> created_read_row(std::string_view method, const Target& target) {
  if (method != "GET") return std::nullopt;
  const Segments s = target.inner(false);
  std::optional<CreatedRow> row;
  if (s.size() == 4 && s[0] == "v1" && s[1] == "project" && s[2] == "sprint") {
    row = CreatedRow{"SPRINT", s[3]};
  } else if (s.size() == 3 && s[0] == "v1" && s[1] == "flow") {
    row = CreatedRow{"FLOW", s[2]};
  }
  // The id is tested once for both shapes, so a fixed word in its place, as in
  // "/v1/project/sprint/list", gives none.
  if (!row || !parses_as_uuid(row->id)) return std::nullopt;
  return row;
}

std::optional<UploadRow> window_upload_row(std::string_view method, const Target& target) {
  if (method != "POST") return std::nullopt;
  const Segments s = target.inner(true);
  // A new upload has no attachment yet, so its row is left empty; the replace form below carries
  // the id of the attachment being replaced.
  if (s.size() == 2 && s[0] == "v1" && s[1] == "attachments") return UploadRow{};
  if (s.size() == 4 && s[0] == "v1" && s[1] == "attachments" && s[3] == "replace") return UploadRow{s[2]};
  return std::nullopt;
}

std::optional<std::string> attachment_download(const Target& target) {
  const Segments s = target.inner(false);
  const bool detail = s.size() == 3;
  const bool content = s.size() == 4 && s[3] == "content";
  // The length tests come first, so s[0] to s[2] are read only when there are at least three
  // segments. The details and the content of an attachment both give its id.
  if ((!detail && !content) || s[0] != "v1" || s[1] != "attachments") return std::nullopt;
  return s[2];
}

// Callers split the target once with this and then try many patterns on the result. Trailing
// slashes are dropped as for the proxy's tables, so both read a path the same way.
Segments serverless_segments(const Target& target) {
  return target.without_trailing();
}

bool serverless_is(Segments segments, std::string_view pattern) {
  return segments_match(pattern, segments);
}

bool serverless_is_any(Segments segments, std::initializer_list<std::string_view> patterns) {
  // The patterns follow segments_match, with "*" for one segment and no match below the last part.
  // An empty list matches nothing.
  return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) { return serverless_is(segments, p); });
}

}  // namespace q7::kernel::node_paths
