/*
 * Answers a task list request from the local store: it loads the task records, selects some of
 * them, sorts the selection and writes one page or groups as JSON text. The steps after loading
 * share one context and hand on positions in its task vector, so that vector must keep its order
 * once selecting starts. Flat sub-tasks join after the filters and before the sort, so they are
 * sorted and counted by the paging like the rest. Refusals return as ordinary responses, bad input
 * and failed reads as errors. A failure met while writing is left in the context and has to be
 * checked before the text is used.
 */
#include "sync/items/task_list.h"

#include "kernel/router.h"
#include "kernel/text.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"
#include "sync/items/task_filters.h"
#include "sync/items/task_paging.h"
#include "sync/items/task_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace tasks {
namespace {

// The query must already be lower-case, since only the text is lowered here. A missing text never
// matches, while an empty query matches any text that is there.
bool contains_lower(const std::optional<std::string>& text, std::string_view query) {
  return text && kernel::text::to_lower(*text).find(query) != std::string::npos;
}

}  // namespace
}  // namespace tasks

HttpResponse list_unsupported(const store::Reader& store, std::string_view reason) {
  auto local = store.local_only();
  if (local && *local) {
    return kernel::json_response(501, json::dump(Json{{"code", "LOCAL_LIST_UNSUPPORTED"},
                                                      {"local", true},
                                                      {"message", fmt::format("Без сервера этот список не собрать: {}", reason)},
                                                      {"success", false}}));
  }
  return kernel::json_response(
      503, json::dump(Json{
               {"code", "OFFLINE_LIST_UNSUPPORTED"},
               {"message", fmt::format("Без сети этот список не собрать: {}. Откроется, когда появится сеть", reason)},
               {"offline", true},
               {"success", false}}));
}

namespace {

// The local answer of an answer already written as compact JSON text.
HttpResponse local_text(std::string text) {
  // The null document only serves to get the response's other parts as every local answer has
  // them; its body is replaced, which spares parsing the finished text and writing it again.
  HttpResponse response = reply::local_json(Json(nullptr));
  response.body = std::move(text);
  return response;
}

}  // namespace

