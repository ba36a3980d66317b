// Offline edits through the write dispatcher over a real account store: recorded writes of pages and
// tasks with their before copy, attachment and folder edits, multipart uploads, the trash, favorites
// and bulk task changes; and that a request failing after its operation was queued leaves nothing
// queued.
#include "disk_fixture.h"
#include "sync/api/dispatch.h"
#include "sync/api/edits.h"
#include "kernel/node_paths.h"
#include "kernel/router.h"

#include <gmock/gmock.h>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

// The error reply's message, whose text follows the error kind's own prefix.
std::string message(const HttpResponse& r);

// A reply without a string "message" gives "<no message>", so a check on the text fails with a
// readable value rather than on a null pointer or a wrong JSON type.
std::string message(const HttpResponse& r) {
  const Json body = body_json(r);
  const Json* text = kernel::json::find(body, "message");
  return text && text->is_string() ? text->get<std::string>() : "<no message>";
}

using ::testing::EndsWith;

// Fixture for the dispatcher tests. A test sends requests through write() and then compares three
// things that must agree: the reply, the rows and caches of the store, and the queue of operations
// still to be sent.
class OfflineEdits : public DiskTest {
 protected:
  // The workspace w holds the folders f and f2 and the tasks t1 and t2; the page p1 and the
  // attachment a1 lie in f. The last number of an entity is its version: p1 has 3, which its
  // recorded write must carry as base_version.
  void SetUp() override {
    DiskTest::SetUp();
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("FOLDER", "f", Json{{"name", "Папка"}}, "w", "w", 1),
                      entity("FOLDER", "f2", Json{{"name", "Другая"}}, "w", "w", 1),
                      entity("PAGE", "p1", Json{{"title", "Old"}, {"contentText", "x"}}, "f", "w", 3),
                      entity("PROJECTTASK", "t1", Json{{"title", "Task"}, {"name", "Task"}}, "w", "w", 2),
                      entity("PROJECTTASK", "t2", Json{{"title", "Two"}}, "w", "w", 2),
                      entity("ATTACHMENT", "a1",
                             Json{{"originalFileName", "doc.txt"}, {"contentType", "text/plain"}, {"parentId", "f"}},
                             "f", "w", 1)});
    // The role has to allow writing before any test sends a request, since recording depends on
    // it: a page the store knows nothing of is answered with 403.
    set_role_tx("w", "EDITOR");
    set_user("u1");
  }

  // Each call builds a new handle with its own Notify, over the same disk and the same status
  // watch. What one write leaves for the next therefore lies on the disk, and tests read the wake
  // flag from the answer rather than from the Notify.
  api::SyncHandle handle() {
    return api::SyncHandle{disk(), std::make_shared<kernel::Notify>(), status_.subscribe()};
  }
  // A request the dispatcher gives no answer to is a test failure. It is reported with EXPECT
  // because a fatal assertion cannot be used in a function that returns a value; the 599 reply
  // then lets the caller's own checks fail without reading an empty optional.
  api::WriteAnswer write(std::string_view method, std::string_view uri, std::string body = {},
                              kernel::Headers headers = {}, std::optional<std::string> window = std::nullopt) {
    auto answer = api::offline_write(handle(), kernel::RequestCtx{std::move(window)}, method, kernel::Target(uri), headers,
                                          std::move(body));
    EXPECT_TRUE(answer.has_value()) << method << " " << uri;
    return answer ? std::move(*answer) : api::WriteAnswer{kernel::text_response(599, "no answer"), false};
  }
  // Keeps just the operations recorded as requests to replay, in queue order, so back() is the
  // newest of them. Attachment and folder edits are queued as other kinds and do not show up here.
  // The vector is a copy: a reference into http_ops().back() ends with its statement, so longer
  // checks keep the vector or the Json in a local.
  std::vector<store::Op> http_ops() {
    std::vector<store::Op> out;
    for (auto& op : queued()) {
      if (op.operation == store::Operation::Http) out.push_back(op);
    }
    return out;
  }
  // The outer test is for a failed read, the inner one for a missing row. Either is reported and
  // gives a null Json, so the caller's comparison fails as well. A row marked deleted is still
  // found.
  Json row_data(std::string_view type, std::string_view id) {
    auto row = store().entities().entity(type, id);
    EXPECT_TRUE(row && *row) << type << " " << id;
    return row && *row ? (*row)->data : Json();
  }
  // Two steps: the bytes go into the blob store, then a transaction ties the attachment to that
  // blob by hash and size. The assertions return from this helper only, so the calling test runs
  // on after a failure here.
  void store_content(std::string_view attachment, std::string_view bytes) {
    auto blob = disk().blobs().put_bytes(bytes);
    ASSERT_TRUE(blob.has_value());
    auto ok = store().with_tx([&](store::Tx& tx) {
      return store().caches().put_content_tx(tx, attachment, "1", blob->sha256, static_cast<std::int64_t>(blob->size), false);
    });
    ASSERT_TRUE(ok.has_value());
  }

  // A member, so that it outlives the subscriptions handed out by handle() during a test.
  kernel::Watch<engine::Status> status_{engine::Status{}};
};

