// A multipart body the caller cut off, on every road that reads one, through the real program: the
// window's upload with the node there and with it away, the shell's document upload with the node there
// and away, and the shell's replacement of a document. Sent as raw bytes and ended by a half-close, cut
// inside a part, between parts, after the closing delimiter (its declared length not reached), inside a
// chunk and before the final chunk: each is refused as a body that broke off, and nothing of it is kept —
// no queued operation, no attachment row, no blob, no file left in the documents' incoming folder, no
// upload on the node.
#include "offline_road/road.h"
#include "sync/api/constants.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

namespace q7::test::road {
namespace {

namespace json = kernel::json;
using namespace std::chrono_literals;

constexpr std::string_view kBrokeOff = R"({"message":"тело запроса оборвалось"})";
constexpr std::string_view kBoundary = "cut-b0und";

std::string text_part(std::string_view name, std::string_view value) {
  return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", kBoundary, name, value);
}

// A form every road takes whole: the parent, the file, then the parent's kind (a part after the file, so
// a cut there comes once the file part is finished).
std::string file_part(std::string_view bytes) {
  return fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "{}\r\n",
      kBoundary, bytes);
}
const std::string kParent = text_part("parentId", seed::kFolder);
const std::string kKind = text_part("parentType", "FOLDER");
const std::string kEnd = fmt::format("--{}--\r\n", kBoundary);
std::string form(std::string_view file) { return kParent + file_part(file) + kKind + kEnd; }

// Where a body stops: its bytes as framed on the wire (after the head's blank line).
struct Cut {
  std::string name;
  bool chunked = false;
  std::string sent;
};

// The cuts of the form carrying `file`: each cut form has a file of its own, so a blob one leaves is
// told apart from any other.
std::vector<Cut> cuts(std::string_view file) {
  const std::string whole = form(file);
  const std::string file_part_bytes = file_part(file);
  const std::size_t file_at = kParent.size() + file_part_bytes.find(file);
  const std::size_t file_end = kParent.size() + file_part_bytes.size();
  return {
      {"inside the file part", false, whole.substr(0, file_at + 5)},
      {"inside a part after the file", false, whole.substr(0, file_end + kKind.size() - 4)},
      {"between parts", false, whole.substr(0, file_end)},
      {"after the closing delimiter", false, whole},
      {"inside a chunk", true, fmt::format("{:x}\r\n{}", whole.size(), whole.substr(0, whole.size() / 2))},
      {"before the final chunk", true, fmt::format("{:x}\r\n{}\r\n", whole.size(), whole)},
  };
}

struct Road {
  std::string name;
  bool window = false;  // the window's session, else the shell's launch secret
  std::string target;
  // The declared length beyond the form: a window's upload is taken by the program itself only above
  // its lower bound while the node is there.
  std::uint64_t declared = 0;
};

// Every regular file under the account's blob folder, its temporary files included.
std::set<std::string> blob_files(const Instance& run) {
  std::set<std::string> out;
  const fs::path root = run.account_folder() / "blobs";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

std::size_t attachment_rows(const Instance& run) {
  auto store = sync::store::Store::open_read_only(run.account_folder() / "sync.db");
  if (!store) return 0;
  return (*store)->entities().list("ATTACHMENT", std::nullopt).value_or(std::vector<sync::store::Entity>{}).size();
}

std::size_t node_uploads() {
  std::size_t n = 0;
  for (const auto& r : World::get().node.requests()) {
    if (r.method == "POST" && r.path.starts_with("/v1/attachments")) ++n;
  }
  return n;
}

// What a road could have kept of a body.
struct Kept {
  std::size_t ops = 0;
  std::size_t rows = 0;
  std::set<std::string> blobs;
  std::size_t incoming = 0;
  std::size_t uploads = 0;
  bool operator==(const Kept&) const = default;
};

Kept kept(const Instance& run) {
  return Kept{run.ops().size(), attachment_rows(run), blob_files(run), files_in(run.data() / "docs" / "incoming"),
              node_uploads()};
}

RawResponse send_form(Instance& run, const Road& road, bool chunked, std::string_view sent, std::uint64_t declared) {
  const std::string auth = road.window ? "Cookie: " + World::get().cookie + "\r\n" : shell_header();
  const std::string framing =
      chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", declared);
  RawClient client(run.port());
  EXPECT_TRUE(client.connected());
  client.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: multipart/form-data; "
                          "boundary={}\r\n{}\r\n{}",
                          road.target, run.port(), auth, kBoundary, framing, sent));
  client.half_close();
  auto answer = client.answer(30s);
  EXPECT_TRUE(answer.has_value()) << road.name << " [" << client.buffer() << "]";
  return answer.value_or(RawResponse{});
}

