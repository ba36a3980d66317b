// The offline road through the real program: one simulated node seeded with a workspace
// (support/sim_seed.h) for the whole test binary, and one data folder filled online from it once — the
// account signed in, the snapshot applied, the interface's detail reads passed through the program. Each
// test copies that folder and starts the program on its copy; the node can then go away and come back.
#pragma once
#include "kernel/json.h"
#include "support/program.h"
#include "support/raw_socket.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node_port.h"
#include "support/sim_seed.h"
#include "support/sim_sync.h"
#include "sync/store/records.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::test::road {

namespace fs = std::filesystem;
using kernel::json::Json;

inline constexpr int kSeedTasks = 300;

// Waits, bounded, until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The node and the filled folder, made once per test binary.
struct World {
  // Below the system's range for outgoing connections (sim_node_below_ephemeral_ports).
  std::unique_ptr<SimNode> node_on_fixed_port;
  SimNode& node = *node_on_fixed_port;
  SimAuth auth{node};
  SimLogin login{node, auth};
  SimSync sync{node};
  fs::path root;                            // scratch space of this binary
  fs::path filled;                          // the folder filled online: data/, keychain/, home/
  std::string cookie;                       // the window's session cookie, "accessToken=..."
  std::map<std::string, std::string> online;  // GET target → the node's own answer, as the program passed it on

  static World& get();
  World();
};

// One program started on a copy of the filled folder (or on a folder of the test's own).
class Instance {
 public:
  // Copies the filled folder into a fresh one named after the current test.
  static Instance copy(std::string_view suffix = {});
  // A fresh folder left empty (a local account prepared by the test, for example).
  static Instance empty(std::string_view suffix = {});
  ~Instance();
  Instance(Instance&&) = default;
  Instance& operator=(Instance&&) = default;

  void launch();
  void stop();  // SIGTERM, exit code 0
  void kill();  // SIGKILL, no clean-up
  Program& program() { return *program_; }
  std::uint16_t port() const { return port_; }
  // Variables added to the program's environment at the next launch (test knobs).
  std::map<std::string, std::string> extra_env;
  const fs::path& folder() const { return folder_; }
  fs::path data() const { return folder_ / "data"; }

  // The node goes away (connections refused) and the shell says the computer is offline.
  void node_away();
  // The node is back (`meanwhile` runs once it listens, before the program hears of it: switches of
  // the node set before would be reset); the shell says so and the program waits for its probe.
  void node_back(const std::function<void()>& meanwhile = {});

  RawResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string headers = "default");
  // The same without expecting an answer: none when the program is gone.
  std::optional<RawResponse> try_call(std::string_view method, std::string_view target, std::string_view body,
                                      const std::string& headers);
  RawResponse shell(std::string_view method, std::string_view target, std::string_view body = {});

  // The account's store, opened read-only beside the program.
  fs::path account_folder(const std::optional<std::string>& user, const std::optional<std::string>& server) const;
  fs::path account_folder() const;
  std::vector<sync::store::Op> ops(bool with_done = false) const;
  std::optional<sync::store::Entity> entity(std::string_view type, std::string_view id) const;
  // Waits until the queue holds no operation that is not done.
  bool drained(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  friend struct World;
  Instance() = default;
  fs::path folder_;
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
};

std::string shell_header();

}  // namespace q7::test::road