// --- Recorded writes --------------------------------------------------------------------------------

TEST_F(OfflineEdits, ReplayRecordsTheRequestWithTheBeforeCopyOfItsSource) {
  // The cached detail of t1 has the same version, 2, as its row. The copy of p1 is stored for the
  // window "win", the one its requests below name.
  ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "t1", 2, Json{{"id", "t1"}, {"title", "Cached"}}).has_value());
  ASSERT_TRUE(store().caches().put_served("win", "PAGE", "p1", Json{{"id", "p1"}, {"title", "Seen"}}).has_value());
  // A page whose node copy is not an object, and one with a cached null detail.
  put_all(store(), {entity("PAGE", "p2", Json{{"title", "Two"}}, "f", "w", 1),
                    entity("PAGE", "p3", Json{{"contentText", "body"}, {"content", "kept"}}, "f", "w", 1)});
  exec("UPDATE entities SET server_data=NULL WHERE id='p2'");
  ASSERT_TRUE(store().caches().put_detail("PAGE", "p3", 1, Json(nullptr)).has_value());

  // The rows walk through the sources of the before copy. With window "win" p1 gives the served
  // title "Seen", not the row's "Old"; t1 has no served copy and gives its cached detail; t2 has
  // neither and gives the node copy. For p3 the cached null is passed over in favour of the node
  // copy, and p2 has no source left, which is marked as unknown.
  const struct {
    std::string uri, body;
    std::optional<std::string> window;
    Json before;
    bool unknown;
  } cases[] = {
      {"/v1/pages/p1", R"({"title":"New"})", "win", Json{{"id", "p1"}, {"title", "Seen"}}, false},
      {"/v1/project/task/t1", R"({"title":"T"})", std::nullopt, Json{{"id", "t1"}, {"title", "Cached"}}, false},
      {"/v1/project/task/t2", R"({"title":"T"})", std::nullopt,
       Json{{"content", "x"}, {"contentText", "x"}, {"title", "Two"}}, false},
      {"/v1/pages/p2", R"({"title":"T"})", std::nullopt, nullptr, true},
      {"/v1/pages/p3", R"({"title":"T"})", std::nullopt, Json{{"content", "kept"}, {"contentText", "body"}}, false},
      // The second edit of the page before the first is sent takes no copy of its own.
      {"/v1/pages/p1", R"({"title":"Newer"})", "win", nullptr, false},
  };
  // The task t2's node copy gains "content" from its "contentText".
  exec(R"(UPDATE entities SET server_data='{"contentText":"x","title":"Two"}' WHERE id='t2')");
  for (const auto& c : cases) {
    // A tried operation takes no later edit into it: the second edit of p1 is an operation of its own.
    exec("UPDATE ops SET attempts=1");
    // Operations of earlier rows stay queued, so the check is on growth by exactly one.
    const auto before = http_ops().size();
    auto answer = write("PATCH", c.uri, c.body, {}, c.window);
    EXPECT_EQ(answer.response.status, 200) << c.uri << " " << body_json(answer.response);
    EXPECT_TRUE(answer.wake);
    auto ops = http_ops();
    ASSERT_EQ(ops.size(), before + 1) << c.uri;
    const Json& data = *ops.back().data;
    EXPECT_EQ(data["before"], c.before) << c.uri;
    // A null "before" has two meanings, and this member tells them apart: p2 has no known copy and
    // carries beforeUnknown, while the second edit of p1 leaves its copy to the first edit and
    // must not carry it.
    EXPECT_EQ(data.contains("beforeUnknown"), c.unknown) << c.uri;
    if (c.unknown) {
      EXPECT_EQ(data["beforeUnknown"], true);
    }
    EXPECT_EQ(data["method"], "PATCH");
    EXPECT_EQ(data["path"], c.uri);
    EXPECT_EQ(data["body"], *kernel::json::parse(c.body));
  }
  // The copy served to the window showed "Seen", the title before the edits, so it must be gone
  // once p1 is edited.
  EXPECT_FALSE(store().caches().served("win", "PAGE", "p1").value().has_value());
  // The front operation is that of the first row, the edit of p1, whose row has version 3 and lies
  // in w.
  EXPECT_EQ(http_ops().front().base_version, 3);
  EXPECT_EQ(http_ops().front().workspace_id, "w");
}

