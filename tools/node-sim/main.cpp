// node-sim: the simulated node of the tests as a program of its own.
//
//   node-sim [--port N] [--seed FILE]
//
// Listens on 127.0.0.1, on port N or on one the system chooses, and prints that port alone on the
// first line of standard output. Then, for every account of the seed, one line of JSON with the
// tokens the node honours for it: {"accessToken": ..., "refreshToken": ..., "userId": ...}. It serves
// until standard input closes (or reaches its end), then exits with 0. A bad option, an unreadable or
// malformed seed, or a port that cannot be bound is one line on standard error and exit code 2.
//
// It speaks the sign-in side (POST /v1/login, /v1/login/twofactor, /v1/public/sso/emergency, GET
// /v1/public/sso/offline-policy, POST /v1/auth/refresh, GET /v1/me, POST /v1/logout, POST
// /v1/auth/handoff/redeem), the web sign-in (provider pages,
// PKCE ticket exchange, GET /v1/instance-config) and the sync side (feed, cursor,
// snapshot, push, recorded writes on the entities' REST paths, attachment replacement whole and
// resumable, ranged content reads) as the test suites' simulated node does; also images under
// GET /images/{folder}/{name} (covers/a1.png, covers/a1.jpg, covers/logo.svg, channels/c1.webp,
// form-themes/t1.mp4, covers/page.png announced as text/html, covers/doc.png as application/xhtml+xml
// and the 12 MiB covers/big.png) and the interface preferences (PUT /v1/ui-prefs/{key}, GET
// /v1/ui-prefs).
//
// Seed file (JSON object; every member optional):
//   {
//     "accounts": [                        // users the node knows
//       {"userId": "u1",                    // required
//        "accessToken": "...",              // tokens to honour; both issued by the node when absent
//        "refreshToken": "...",
//        "profile": {"id": "u1", ...}}      // the answer of GET /v1/me (default {"id": userId})
//     ],
//     "users": [                           // who may sign in at POST /v1/login
//       {"login": "ann@example.com",        // required, with "userId"
//        "password": "secret",
//        "userId": "u1",
//        "twoFactorCode": "123456",         // asks a second factor with this fixed code
//        "emergencyCode": "e-1",            // may use the emergency single sign-on
//        "ssoOnly": false,                  // true: 403 "ERR_SSO_REQUIRED" to a password
//        "profile": {"id": "u1"}}           // the answer of GET /v1/me
//     ],
//     "webSignIn": {"userId": "w1",       // whom the provider pages sign in (default "w1")
//                   "twoFactorCode": "1", // asks a second factor at the exchange
//                   "instanceConfig": {"auth": {"google": {"enabled": true}}}},
//     "handoffs": [                        // one-time hand-off codes
//       {"code": "h-1", "userId": "u1",     // both required
//        "twoFactorCode": "123456",         // asks a second factor with this fixed code
//        "closed": false}                   // true: 403, the account may not sign in
//     ],
//     "offlinePolicy": {"hours": 24, "ssoOnly": false, "serverTime": 1700000000000},
//                                          // the policy answer (default hours 72, the node's clock)
//     "requireToken": true,                // sync routes answer 401 without an honoured bearer
//                                          // token; default: true when there are accounts
//     "keyset": true,                      // snapshot pages by keyset position (default) or offset
//     "detailBytes": 5000000,              // every entity detail read answers the entity padded with
//                                          // "blocks" of small objects to about this many bytes
//     "detailBlocksFirst": false,          // true: the "blocks" come first (keys in byte order)
//     "snapshotPageElements": 1000000,     // snapshot pages hold up to this many elements whatever
//                                          // limit the request asks
//     "entities": [                        // the node's data, in this order
//       {"type": "PAGE",                    // required; upper-cased
//        "id": "p1",                        // required, text or number
//        "version": 3,                      // default 1
//        "data": {"title": "...", "parentId": "f1", "workspaceId": "w1"},
//        "deleted": false,
//        "content": "bytes of an ATTACHMENT's file, as text"}
//     ]
//   }
// Entities hang in the snapshot tree by "parentId", "folderId", "projectId", "pageId", else by
// "workspaceId"; ATTACHMENT and ROLE entities appear as their parent's attachments and roles.
#include "kernel/json.h"
#include "support/sim_auth.h"
#include "support/sim_handoff.h"
#include "support/sim_login.h"
#include "support/sim_node.h"
#include "support/sim_proxy.h"
#include "support/sim_sync.h"
#include "support/sim_web_login.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = q7::kernel::json;

