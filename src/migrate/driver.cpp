/*
 * Moves the earlier product's accounts, queued operations and files to a `Target` and records the
 * result. A due check compares the source fingerprint with the one in the stored report. A run
 * takes a snapshot, settles whose session it serves, and sorts operations and files into handed
 * over or kept back. The target then gets the data owners, the queue with its files, the accounts
 * and the device id, in that order. The report is written last, so a run that fails earlier leaves
 * no new one and can be repeated from the start.
 */
#include "migrate/driver.h"

#include "kernel/log.h"
#include "kernel/time.h"
#include "migrate/constants.h"
#include "migrate/snapshot.h"

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>

namespace q7::migrate {

namespace fs = std::filesystem;
using kernel::json::Json;
using Ordered = nlohmann::ordered_json;

std::atomic<bool> SHUTDOWN{false};

namespace {

constexpr int kIndent = 2;

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Text carried over from the old database may hold invalid UTF-8. The `replace` handler writes a
// replacement character for it, where the library's default would throw and lose the whole report.
std::string dump_pretty(const Ordered& value) {
  return value.dump(kIndent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads an unsigned member; absent gives the default, a wrong type fails.
bool read_count(const Json& obj, std::string_view key, std::uint64_t& out, bool required) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return !required;
  auto v = kernel::json::as_u64(*it);
  if (!v) return false;
  out = *v;
  return true;
}

// One element that is not a string fails the whole list. `out` may then hold the elements before
// it, so the caller has to discard its report, as `parse_report` does.
bool read_texts(const Json& obj, std::string_view key, std::vector<std::string>& out, bool required) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return !required;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// The first signed-in legacy account with a token and a user id.
std::optional<std::pair<std::string, std::string>> first_owner(const std::vector<LegacyAccount>& accounts) {
  for (const auto& a : accounts) {
    if (a.authenticated && a.token && a.user_id) return std::pair{a.server_url, *a.user_id};
  }
  return std::nullopt;
}

// The user signed in with a token on the server of a pending upload in the earlier product.
std::optional<std::string> upload_author(const std::vector<LegacyAccount>& accounts, std::string_view server) {
  for (const auto& a : accounts) {
    if (a.authenticated && a.token && a.user_id && same_server(a.server_url, server)) return a.user_id;
  }
  return std::nullopt;
}

// What a run adds to the snapshot for its report. The counts are of data the target accepted; a
// set `foreign_owner` decides the report's outcome in `finish`.
struct Outcome {
  std::uint64_t accounts = 0;
  std::uint64_t ops = 0;
  std::uint64_t files = 0;
  std::optional<std::string> foreign_owner;
};

// Ends a run by writing its records. `done.json` comes after the list of kept-back operations
// because `needed` takes its presence with an equal fingerprint as completion: were the list to
// fail after it, no later run would write it. The database copies go last, and failing to delete
// them does not fail the run.
Result<Report> finish(const fs::path& legacy_root, const fs::path& migration_dir, const SourceFingerprint& fp,
                      const Snapshot& snap, const Outcome& outcome) {
  if (!snap.read_only_ops.empty()) {
    Ordered list = Ordered::array();
    for (const auto& op : snap.read_only_ops) list.push_back(to_json(op));
    if (auto ok = write_durable(migration_dir / kReadOnlyOpsFile, dump_pretty(list)); !ok) {
      return std::unexpected(MigrateError::from_io(ok.error()));
    }
  }
  Report report;
  report.finished_at = rfc3339_utc(kernel::now_ms());
  report.source = legacy_root.string();
  report.fingerprint = fp;
  report.accounts = outcome.accounts;
  report.ops = outcome.ops;
  report.files = outcome.files;
  for (const auto& m : snap.missing) report.missing_files.push_back(m.attachment_id);
  report.local_only_skipped = snap.local_only_skipped;
  report.read_only_ops = snap.read_only_ops.size();
  for (const auto& f : snap.read_only_files) report.read_only_files.push_back(f.path.string());
  // Refused operations are a subset of those kept back: with five in the list and two carrying a
  // reason, `read_only_ops` is 5 and `refused_ops` is 2.
  for (const auto& op : snap.read_only_ops) report.refused_ops += op.refused ? 1 : 0;
  // Another user's data outranks refused operations, since `needed_for` looks for exactly this
  // outcome. The refused ones still show in `refused_ops`.
  report.outcome = outcome.foreign_owner ? std::string(kOutcomeForeignOwner)
                   : report.refused_ops != 0 ? std::string(kOutcomePartial)
                                             : std::string(kOutcomeOk);
  report.foreign_owner = outcome.foreign_owner;
  report.unqueued_edits = snap.unqueued_edits;
  if (auto ok = write_durable(migration_dir / kDoneFile, report_text(report)); !ok) {
    return std::unexpected(MigrateError::from_io(ok.error()));
  }
  std::error_code ignored;
  fs::remove_all(migration_dir / kDbCopyDir, ignored);
  return report;
}

}  // namespace

// Absent optional values are written as null, so each entry has the same keys. Only "reason" is
// conditional: it appears for a refused operation and is missing for one kept back because of its
// owner.
Ordered to_json(const LegacyOp& op) {
  auto opt = [](const auto& v) -> Ordered { return v ? Ordered(*v) : Ordered(nullptr); };
  Ordered out = Ordered::object();
  out["id"] = op.id;
  out["entity_type"] = opt(op.entity_type);
  out["entity_id"] = opt(op.entity_id);
  out["operation"] = opt(op.operation);
  out["data"] = opt(op.data);
  out["seq"] = opt(op.seq);
  out["version"] = opt(op.version);
  out["timestamp"] = opt(op.timestamp);
  out["user_id"] = opt(op.user_id);
  out["device_id"] = opt(op.device_id);
  out["local_only"] = op.local_only;
  if (op.refused) out["reason"] = *op.refused;
  return out;
}

std::string_view outcome_ok() {
  return kOutcomeOk;
}

std::string rfc3339_utc(std::int64_t unix_ms) {
  const kernel::UtcTime t = kernel::utc_from_ms(unix_ms);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.date.year, t.date.month, t.date.day, t.hour,
                                t.minute, t.second);
  if (t.millisecond != 0) {
    // Padding to three digits keeps the place value before the zeros are cut: 50 ms gives "050",
    // then ".05", and 500 ms gives ".5". The loop stops because the value is not zero here.
    std::string frac = fmt::format("{:03}", t.millisecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string report_text(const Report& r) {
  // The fingerprint's own JSON is of another type than the ordered one used here, so it passes
  // through text. Its keys keep the order in which that text lists them.
  Ordered fp = Ordered::parse(kernel::json::dump(to_json(r.fingerprint)));
  Ordered out = Ordered::object();
  out["finished_at"] = r.finished_at;
  out["source"] = r.source;
  out["fingerprint"] = std::move(fp);
  out["accounts"] = r.accounts;
  out["ops"] = r.ops;
  out["files"] = r.files;
  out["missing_files"] = r.missing_files;
  out["local_only_skipped"] = r.local_only_skipped;
  out["read_only_ops"] = r.read_only_ops;
  out["read_only_files"] = r.read_only_files;
  out["outcome"] = r.outcome;
  out["foreign_owner"] = r.foreign_owner ? Ordered(*r.foreign_owner) : Ordered(nullptr);
  out["unqueued_edits"] = r.unqueued_edits;
  out["refused_ops"] = r.refused_ops;
  return dump_pretty(out);
}

// Returns nothing for a missing required key or a wrong type, even in an optional key, and
// `needed` then treats the report as absent. Keys passed with `false` may be missing and keep the
// defaults of `Report`.
std::optional<Report> parse_report(std::string_view text) {
  auto parsed = kernel::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& obj = *parsed;
  Report r;
  auto finished = kernel::json::get_str(obj, "finished_at");
  auto source = kernel::json::get_str(obj, "source");
  const Json* fp_json = kernel::json::find(obj, "fingerprint");
  if (!finished || !source || !fp_json) return std::nullopt;
  auto fp = fingerprint_from_json(*fp_json);
  if (!fp) return std::nullopt;
  r.finished_at = std::string(*finished);
  r.source = std::string(*source);
  r.fingerprint = std::move(*fp);
  if (!read_count(obj, "accounts", r.accounts, true) || !read_count(obj, "ops", r.ops, true) ||
      !read_count(obj, "files", r.files, true) || !read_texts(obj, "missing_files", r.missing_files, true) ||
      !read_count(obj, "local_only_skipped", r.local_only_skipped, false) ||
      !read_count(obj, "read_only_ops", r.read_only_ops, false) ||
      !read_texts(obj, "read_only_files", r.read_only_files, false) ||
      !read_count(obj, "unqueued_edits", r.unqueued_edits, false) ||
      !read_count(obj, "refused_ops", r.refused_ops, false)) {
    return std::nullopt;
  }
  if (auto it = obj.find("outcome"); it != obj.end()) {
    if (!it->is_string()) return std::nullopt;
    r.outcome = it->get<std::string>();
  }
  // Null is accepted as no owner, because `report_text` writes the key in every report.
  if (auto it = obj.find("foreign_owner"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    r.foreign_owner = it->get<std::string>();
  }
  return r;
}

std::optional<Report> read_report(const fs::path& migration_dir) {
  auto text = read_text(migration_dir / kDoneFile);
  if (!text) return std::nullopt;
  return parse_report(*text);
}

// Without an old database there is nothing to do, whatever the report says. Otherwise a run is due
// when the report is absent or unreadable, or when the source has changed since its fingerprint
// was taken.
bool needed(const fs::path& legacy_root, const fs::path& migration_dir) {
  if (legacy_db_names(legacy_root).empty()) return false;
  auto report = read_report(migration_dir);
  if (!report) return true;
  return fingerprint(legacy_root) != report->fingerprint;
}

bool needed_for(const fs::path& legacy_root, const fs::path& migration_dir, std::optional<std::string_view> user_id) {
  if (needed(legacy_root, migration_dir)) return true;
  auto report = read_report(migration_dir);
  if (!report || !user_id) return false;
  // The source is unchanged at this point, so only a change of user can make a run due: a report
  // naming "u1" as the foreign owner makes it due for "u1" and for nobody else.
  return report->outcome == kOutcomeForeignOwner && report->foreign_owner && *report->foreign_owner == *user_id;
}

Result<Report> migrate(const fs::path& legacy_root, const fs::path& migration_dir, Target& target) {
  return migrate_for(legacy_root, migration_dir, target, target.session());
}

Result<Report> migrate_for(const fs::path& legacy_root, const fs::path& migration_dir, Target& target,
                           std::optional<std::pair<std::string, std::string>> session) {
  // Taken before the snapshot is read. If the old product writes in between, the stored
  // fingerprint is already out of date and the next check asks for another run; taken afterwards,
  // it could cover changes that were never read.
  const SourceFingerprint fp = fingerprint(legacy_root);
  auto read = read_snapshot(legacy_root, migration_dir);
  if (!read) return std::unexpected(read.error());
  Snapshot snap = std::move(*read);

  // Nobody is signed in here: the work is for the account this run leaves active, never for whoever
  // signs in first, so one user's edits cannot go out with another user's token.
  if (!session) session = first_owner(snap.accounts);

  Outcome outcome;
  std::vector<LegacyOp> handed_ops;
  std::vector<LegacyFile> handed_files;
  if (session) {
    for (auto& op : snap.ops) {
      // An operation goes over only if its recorded author is the session's user. One without an
      // author is kept back too, but names no foreign owner.
      if (op.user_id && *op.user_id == session->second) {
        handed_ops.push_back(std::move(op));
        continue;
      }
      // Only the first other author met is recorded.
      if (op.user_id && !outcome.foreign_owner) outcome.foreign_owner = *op.user_id;
      snap.read_only_ops.push_back(std::move(op));
    }
    for (auto& f : snap.files) {
      // A cached copy is nobody's unsent work, so it goes over whatever its server or user.
      if (f.role == LegacyFileRole::CachedCopy) {
        handed_files.push_back(std::move(f));
        continue;
      }
      // A pending upload is its server's signed-in user's work: another user of the same server
      // does not send it.
      const std::optional<std::string> author = upload_author(snap.accounts, f.server_url);
      // A pending upload needs the session's server, and its author must be the session's user or
      // unknown. If "u1" was signed in there and the session is "u2", the file is kept back and
      // "u1" may become the foreign owner; a file of another server is kept back without naming
      // one.
      if (same_server(f.server_url, session->first) && (!author || *author == session->second)) {
        handed_files.push_back(std::move(f));
        continue;
      }
      if (author && same_server(f.server_url, session->first) && !outcome.foreign_owner) {
        outcome.foreign_owner = *author;
      }
      snap.read_only_files.push_back(std::move(f));
    }
  } else {
    // Neither a session nor a signed-in old account exists, so there is no owner to split by and
    // everything is handed over.
    handed_ops = std::move(snap.ops);
    handed_files = std::move(snap.files);
  }
  // What remains in these lists has been moved from. `finish` uses only the kept-back lists, the
  // missing files and the counters.
  snap.ops.clear();
  snap.files.clear();

  // An operation the store does not know would fail the whole hand-over, every start again: it is
  // kept back alone, with its reason, and the rest goes on.
  std::vector<LegacyOp> usable;
  usable.reserve(handed_ops.size());
  for (auto& op : handed_ops) {
    if (auto why = sync_import::unusable(op)) {
      log::warn(kLog, "перенос: операция старой очереди не годится для очереди — оставлена только для чтения",
                {{"id", op.id}, {"reason", *why}});
      // The reason is moved only after the log line has used it, and set before the operation
      // joins the list, where `finish` counts it as refused.
      op.refused = std::move(*why);
      snap.read_only_ops.push_back(std::move(op));
    } else {
      usable.push_back(std::move(op));
    }
  }
  handed_ops = std::move(usable);

  {
    // The set removes duplicates. It is filled after unusable operations are taken out, so they
    // add no user of their own.
    std::set<std::string> users;
    if (session) users.insert(session->second);
    for (const auto& op : handed_ops) {
      if (op.user_id) users.insert(*op.user_id);
    }
    for (const auto& f : handed_files) {
      for (const auto& a : snap.accounts) {
        if (a.user_id && same_server(a.server_url, f.server_url)) users.insert(*a.user_id);
      }
    }
    target.data_users(std::vector<std::string>(users.begin(), users.end()));
  }
  auto accepted = target.import_sync(handed_ops, handed_files);
  if (!accepted) {
    // Any other refusal ends the run without a report. A foreign queue is a finished result
    // instead, recorded so that the same user is not asked to repeat it at each start.
    if (!accepted.error().starts_with(kForeignOwner)) return std::unexpected(MigrateError::rejected(accepted.error()));
    log::warn(kLog, "старая очередь чужой учётки — только для чтения", {{"error", accepted.error()}});
    // A fresh outcome, because the target took nothing: the counts stay zero. Accounts and the
    // device id are not handed over on this path either.
    Outcome foreign;
    for (const auto& op : handed_ops) {
      if (op.user_id) {
        foreign.foreign_owner = *op.user_id;
        break;
      }
    }
    for (auto& op : handed_ops) snap.read_only_ops.push_back(std::move(op));
    for (auto& f : handed_files) {
      // Cached copies are left out of the report here; only unsent uploads are listed.
      if (f.role == LegacyFileRole::PendingUpload) snap.read_only_files.push_back(std::move(f));
    }
    return finish(legacy_root, migration_dir, fp, snap, foreign);
  }
  // The target must account for each operation it was handed: 10 handed and 9 accepted stops the
  // run before any report is written.
  if (accepted->ops != handed_ops.size()) {
    return std::unexpected(MigrateError::mismatch("очередь", handed_ops.size(), accepted->ops));
  }
  if (accepted->files != handed_files.size()) {
    return std::unexpected(MigrateError::mismatch("файлы", handed_files.size(), accepted->files));
  }
  // Accounts follow the accepted queue. An error here or at the device id leaves no new report, so
  // a repeated run offers the same operations and files to the target again.
  for (const auto& account : snap.accounts) {
    if (auto ok = target.import_account(account); !ok) return std::unexpected(MigrateError::rejected(ok.error()));
  }
  if (snap.device_id) {
    if (auto ok = target.set_device_id(*snap.device_id); !ok) {
      return std::unexpected(MigrateError::rejected(ok.error()));
    }
  }
  outcome.accounts = snap.accounts.size();
  outcome.ops = handed_ops.size();
  outcome.files = handed_files.size();
  return finish(legacy_root, migration_dir, fp, snap, outcome);
}

}  // namespace q7::migrate