// The reply and the row follow different rules: the reply echoes the members sent, while the row
// takes "title", copies it to "name" and leaves out "id", "text" and "mentions". The recorded path
// keeps its query.
TEST_F(OfflineEdits, ReplayAnswersTheEditedCopyAndMergesTheRowWithoutTheItemsOwnMembers) {
  ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "t1", 2, Json{{"id", "t1"}, {"title", "Task"}}).has_value());
  auto answer = write("PUT", "/v1/project/task/t1?x=1", R"({"id":"other","title":"T","text":"x","mentions":[1]})");
  ASSERT_EQ(answer.response.status, 200);
  Json body = body_json(answer.response);
  EXPECT_EQ(body["id"], "other");
  EXPECT_EQ(body["title"], "T");
  EXPECT_EQ(body["text"], "x");
  EXPECT_EQ(body["offline"], true);
  EXPECT_TRUE(body["updatedAt"].is_string());
  Json row = row_data("PROJECTTASK", "t1");
  EXPECT_EQ(row["title"], "T");
  EXPECT_EQ(row["name"], "T");
  // Passes whether or not the row has an "id" member, as long as the id from the body did not
  // replace the task's own.
  EXPECT_FALSE(row.contains("id") && row["id"] == "other");
  EXPECT_FALSE(row.contains("text"));
  EXPECT_FALSE(row.contains("mentions"));
  EXPECT_EQ(http_ops().back().data->at("path"), "/v1/project/task/t1?x=1");
  // The cached detail now shows the edit.
  EXPECT_EQ((*store().caches().detail("PROJECTTASK", "t1").value())["title"], "T");

  // A draft sets the draft members of the answer and leaves the row alone.
  auto draft = write("PATCH", "/v1/pages/p1/draftContent", R"({"draftContent":"a","draftPlain":"b"})");
  ASSERT_EQ(draft.response.status, 200);
  Json d = body_json(draft.response);
  // The request names neither "content" nor "plainText": the reply derives them from
  // "draftContent" and "draftPlain", here "a" and "b".
  EXPECT_EQ(d["content"], "a");
  EXPECT_EQ(d["draftContent"], "a");
  EXPECT_EQ(d["hasDraft"], true);
  EXPECT_EQ(d["plainText"], "b");
  EXPECT_EQ(d["draftPlain"], "b");
  EXPECT_EQ(row_data("PAGE", "p1")["title"], "Old");
  EXPECT_FALSE(row_data("PAGE", "p1").contains("draftContent"));

  // An empty body is recorded as null and changes nothing but the time.
  auto empty = write("PUT", "/v1/pages/p1", "");
  ASSERT_EQ(empty.response.status, 200);
  // at() throws on a missing key, so the operation must hold "body" with an explicit null.
  EXPECT_TRUE(http_ops().back().data->at("body").is_null());
}

// A doubled slash loses one and a missing slash is added, as in "v1/pages/p1?a=1", which becomes
// "/v1/pages/p1?a=1" with its query untouched.
TEST_F(OfflineEdits, RecordedPathsCarryExactlyOneLeadingSlash) {
  for (std::string_view uri : {"//v1/pages/p1", "v1/pages/p1?a=1"}) {
    write("PATCH", uri, R"({"title":"x"})");
    const std::string want = std::string(uri).starts_with("//") ? "/v1/pages/p1" : "/v1/pages/p1?a=1";
    EXPECT_EQ(http_ops().back().data->at("path"), want) << uri;
  }
}

