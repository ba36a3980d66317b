/*
 * Serves a sync API from memory: entities, a numbered feed of their changes, paged snapshots,
 * all-or-nothing pushes, REST reads and writes, and attachment contents. Requests pass through
 * route, which runs an optional hook, takes the state's mutex, checks the token and calls a State
 * method; the SimSync methods work on the same State under the same mutex. Apart from the rollback
 * of a push, entities change through upsert, merge and erase, which save an undo copy and end in
 * record. Scripted answers such as those of fail_next go to the node instead and do not touch
 * State.
 */
#include "support/sim_sync.h"

#include "kernel/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <stdexcept>

namespace q7::test {

namespace json = kernel::json;
using json::Json;

namespace {

constexpr std::string_view kAttachment = "ATTACHMENT";
constexpr std::string_view kPage = "PAGE";
constexpr std::string_view kRole = "ROLE";
// These three defaults apply when the query parameter is missing or is not a whole number, since
// query_u64 gives none in both cases.
constexpr std::uint32_t kDefaultDepth = 64;
constexpr std::uint64_t kDefaultFeedLimit = 500;
constexpr std::uint64_t kDefaultPageLimit = 50;

// The entities' REST collections: path prefix (without the trailing "/") and entity type.
struct Collection {
  std::string_view path;
  std::string_view type;
};
// "/v1/project/task" before "/v1/project": the first pattern that matches answers.
constexpr std::array<Collection, 7> kCollections = {{{"/v1/project/task", "PROJECTTASK"},
                                                     {"/v1/project", "PROJECT"},
                                                     {"/v1/pages", "PAGE"},
                                                     {"/v1/forms", "FORM"},
                                                     {"/v1/folders", "FOLDER"},
                                                     {"/v1/comments", "COMMENT"},
                                                     {"/v1/workspaces", "WORKSPACE"}}};

// Changes ASCII letters alone, whatever the locale. Entity keys hold the type in upper case, so a
// caller's "page" has to pass through here before a lookup can find "PAGE".
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A string member as it is, a number as JSON writes it.
std::optional<std::string> text_of(const Json& obj, std::string_view key) {
  // An id sent as the number 12 becomes the text "12". Booleans, null, arrays and objects count as
  // absent.
  const Json* v = json::find(obj, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return json::dump(*v);
  return std::nullopt;
}

// Where an entity hangs in the snapshot tree: its parent; a role without one, in its workspace.
// Anything else without a parent is a top-level element of its own (carrying its workspace as
// "rootId"), as on the node: hanging every such entity under its workspace would make one element,
// and one page, of a whole workspace.
std::optional<std::string> tree_parent(const SimEntity& e) {
  // The first of these members with a non-empty value wins. A task carries both parentId and
  // projectId, so a sub-task hangs under its task and not directly under the project.
  for (auto key : {"parentId", "folderId", "projectId", "pageId"}) {
    if (auto p = text_of(e.data, key); p && !p->empty()) return p;
  }
  if (e.type != kRole) return std::nullopt;
  if (auto ws = text_of(e.data, "workspaceId"); ws && !ws->empty()) return ws;
  return std::nullopt;
}

// A whole decimal number filling all of `text`.
template <class T>
std::optional<T> number(std::string_view text) {
  T v{};
  // from_chars takes no leading space or plus sign, and a minus only for signed types. "12x" fails
  // because the end is not reached, and a number too large for T fails through ec instead of
  // wrapping.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

template <class T>
std::optional<T> query_number(const SimRequest& r, std::string_view name) {
  auto text = r.query_value(name);
  return text ? number<T>(*text) : std::nullopt;
}

std::optional<std::uint64_t> query_u64(const SimRequest& r, std::string_view name) {
  return query_number<std::uint64_t>(r, name);
}

std::optional<std::int64_t> query_i64(const SimRequest& r, std::string_view name) {
  return query_number<std::int64_t>(r, name);
}

SimResponse answer(std::uint16_t status, const Json& body) {
  return SimResponse::json(status, json::dump(body));
}

// The code serves as the message too, so both members of the error body hold the same text.
SimResponse sim_sync_error_answer(std::uint16_t status, std::string_view code) {
  return answer(status, Json{{"code", std::string(code)}, {"message", std::string(code)}});
}

// {"from", "to", "total"} of "bytes a-b/total".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

std::optional<std::uint64_t> to_u64(std::string_view s) {
  return number<std::uint64_t>(s);
}

// Both ends are inclusive: "bytes 0-9/20" gives 0, 9 and 20, which is ten bytes. A total of "*" is
// refused. Whether the last byte lies below the total is left to upload.
std::optional<ContentRange> parse_content_range(std::string_view h) {
  if (!h.starts_with("bytes ")) return std::nullopt;
  h.remove_prefix(6);
  auto dash = h.find('-');
  auto slash = h.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto a = to_u64(h.substr(0, dash));
  auto b = to_u64(h.substr(dash + 1, slash - dash - 1));
  auto t = to_u64(h.substr(slash + 1));
  if (!a || !b || !t || *b < *a) return std::nullopt;
  return ContentRange{*a, *b, *t};
}

// The "file" part of a multipart/form-data body: its file name and bytes.
struct FilePart {
  std::string name;
  std::string bytes;
};

// Walks the parts in order and returns the first whose headers contain name="file"; parts before
// it are skipped. None means no boundary, a broken part, or the closing delimiter reached without
// such a part.
std::optional<FilePart> multipart_file(std::string_view content_type, std::string_view body) {
  auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string boundary(content_type.substr(at + 9));
  // Other parameters may follow the boundary, and it may be quoted; neither belongs to the
  // delimiter in the body.
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  const std::string delim = "--" + boundary;
  std::size_t pos = 0;
  for (;;) {
    pos = body.find(delim, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += delim.size();
    // The two dashes mark the closing delimiter: the form is over and held no file part.
    if (body.substr(pos, 2) == "--") return std::nullopt;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t content = head_end + 4;
    // Searching for the line break together with the delimiter keeps that break out of the
    // content.
    auto end = body.find("\r\n" + delim, content);
    if (end == std::string_view::npos) return std::nullopt;
    if (head.find("name=\"file\"") != std::string_view::npos) {
      FilePart part;
      // The 10 skips filename=" itself. A file part without a file name is still accepted, with an
      // empty name.
      if (auto f = head.find("filename=\""); f != std::string_view::npos) {
        auto close = head.find('"', f + 10);
        if (close != std::string_view::npos) part.name = std::string(head.substr(f + 10, close - f - 10));
      }
      part.bytes = std::string(body.substr(content, end - content));
      return part;
    }
    // This is the line break before the next delimiter, which the search at the top of the loop
    // then finds.
    pos = end;
  }
}

}  // namespace

// All that the simulated node knows. Its methods take no lock of their own: the caller, either
// route or a SimSync method, must hold mutex, which is not recursive. The route handlers share
// ownership, so the state lives as long as a handler that refers to it.
struct SimSync::State {
  using Key = std::pair<std::string, std::string>;  // (type, id)

  mutable std::mutex mutex;
  // Deleted entities stay here with their deleted flag set, so that their version can go on
  // counting and a restore finds their data. The map's nodes do not move, which lets the snapshot
  // tree hold pointers to them.
  std::map<Key, SimEntity> entities;
  std::vector<Json> feed;  // records still known, seq ascending
  // The number of the newest feed record; 0 before the first change.
  std::int64_t seq = 0;
  std::int64_t horizon = 1;  // first seq still known
  bool feed_text = false;
  bool feed_held = false;
  bool keyset = true;
  // Set by restart_snapshot and spent by the next keyset snapshot request.
  bool restart_next = false;
  bool chunked = true;
  // 0 leaves details unpadded.
  std::uint64_t detail_bytes = 0;
  bool blocks_first = false;  // the padding's "blocks" before the entity's members: keys in byte order
  // 0 lets the request's own limit decide; another value overrides it.
  std::uint64_t page_elements = 0;
  std::set<std::string> denied;
  // Borrowed, not owned. Null means that requests need no token.
  const SimAuth* auth = nullptr;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> slow;
  std::map<std::string, std::string> contents;
  // One unfinished chunked replacement. The size of bytes is the offset where the next piece must
  // start; total is 0 until the first piece sets it.
  struct Upload {
    std::uint64_t total = 0;
    std::string bytes;
  };
  std::map<Key, Upload> uploads;  // (attachment id, sha256)
  // The first answer given under each idempotency key, errors included.
  std::map<std::string, SimResponse> idempotent;
  std::map<std::string, std::int64_t> client_ops;  // clientOpId -> version reached
  std::vector<SimWrite> writes;
  // Records in the order they arrived, including those of batches that were rolled back.
  std::vector<Json> pushed;
  std::vector<std::string> replaced_names;
  // Per operation id (push "clientOpId" or "Idempotency-Key"): requests that carried it, and how
  // often it took effect.
  std::map<std::string, std::size_t> received_ops;
  // Unlike received_ops, this goes back down when a push is rolled back.
  std::map<std::string, std::size_t> applied_ops;
  // Entity id -> the status its push records answer, for so many more records.
  std::map<std::string, std::pair<std::uint16_t, std::size_t>> op_answers;
  // Content reads: cut after so many bytes (per attachment, spent one by one) and hooks before the
  // nth read (counted from 1).
  std::map<std::string, std::vector<std::size_t>> download_cuts;
  // Keyed by the running count of reads, not by the distance from now; before_download does the
  // conversion.
  std::map<std::size_t, std::function<void()>> download_hooks;
  std::set<std::string> rangeless;  // attachments whose 206 answers carry no content-range
  std::map<std::string, std::size_t> replace_missing;  // attachment -> whole replacements answered 404
  std::size_t downloads_served = 0;
  std::uint64_t generated = 0;
  // Bumped by every change of `entities`; the snapshot tree is rebuilt only when it moved.
  std::uint64_t generation = 0;
  struct Tree {
    // Differs from the starting generation of 0, so the first snapshot builds the tree even when
    // nothing has changed yet.
    std::uint64_t generation = ~0ull;
    std::vector<const SimEntity*> roots;
    std::map<std::string, std::vector<const SimEntity*>> children;
  };
  Tree tree;
  // Changes made on the node just before the nth snapshot page (counted from 1) is answered.
  std::map<std::size_t, std::function<void()>> page_hooks;
  std::size_t pages_served = 0;

  // Undo log of one push: entities as they were before the batch touched them.
  struct Undo {
    // None stands for a key that did not exist before the batch; the rollback erases it.
    std::map<Key, std::optional<SimEntity>> entities;
    std::size_t feed_size = 0;
    std::int64_t seq = 0;
    std::vector<std::string> client_ops;
  };
  // Set for the length of one push and null otherwise, which makes remember do nothing for changes
  // from elsewhere.
  Undo* undo = nullptr;

  // Finds deleted entities too; use live when a deleted one must count as missing. Both expect the
  // type in upper case.
  SimEntity* find(std::string_view type, std::string_view id) {
    auto it = entities.find(Key(std::string(type), std::string(id)));
    return it == entities.end() ? nullptr : &it->second;
  }
  SimEntity* live(std::string_view type, std::string_view id) {
    SimEntity* e = find(type, id);
    return e && !e->deleted ? e : nullptr;
  }

  Json view(const SimEntity& e) const {
    // The id and version of the entity are written last, so they replace members of the same name
    // inside the data.
    Json v = e.data.is_object() ? e.data : Json::object();
    v["id"] = e.id;
    v["version"] = e.version;
    if (e.deleted) v["deleted"] = true;
    return v;
  }

  // The entity's detail with the "blocks" of pad_details, written as text: a document tree of that
  // size would cost the node many times its text to build.
  std::string padded_detail(const SimEntity& e) const {
    constexpr std::string_view kBlock = R"({"t":"p","c":[1,2,3]})";
    // The entity's members are written out once, and the array of blocks is joined to them as
    // text. view puts at least id and version in, so members is never an empty object and cutting
    // off one brace leaves something to join.
    const std::string members = json::dump(view(e));
    std::string text;
    if (!blocks_first) {
      text = members;
      text.pop_back();  // the closing brace
    }
    text.reserve(static_cast<std::size_t>(detail_bytes) + members.size() + kBlock.size() + 16);
    // A size above 1 means that members already stand in the text and a comma is needed; with
    // blocks_first the text is still empty and the object has to be opened here.
    text += text.size() > 1 ? R"(,"blocks":[)" : R"({"blocks":[)";
    bool first = true;
    // At least one block is written, however small the target. If the members leave room, an
    // answer with the blocks last ends at most 21 bytes short of detail_bytes and not above it.
    // With blocks_first the members are added after the loop, so the answer exceeds the target by
    // about their length.
    while (text.size() + kBlock.size() + 2 < detail_bytes || first) {
      if (!first) text.push_back(',');
      text += kBlock;
      first = false;
    }
    // With blocks_first the members follow without their opening brace, and their own closing
    // brace ends the object.
    text += blocks_first ? "]," + members.substr(1) : "]}";
    return text;
  }

  void remember(const Key& key) {
    // The first copy in a batch wins. If one push updates an entity twice, the second call must
    // not replace the state from before the batch with the one in between.
    if (!undo || undo->entities.contains(key)) return;
    auto it = entities.find(key);
    undo->entities[key] = it == entities.end() ? std::nullopt : std::optional<SimEntity>(it->second);
  }

  // Appends the feed record of a change. Call it once the entity has its final version and data,
  // because the record holds a copy of the view and does not follow later changes.
  void record(const SimEntity& e, std::string_view operation) {
    ++generation;
    Json data = view(e);
    // seq is raised before use, so the first record has number 1 and seq stays equal to the newest
    // record's number.
    Json rec = {{"seq", ++seq},
                {"entityType", e.type},
                {"entityId", e.id},
                {"operation", std::string(operation)},
                {"version", e.version}};
    // With feed_text the data goes out as a string that itself contains JSON, and the reader has
    // to parse it a second time.
    rec["data"] = feed_text ? Json(json::dump(data)) : std::move(data);
    feed.push_back(std::move(rec));
  }

  // Creates or replaces; `version` none bumps (1 for a new entity).
  SimEntity& upsert(std::string type, std::string id, Json data, std::optional<std::int64_t> version,
                    bool deleted = false) {
    Key key(upper(type), id);
    // Has to run before entities[key] below, which would create the entry and make a new entity
    // look like one that was there before.
    remember(key);
    auto it = entities.find(key);
    // A deleted entity counts as new, so bringing one back is announced as CREATE and not as
    // UPDATE.
    const bool fresh = it == entities.end() || it->second.deleted;
    SimEntity& e = entities[key];
    e.type = key.first;
    e.id = std::move(id);
    // An entity that comes back continues from the version it was deleted at: deleted at 3, it
    // returns as 4. A given version is taken as it is, even when it is lower than the present one.
    e.version = version ? *version : e.version + 1;
    e.data = std::move(data);
    e.deleted = deleted;
    record(e, deleted ? "DELETE" : fresh ? "CREATE" : "UPDATE");
    return e;
  }

  // Replaces top-level members one by one: members not named stay, a nested object is replaced
  // whole, and null is stored as a value and does not remove the member. Even an empty set of
  // members raises the version and adds a feed record.
  std::int64_t merge(SimEntity& e, const Json& members) {
    remember(Key(e.type, e.id));
    if (!e.data.is_object()) e.data = Json::object();
    for (const auto& [k, v] : members.items()) {
      // The id is fixed and the version is counted here, so the sender's values for them are
      // ignored.
      if (k == "id" || k == "version") continue;
      e.data[k] = v;
    }
    ++e.version;
    record(e, "UPDATE");
    return e.version;
  }

  // Marks the entity and keeps its data, which the restore route hands back to upsert. Attachment
  // contents are left alone; download looks at the flag before it looks for them.
  std::int64_t erase(SimEntity& e) {
    remember(Key(e.type, e.id));
    e.deleted = true;
    ++e.version;
    record(e, "DELETE");
    return e.version;
  }

  // The scheme must be written exactly as "Bearer " with one space; the rest of the header is
  // handed to the SimAuth for its verdict.
  bool authorized(const SimRequest& r) const {
    if (!auth) return true;
    auto h = r.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    return h && h->starts_with(kBearer) && auth->access_valid(std::string(h->substr(kBearer.size())));
  }

  // Delays add up over the prefixes that match: with 10 ms on "/v1" and 20 ms on "/v1/sync", a
  // push waits 30 ms.
  std::chrono::milliseconds slow_for(std::string_view path) const {
    std::chrono::milliseconds d{0};
    for (const auto& [prefix, delay] : slow) {
      if (path.starts_with(prefix)) d += delay;
    }
    return d;
  }

  // --- Feed and snapshot ------------------------------------------------------------------------

  SimResponse changes(const SimRequest& r) {
    // The cursor is the seq of the last record the client has seen; 0 asks for the feed from its
    // start.
    const std::int64_t cursor = query_i64(r, "cursorSeq").value_or(0);
    const std::uint64_t limit = query_u64(r, "limit").value_or(kDefaultFeedLimit);
    // The next record the client needs is cursor + 1, which must still be known. With horizon 5 a
    // cursor of 4 is accepted and 3 is not. A cursor above seq was not given out by this feed and
    // gets the same answer.
    if (cursor < horizon - 1 || cursor > seq) return sim_sync_error_answer(409, "CURSOR_UNKNOWN");
    // A held feed has nothing new yet: the cursor stays where it is.
    if (feed_held) return answer(200, Json{{"changes", Json::array()}, {"nowSeq", cursor}});
    Json out = Json::array();
    // Records are in seq order: start at the first one after the cursor.
    auto first = std::partition_point(feed.begin(), feed.end(),
                                      [&](const Json& rec) { return rec["seq"].get<std::int64_t>() <= cursor; });
    for (auto it = first; it != feed.end() && out.size() < limit; ++it) out.push_back(*it);
    // nowSeq is the newest number of the node, also when the limit has cut the list short of it.
    return answer(200, Json{{"changes", std::move(out)}, {"nowSeq", seq}});
  }

  SimResponse snapshot(const SimRequest& r) {
    const std::uint64_t limit =
        page_elements > 0 ? page_elements : query_u64(r, "limit").value_or(kDefaultPageLimit);
    const std::uint64_t offset = query_u64(r, "offset").value_or(0);
    const auto depth = static_cast<std::uint32_t>(query_u64(r, "depth").value_or(kDefaultDepth));
    auto after = r.query_value("afterId");
    // Key paging needs both sides: the node's setting and keyset=true in the request. Otherwise
    // the request is answered by offset, in the other body shape and without the keyset headers.
    const bool by_key = keyset && r.query_value("keyset") == std::optional<std::string>("true");
    // Answered once. A request by offset passes by and leaves the restart waiting for the next
    // keyset request.
    if (by_key && restart_next) {
      restart_next = false;
      SimResponse gone = sim_sync_error_answer(410, "SNAPSHOT_RESTART");
      gone.headers.add("x-sync-keyset", "1");
      return gone;
    }

    const Tree& t = live_tree();
    const auto& roots = t.roots;
    const auto& children = t.children;

    // An offset past the end is pulled back to it and gives an empty page.
    std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, roots.size()));
    if (by_key && after) {
      // Starts at the first root whose id is greater than afterId. That id need not exist any
      // more: with roots a, c and e, "b" continues at c, so a root deleted between two pages does
      // not break the walk. It relies on live_tree sorting roots by id.
      start = static_cast<std::size_t>(
          std::upper_bound(roots.begin(), roots.end(), *after,
                           [](const std::string& id, const SimEntity* e) { return id < e->id; }) -
          roots.begin());
    }
    const std::size_t stop = static_cast<std::size_t>(std::min<std::uint64_t>(roots.size(), start + limit));
    Json items = Json::array();
    for (std::size_t i = start; i < stop; ++i) items.push_back(element(*roots[i], children, depth));

    if (!by_key) {
      return answer(200, Json{{"content", std::move(items)}, {"totalElements", roots.size()}});
    }
    SimResponse page = answer(200, Json{{"items", std::move(items)}});
    page.headers.add("x-sync-keyset", "1");
    // Sent while roots remain. With five roots and a limit of 2 the first two pages carry the
    // header and the third, which ends at the last root, does not. The second condition covers a
    // limit of 0, where the page has no last element to name.
    if (stop < roots.size() && stop > start) page.headers.add("x-sync-next-after", roots[stop - 1]->id);
    return page;
  }

  // The tree of live entities: children by parent id, in id order; kept until the entities change.
  const Tree& live_tree() {
    if (tree.generation == generation) return tree;
    tree = Tree{};
    // The live ids are gathered first because a child may come before its parent in the map, which
    // is ordered by type and then id.
    std::set<std::string> live_ids;
    for (const auto& [key, e] : entities) {
      if (!e.deleted) live_ids.insert(e.id);
    }
    for (const auto& [key, e] : entities) {
      if (e.deleted) continue;
      auto parent = tree_parent(e);
      // An entity becomes a root if it names no parent, if the parent is deleted or unknown, or if
      // it names itself. Parents are matched by id alone, whatever their type.
      if (parent && live_ids.contains(*parent) && *parent != e.id) {
        tree.children[*parent].push_back(&e);
      } else {
        tree.roots.push_back(&e);
      }
    }
    auto by_id = [](const SimEntity* a, const SimEntity* b) {
      // The type settles the order when two entities of different types share an id, so pages come
      // out the same way each time.
      return std::tie(a->id, a->type) < std::tie(b->id, b->type);
    };
    std::sort(tree.roots.begin(), tree.roots.end(), by_id);
    for (auto& [parent, list] : tree.children) std::sort(list.begin(), list.end(), by_id);
    tree.generation = generation;
    return tree;
  }

  Json element(const SimEntity& e, const std::map<std::string, std::vector<const SimEntity*>>& children,
               std::uint32_t depth) const {
    // Builds one snapshot element: the item with its roles and nested children inside it, and its
    // attachments beside it.
    Json item = view(e);
    item["type"] = e.type;
    item["deleted"] = false;
    if (auto ws = text_of(e.data, "workspaceId")) item["rootId"] = *ws;
    Json out = Json::object();
    auto it = children.find(e.id);
    if (it != children.end()) {
      Json nested = Json::array();
      Json roles = Json::array();
      Json attachments = Json::array();
      // Attachments and roles are listed as plain views, even at depth 0, and nothing below them
      // is followed. The depth limits the other children: at 0 they are left out, at 1 the direct
      // ones appear without children of their own.
      for (const SimEntity* child : it->second) {
        if (child->type == kAttachment) {
          attachments.push_back(view(*child));
        } else if (child->type == kRole) {
          roles.push_back(view(*child));
        } else if (depth > 0) {
          nested.push_back(element(*child, children, depth - 1));
        }
      }
      if (!nested.empty()) item["children"] = std::move(nested);
      if (!roles.empty()) item["roles"] = std::move(roles);
      if (!attachments.empty()) out["attachments"] = std::move(attachments);
    }
    out["item"] = std::move(item);
    return out;
  }

  // --- Push -------------------------------------------------------------------------------------

  struct Verdict {
    // 200 means that the record took effect or had done so before. Any other status makes push
    // undo the whole batch.
    std::uint16_t status = 200;
    Json result;
  };

  // Applies one record of a push batch, in an order that matters: shape checks, scripted answers,
  // replay of a known operation, access, and then the change itself.
  Verdict apply(const Json& record) {
    auto type = text_of(record, "entityType");
    auto id = text_of(record, "entityId");
    auto operation = text_of(record, "operation").value_or("");
    auto op_id = text_of(record, "clientOpId");
    Json result = {{"entityId", id.value_or("")}, {"clientOpId", op_id.value_or("")}};
    // result is captured by reference, so a serverVersion set just before the call is part of the
    // failed answer.
    auto fail = [&](std::uint16_t status, std::string code) {
      result["status"] = code;
      return Verdict{status, result};
    };
    if (!type || !id || type->empty() || id->empty()) return fail(400, "ERR_NO_ENTITY");
    Json data = Json::object();
    // The data arrives as JSON text inside the record and is parsed here a second time.
    if (const Json* raw = json::find(record, "data"); raw && raw->is_string()) {
      auto parsed = json::parse(raw->get_ref<const std::string&>());
      if (!parsed) return fail(400, "ERR_DATA_NOT_JSON");
      data = std::move(*parsed);
    }
    // Counts the arrival before anything can refuse the record for a scripted answer, a replay or
    // a denied id.
    if (op_id) ++received_ops[*op_id];
    // Comes before the replay check, so a scripted status is given even for an operation that has
    // already taken effect.
    if (auto it = op_answers.find(id.value_or("")); it != op_answers.end() && it->second.second > 0) {
      --it->second.second;
      return fail(it->second.first, "ERR_SCRIPTED");
    }
    if (op_id) {
      // An operation sent again is answered with the version it reached the first time and changes
      // nothing, even if the entity has moved on or been deleted since.
      if (auto seen = client_ops.find(*op_id); seen != client_ops.end()) {
        result["status"] = "OK";
        result["version"] = seen->second;
        return Verdict{200, result};
      }
    }
    if (denied.contains(*id)) return fail(403, "ERR_FORBIDDEN");
    const std::string kind = upper(*type);
    const std::int64_t sent = json::get_i64(record, "version").value_or(1);
    SimEntity* current = live(kind, *id);
    // A push names the version the entity will have after the change. With the entity at 4, a
    // record with 5 passes while 4 or 6 clashes. A version of 1 or less, or none at all, skips the
    // check.
    auto clash = [&](const SimEntity& e) { return sent > 1 && sent != e.version + 1; };
    std::int64_t version = 0;
    if (operation == "CREATE") {
      if (current) {
        result["serverVersion"] = current->version;
        return fail(409, "ERR_EXISTS");
      }
      if (!data.is_object()) return fail(422, "ERR_DATA");
      // The type is part of the entity's key and must not be stored a second time among its
      // members.
      data.erase("type");
      // find also sees a deleted entity, so a create over one at version 3 gives 4 and the version
      // does not fall back to 1.
      SimEntity* old = find(kind, *id);
      version = upsert(kind, *id, std::move(data), old ? old->version + 1 : 1).version;
    } else if (operation == "UPDATE" || operation == "DELETE") {
      if (!current) return fail(404, "ERR_NOT_FOUND");
      if (clash(*current)) {
        result["serverVersion"] = current->version;
        return fail(409, "ERR_VERSION");
      }
      if (operation == "DELETE") {
        version = erase(*current);
      } else {
        if (!data.is_object()) return fail(422, "ERR_DATA");
        data.erase("type");
        version = merge(*current, data);
      }
    } else {
      return fail(422, "ERR_OPERATION");
    }
    // Reached by successful records alone: a failed operation is not remembered, and sending it
    // again is a new attempt.
    if (op_id) {
      client_ops[*op_id] = version;
      ++applied_ops[*op_id];
      // Noted so that the rollback can forget the operation if a later record of the batch fails.
      if (undo) undo->client_ops.push_back(*op_id);
    }
    result["status"] = "OK";
    result["version"] = version;
    return Verdict{200, result};
  }

  SimResponse push(const SimRequest& r) {
    auto body = json::parse(r.body);
    if (!body || !body->is_array()) return sim_sync_error_answer(400, "ERR_BODY");
    // The feed size and seq before the batch are all the rollback needs for the feed, because
    // records are only appended while a batch runs.
    Undo log{{}, feed.size(), seq, {}};
    // log lives on this stack frame, so undo must be null again before the function returns.
    undo = &log;
    Json results = Json::array();
    std::optional<Verdict> failed;
    // Each record is kept as it came once it has been applied: moved, not copied.
    for (Json& record : *body) {
      // After the first failure the remaining records are not applied, and results ends with the
      // failed one. They still go into pushed, so a test sees the batch as it was sent.
      if (!failed) {
        Verdict v = apply(record);
        if (v.status != 200) {
          // Copied and not moved, because the failed result is read again below for the code and
          // the server version.
          results.push_back(v.result);
          failed = std::move(v);
        } else {
          results.push_back(std::move(v.result));
        }
      }
      pushed.push_back(std::move(record));
    }
    undo = nullptr;
    if (!failed) return answer(200, Json{{"results", std::move(results)}, {"nowSeq", seq}});
    // All or nothing: the batch leaves no trace.
    for (auto& [key, before] : log.entities) {
      if (before) {
        entities[key] = std::move(*before);
      } else {
        entities.erase(key);
      }
    }
    feed.resize(log.feed_size);
    // The numbers of the undone records are given out again. The mutex has been held throughout,
    // so no reader has seen them.
    seq = log.seq;
    ++generation;
    // Without this, the same operation sent again would be answered OK from client_ops although
    // its change was undone. received_ops keeps its count, because the request did arrive.
    for (const auto& op : log.client_ops) {
      client_ops.erase(op);
      if (--applied_ops[op] == 0) applied_ops.erase(op);
    }
    Json out = {{"code", failed->result["status"]}, {"results", std::move(results)}};
    if (const Json* v = json::find(failed->result, "serverVersion")) out["serverVersion"] = *v;
    SimResponse resp = answer(failed->status, out);
    // apply has no 429 of its own, so this status comes from answer_ops_of.
    if (failed->status == 429) resp.headers.add("Retry-After", "2");
    return resp;
  }

  // --- Recorded writes --------------------------------------------------------------------------

  // Answers a write once per idempotency key; `apply` decides the first answer. A file's bytes are
  // not kept with the write (`keep_body` false): they are the attachment's content.
  SimResponse write_once(const SimRequest& r, const std::function<SimResponse()>& apply, bool keep_body = true) {
    // One log entry for each write request, whether applied, refused or replayed. The status is
    // filled in once the answer is known.
    SimWrite w{r.method, r.target, std::nullopt, keep_body ? r.body : std::string(), 0, false};
    if (auto key = r.header("idempotency-key")) w.idempotency_key = std::string(*key);
    if (w.idempotency_key) ++received_ops[*w.idempotency_key];
    if (w.idempotency_key) {
      // The stored answer is returned whatever it was, so a first attempt that failed stays failed
      // under its key. The key alone is compared, not the method or path, so different writes need
      // different keys.
      if (auto seen = idempotent.find(*w.idempotency_key); seen != idempotent.end()) {
        w.status = seen->second.status;
        w.replayed = true;
        writes.push_back(std::move(w));
        return seen->second;
      }
    }
    SimResponse resp = apply();
    w.status = resp.status;
    // A refused write did not take effect and is left out of the count, though its answer is
    // stored on the next line.
    if (w.idempotency_key && resp.status >= 200 && resp.status <= 299) ++applied_ops[*w.idempotency_key];
    if (w.idempotency_key) idempotent[*w.idempotency_key] = resp;
    writes.push_back(std::move(w));
    return resp;
  }

  SimResponse entity_route(std::string_view type, const SimRequest& r) {
    const std::string& id = r.params.at("id");
    // Reads are answered at once and leave no entry in writes; all other methods go through
    // write_once.
    if (r.method == "GET") {
      if (denied.contains(id)) return sim_sync_error_answer(403, "ERR_FORBIDDEN");
      SimEntity* e = live(type, id);
      if (!e) return sim_sync_error_answer(404, "ERR_NOT_FOUND");
      return detail_bytes > 0 ? SimResponse::json(200, padded_detail(*e)) : answer(200, view(*e));
    }
    return write_once(r, [&]() -> SimResponse {
      if (denied.contains(id)) return sim_sync_error_answer(403, "ERR_FORBIDDEN");
      SimEntity* e = live(type, id);
      if (!e) return sim_sync_error_answer(404, "ERR_NOT_FOUND");
      if (r.method == "DELETE") {
        erase(*e);
        return answer(200, Json{{"deleted", true}, {"id", id}});
      }
      // Checked after the entity is looked up, so a wrong method on an unknown id is answered 404
      // and not 405.
      if (r.method != "PATCH" && r.method != "PUT") return sim_sync_error_answer(405, "ERR_METHOD");
      Json body = Json::object();
      if (!r.body.empty()) {
        auto parsed = json::parse(r.body);
        if (!parsed || !parsed->is_object()) return sim_sync_error_answer(400, "ERR_BODY");
        body = std::move(*parsed);
      }
      // Here the client sends the version it has, not the next one as in a push: with the entity
      // at 4, a body with 4 passes. A body without a version is not checked.
      if (auto v = json::get_i64(body, "version"); v && *v != e->version) {
        return answer(409, Json{{"code", "ERR_VERSION"}, {"currentVersion", e->version}});
      }
      // PUT works like PATCH: members missing from the body stay as they were.
      merge(*e, body);
      return answer(200, view(*e));
    });
  }

  // The first page of a thread: the parent's live top-level comments, oldest first, without replies.
  SimResponse thread(const SimRequest& r) {
    const std::string parent = r.query_value("parentId").value_or("");
    std::vector<const SimEntity*> top;
    for (const auto& [key, e] : entities) {
      // A reply has a comment as its parent, so asking for a task's comments finds the top level
      // alone.
      if (e.type == "COMMENT" && !e.deleted && json::get_str(e.data, "parentId") == std::optional<std::string_view>(parent)) {
        top.push_back(&e);
      }
    }
    // The times are compared as text, which follows time order as long as they share one format.
    // Comments with equal times keep the map's order by id.
    std::stable_sort(top.begin(), top.end(), [](const SimEntity* a, const SimEntity* b) {
      return json::get_str(a->data, "createdAt").value_or("") < json::get_str(b->data, "createdAt").value_or("");
    });
    Json items = Json::array();
    for (const SimEntity* e : top) {
      Json item = view(*e);
      item["children"] = Json::array();
      items.push_back(std::move(item));
    }
    // Taken before items is moved into the answer in the next statement.
    const auto total = static_cast<std::int64_t>(items.size());
    // The paging members are fixed figures: the whole list goes out as page 1, whatever its
    // length.
    return answer(200, Json{{"items", std::move(items)},
                            {"limit", 20},
                            {"page", 1},
                            {"total", total},
                            {"totalPages", total == 0 ? 0 : 1}});
  }

  SimResponse create_route(std::string_view type, const SimRequest& r) {
    return write_once(r, [&]() -> SimResponse {
      // An empty body is read as an empty object and creates an entity with a generated id.
      auto body = json::parse(r.body.empty() ? std::string_view("{}") : std::string_view(r.body));
      if (!body || !body->is_object()) return sim_sync_error_answer(400, "ERR_BODY");
      std::string id = text_of(*body, "id").value_or("");
      if (id.empty()) id = fmt::format("sim-{}", ++generated);
      // A deleted entity does not stand in the way: upsert then revives it with the next version.
      if (live(type, id)) return sim_sync_error_answer(409, "ERR_EXISTS");
      // The node counts versions, so one sent in the body is dropped and not stored with the data.
      body->erase("version");
      return answer(201, view(upsert(std::string(type), id, std::move(*body), std::nullopt)));
    });
  }

  // --- Contents ---------------------------------------------------------------------------------

  // A version clash answer, or none when `expectedVersion` is absent or current.
  std::optional<SimResponse> version_clash(const SimRequest& r, const SimEntity& e, std::uint16_t status) {
    // A value that is not a number counts as absent and skips the check. The status is the
    // caller's choice: 409 for a whole replacement, 412 for a chunked one.
    auto expected = query_i64(r, "expectedVersion");
    if (!expected || *expected == e.version) return std::nullopt;
    return answer(status, Json{{"code", "ERR_VERSION"}, {"currentVersion", e.version}});
  }

  // Stores new content and notes its hash and size on the attachment. The merge raises the version
  // and adds a feed record, which is how clients learn of the new content.
  void replace(SimEntity& e, std::string bytes) {
    const std::string sha = kernel::sha256_hex(bytes);
    // Built before the bytes are moved away, since the size is still needed here.
    Json members = {{"contentHash", sha}, {"fileSize", bytes.size()}, {"sha256", sha}};
    contents[e.id] = std::move(bytes);
    merge(e, members);
  }

  SimResponse replace_whole(const SimRequest& r) {
    const std::string& id = r.params.at("id");
    if (denied.contains(id)) return sim_sync_error_answer(403, "ERR_FORBIDDEN");
    SimEntity* e = live(kAttachment, id);
    if (!e) return sim_sync_error_answer(404, "ERR_ATTACHMENT_NOT_FOUND");
    // Plays an attachment that seems to be missing although it is live. Each such answer uses up
    // one of the count set by answer_replace_missing.
    if (auto missing = replace_missing.find(id); missing != replace_missing.end() && missing->second > 0) {
      --missing->second;
      return sim_sync_error_answer(404, "ERR_ATTACHMENT_NOT_FOUND");
    }
    if (auto clash = version_clash(r, *e, 409)) return *clash;
    auto part = multipart_file(r.header("content-type").value_or(""), r.body);
    if (!part) return sim_sync_error_answer(400, "ERR_NOT_MULTIPART");
    // Noted once the form has been read, so refused requests leave no name.
    replaced_names.push_back(part->name);
    replace(*e, std::move(part->bytes));
    return answer(200, view(*e));
  }

  SimResponse upload(const SimRequest& r) {
    const std::string& id = r.params.at("id");
    // Plain text without an error code, in the manner of a node that does not have the route at
    // all.
    if (!chunked) return SimResponse::text(404, "no such route");
    if (denied.contains(id)) return sim_sync_error_answer(403, "ERR_FORBIDDEN");
    SimEntity* e = live(kAttachment, id);
    if (!e) return sim_sync_error_answer(404, "ERR_ATTACHMENT_NOT_FOUND");
    auto sha = r.query_value("sha256");
    if (!sha || sha->size() != 64) return sim_sync_error_answer(400, "ERR_SHA256");
    // Bytes are gathered per attachment and hash. Uploads of two different contents do not mix,
    // and a client that knows the hash can ask where to go on.
    Key key(id, *sha);
    if (r.method == "DELETE") {
      // Dropping an upload that does not exist is answered 204 as well.
      uploads.erase(key);
      return SimResponse::text(204, "");
    }
    if (auto clash = version_clash(r, *e, 412)) return *clash;
    // Creates the entry if there is none, so a GET also opens an empty upload and answers offset
    // 0.
    Upload& up = uploads[key];
    if (r.method == "GET") {
      return answer(200, Json{{"nextOffset", up.bytes.size()}, {"state", "OPEN"}});
    }
    if (r.method != "PUT") return sim_sync_error_answer(405, "ERR_METHOD");
    auto range = parse_content_range(r.header("content-range").value_or(""));
    // The range is inclusive, hence the + 1: "bytes 0-9/20" needs a body of ten bytes. A last byte
    // at or beyond the total is refused, so the total is at least 1 from here on.
    if (!range || range->last - range->first + 1 != r.body.size() || range->last >= range->total) {
      return sim_sync_error_answer(400, "ERR_CONTENT_RANGE");
    }
    // Reads the size at the moment of the call, so after an append it reports the new offset. It
    // refers to up and must not be used once the entry is erased.
    auto with_offset = [&](SimResponse resp) {
      resp.headers.add("upload-offset", std::to_string(up.bytes.size()));
      return resp;
    };
    if (up.total == 0) up.total = range->total;
    if (range->total != up.total) return with_offset(sim_sync_error_answer(400, "ERR_TOTAL"));
    // Pieces must follow one another without gap or overlap. With ten bytes held, only a piece
    // starting at 10 is taken; the 409 carries the offset at which the client can resume.
    if (range->first != up.bytes.size()) return with_offset(sim_sync_error_answer(409, "ERR_OFFSET"));
    up.bytes += r.body;
    // The size cannot pass the total: the piece starts at the present size and its last byte lies
    // below the total.
    if (up.bytes.size() < up.total) {
      return with_offset(answer(200, Json{{"nextOffset", up.bytes.size()}, {"state", "OPEN"}}));
    }
    // The bytes are moved out first, because erasing the entry destroys up.
    std::string bytes = std::move(up.bytes);
    uploads.erase(key);
    // The upload is gone by now, so after a mismatch the client starts again from offset 0.
    if (kernel::sha256_hex(bytes) != *sha) return sim_sync_error_answer(422, "ERR_HASH_MISMATCH");
    replace(*e, std::move(bytes));
    return answer(200, Json{{"state", "COMPLETE"}, {"attachment", view(*e)}});
  }

  SimResponse download(const SimRequest& r) {
    const std::string& id = r.params.at("id");
    if (denied.contains(id)) return sim_sync_error_answer(403, "ERR_FORBIDDEN");
    // find and not live, so that a deleted attachment can be told apart from an unknown one: 410
    // against 404.
    SimEntity* e = find(kAttachment, id);
    if (!e) return sim_sync_error_answer(404, "ERR_ATTACHMENT_NOT_FOUND");
    if (e->deleted) return sim_sync_error_answer(410, "ERR_ATTACHMENT_CONTENT_GONE");
    auto it = contents.find(id);
    if (it == contents.end()) return sim_sync_error_answer(409, "ERR_CONTENT_NOT_READY");
    const std::string& bytes = it->second;
    const std::uint64_t total = bytes.size();
    SimResponse resp;
    resp.headers.add("Content-Type", "application/octet-stream");
    resp.headers.add("x-attachment-version", std::to_string(e->version));
    resp.headers.add("X-Ostrel-Attachment-Version", std::to_string(e->version));
    resp.headers.add("etag", fmt::format("\"v{}\"", e->version));
    auto range = r.header("range");
    // Without a range, or with a unit other than bytes, the whole content is sent.
    if (!range || !range->starts_with("bytes=")) {
      resp.body = bytes;
      return resp;
    }
    std::string_view asked = range->substr(6);
    auto dash = asked.find('-');
    // "bytes=4-" asks from 4 to the end. "bytes=-4" has no first number and is refused, so ranges
    // counted from the end are not served.
    auto first = to_u64(asked.substr(0, dash));
    std::optional<std::uint64_t> last;
    if (dash != std::string_view::npos && dash + 1 < asked.size()) last = to_u64(asked.substr(dash + 1));
    if (!first || dash == std::string_view::npos || (last && *last < *first)) {
      return sim_sync_error_answer(400, "ERR_RANGE");
    }
    // Empty content ends here for any start, which keeps total - 1 below from wrapping around.
    if (*first >= total) {
      SimResponse none = sim_sync_error_answer(416, "ERR_RANGE");
      none.headers.add("content-range", fmt::format("bytes */{}", total));
      return none;
    }
    // Inclusive and held to the content: of ten bytes, both "4-" and "4-100" give 4-9, which is
    // six bytes.
    const std::uint64_t end = std::min(total - 1, last.value_or(total - 1));
    resp.status = 206;
    if (!rangeless.contains(id)) resp.headers.add("content-range", fmt::format("bytes {}-{}/{}", *first, end, total));
    resp.body = bytes.substr(static_cast<std::size_t>(*first), static_cast<std::size_t>(end - *first + 1));
    // One cut is spent per ranged read, in the order set; reads of the whole content returned
    // earlier and leave the cuts alone.
    if (auto cuts = download_cuts.find(id); cuts != download_cuts.end() && !cuts->second.empty()) {
      resp.cut_after = std::min(cuts->second.front(), resp.body.size());
      cuts->second.erase(cuts->second.begin());
    }
    return resp;
  }
};

// --- SimSync -------------------------------------------------------------------------------------

namespace {

using Handler = std::function<SimResponse(SimSync::State&, const SimRequest&)>;

// Registers one route. before runs without the mutex because its hook may call SimSync methods,
// which lock it themselves; holding it here would be a deadlock. It runs ahead of the token check,
// so the page and read counters include requests that are then refused with 401.
void route(SimNode& node, const std::shared_ptr<SimSync::State>& state, std::string method,
           std::string pattern, Handler fn, std::function<void(SimSync::State&)> before = {}) {
  node.on(std::move(method), std::move(pattern), [state, fn = std::move(fn), before = std::move(before)](
                                                     const SimRequest& r) {
    if (before) before(*state);
    std::lock_guard lock(state->mutex);
    SimResponse resp = state->authorized(r) ? fn(*state, r) : sim_sync_error_answer(401, "ERR_UNAUTHORIZED");
    // Added to the delay that the answer may already have, and to refused requests as well.
    resp.delay += state->slow_for(r.path);
    return resp;
  });
}

}  // namespace

SimSync::SimSync(SimNode& node) : node_(node), state_(std::make_shared<State>()) {
  route(node_, state_, "GET", "/v1/sync/changes", [](State& s, const SimRequest& r) { return s.changes(r); });
  route(node_, state_, "GET", "/v1/sync/cursor", [](State& s, const SimRequest&) {
    return answer(200, Json{{"nowSeq", s.seq}});
  });
  route(node_, state_, "GET", "/v1/sync/full", [](State& s, const SimRequest& r) { return s.snapshot(r); },
        /*before=*/[](State& s) {
          std::function<void()> hook;
          {
            std::lock_guard lock(s.mutex);
            // Counts each snapshot request, hook or no hook; a hook for page 3 is stored under 3.
            auto it = s.page_hooks.find(++s.pages_served);
            if (it != s.page_hooks.end()) {
              // Moved out and erased under the lock, so it runs once, then called after the block
              // has released the lock.
              hook = std::move(it->second);
              s.page_hooks.erase(it);
            }
          }
          if (hook) hook();
        });
  route(node_, state_, "POST", "/v1/sync/push", [](State& s, const SimRequest& r) { return s.push(r); });
  route(node_, state_, "GET", "/v1/attachments/{id}/details",
        [](State& s, const SimRequest& r) { return s.entity_route(kAttachment, r); });
  // The live attachments of one parent. Before the attachments' own path, which would take
  // "by-parent" for an id.
  route(node_, state_, "GET", "/v1/attachments/by-parent", [](State& s, const SimRequest& r) {
    const auto parent = r.query_value("parentId");
    if (!parent) return sim_sync_error_answer(400, "ERR_PARENT");
    Json list = Json::array();
    for (const auto& [key, e] : s.entities) {
      if (e.type != kAttachment || e.deleted || s.denied.contains(e.id)) continue;
      if (json::get_str(e.data, "parentId") == std::optional<std::string_view>(*parent)) list.push_back(s.view(e));
    }
    return answer(200, list);
  });
  route(node_, state_, "GET", "/v1/attachments/{id}/content",
        [](State& s, const SimRequest& r) { return s.download(r); },
        /*before=*/[](State& s) {
          std::function<void()> hook;
          {
            std::lock_guard lock(s.mutex);
            // Works as for the snapshot pages, with a counter of its own.
            auto it = s.download_hooks.find(++s.downloads_served);
            if (it != s.download_hooks.end()) {
              hook = std::move(it->second);
              s.download_hooks.erase(it);
            }
          }
          if (hook) hook();
        });
  // A replacement sent again under its idempotency key is answered as the first time, not applied again.
  route(node_, state_, "POST", "/v1/attachments/{id}/replace", [](State& s, const SimRequest& r) {
    return s.write_once(r, [&] { return s.replace_whole(r); }, /*keep_body=*/false);
  });
  // Not wrapped in write_once: the offset check already refuses a piece sent twice, and upload
  // tells the methods apart itself.
  route(node_, state_, "*", "/v1/attachments/{id}/replace/upload",
        [](State& s, const SimRequest& r) { return s.upload(r); });
  // A page's draft is written like the page itself.
  route(node_, state_, "PATCH", "/v1/pages/{id}/draftContent",
        [](State& s, const SimRequest& r) { return s.entity_route(kPage, r); });
  // The trash: an item of any type taken back by its id.
  route(node_, state_, "PUT", "/v1/workspaces/items/{id}/restore", [](State& s, const SimRequest& r) {
    return s.write_once(r, [&]() -> SimResponse {
      const std::string& id = r.params.at("id");
      for (auto& [key, e] : s.entities) {
        if (e.id != id || !e.deleted) continue;
        // The arguments are copies, so the entity is not overwritten while it is being read. The
        // item returns with its old data and the next version, and the feed shows it as CREATE.
        s.upsert(e.type, e.id, e.data, std::nullopt);
        return answer(200, Json{{"id", id}, {"restored", true}});
      }
      return sim_sync_error_answer(404, "ERR_NOT_FOUND");
    });
  });
  // Before the comments' own path, which would take "tree2" for an id.
  route(node_, state_, "GET", "/v1/comments/tree2", [](State& s, const SimRequest& r) { return s.thread(r); });
  // Follows the order of kCollections, so the task paths are registered ahead of the project
  // paths.
  for (const Collection& c : kCollections) {
    const std::string type(c.type);
    route(node_, state_, "*", std::string(c.path) + "/{id}",
          [type](State& s, const SimRequest& r) { return s.entity_route(type, r); });
    route(node_, state_, "POST", std::string(c.path),
          [type](State& s, const SimRequest& r) { return s.create_route(type, r); });
  }
}

SimSync::~SimSync() = default;

std::int64_t SimSync::put(std::string type, std::string id, Json data) {
  std::lock_guard lock(state_->mutex);
  return state_->upsert(std::move(type), std::move(id), std::move(data), std::nullopt).version;
}

void SimSync::put_at(std::string type, std::string id, Json data, std::int64_t version) {
  std::lock_guard lock(state_->mutex);
  state_->upsert(std::move(type), std::move(id), std::move(data), version);
}

// Gives the new version, or 0 when there is no live entity to change, in which case the feed gets
// no record. remove does the same.
std::int64_t SimSync::patch(std::string_view type, std::string_view id, const Json& members) {
  std::lock_guard lock(state_->mutex);
  SimEntity* e = state_->live(upper(type), id);
  return e ? state_->merge(*e, members) : 0;
}

std::int64_t SimSync::remove(std::string_view type, std::string_view id) {
  std::lock_guard lock(state_->mutex);
  SimEntity* e = state_->live(upper(type), id);
  return e ? state_->erase(*e) : 0;
}

std::optional<SimEntity> SimSync::entity(std::string_view type, std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  // Deleted entities are returned too, with their flag set.
  SimEntity* e = state_->find(upper(type), id);
  return e ? std::optional<SimEntity>(*e) : std::nullopt;
}

// The text a GET of this entity would carry, padding included, built without a request. None for a
// deleted or unknown entity.
std::optional<std::string> SimSync::detail_answer(std::string_view type, std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  SimEntity* e = state_->find(upper(type), id);
  if (!e || e->deleted) return std::nullopt;
  return state_->detail_bytes > 0 ? state_->padded_detail(*e) : json::dump(state_->view(*e));
}

std::vector<SimEntity> SimSync::entities() const {
  std::lock_guard lock(state_->mutex);
  std::vector<SimEntity> out;
  for (const auto& [key, e] : state_->entities) out.push_back(e);
  return out;
}

std::int64_t SimSync::set_content(std::string attachment_id, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  SimEntity* e = state_->live(kAttachment, attachment_id);
  // A missing or deleted attachment is created first. That makes two feed records, a CREATE and
  // then the UPDATE from replace, and a brand-new attachment ends at version 2.
  if (!e) e = &state_->upsert(std::string(kAttachment), attachment_id, Json::object(), std::nullopt);
  state_->replace(*e, std::move(bytes));
  return e->version;
}

// Contents outlive their attachment's deletion, so this can still give bytes that download answers
// with 410.
std::optional<std::string> SimSync::content(std::string_view attachment_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->contents.find(std::string(attachment_id));
  return it == state_->contents.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::int64_t SimSync::now_seq() const {
  std::lock_guard lock(state_->mutex);
  return state_->seq;
}

void SimSync::forget_feed_before(std::int64_t seq) {
  std::lock_guard lock(state_->mutex);
  // The horizon moves forward and not back, since records already dropped cannot return. After a
  // call with 5, clients with a cursor below 4 get CURSOR_UNKNOWN.
  state_->horizon = std::max(state_->horizon, seq);
  std::erase_if(state_->feed,
                [&](const Json& rec) { return rec["seq"].get<std::int64_t>() < state_->horizon; });
}

void SimSync::before_snapshot_page(std::size_t nth, std::function<void()> change) {
  std::lock_guard lock(state_->mutex);
  // Counted from now: with three pages served, 1 stands for page 4. A second hook for the same
  // page replaces the first.
  state_->page_hooks[state_->pages_served + nth] = std::move(change);
}

std::size_t SimSync::snapshot_pages_served() const {
  std::lock_guard lock(state_->mutex);
  return state_->pages_served;
}

// Affects records added from now on; those already in the feed keep their form.
void SimSync::set_feed_data_as_text(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->feed_text = on;
}

void SimSync::hold_feed(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->feed_held = on;
}

void SimSync::set_keyset(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->keyset = on;
}

void SimSync::pad_details(std::uint64_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->detail_bytes = bytes;
}

void SimSync::set_snapshot_page_elements(std::uint64_t elements) {
  std::lock_guard lock(state_->mutex);
  state_->page_elements = elements;
}

void SimSync::restart_snapshot() {
  std::lock_guard lock(state_->mutex);
  state_->restart_next = true;
}

void SimSync::deny(std::string id) {
  std::lock_guard lock(state_->mutex);
  state_->denied.insert(std::move(id));
}

void SimSync::answer_replace_missing(std::string attachment_id, std::size_t times) {
  std::lock_guard lock(state_->mutex);
  state_->replace_missing[std::move(attachment_id)] = times;
}

void SimSync::set_chunked_replace(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->chunked = on;
}

// The object stays the caller's and must live as long as requests are checked against it. Null
// turns the check off.
void SimSync::require_token(const SimAuth* auth) {
  std::lock_guard lock(state_->mutex);
  state_->auth = auth;
}

void SimSync::slow(std::string prefix, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  // One delay per prefix: a new one replaces the old, and zero or less just removes it.
  std::erase_if(state_->slow, [&](const auto& s) { return s.first == prefix; });
  if (delay.count() > 0) state_->slow.emplace_back(std::move(prefix), delay);
}

void SimSync::fail_next(std::string method, std::string path, std::uint16_t status, std::string body,
                        std::size_t times) {
  node_.script(
      SimScript{std::move(method), std::move(path), SimResponse::text(status, std::move(body)), times});
}

void SimSync::fail_after_applying(std::string method, std::string path, std::uint16_t status, std::size_t times) {
  // The last argument sets the same field that break_next fills from after_route.
  node_.script(SimScript{std::move(method), std::move(path), sim_sync_error_answer(status, "ERR_GATEWAY"), times, true});
}

void SimSync::serve_page(std::string path, std::string body, std::size_t times) {
  node_.script(SimScript{"GET", std::move(path), SimResponse::json(200, std::move(body)), times});
}

void SimSync::serve_huge_page(std::string path, std::uint64_t total, std::size_t times) {
  SimResponse page = SimResponse::json(200, {});
  // Makes the body piece by piece, so a very large answer is not held in memory at once. The
  // lambda carries its own count of what it has sent.
  page.source = [total, sent = std::uint64_t{0}]() mutable -> std::optional<std::string> {
    if (sent >= total) return std::nullopt;
    std::string piece = sent == 0 ? std::string(R"({"changes":[)") : std::string();
    // Ends with a comma, which is why the last piece closes the array with an empty object.
    constexpr std::string_view kRecord = R"({"entityType":"PAGE","entityId":"p","seq":1,"data":{"title":"t"}},)";
    while (piece.size() < 64 * 1024) piece += kRecord;
    // The count moves in whole pieces of at least 64 KiB, so the body ends somewhat above total:
    // for 100000 there are two pieces. A total of 0 gives no piece at all.
    sent += piece.size();
    if (sent >= total) piece += R"({}]})";
    return piece;
  };
  node_.script(SimScript{"GET", std::move(path), std::move(page), times});
}

void SimSync::busy_next(std::string method, std::string path, std::string retry_after, std::size_t times) {
  SimResponse busy = sim_sync_error_answer(429, "ERR_TOO_MANY_REQUESTS");
  // Passed on as given, so a test can send any text in this header.
  busy.headers.add("Retry-After", std::move(retry_after));
  node_.script(SimScript{std::move(method), std::move(path), std::move(busy), times});
}

void SimSync::break_next(std::string method, std::string path, bool after_route, std::size_t times) {
  SimResponse broken = SimResponse::json(200, "{}");
  broken.cut_after = 0;
  node_.script(SimScript{std::move(method), std::move(path), std::move(broken), times, after_route});
}

void SimSync::drop_next(std::string method, std::string path, bool after_route, std::size_t times) {
  SimResponse dropped;
  dropped.drop = true;
  node_.script(SimScript{std::move(method), std::move(path), std::move(dropped), times, after_route});
}

std::vector<SimWrite> SimSync::writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

std::vector<Json> SimSync::pushed() const {
  std::lock_guard lock(state_->mutex);
  return state_->pushed;
}

// None when no such upload is open, which is also the case after it has completed, failed its hash
// or been dropped.
std::optional<std::uint64_t> SimSync::upload_received(std::string_view attachment_id,
                                                      std::string_view sha256) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->uploads.find(State::Key(std::string(attachment_id), std::string(sha256)));
  if (it == state_->uploads.end()) return std::nullopt;
  return it->second.bytes.size();
}

std::vector<std::string> SimSync::replaced_names() const {
  std::lock_guard lock(state_->mutex);
  return state_->replaced_names;
}

// Fills the state from a seed on top of what is already there. It throws on the first malformed
// entity; the settings and the entities before it stay loaded.
void SimSync::load_seed(const Json& seed) {
  if (!seed.is_object()) throw std::invalid_argument("seed: not a JSON object");
  std::lock_guard lock(state_->mutex);
  // A setting that the seed does not name keeps its present value.
  if (auto keyset = json::get_bool(seed, "keyset")) state_->keyset = *keyset;
  if (auto bytes = json::get_u64(seed, "detailBytes")) state_->detail_bytes = *bytes;
  if (auto first = json::get_bool(seed, "detailBlocksFirst")) state_->blocks_first = *first;
  if (auto elements = json::get_u64(seed, "snapshotPageElements")) state_->page_elements = *elements;
  const Json* list = json::find(seed, "entities");
  if (!list) return;
  if (!list->is_array()) throw std::invalid_argument("seed: \"entities\" is not an array");
  std::size_t index = 0;
  for (const Json& item : *list) {
    auto type = json::get_str(item, "type");
    auto id = text_of(item, "id");
    if (!type || type->empty() || !id || id->empty()) {
      // The index counts from 0, so the third entity is reported as 2.
      throw std::invalid_argument(fmt::format("seed: entity {} needs \"type\" and \"id\"", index));
    }
    Json data = Json::object();
    if (const Json* d = json::find(item, "data")) {
      if (!d->is_object())
        throw std::invalid_argument(fmt::format("seed: entity {}: \"data\" is not an object", index));
      data = *d;
    }
    auto version = json::get_i64(item, "version");
    // Goes through upsert like any change, so each entity adds one feed record: a seed of ten
    // moves seq on by ten.
    SimEntity& e = state_->upsert(std::string(*type), *id, std::move(data), version,
                                  json::get_bool(item, "deleted").value_or(false));
    // Stored directly and not through replace, so the attachment gets no hash or size members and
    // no second version.
    if (auto content = json::get_str(item, "content")) state_->contents[e.id] = std::string(*content);
    ++index;
  }
}

}  // namespace q7::test

namespace q7::test {

void SimSync::answer_ops_of(std::string entity_id, std::uint16_t status, std::size_t times) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier setting for the entity; 0 times ends it. The count drops with each record
  // answered, and a rollback does not give it back.
  state_->op_answers[std::move(entity_id)] = {status, times};
}

void SimSync::cut_download(std::string attachment_id, std::size_t after_bytes) {
  std::lock_guard lock(state_->mutex);
  // Cuts queue up per attachment: two calls cut the next two ranged reads.
  state_->download_cuts[std::move(attachment_id)].push_back(after_bytes);
}

void SimSync::answer_pieces_without_range(std::string attachment_id) {
  std::lock_guard lock(state_->mutex);
  state_->rangeless.insert(std::move(attachment_id));
}

void SimSync::reset_ranges() {
  std::lock_guard lock(state_->mutex);
  // Clears the setting for all attachments; queued cuts stay.
  state_->rangeless.clear();
}

void SimSync::before_download(std::size_t nth, std::function<void()> change) {
  std::lock_guard lock(state_->mutex);
  // Counted from now, so 1 stands for the next content read. Reads that end in an error count too.
  state_->download_hooks[state_->downloads_served + nth] = std::move(change);
}

std::size_t SimSync::downloads_served() const {
  std::lock_guard lock(state_->mutex);
  return state_->downloads_served;
}

// Read together with applied_ops: an operation received twice and applied once was retried without
// a second effect.
std::map<std::string, std::size_t> SimSync::received_ops() const {
  std::lock_guard lock(state_->mutex);
  return state_->received_ops;
}

std::map<std::string, std::size_t> SimSync::applied_ops() const {
  std::lock_guard lock(state_->mutex);
  return state_->applied_ops;
}

}  // namespace q7::test
