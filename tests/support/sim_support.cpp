/*
 * Records what is posted to the two support report routes and answers with defaults or with what a
 * test has preset. The constructor registers on_create and on_bundle; each turns a request into a
 * record at the end of its list, and reports and bundles hand out copies. One mutex covers the
 * lists and the presets, since requests and test code may run on different threads.
 */
#include "support/sim_support.h"

#include <string_view>

namespace q7::test {

namespace json = kernel::json;

namespace {

std::optional<std::string> header_of(const SimRequest& r, std::string_view name) {
  auto v = r.header(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The value of `key="..."` in a header line; empty when absent.
std::string quoted_param(std::string_view line, std::string_view key) {
  const std::string needle = std::string(key) + "=\"";
  std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  std::size_t end = line.find('"', at);
  // Without a closing quote the value runs to the end of the line.
  return std::string(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads a multipart/form-data body into `out` (the part named "file"); false when it is malformed.
bool read_form(std::string_view content_type, std::string_view body, SimBundle& out) {
  const std::string_view key = "boundary=";
  std::size_t at = content_type.find(key);
  if (at == std::string_view::npos) return false;
  const std::string delimiter = "--" + std::string(content_type.substr(at + key.size()));
  std::size_t pos = body.find(delimiter);
  // The body must start with the delimiter; text before the first part is refused.
  if (pos != 0) return false;
  bool found = false;
  while (true) {
    // At the top of each round pos is at the start of a delimiter.
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return false;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t data_start = head_end + 4;
    // The line break before the delimiter is part of the search, so it does not end up in the
    // part's bytes.
    std::size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) return false;
    ++out.parts;
    std::string name;
    std::string file_name;
    std::string type;
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      // The lower-case copy is for comparing header names; values are cut from the line itself and
      // keep their case.
      std::string l = lower(line);
      if (l.starts_with("content-disposition:")) {
        name = quoted_param(line, "name");
        file_name = quoted_param(line, "filename");
      } else if (l.starts_with("content-type:")) {
        std::string_view v = line.substr(13);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        type = std::string(v);
      }
    }
    if (name == "file") {
      found = true;
      out.file_name = file_name;
      out.content_type = type;
      out.bytes = std::string(body.substr(data_start, next - data_start));
    }
    // Skips the line break so that pos is at the delimiter again.
    pos = next + 2;
  }
  // A well-formed body without a part named file is refused too.
  return found;
}

}  // namespace

SimSupport::SimSupport(SimNode& node) {
  node.on("POST", "/v1/support/reports", [this](const SimRequest& r) { return on_create(r); });
  node.on("POST", "/v1/support/reports/{id}/bundle", [this](const SimRequest& r) { return on_bundle(r); });
}

void SimSupport::answer_create(std::optional<std::pair<std::uint16_t, std::string>> answer) {
  std::lock_guard lock(mutex_);
  create_answer_ = std::move(answer);
}

void SimSupport::answer_bundle(std::uint16_t status) {
  std::lock_guard lock(mutex_);
  bundle_status_ = status;
}

std::vector<SimReport> SimSupport::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<SimBundle> SimSupport::bundles() const {
  std::lock_guard lock(mutex_);
  return bundles_;
}

SimResponse SimSupport::on_create(const SimRequest& r) {
  std::lock_guard lock(mutex_);
  SimReport report;
  // Ids count from 1 and are taken before the report is added: the first is r-1.
  report.id = "r-" + std::to_string(reports_.size() + 1);
  report.body = json::parse(r.body).value_or(json::Json(nullptr));
  report.telemetry_limit = r.query_value("telemetryLimit");
  report.authorization = header_of(r, "authorization");
  // The report is kept before the preset is looked at, so a test that presets an error still finds
  // it in reports.
  reports_.push_back(report);
  if (create_answer_) return SimResponse::json(create_answer_->first, create_answer_->second);
  return SimResponse::json(201, json::dump({{"id", report.id}, {"status", "NEW"}}));
}

SimResponse SimSupport::on_bundle(const SimRequest& r) {
  std::lock_guard lock(mutex_);
  SimBundle b;
  auto it = r.params.find("id");
  b.report_id = it == r.params.end() ? std::string() : it->second;
  b.authorization = header_of(r, "authorization");
  if (!read_form(r.header("content-type").value_or(""), r.body, b)) {
    return SimResponse::json(400, json::dump({{"message", "no file part"}}));
  }
  // A body that read_form refuses leaves no bundle. The report id is not looked up, so a bundle
  // for an unknown report is kept as well.
  bundles_.push_back(std::move(b));
  std::uint16_t status = bundle_status_ != 0 ? bundle_status_ : 200;
  return SimResponse::json(status, json::dump({{"ok", status < 300}}));
}

}  // namespace q7::test