// With 0 attempts the node cannot know the page, so the delete removes row, detail and queued
// creation and sends nothing. With 1 attempt the creation may have arrived, so the row stays,
// marked deleted, and a DELETE is recorded. The 0 pass has to come first: it expects no recorded
// request at all, and the next pass expects one.
TEST_F(OfflineEdits, DeletingAPageCreatedHereDropsTheCreationUntilItWasTried) {
  for (int attempts : {0, 1}) {
    const std::string id = "new-" + std::to_string(attempts);
    store::Change create;
    create.operation = store::Operation::Create;
    create.entity_type = "PAGE";
    create.entity_id = id;
    create.data = Json{{"id", id}, {"parentId", "f"}, {"title", "Draft"}};
    create.workspace_id = "w";
    ASSERT_TRUE(store().queue().enqueue(create).has_value());
    // The detail is stored without a version, as the page was made here; it gives the delete a
    // cached copy to clear.
    ASSERT_TRUE(store().caches().put_detail("PAGE", id, std::nullopt, Json{{"id", id}}).has_value());
    // Narrowed to this page, so the operation of the other pass keeps its own count.
    exec("UPDATE ops SET attempts=" + std::to_string(attempts) + " WHERE entity_id='" + id + "'");

    auto answer = write("DELETE", "/v1/pages/" + id);
    EXPECT_EQ(answer.response.status, 200);
    // The reply is the same in both passes; whether something is left to send shows only in the
    // queue.
    EXPECT_EQ(body_json(answer.response), (Json{{"offline", true}, {"success", true}}));
    auto row = store().entities().entity("PAGE", id).value();
    if (attempts == 0) {
      EXPECT_FALSE(row.has_value());
      EXPECT_FALSE(store().caches().detail("PAGE", id).value().has_value());
      EXPECT_TRUE(http_ops().empty());
    } else {
      ASSERT_TRUE(row.has_value());
      EXPECT_TRUE(row->deleted);
      ASSERT_EQ(http_ops().size(), 1u);
      EXPECT_EQ(http_ops().back().data->at("method"), "DELETE");
      // The delete starts with its own count of 0, although the creation before it stands at 1.
      EXPECT_EQ(http_ops().back().attempts, 0);
    }
  }
}

TEST_F(OfflineEdits, BadBodiesAndRefusalsRecordNothing) {
  // The 400 rows are broken JSON, a body that is an array, a new name that is blank once "%20%20"
  // is decoded, and a move without parentId. The 404 rows name a target folder, attachment or item
  // the store lacks, or restore a1, which is not in the trash. An unknown page gives 403 instead.
  const struct {
    std::string method, uri, body;
    int status;
  } cases[] = {
      {"PATCH", "/v1/pages/p1", "{not json", 400},
      {"PATCH", "/v1/pages/unknown", R"({"title":"x"})", 403},
      {"PATCH", "/v1/attachments/a1", "[1]", 400},
      {"PATCH", "/v1/attachments/a1/rename?newName=%20%20", "", 400},
      {"PATCH", "/v1/attachments/a1/move", R"({"order":1})", 400},
      {"PATCH", "/v1/attachments/a1/move", R"({"parentId":"nowhere"})", 404},
      {"PATCH", "/v1/attachments/gone/rename?newName=b", "", 404},
      {"POST", "/v1/attachments/a1/restore", "", 404},
      {"DELETE", "/v1/workspaces/items/nothing", "", 404},
  };
  // The rows share one store with no reset between them, so the single check of the queue after
  // the loop covers them all.
  for (const auto& c : cases) {
    auto answer = write(c.method, c.uri, c.body);
    EXPECT_EQ(answer.response.status, c.status) << c.uri << " " << body_json(answer.response);
    // A refused request has nothing to send, so it must not ask for the sender to be woken.
    EXPECT_FALSE(answer.wake) << c.uri;
    EXPECT_EQ(body_json(answer.response)["success"], false) << c.uri;
  }
  EXPECT_TRUE(queued().empty());
  // Compares the whole text, the kind's prefix included, where other tests check just the ending.
  EXPECT_EQ(message(write("POST", "/v1/attachments/a1/restore").response), "не найдено: в корзине копии нет a1");
}

// Row change, queued operation and cached detail must be kept or dropped together; an operation
// surviving a 500 would later send an edit the caller was told had failed.
TEST_F(OfflineEdits, AFailureAfterQueueingLeavesNothingQueued) {
  ASSERT_TRUE(store().caches().put_detail("PAGE", "p1", 3, Json{{"id", "p1"}}).has_value());
  put_all(store(), {entity("PAGE", "gone", Json{{"title", "G"}}, "f", "w", 1, true)});
  ASSERT_TRUE(store().caches().put_detail("PAGE", "gone", 1, Json{{"deleted", true}}).has_value());
  // From here on any insert or update of a cached detail aborts. The details above have to be
  // stored before this, or preparing them would fail too.
  exec("CREATE TRIGGER no_detail_update BEFORE UPDATE ON details BEGIN SELECT RAISE(ABORT, 'disk said no'); END;"
       "CREATE TRIGGER no_detail_insert BEFORE INSERT ON details BEGIN SELECT RAISE(ABORT, 'disk said no'); END;");
  // An edit, a restore and a bulk change, as each writes to the details by its own route. The bulk
  // row names two ids, so an empty queue means that neither left an operation behind.
  const struct {
    std::string method, uri, body;
  } cases[] = {
      {"PATCH", "/v1/pages/p1", R"({"title":"x"})"},
      {"PUT", "/v1/workspaces/items/gone/restore", ""},
      {"POST", "/v1/project/task/bulk/update", R"({"taskIds":["t1","p1"],"status":"DONE"})"},
  };
  for (const auto& c : cases) {
    auto answer = write(c.method, c.uri, c.body);
    EXPECT_EQ(answer.response.status, 500) << c.uri << " " << body_json(answer.response);
    EXPECT_TRUE(queued().empty()) << c.uri;
  }
  // The rows are back as well: p1 keeps its old title and "gone" is still in the trash.
  EXPECT_EQ(row_data("PAGE", "p1")["title"], "Old");
  EXPECT_TRUE(store().entities().entity("PAGE", "gone").value()->deleted);
}