// Each cut on each road: a broken-off body's refusal, and nothing kept.
void cut_every_way(Instance& run, const std::vector<Road>& roads) {
  for (const Road& road : roads) {
    for (std::size_t i = 0; i < cuts("").size(); ++i) {
      const std::string file = fmt::format("bytes of a file cut off on the road {}, cut {}", road.name, i);
      const Cut cut = cuts(file)[i];
      SCOPED_TRACE(road.name + ", cut " + cut.name);
      const Kept before = kept(run);
      const auto answer = send_form(run, road, cut.chunked, cut.sent, form(file).size() + road.declared);
      EXPECT_EQ(answer.status, 400) << answer.body;
      if (road.window) {
        // The window's upload answers in its own words where it reads the form itself.
        const auto body = json::parse(answer.body).value_or(nullptr);
        EXPECT_TRUE(answer.body == kBrokeOff || (body.is_object() && body.value("code", "") == "ERR_NOT_MULTIPART"))
            << answer.body;
      } else {
        EXPECT_EQ(answer.body, kBrokeOff);
      }
      EXPECT_TRUE(eventually([&] { return kept(run) == before; }, 5s)) << "nothing kept";
      const Kept after = kept(run);
      EXPECT_EQ(after.ops, before.ops) << "nothing queued";
      EXPECT_EQ(after.rows, before.rows) << "no attachment row";
      EXPECT_EQ(after.blobs, before.blobs) << "no blob";
      EXPECT_EQ(after.incoming, before.incoming) << "no incoming file";
      EXPECT_EQ(after.uploads, before.uploads) << "no upload on the node";
    }
  }
}

TEST(CutForms, AFormCutOffIsRefusedOnEveryRoadAndNothingIsKept) {
  Instance run = Instance::copy();
  run.launch();
  ASSERT_TRUE(eventually([&] { return run.shell("GET", "/desktop/sync/status").status == 200; }));

  // The node there: the window's large upload is read by the program itself, the shell's is passed on.
  cut_every_way(run, {
                         {"window upload, node there", true, "/v1/attachments", sync::api::kUploadLowerBound + 300},
                         {"shell upload, node there", false, "/v1/attachments", 300},
                     });

  run.node_away();
  // The whole form is taken on each road: the cuts below are refused for being cut, nothing else.
  const std::string whole_form = form("a file that came whole");
  const auto whole = [&](const Road& road) {
    const auto answer = send_form(run, road, false, whole_form, whole_form.size());
    EXPECT_EQ(answer.status, 200) << road.name << ": " << answer.body;
    return answer.status == 200;
  };
  const Road window{"window upload, node away", true, "/v1/attachments", 300};
  const Road shell{"shell upload, node away", false, "/v1/attachments", 300};
  ASSERT_TRUE(whole(window));
  const auto made = json::parse(send_form(run, shell, false, whole_form, whole_form.size()).body).value_or(nullptr);
  ASSERT_TRUE(made.is_object() && made.contains("id")) << made;
  const Road replace{"shell replace", false, "/v1/attachments/" + made["id"].get<std::string>() + "/replace", 300};
  ASSERT_TRUE(whole(replace));

  cut_every_way(run, {window, shell, replace});

  // Stopped with its writes unsent: the node the other tests share keeps its seed.
  run.stop();
  World::get().node.reset();
}

}  // namespace
}  // namespace q7::test::road