constexpr int kExitFailure = 2;

struct Options {
  std::uint16_t port = 0;
  std::optional<std::string> seed;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      std::string text = value();
      std::size_t used = 0;
      unsigned long port = 0;
      try {
        port = std::stoul(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != text.size() || text.empty() || port > 65535)
        throw std::invalid_argument("bad port: " + text);
      o.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--seed") {
      o.seed = value();
    } else {
      throw std::invalid_argument("unknown option: " + std::string(arg));
    }
  }
  return o;
}

json::Json read_seed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read the seed " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto seed = json::parse(text.str());
  if (!seed) throw std::invalid_argument("seed " + path + ": " + seed.error().message);
  if (!seed->is_object()) throw std::invalid_argument("seed " + path + ": not a JSON object");
  return std::move(*seed);
}

// Registers the seed's accounts; returns the token pairs to print.
std::vector<q7::test::SimTokens> load_accounts(const json::Json& seed, q7::test::SimAuth& auth) {
  std::vector<q7::test::SimTokens> out;
  const json::Json* list = json::find(seed, "accounts");
  if (!list) return out;
  if (!list->is_array()) throw std::invalid_argument("seed: \"accounts\" is not an array");
  for (const json::Json& account : *list) {
    auto user = json::get_str(account, "userId");
    if (!user || user->empty()) throw std::invalid_argument("seed: an account needs \"userId\"");
    auto access = json::get_str(account, "accessToken");
    auto refresh = json::get_str(account, "refreshToken");
    q7::test::SimTokens tokens;
    if (access && refresh) {
      tokens = {std::string(*access), std::string(*refresh), std::string(*user)};
      auth.add_tokens(tokens);
    } else {
      tokens = auth.sign_in(std::string(*user));
    }
    if (const json::Json* profile = json::find(account, "profile"))
      auth.set_profile(tokens.user_id, *profile);
    out.push_back(std::move(tokens));
  }
  return out;
}

void wait_for_stdin_end() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse_options(argc, argv);
    json::Json seed = options.seed ? read_seed(*options.seed) : json::Json::object();

    auto node = std::make_unique<q7::test::SimNode>(options.port);
    q7::test::SimAuth auth(*node);
    q7::test::SimLogin login(*node, auth);
    q7::test::SimSync sync(*node);
    q7::test::SimWebLogin web(*node, auth);
    q7::test::SimHandoff handoff(*node, auth);
    q7::test::SimPrefs prefs(*node);
    q7::test::serve_images(*node);
    // The program's prober asks this to tell a live node: without it a program pointed here goes offline.
    node->on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
    // The node stops serving before the route owners above go away.
    struct StopFirst {
      std::unique_ptr<q7::test::SimNode>& node;
      ~StopFirst() { node.reset(); }
    } stop_first{node};
    sync.load_seed(seed);
    auto accounts = load_accounts(seed, auth);
    login.load_seed(seed);
    web.load_seed(seed);
    handoff.load_seed(seed);
    if (json::get_bool(seed, "requireToken").value_or(!accounts.empty())) sync.require_token(&auth);

    std::string lines = std::to_string(node->port()) + "\n";
    for (const auto& t : accounts) {
      json::Json line = {
          {"accessToken", t.access_token}, {"refreshToken", t.refresh_token}, {"userId", t.user_id}};
      lines += json::dump(line) + "\n";
    }
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);

    wait_for_stdin_end();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "node-sim: %s\n", e.what());
    return kExitFailure;
  }
}