// --- Attachments and folders ----------------------------------------------------------------------

TEST_F(OfflineEdits, AttachmentAndFolderUpdatesRenamesAndMoves) {
  // For an attachment "name" also sets "originalFileName". The "id" in the body does not move the
  // entity, which is still found under a1.
  auto updated = write("PATCH", "/v1/attachments/a1", R"({"name":"a.txt","id":"x"})");
  ASSERT_EQ(updated.response.status, 200);
  Json a = body_json(updated.response);
  EXPECT_EQ(a["name"], "a.txt");
  EXPECT_EQ(a["originalFileName"], "a.txt");
  EXPECT_EQ(a["offline"], true);
  EXPECT_EQ(row_data("ATTACHMENT", "a1")["originalFileName"], "a.txt");
  EXPECT_TRUE(store().entities().entity("ATTACHMENT", "a1").value().has_value());

  auto folder = write("PUT", "/v1/folders/f", R"({"name":"a.txt"})");
  ASSERT_EQ(folder.response.status, 200);
  // The same "name" sent to a folder must not add the attachment's member to its row.
  EXPECT_FALSE(row_data("FOLDER", "f").contains("originalFileName"));

  // Each "+" in the query is decoded to a space and the ends are trimmed, so "+a+" becomes "a".
  EXPECT_EQ(write("PATCH", "/v1/attachments/a1/rename?newName=+a+").response.status, 200);
  EXPECT_EQ(row_data("ATTACHMENT", "a1")["originalFileName"], "a");

  // A null order is left out of the operation, a number is kept. The null row comes first, while
  // the folded update holds no order yet; the second row moves a1 back to f, which the check after
  // the loop relies on.
  const struct {
    std::string body;
    Json order;
  } moves[] = {{R"({"parentId":"f2","order":null})", nullptr}, {R"({"parentId":"f","order":3})", 3}};
  for (const auto& m : moves) {
    EXPECT_EQ(write("PATCH", "/v1/attachments/a1/move", m.body).response.status, 200) << m.body;
    // Edits of the attachment fold into its one unsent update.
    std::optional<Json> sent;
    // The queue also holds the folder's update, so the search goes by entity id and keeps the last
    // match.
    for (const auto& op : queued()) {
      if (op.entity_id == "a1") sent = op.data;
    }
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->contains("order"), !m.order.is_null()) << *sent;
    // The move bodies give no parent type; it is taken from the target, a folder.
    EXPECT_EQ(kernel::json::get_str(*sent, "parentType"), "FOLDER");
  }
  EXPECT_EQ(row_data("ATTACHMENT", "a1")["parentId"], "f");

  auto removed = write("DELETE", "/v1/folders/f2");
  EXPECT_EQ(body_json(removed.response), (Json{{"offline", true}, {"success", true}}));
  // The row is kept and marked, so that the folder can still be restored.
  EXPECT_TRUE(store().entities().entity("FOLDER", "f2").value()->deleted);
}

