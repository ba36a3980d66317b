// The conflict records, their texts and the row reader.
#include "sync/store/conflicts.h"

#include <array>

namespace q7::sync::store {

namespace db = kernel::db;

namespace {

// `text` is the spelling parse_kind accepts and the JSON form uses; `debug` is only handed out by
// kind_debug.
struct KindNames {
  ConflictKind kind;
  std::string_view text;
  std::string_view debug;
};
// Rows must stand in the order of the enumerators' values, because kind_text and kind_debug use
// the value as the index. A new kind needs its row at the matching position, a larger array count
// and a case in choices_for.
constexpr std::array<KindNames, 4> kKinds{{
    {ConflictKind::BothEdited, "both_edited", "BothEdited"},
    {ConflictKind::DeletedOnServer, "deleted_on_server", "DeletedOnServer"},
    {ConflictKind::EditedOnServer, "edited_on_server", "EditedOnServer"},
    {ConflictKind::AccessLost, "access_lost", "AccessLost"},
}};

// `json` is the spelling that parse_resolution reads back; `text` is output only.
struct ResolutionNames {
  Resolution resolution;
  std::string_view json;
  std::string_view text;
};
// Indexed by enumerator value like kKinds, so the order matters here too.
constexpr std::array<ResolutionNames, 3> kResolutions{{
    {Resolution::KeepMine, "keep_mine", "KeepMine"},
    {Resolution::KeepServer, "keep_server", "KeepServer"},
    {Resolution::KeepBoth, "keep_both", "KeepBoth"},
}};

// A JSON column: NULL and text that does not parse are both absent.
db::Result<std::optional<Json>> json_column(const db::Row& r, std::string_view name) {
  auto text = r.get<std::optional<std::string>>(name);
  // A column that cannot be read is an error, and conflict_row then fails; only null or unparsable
  // text counts as absent.
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Json>{};
  auto parsed = kernel::json::parse(**text);
  if (!parsed) return std::optional<Json>{};
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace

std::string_view kind_text(ConflictKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].text;
}

std::string_view kind_debug(ConflictKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].debug;
}

// Unknown text falls back to BothEdited, the kind for which choices_for offers all three
// resolutions, so a row with an unfamiliar kind still loads.
ConflictKind parse_kind(std::string_view text) {
  for (const auto& k : kKinds) {
    if (k.text == text) return k.kind;
  }
  return ConflictKind::BothEdited;
}

void to_json(Json& j, ConflictKind kind) {
  j = std::string(kind_text(kind));
}

std::string_view resolution_json(Resolution r) {
  return kResolutions[static_cast<std::size_t>(r)].json;
}

std::string_view resolution_text(Resolution r) {
  return kResolutions[static_cast<std::size_t>(r)].text;
}

// Unlike parse_kind it has no fallback: "keep_mine" gives KeepMine, but "KeepMine" or an empty
// text gives none, and the caller must handle that.
std::optional<Resolution> parse_resolution(std::string_view text) {
  for (const auto& r : kResolutions) {
    if (r.json == text) return r.resolution;
  }
  return std::nullopt;
}

void to_json(Json& j, Resolution r) {
  j = std::string(resolution_json(r));
}

// The choices depend on the kind alone, and their order differs between kinds. DeletedOnServer
// leaves out KeepMine, EditedOnServer leaves out KeepBoth, and AccessLost leaves only KeepServer.
std::vector<Resolution> choices_for(ConflictKind kind) {
  switch (kind) {
    case ConflictKind::BothEdited:
      return {Resolution::KeepBoth, Resolution::KeepMine, Resolution::KeepServer};
    case ConflictKind::DeletedOnServer:
      return {Resolution::KeepBoth, Resolution::KeepServer};
    case ConflictKind::EditedOnServer:
      return {Resolution::KeepServer, Resolution::KeepMine};
    case ConflictKind::AccessLost:
      return {Resolution::KeepServer};
  }
  // Reached only by a value outside the four enumerators, which gets no choices.
  return {};
}

// Reads columns by name, so their order in the query does not matter, but each name must be
// present. The first column that fails ends the reading with its error, and no partly filled
// Conflict is returned.
db::Result<Conflict> conflict_row(const db::Row& r) {
  Conflict c;
  auto fail = [](db::DbError e) { return db::Result<Conflict>(std::unexpect, std::move(e)); };
  auto id = r.get<std::int64_t>("id");
  if (!id) return fail(std::move(id.error()));
  c.id = *id;
  auto op_seq = r.get<std::optional<std::int64_t>>("op_seq");
  if (!op_seq) return fail(std::move(op_seq.error()));
  c.op_seq = *op_seq;
  auto entity_type = r.get<std::string>("entity_type");
  if (!entity_type) return fail(std::move(entity_type.error()));
  c.entity_type = std::move(*entity_type);
  auto entity_id = r.get<std::string>("entity_id");
  if (!entity_id) return fail(std::move(entity_id.error()));
  c.entity_id = std::move(*entity_id);
  // The view is used up by parse_kind on the spot and nothing keeps it afterwards.
  auto kind = r.get<std::string_view>("kind");
  if (!kind) return fail(std::move(kind.error()));
  c.kind = parse_kind(*kind);
  auto local_data = json_column(r, "local_data");
  if (!local_data) return fail(std::move(local_data.error()));
  c.local_data = std::move(*local_data);
  auto local_blob = r.get<std::optional<std::string>>("local_blob");
  if (!local_blob) return fail(std::move(local_blob.error()));
  c.local_blob = std::move(*local_blob);
  // For optional columns there are two layers: the outer result tells whether the read worked, the
  // inner optional whether the column was null. Null is stored as none and is no failure.
  auto server_version = r.get<std::optional<std::int64_t>>("server_version");
  if (!server_version) return fail(std::move(server_version.error()));
  c.server_version = *server_version;
  auto server_data = json_column(r, "server_data");
  if (!server_data) return fail(std::move(server_data.error()));
  c.server_data = std::move(*server_data);
  auto server_blob = r.get<std::optional<std::string>>("server_blob");
  if (!server_blob) return fail(std::move(server_blob.error()));
  c.server_blob = std::move(*server_blob);
  auto created_at = r.get<std::int64_t>("created_at");
  if (!created_at) return fail(std::move(created_at.error()));
  c.created_at = *created_at;
  auto resolved_at = r.get<std::optional<std::int64_t>>("resolved_at");
  if (!resolved_at) return fail(std::move(resolved_at.error()));
  c.resolved_at = *resolved_at;
  auto resolution = r.get<std::optional<std::string>>("resolution");
  if (!resolution) return fail(std::move(resolution.error()));
  c.resolution = std::move(*resolution);
  // The choices come from no column but from c.kind, so this must follow the assignment of the
  // kind. A row with kind "access_lost" gets KeepServer alone. They are filled in even when
  // resolved_at is already set.
  c.choices = choices_for(c.kind);
  return c;
}

}  // namespace q7::sync::store