store::Result<HttpResponse> task_list(const store::Reader& store, std::string_view body) {
  using namespace tasks;
  Json request = Json::object();
  if (!body.empty()) {
    auto parsed = reply::body_object(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    request = std::move(*parsed);
  }
  // The request goes along because it decides which members are loaded. As loading comes first, a
  // failing store is reported ahead of a bad filter.
  auto loaded = load(store, indexed_enough(request), request);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  ListCtx& ctx = *loaded;

  auto filters = read_filters(request);
  if (!filters) {
    if (auto* refusal = std::get_if<Unsupported>(&filters.error())) return list_unsupported(store, refusal->reason);
    return std::unexpected(std::move(std::get<Error>(filters.error())));
  }

  std::vector<std::string_view> empty_fields;
  if (const Json* names = json::find(request, "emptyFilters")) {
    for (const auto& name : str_list(*names)) {
      const FieldName* f = filter_field(name);
      // The two timestamps are refused here just like an unknown name, so no empty filter is
      // silently ignored.
      if (!f || f->field == "createdAt" || f->field == "updatedAt") {
        return list_unsupported(store, fmt::format("пустой фильтр {}", name));
      }
      empty_fields.push_back(f->field);
    }
  }

  std::optional<std::string_view> wanted_type;
  const auto parent_type = text_field(request, "parentType");
  const auto parent_id = text_field(request, "parentId");
  // A parent narrows the list only when both members are given; one alone is ignored. The type
  // goes to its number and back to get the one name that the records' parent types are compared
  // with.
  if (parent_type && parent_id) {
    auto number = parent_type_num(*parent_type);
    auto name = number ? parent_type_name(*number) : std::nullopt;
    if (!name) return std::unexpected(bad_request(fmt::format("parentType {}", *parent_type)));
    wanted_type = *name;
  }

  std::optional<std::string> query;
  if (auto q = text_field(request, "query")) query = kernel::text::to_lower(*q);

  if (const Json* ids = json::find(request, "excludeIds")) {
    std::vector<std::string> work = str_list(*ids);
    // Excluding an id takes its whole subtree: with B under A and C under B, excluding A adds all
    // three. An id already in the set is skipped, which also ends the walk when parents form a
    // loop.
    while (!work.empty()) {
      std::string id = std::move(work.back());
      work.pop_back();
      if (ctx.excluded.contains(id)) continue;
      if (auto it = ctx.children.find(id); it != ctx.children.end()) {
        for (std::size_t child : it->second) work.push_back(ctx.tasks[child].entity.id);
      }
      ctx.excluded.insert(std::move(id));
    }
  }

  std::vector<std::string_view> fields;
  for (const auto& f : *filters) fields.push_back(f.field);
  fields.insert(fields.end(), empty_fields.begin(), empty_fields.end());
  // The sort is needed because unique drops only equal neighbours. Afterwards a field named by
  // both a filter and an empty filter gets a single test.
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  struct FieldTest {
    const Filt* filter;  // the first filter of the name, if any
    bool empty_passes;
  };
  // Runs parallel to the field names, and the selection below pairs the two by index, so neither
  // may be reordered alone. The tests point into the filters, which must stay in place until the
  // selection is done.
  std::vector<FieldTest> tests;
  for (std::string_view name : fields) {
    const Filt* first = nullptr;
    for (const auto& f : *filters) {
      if (f.field == name) {
        first = &f;
        break;
      }
    }
    tests.push_back({first, std::find(empty_fields.begin(), empty_fields.end(), name) != empty_fields.end()});
  }
  // Within one field the filter and the empty filter are alternatives; across fields all tests
  // must pass. With a filter on status and both status and priority as empty filters, a task
  // without a status passes the first test but still needs an empty priority.
  auto field_passes = [&](const FieldTest& test, std::string_view name, const T& t) {
    if (test.filter && matches(*test.filter, t)) return true;
    return test.empty_passes && values_of(t, name).empty();
  };

  std::vector<std::size_t> selection;
  for (std::size_t i = 0; i < ctx.tasks.size(); ++i) {
    const T& t = ctx.tasks[i];
    if (ctx.excluded.contains(t.entity.id)) continue;
    // The wanted type is set only when a parent id was given, so the id can be dereferenced here.
    if (wanted_type && (t.parent_type != *wanted_type || t.entity.parent_id != *parent_id)) continue;
    if (query && !contains_lower(text(t, "key"), *query) && !contains_lower(text(t, "title"), *query)) continue;
    bool pass = true;
    for (std::size_t f = 0; f < tests.size() && pass; ++f) pass = field_passes(tests[f], fields[f], t);
    if (pass) selection.push_back(i);
  }

  const auto mode = text_field(request, "includeSubTasks");
  const std::string sub_tasks = mode ? kernel::text::ascii_lower(*mode) : std::string();
  if (sub_tasks == "flat") {
    const std::int64_t depth = int_or(request, "subTasksDepth", 10);
    if (depth >= 1) {
      // Children are added level by level without passing the filters; only excluded ones are left
      // out. Marking the selection as seen first lists a task once even if it is both selected and
      // a child, and it ends parent loops. With A selected, B under A and C under B, depth 1 adds
      // B and depth 2 adds C too.
      std::vector<bool> seen(ctx.tasks.size(), false);
      for (std::size_t pos : selection) seen[pos] = true;
      std::vector<std::size_t> level = selection;
      for (std::int64_t step = 0; step < depth; ++step) {
        std::vector<std::size_t> next;
        for (std::size_t pos : level) {
          for (std::size_t child : ctx.children_of(pos)) {
            if (seen[child] || ctx.excluded.contains(ctx.tasks[child].entity.id)) continue;
            seen[child] = true;
            next.push_back(child);
          }
        }
        // Stops a huge requested depth from running on through empty levels.
        if (next.empty()) break;
        selection.insert(selection.end(), next.begin(), next.end());
        level = std::move(next);
      }
    }
  }

  if (auto sorted = sort_selection(ctx, selection, request); !sorted) {
    return list_unsupported(store, sorted.error().reason);
  }

  // The tree settings travel in the context, so they are set ahead of both writing paths. The
  // depth falls back to 3 here but to 10 for flat sub-tasks, and a negative size becomes 0.
  ctx.tree = sub_tasks == "tree";
  ctx.tree_depth = int_or(request, "subTasksDepth", 3);
  ctx.tree_size = std::max<std::int64_t>(int_or(request, "subTasksSize", 10), 0);
  const Paging paging = read_paging(request);

  if (text_field(request, "groupBy")) {
    auto answer = grouped(ctx, selection, request, paging);
    if (!answer) {
      if (auto* refusal = std::get_if<Unsupported>(&answer.error())) return list_unsupported(store, refusal->reason);
      return std::unexpected(std::move(std::get<Error>(answer.error())));
    }
    if (ctx.failure) return std::unexpected(std::move(*ctx.failure));
    return local_text(std::move(*answer));
  }

  const auto total = static_cast<std::int64_t>(selection.size());
  const Window w = window(total, paging);
  // The window keeps 0 <= begin <= end <= total, so both iterators stay inside the selection; an
  // offset past the end gives an empty page.
  const std::vector<std::size_t> shown(selection.begin() + w.begin, selection.begin() + w.end);
  // Written as the compact writer writes the answer's document (keys in ascending order).
  std::string out;
  // The callback writes the text around the tasks: the opening or a comma before task k, and the
  // closing members when k equals the number shown. On an empty page k = 0 does both, giving an
  // empty content array.
  write_listed(ctx, shown, 256, [&](std::size_t k, std::string& text) {
    if (k == 0) text += "{\"content\":[";
    if (k < shown.size()) {
      if (k > 0) text.push_back(',');
      return;
    }
    text += w.more ? "],\"hasMore\":true,\"offline\":true" : "],\"hasMore\":false,\"offline\":true";
    write_paging(text, w.begin, paging, total, "totalPages", pages(total, paging.size));
    text.push_back('}');
  }, out);
  if (ctx.failure) return std::unexpected(std::move(*ctx.failure));
  return local_text(std::move(out));
}

}  // namespace q7::sync::items