// A copy needs the bytes of its source. Without them the request ends with 503 and creates neither
// row nor operation, yet wake is set, unlike for the refusals tested above.
TEST_F(OfflineEdits, ADuplicateSharesTheStoredContentOrCreatesNothing) {
  auto missing = write("POST", "/v1/attachments/a1/duplicate");
  EXPECT_EQ(missing.response.status, 503);
  EXPECT_EQ(body_json(missing.response)["code"], "CONTENT_UNAVAILABLE");
  EXPECT_TRUE(missing.wake);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities WHERE entity_type='ATTACHMENT'"), 1);
  EXPECT_TRUE(queued().empty());

  store_content("a1", "hello");
  // "%20" decodes to a blank parentId, which counts as none given, so the copy lands beside its
  // source in f.
  auto copy = write("POST", "/v1/attachments/a1/duplicate?parentId=%20");
  ASSERT_EQ(copy.response.status, 201) << body_json(copy.response);
  Json made = body_json(copy.response);
  EXPECT_NE(made["id"], "a1");
  EXPECT_EQ(made["originalFileName"], "doc.txt");
  EXPECT_EQ(made["offline"], true);
  auto content = store().caches().content(made["id"].get<std::string>()).value();
  ASSERT_TRUE(content.has_value());
  // Equal blob hashes show that the copy points at the content already stored for a1.
  EXPECT_EQ(content->blob, store().caches().content("a1").value()->blob);
  EXPECT_EQ(made["parentId"], "f");
}

// --- Uploads --------------------------------------------------------------------------------------

TEST_F(OfflineEdits, MultipartUploadsStoreOnlyAWholeFirstFilePart) {
  // Holds "note" twice and two file parts, to fix which one wins: the last value for a field, the
  // first part for a file.
  const std::string two_files =
      "--abc\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\nf2\r\n"
      "--abc\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\none\r\n"
      "--abc\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\ntwo\r\n"
      "--abc\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nAAA\r\n"
      "--abc\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\nContent-Type: text/x\r\n\r\nB\r\n"
      "--abc--\r\n";
  auto parsed = api::parse_multipart("multipart/form-data; boundary=\"abc\"", two_files);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->fields.at("note"), "two");
  ASSERT_TRUE(parsed->file.has_value());
  EXPECT_EQ(parsed->file->file_name, "a.txt");
  // The first file part has no Content-Type of its own and gets the generic type; the "text/x" of
  // the second part must not leak into it.
  EXPECT_EQ(parsed->file->content_type, "application/octet-stream");
  // The line break before the next delimiter belongs to the delimiter, so the file is three bytes
  // long.
  EXPECT_EQ(parsed->file->bytes, "AAA");

  // "Boundary" with a capital is not accepted as the parameter. In the second row no delimiter
  // follows "cut short", so the part is not whole and counts as no file. The third has a whole
  // file, but neither its form nor its query names a parent.
  const struct {
    std::string content_type, uri, body;
    int status;
    std::string message;
  } cases[] = {
      {"multipart/form-data; Boundary=abc", "/v1/attachments", two_files, 400, "multipart без boundary"},
      {"multipart/form-data; boundary=abc", "/v1/attachments",
       "--abc\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\ncut short", 400,
       "нет файла"},
      {"multipart/form-data; boundary=abc", "/v1/attachments",
       "--abc\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nX\r\n--abc--", 400,
       "нет parentId"},
  };
  for (const auto& c : cases) {
    auto answer = write("POST", c.uri, c.body, {{"content-type", c.content_type}});
    EXPECT_EQ(answer.response.status, c.status) << c.body;
    EXPECT_THAT(message(answer.response), EndsWith(c.message)) << c.body;
  }
  EXPECT_TRUE(queued().empty());

  // The query's parent wins over the form field's; "page" is used as "PAGE".
  auto answer = write("POST", "/v1/attachments?parentId=f&parentType=folder", two_files,
                      {{"content-type", "multipart/form-data; boundary=\"abc\""}});
  ASSERT_EQ(answer.response.status, 200) << body_json(answer.response);
  Json made = body_json(answer.response);
  EXPECT_EQ(made["offline"], true);
  auto row = store().entities().entity("ATTACHMENT", made["id"].get<std::string>()).value();
  ASSERT_TRUE(row.has_value());
  // The form asks for f2 and the query for f.
  EXPECT_EQ(row->parent_id, "f");
  std::vector<std::string> kinds;
  std::optional<std::string> blob;
  // Gathers the operations of the new attachment alone. Its creation must be the first of them,
  // and the blob is taken from whichever operation carries one.
  for (const auto& op : queued()) {
    if (op.entity_type != "ATTACHMENT" || op.entity_id != row->id) continue;
    kinds.emplace_back(op.operation.text());
    if (op.blob) blob = op.blob;
  }
  EXPECT_EQ(kinds.front(), "CREATE");
  // Blobs are named by the hash of their content, so storing "AAA" again gives the expected hash
  // without writing it out here.
  EXPECT_EQ(blob, disk().blobs().put_bytes("AAA")->sha256);
}

