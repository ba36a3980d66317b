// The conflict sheet: what the interface shows about one conflict — what it is, which fields differ
// with both values, who changed the node's version and when, and what each offered choice will do.
#include "kernel/http.h"
#include "sync/conflict/conflict.h"
#include "kernel/text.h"

#include <array>

namespace q7::sync::conflict {

namespace json = kernel::json;
using store::choices_for;
using store::display_name;
using store::html_to_plain;
using store::server_key;

namespace {

// Characters of a text value the sheet shows before cutting it off.
constexpr std::size_t kSheetTextChars = 120;

// The recorded write's data when the operation is HTTP and its data an object.
const Json* http_data(const store::Op& op) {
  // The tests run in this order because `data` may hold nothing: it is read only once it is known
  // to be there. The pointer returned points into `op`, so it is good only while `op` lives and is
  // unchanged.
  if (op.operation != store::Operation::Http || !op.data || !op.data->is_object()) return nullptr;
  return &*op.data;
}


// One row of the table `entity_label` scans. Both views point at string literals, so a row owns no
// text.
struct TypeLabel {
  std::string_view type;
  std::string_view label;
};
// The size is written out, so a new row needs the 8 raised too. A count larger than the rows would
// leave an empty type at the end, which matches an empty entity type and labels it with nothing
// instead of `kOtherLabel`.
constexpr std::array<TypeLabel, 8> kTypeLabels{{
    {"PAGE", "Страница"},
    {"TASK", "Задача"},
    {"PROJECTTASK", "Задача"},
    {"FORM", "Форма"},
    {"FOLDER", "Папка"},
    {"PROJECT", "Проект"},
    {"COMMENT", "Комментарий"},
    {"ATTACHMENT", "Файл"},
}};
// The label of a type the table lacks, so the sheet always has a word for the entity.
constexpr std::string_view kOtherLabel = "Элемент";

// Members of an edit that never count as a change the user must weigh.
constexpr std::array<std::string_view, 6> kNotCompared{"id",        "version",    "mentions",
                                                       "plainText", "draftPlain", "collabSource"};
// Order is priority here and in `kChangedByKeys`: `first_present` stops at the first member that
// holds a value, so a key moved forward wins over those after it.
constexpr std::array<std::string_view, 3> kChangedAtKeys{"updatedAt", "lastModifiedAt", "modifiedAt"};
constexpr std::array<std::string_view, 5> kChangedByKeys{"updatedByName", "lastModifiedByName", "updatedBy",
                                                         "lastModifiedBy", "modifiedBy"};

// The choice texts tell the user what a resolution will do: where the losing side goes and how
// long it is kept. They are plain literals tied to no setting, the 30 days included, so a change
// in how conflicts are resolved has to be carried over here by hand.
constexpr std::string_view kKeepMineMyText = "Оставить мою (версия сервера — личной копией рядом)";
constexpr std::string_view kKeepMineHistory = "Оставить мою (версия сервера — в истории версий)";
constexpr std::string_view kKeepServerDraft = "Взять с сервера (мой текст — личной копией рядом)";
constexpr std::string_view kKeepServerKept = "Взять с сервера (моя — 30 дней в конфликтах)";
constexpr std::string_view kKeepBothCopy = "Оставить обе: моя — копией рядом «(мой компьютер, дата)»";
constexpr std::string_view kAgreeDeleted = "Согласиться с удалением (моя — 30 дней в конфликтах)";
constexpr std::string_view kRestoreMine = "Восстановить мою копией рядом";
constexpr std::string_view kDeleteAnyway = "Всё равно удалить";
constexpr std::string_view kKeepNotDelete = "Не удалять, взять версию сервера";

// The match ignores ASCII case, so "page" and "PAGE" get the same label.
std::string_view entity_label(std::string_view entity_type) {
  for (const auto& t : kTypeLabels) {
    if (kernel::text::iequals_ascii(t.type, entity_type)) return t.label;
  }
  return kOtherLabel;
}

// The switch has no default, which lets a compiler warn when a new kind lacks its text; a value
// outside the enum gets an empty text.
std::string_view kind_sheet_text(ConflictKind kind) {
  switch (kind) {
    case ConflictKind::BothEdited:
      return "Изменено и на этом компьютере, и на сервере";
    case ConflictKind::DeletedOnServer:
      return "Удалено на сервере, а здесь были правки";
    case ConflictKind::EditedOnServer:
      return "Здесь удалено, а на сервере за это время изменили";
    case ConflictKind::AccessLost:
      return "Доступ закрыт, а здесь остались неотправленные правки";
  }
  return {};
}

// The label depends on the kind first, then on the choice. `my_text` matters only for KeepMine of
// BothEdited, `draft_write` only where the server's side is taken. For example, BothEdited with
// KeepMine gives `kKeepMineMyText` when the local write carried a text, else `kKeepMineHistory`.
// Within a kind the last return takes every remaining choice, so a new resolution would silently
// get that label.
std::string_view choice_label(ConflictKind kind, Resolution r, bool my_text, bool draft_write) {
  switch (kind) {
    case ConflictKind::BothEdited:
      if (r == Resolution::KeepMine) return my_text ? kKeepMineMyText : kKeepMineHistory;
      if (r == Resolution::KeepServer) return draft_write ? kKeepServerDraft : kKeepServerKept;
      return kKeepBothCopy;
    case ConflictKind::DeletedOnServer:
      return r == Resolution::KeepBoth ? kRestoreMine : kAgreeDeleted;
    case ConflictKind::EditedOnServer:
      return r == Resolution::KeepMine ? kDeleteAnyway : kKeepNotDelete;
    case ConflictKind::AccessLost:
      // The choice is not looked at: whatever is offered after lost access reads as taking the
      // server's side.
      return draft_write ? kKeepServerDraft : kKeepServerKept;
  }
  return {};
}

// The first listed member of the node's copy that is present and not null.
template <std::size_t N>
Json first_present(const std::optional<Json>& server, const std::array<std::string_view, N>& keys) {
  // The value is returned as a copy, and a JSON null stands for "nothing found", so the sheet can
  // store the answer as it is. With {"updatedAt": null, "modifiedAt": 5} the null is passed over
  // and the answer is 5.
  if (!server || !server->is_object()) return nullptr;
  for (std::string_view key : keys) {
    const Json* v = json::find(*server, key);
    if (v && !v->is_null()) return *v;
  }
  return nullptr;
}

// The object of the local side that is compared with the node's copy.
const Json* local_side(const store::Op* op) {
  // Create and Update keep the members directly in `data`, while an HTTP write wraps them in
  // `body`. Any other operation leaves `side` null, and the sheet then lists no member changes.
  if (!op || !op->data) return nullptr;
  const Json* side = nullptr;
  if (op->operation == store::Operation::Create || op->operation == store::Operation::Update) {
    side = &*op->data;
  } else if (op->operation == store::Operation::Http && op->data->is_object()) {
    side = json::find(*op->data, "body");
  }
  return side && side->is_object() ? side : nullptr;
}

// The node's value of a member, by the node's own name of it.
const Json* server_value(const std::optional<Json>& server, const std::string& node_key) {
  if (!server || !server->is_object()) return nullptr;
  // A node without a draft is compared by its `content`, so an edited draft is shown against the
  // text the node does have rather than against nothing.
  if (node_key == "draftContent") {
    const Json* draft = json::find(*server, "draftContent");
    if (draft && !draft->is_null()) return draft;
    return json::find(*server, "content");
  }
  return json::find(*server, node_key);
}

// The walk goes over the local members only, so a member that just the node has makes no row. A
// local member the node lacks always makes one, with null as the server's value, even when the
// local value is null as well.
Json changes_of(const Conflict& c, const store::Op* op) {
  Json changes = Json::array();
  if (const Json* local = local_side(op)) {
    for (const auto& [key, mine] : local->items()) {
      // Members named like times ("updatedAt", "createdAt") are left out by their ending alone,
      // whatever they hold; the test is case-sensitive.
      if (std::string_view(key).ends_with("At")) continue;
      if (std::find(kNotCompared.begin(), kNotCompared.end(), key) != kNotCompared.end()) continue;
      std::string node_key = server_key(c.entity_type, key);
      const Json* server = server_value(c.server_data, node_key);
      // The full values are compared, before `sheet_value` strips tags and cuts them. Two texts
      // that differ only in markup or after the 120th character therefore still make a row, though
      // both sides look the same in it.
      if (server && json::strict_equal(*server, mine)) continue;
      changes.push_back(
          Json{{"field", node_key}, {"mine", sheet_value(&mine)}, {"server", sheet_value(server)}});
    }
  }
  // This row does not depend on the operation or on a comparison: a local file version is enough.
  // Without the node's blob the server side says that its version is still being downloaded.
  if (c.local_blob) {
    changes.push_back(Json{{"field", "content"},
                           {"mine", "своя версия файла"},
                           {"server", c.server_blob ? "версия сервера" : "версия сервера докачивается"}});
  }
  return changes;
}

}  // namespace

// The local name is looked for in the operation, then in the local copy, then in the node's copy.
// The server name has no such fallback and stays empty when the node's copy gives none.
std::pair<std::optional<std::string>, std::optional<std::string>> display_names(const Conflict& c,
                                                                                const store::Op* op) {
  std::optional<std::string> op_name;
  if (op) {
    if ((op->operation == store::Operation::Create || op->operation == store::Operation::Update) &&
        op->data) {
      op_name = display_name(*op->data);
    } else if (const Json* data = http_data(*op)) {
      if (const Json* body = json::find(*data, "body")) op_name = display_name(*body);
    }
  }
  std::optional<std::string> server_name = c.server_data ? display_name(*c.server_data) : std::nullopt;
  std::optional<std::string> local_name = op_name;
  if (!local_name && c.local_data) local_name = display_name(*c.local_data);
  if (!local_name) local_name = server_name;
  return {std::move(local_name), std::move(server_name)};
}

// The limit counts code points, not bytes: 130 Cyrillic letters take 260 bytes, the loop stops at
// byte 240 after 120 of them, and the ellipsis is added. A text of exactly 120 characters ends the
// loop with `pos` at its end and stays whole. Values that are not strings pass unchanged, however
// large.
Json sheet_value(const Json* value) {
  if (!value) return nullptr;
  auto text = json::as_str(*value);
  if (!text) return *value;
  std::string plain = html_to_plain(*text);
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < plain.size() && chars < kSheetTextChars) {
    kernel::text::next_code_point(plain, pos);
    ++chars;
  }
  // `pos` stands after a whole code point, so cutting there does not split a UTF-8 sequence.
  if (pos < plain.size()) {
    plain.resize(pos);
    plain.append("…");
  }
  return plain;
}

// `op` may be null: the labels are then those of a write with neither text nor draft, and
// `myChangeAt` is null. Every member is set in every case, with null for what is unknown, and
// `choiceLabels` holds only the choices this conflict offers.
Json sheet_details(const Conflict& c, const store::Op* op, std::optional<std::string_view> location) {
  const bool my_text = op && op_text(*op).has_value();
  const bool draft_write = op && is_draft_write(*op);
  Json labels = Json::object();
  for (Resolution r : c.choices) {
    labels[std::string(resolution_json(r))] = choice_label(c.kind, r, my_text, draft_write);
  }
  Json sheet = Json::object();
  sheet["changes"] = changes_of(c, op);
  sheet["choiceLabels"] = std::move(labels);
  sheet["entityLabel"] = entity_label(c.entity_type);
  sheet["kindText"] = kind_sheet_text(c.kind);
  sheet["location"] = location ? Json(std::string(*location)) : Json(nullptr);
  sheet["myChangeAt"] = op ? Json(op->created_at) : Json(nullptr);
  sheet["serverChangedAt"] = first_present(c.server_data, kChangedAtKeys);
  sheet["serverChangedBy"] = first_present(c.server_data, kChangedByKeys);
  return sheet;
}

}  // namespace q7::sync::conflict
