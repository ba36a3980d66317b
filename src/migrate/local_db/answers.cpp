/*
 * Turns form answers and attachment rows into snapshot records. form_controls runs first, and its
 * map lets convert_answers complete answers that lack metadata before grouping them by form.
 * convert_attachments emits an entity for each row with an id and separately decides whether a
 * file should be copied. Both converters add to the caller's snapshot, and rows without the ids
 * they need are skipped silently.
 */
#include "migrate/local_db/answers.h"

#include "kernel/text.h"
#include "migrate/local_db/constants.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace q7::migrate::local_db {

namespace fs = std::filesystem;
namespace json = kernel::json;

namespace {

// A control without a "controlType" counts as answerable; one without a string "id" does not,
// since answers are keyed by it.
bool answerable(const Json& control) {
  if (!control.is_object() || !json::get_str(control, "id")) return false;
  const auto type = json::get_str(control, "controlType");
  return !type || std::find(kNonAnswerControls.begin(), kNonAnswerControls.end(), *type) == kNonAnswerControls.end();
}

// Flattens the controls of all steps into one list in document order. A missing column, unreadable
// JSON or absent "steps" gives an empty list, which makes form_controls try the next column.
std::vector<Json> controls_of(const std::optional<std::string>& config) {
  std::vector<Json> out;
  if (!config) return out;
  auto parsed = json::parse(*config);
  if (!parsed) return out;
  const Json* steps = json::get_array(*parsed, "steps");
  if (!steps) return out;
  for (const Json& step : *steps) {
    const Json* controls = json::get_array(step, "controls");
    if (!controls) continue;
    for (const Json& control : *controls) {
      if (answerable(control)) out.push_back(control);
    }
  }
  return out;
}

bool blank(std::string_view s) {
  return kernel::text::trim_white(s).empty();
}

// Answers keyed by a control's "variableName" are also given under its id.
void fill_from_controls(const std::vector<Json>& controls, std::string& data, std::string& metadata) {
  // Metadata already present means the answer is complete, so neither string is changed.
  if (!blank(metadata)) return;
  Json meta = Json::object();
  meta["controls"] = controls;
  // Set before `data` is parsed, so the controls are recorded even when the answers turn out not
  // to be a JSON object and stay as they were.
  metadata = json::dump(meta);
  auto parsed = json::parse(data);
  if (!parsed || !parsed->is_object()) return;
  Json& object = *parsed;
  for (const Json& control : controls) {
    const auto id = json::get_str(control, "id");
    const auto variable = json::get_str(control, "variableName");
    if (!id || !variable) continue;
    // An answer already stored under the id wins over the one under the variable name.
    if (object.contains(*id)) continue;
    if (const Json* value = json::find(object, *variable)) {
      // With id "c1" and variable "age", {"age":5} becomes {"age":5,"c1":5}. The value is copied
      // out first because inserting a key may move the member that `value` points to.
      Json copy = *value;
      object[std::string(*id)] = std::move(copy);
    }
  }
  data = json::dump(object);
}

// "a/b.pdf" gives "b.pdf", a name without a slash is returned whole, and "a/" gives an empty
// string.
std::string final_component(std::string_view name) {
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

ControlsMap form_controls(const std::vector<Row>& forms) {
  ControlsMap map;
  for (const Row& row : forms) {
    auto id = text(row, {"id"});
    if (!id) continue;
    for (std::string_view column_name : kControlColumns) {
      auto list = controls_of(text(row, {column_name}));
      if (!list.empty()) {
        // The id is moved from here, so the loop must end at once. If two rows share an id, the
        // later row with controls replaces the earlier list.
        map[std::move(*id)] = std::move(list);
        break;
      }
    }
  }
  return map;
}

void convert_answers(const std::vector<Row>& form_data, const NodeMap& nodes, const ControlsMap& controls,
                     LocalSnapshot& snapshot) {
  // The ordered map groups answers by form and fixes the order in which the details are written
  // below.
  std::map<std::string, std::vector<Json>> answers;
  for (const Row& row : form_data) {
    auto id = text(row, {"id"});
    auto form_id = text(row, {"form_id", "formId"});
    if (!id || !form_id) continue;
    const auto node = nodes.find(*form_id);
    if (not_form(node == nodes.end() ? nullptr : &node->second)) {
      // The pattern is checked only at run time, so the arguments must match its placeholders:
      // answer id, then form id.
      snapshot.notes.push_back(fmt::format(fmt::runtime(kNoteAnswerForm), *id, *form_id));
      continue;
    }
    std::string data = text(row, {"f_data"}).value_or("");
    std::string metadata = text(row, {"metadata"}).value_or("");
    if (const auto it = controls.find(*form_id); it != controls.end()) fill_from_controls(it->second, data, metadata);
    Json answer = Json::object();
    answer["id"] = *id;
    answer["formId"] = *form_id;
    answer["data"] = std::move(data);
    answer["metadata"] = std::move(metadata);
    answer["geo"] = text(row, {"geo_data"}).value_or("");
    answer["submitted"] = flag(row, {"submitted"}).value_or(false);
    answer["submittedAt"] = timestamp(row, {"submitted_at"});
    answer["updatedAt"] = timestamp(row, {"updated_at"});
    // The form id is moved last, after the lookups and the answer have used it.
    answers[std::move(*form_id)].push_back(std::move(answer));
  }
  for (auto& [form_id, list] : answers) {
    // Sorting has to come before the answers are moved into the JSON array.
    by_submitted_at(list);
    Json array = Json::array();
    for (Json& a : list) array.push_back(std::move(a));
    snapshot.details.push_back({"FORM_SUBMISSIONS", form_id, std::move(array)});
  }
}

void convert_attachments(const std::vector<Row>& attachments, const NodeMap& nodes, LocalSnapshot& snapshot,
                         std::vector<OutputEntry>& output) {
  std::set<std::string, std::less<>> placed;
  // Starts with the files already in the snapshot, so an attachment id gets no second file across
  // calls or repeated rows.
  for (const LocalFile& f : snapshot.files) placed.insert(f.attachment_id);
  for (const Row& row : attachments) {
    auto id = text(row, {"id"});
    if (!id) continue;
    const auto parent = text(row, {"parentId", "parent_id"});
    const auto workspace = parent ? workspace_of(nodes, *parent) : std::nullopt;
    const auto file_name = text(row, {"fileName"});
    const auto storage = text(row, {"storageType"});
    const bool deleted = flag(row, {"is_deleted"}).value_or(false);
    // A missing storage type compares unequal, so such a row is treated as remote.
    const bool local = storage == kLocalStorage;
    const auto stored_name =
        file_name ? non_blank(lossy_text(std::optional<std::string_view>(final_component(*file_name))))
                  : std::nullopt;

    ObjectText data;
    data.string("id", *id);
    put_text(data, "originalFileName", row, {"originalFileName"});
    put_text(data, "contentType", row, {"contentType"});
    data.integer("fileSize", integer(row, {"fileSize"}).value_or(0));
    // Judged from the row alone, without looking at the disk: "LOCAL", not deleted and a usable
    // file name are all required.
    data.boolean("contentAvailable", local && !deleted && stored_name.has_value());
    data.string_or_null("storageType", storage);
    put_text(data, "storagePath", row, {"storagePath"});
    data.string_or_null("fileName", file_name);
    put_text(data, "parentType", row, {"parentType"});
    data.string_or_null("parentId", parent);
    put_text(data, "ownerId", row, {"ownerId"});
    data.boolean("deleted", deleted);
    put_timestamp(data, "deletedAt", row, {"deleted_at"});
    data.integer_or_null("version", integer(row, {"version"}));
    put_timestamp(data, "createdAt", row, {"createdAt"});
    put_timestamp(data, "updatedAt", row, {"updatedAt"});
    data.string_or_null("workspaceId", workspace);

    // A deleted attachment keeps its entity but yields neither a file nor a note.
    if (!deleted) {
      if (!local) {
        snapshot.notes.push_back(fmt::format(fmt::runtime(kNoteRemoteFile), *id, storage.value_or("")));
      } else if (!stored_name) {
        snapshot.notes.push_back(fmt::format(fmt::runtime(kNoteNoFileName), *id));
      } else {
        const auto storage_path = absolute_path(text(row, {"storagePath"}));
        fs::path path;
        std::error_code ec;
        if (!storage_path) {
          path = fs::path(kDataDir) / *stored_name;
        } else if (fs::is_regular_file(*storage_path, ec)) {
          path = *storage_path;
        } else {
          path = fs::path(*storage_path) / *stored_name;
        }
        // A repeated id adds no second file, though its entity is still written below.
        if (placed.insert(*id).second) snapshot.files.push_back({*id, std::move(path)});
      }
    }
    // One level below the parent: a parent at depth 2 gives 3. Without a parent the depth is 1.
    const int depth = parent ? depth_of(nodes, *parent) + 1 : 1;
    output.push_back({depth, "ATTACHMENT", std::move(*id), std::move(data)});
  }
}

}  // namespace q7::migrate::local_db