// In "ab--x--y" the match at 2 wins over the one at 5, and a needle longer than the text gives no
// match. The last line passes explicit lengths, as a plain literal would end at the zero byte.
TEST(FindBytes, FirstOccurrence) {
  EXPECT_EQ(api::find_bytes("ab--x--y", "--"), 2u);
  EXPECT_EQ(api::find_bytes("abc", "abcd"), std::nullopt);
  EXPECT_EQ(api::find_bytes(std::string_view("a\0b", 3), std::string_view("\0b", 2)), 1u);
}

// --- Items, trash, favorites, tasks in bulk -------------------------------------------------------

TEST_F(OfflineEdits, WorkspaceItemsAreDeletedByTheirKindAndRestoredFromTheTrash) {
  // Both requests use the same route; the stored type of the id decides. The folder becomes a
  // delete operation of its own, the page a recorded request with its original path.
  write("DELETE", "/v1/workspaces/items/f2");
  write("DELETE", "/v1/workspaces/items/p1");
  EXPECT_EQ(queued_kinds(), (std::vector<std::string>{"FOLDER DELETE", "PAGE HTTP"}));
  EXPECT_EQ(http_ops().back().data->at("path"), "/v1/workspaces/items/p1");
  EXPECT_TRUE(store().entities().entity("PAGE", "p1").value()->deleted);

  // The page's delete has reached the node: its restore is recorded to be replayed there.
  exec(R"(UPDATE ops SET state='done' WHERE entity_id='p1')");
  // Plants a deletion time, so that the check below shows the restore removing it.
  exec(R"(UPDATE entities SET data=json_set(data,'$.deletedAt',5) WHERE id='p1')");
  ASSERT_TRUE(store().caches().put_detail("PAGE", "p1", 3, Json{{"deleted", true}, {"title", "x"}}).has_value());
  auto restored = write("PUT", "/v1/workspaces/items/p1/restore?x=1");
  EXPECT_EQ(body_json(restored.response), (Json{{"offline", true}, {"success", true}}));
  EXPECT_FALSE(store().entities().entity("PAGE", "p1").value()->deleted);
  EXPECT_FALSE(row_data("PAGE", "p1").contains("deletedAt"));
  // The cached detail is edited in place: "deleted" turns false and the other members stay.
  EXPECT_EQ(*store().caches().detail("PAGE", "p1").value(), (Json{{"deleted", false}, {"title", "x"}}));
  const Json sent = *http_ops().back().data;
  EXPECT_TRUE(sent["body"].is_null());
  EXPECT_TRUE(sent["before"].is_null());
  EXPECT_EQ(sent["path"], "/v1/workspaces/items/p1/restore?x=1");
  EXPECT_EQ(sent["method"], "PUT");

  // The folder's delete never left: restoring it takes the delete back and records nothing to send.
  write("PUT", "/v1/workspaces/items/f2/restore");
  EXPECT_FALSE(store().entities().entity("FOLDER", "f2").value()->deleted);
  // Of the three operations made here one is left, the page's restore: the folder's delete was
  // taken back, and the page's delete is done and no longer counts as queued.
  EXPECT_EQ(queued_kinds(), (std::vector<std::string>{"PAGE HTTP"}));
}

// Adding the same item twice gives the first favorite's id and no second row. Its "parentType" is
// not in the request but comes from the stored type of p1.
TEST_F(OfflineEdits, FavoritesOfALocalAccount) {
  ASSERT_TRUE(store().set_local_only(true).has_value());
  auto favorites = [&] { return one<std::int64_t>("SELECT count(*) FROM entities WHERE entity_type='FAVORITE' AND deleted=0"); };
  auto added = write("POST", "/v1/favorites", R"({"workspaceId":"w","workspaceItemId":"p1"})");
  ASSERT_EQ(added.response.status, 200) << body_json(added.response);
  const Json id = body_json(added.response)["id"];
  auto again = write("POST", "/v1/favorites", R"({"workspaceId":"w","workspaceItemId":"p1"})");
  EXPECT_EQ(body_json(again.response)["id"], id);
  EXPECT_EQ(favorites(), 1);
  EXPECT_EQ(row_data("FAVORITE", id.get<std::string>())["parentType"], "PAGE");

  const struct {
    std::string body, message;
  } refused[] = {{R"({"workspaceItemId":"p1"})", "нет workspaceId"},
                 {R"({"workspaceId":"w"})", "нет workspaceItemId"},
                 {R"({"workspaceId":"w","workspaceItemId":"zz"})", "элемент zz не найден в копии"}};
  for (const auto& r : refused) {
    EXPECT_THAT(message(write("POST", "/v1/favorites", r.body).response), EndsWith(r.message));
  }

  // The path holds the id of the item, not of the favorite. Once the favorite is gone, the same
  // request finds nothing and gives 404.
  EXPECT_EQ(write("DELETE", "/v1/favorites/p1").response.status, 200);
  EXPECT_EQ(favorites(), 0);
  auto unknown = write("DELETE", "/v1/favorites/p1");
  EXPECT_EQ(unknown.response.status, 404);
  EXPECT_EQ(message(unknown.response), "не найдено: избранное p1 не найдено в копии");
}

// A bulk request becomes one recorded request per task, all or none. An entry that is not a string
// is skipped, so ["t1",5,"t2"] counts 2, while a bad or unknown string id refuses the whole list.
TEST_F(OfflineEdits, BulkTaskChangesRecordEveryTaskOrNone) {
  auto mixed = write("POST", "/v1/project/task/bulk/update", R"({"taskIds":["t1",5,"t2"],"status":"DONE"})");
  EXPECT_EQ(body_json(mixed.response), (Json{{"count", 2}, {"offline", true}, {"success", true}}));
  auto ops = http_ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].data->at("path"), "/v1/project/task/t1");
  // The body for a single task drops "taskIds" and gains the task's own "id".
  EXPECT_EQ(ops[0].data->at("body"), (Json{{"id", "t1"}, {"status", "DONE"}}));
  EXPECT_EQ(ops[1].data->at("body"), (Json{{"id", "t2"}, {"status", "DONE"}}));
  EXPECT_EQ(ops[1].data->at("method"), "PATCH");

  // An empty list succeeds with count 0; a missing list, or one that is not an array, is refused
  // below.
  EXPECT_EQ(body_json(write("POST", "/v1/project/task/bulk/delete", R"({"taskIds":[]})").response)["count"], 0);

  // The lists start with the valid t1, so recording as it goes would show up as a third operation.
  // "ERR403" is no message but a mark that only the status is checked.
  const struct {
    std::string body, message;
  } refused[] = {
      {R"({"status":"DONE"})", "нет taskIds"},
      {R"({"taskIds":"t1"})", "нет taskIds"},
      {R"({"taskIds":["t1","../../workspaces/items/f"]})", "id ../../workspaces/items/f"},
      {R"({"taskIds":["t1","a b"]})", "id a b"},
      {R"({"taskIds":["t1",".."]})", "id .."},
      {R"({"taskIds":["t1","x%2Fy"]})", "id x%2Fy"},
      {R"({"taskIds":["t1","unknown"]})", "ERR403"},
  };
  for (const auto& r : refused) {
    auto answer = write("POST", "/v1/project/task/bulk/delete", r.body);
    EXPECT_GE(answer.response.status, 400) << r.body;
    if (r.message != "ERR403") {
      EXPECT_THAT(message(answer.response), EndsWith(r.message)) << r.body;
    }
    EXPECT_EQ(http_ops().size(), 2u) << r.body;
  }
  // Put after "/v1/project/task/", the id "../../workspaces/items/f" would resolve to the item
  // route of folder f, so the folder is checked along with the task.
  EXPECT_FALSE(store().entities().entity("PROJECTTASK", "t1").value()->deleted);
  EXPECT_FALSE(store().entities().entity("FOLDER", "f").value()->deleted);

  // The repeated id is recorded once, taking the count from 2 to 3.
  write("POST", "/v1/project/task/bulk/delete", R"({"taskIds":["t1","t1"]})");
  EXPECT_EQ(http_ops().size(), 3u);
  EXPECT_TRUE(store().entities().entity("PROJECTTASK", "t1").value()->deleted);
}

// An id must stay one path segment exactly as written. Only "." and ".." are special as whole
// names, so "..." and ".a" pass; separators, "%", ";", blanks, control bytes and non-ASCII letters
// do not.
TEST(PathSegment, Table) {
  for (std::string_view ok : {"t1", "a-b_c.d~", "PRJ-12", "a:b@c", "a=b", "...", ".a"})
    EXPECT_TRUE(kernel::node_paths::id_segment(ok)) << ok;
  // The list type is spelled out because literals and a string_view are mixed, which leaves no
  // single type to deduce; the last entry needs its length to keep the zero byte.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "a?b", "a#b", "a%2F", "a%20b", "a b", "ж", "..;", "x;a=b",
                               "a\\b", "a\tb", std::string_view("a\0b", 3)})
    EXPECT_FALSE(kernel::node_paths::id_segment(bad)) << bad;
}

}  // namespace
}  // namespace q7::sync::test
