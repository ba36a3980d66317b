/*
 * Turns a raw request into checked values before a handler uses them. For a body, `read_record`
 * chains `read_json_body`, which checks the content type and parses, with `record_of`, which
 * matches the value against the declared fields. For a query, `read_query` decodes each pair and
 * checks it against the declared keys, and `read_server_query` wraps it for one key. The first
 * fault ends the reading and comes back as a ready answer, so a handler gets either a complete
 * result or a response to send.
 */
#include "localapi/readers.h"

#include "kernel/target.h"
#include "kernel/text.h"

#include <fmt/core.h>

namespace q7::localapi {

namespace json = kernel::json;

namespace {

Rejection reject(std::uint16_t status, std::string text) {
  kernel::HttpResponse res;
  res.status = status;
  res.headers.add("content-type", "text/plain; charset=utf-8");
  res.body = std::move(text);
  return res;
}

// "application/json" or any "application/*+json", parameters ignored.
bool json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  // Without a semicolon `find` gives npos and the whole value is kept.
  std::string_view media = value->substr(0, value->find(';'));
  std::string m = kernel::text::ascii_lower(kernel::text::trim_ascii(media));
  constexpr std::string_view kApplication = "application/";
  if (!m.starts_with(kApplication)) return false;
  std::string_view sub = std::string_view(m).substr(kApplication.size());
  // "application/problem+json" passes; the length test refuses a bare "+json" with nothing before
  // the suffix.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

// `record_of` handles null before it calls this, so even Any stands for a value other than null.
bool of_kind(const json::Json& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::Any:
      return true;
    case FieldKind::String:
      return v.is_string();
    case FieldKind::Bool:
      return v.is_boolean();
    case FieldKind::Integer:
      return json::as_i64(v).has_value();
    case FieldKind::Number:
      return v.is_number();
    case FieldKind::Object:
      return v.is_object();
    case FieldKind::Array:
      return v.is_array();
  }
  return false;
}

std::string_view kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Any:
      return "a value";
    case FieldKind::String:
      return "a string";
    case FieldKind::Bool:
      return "a boolean";
    case FieldKind::Integer:
      return "an integer";
    case FieldKind::Number:
      return "a number";
    case FieldKind::Object:
      return "an object";
    case FieldKind::Array:
      return "an array";
  }
  return "a value";
}

// Returns -1 for a character that is no hex digit, which `form_decode` uses to spot a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte (a bad escape stays as it is), bytes that are not UTF-8
// become U+FFFD.
std::string form_decode(std::string_view s) {
  // Decodes in a single pass, so a decoded character is not decoded again: "a%2Bb+c" gives "a+b
  // c", its first plus staying a plus. An escape cut off at the end, such as "%4", is copied as it
  // stands.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Repaired only after the whole text is decoded, because one character may span several escapes:
  // "%C3%A9" is a single letter whose bytes are not valid apart.
  return kernel::text::lossy_utf8(out);
}

bool query_value_ok(std::string_view v, QueryKind kind) {
  switch (kind) {
    case QueryKind::String:
      return true;
    case QueryKind::Bool:
      return v == "true" || v == "false";
    case QueryKind::Unsigned:
      // Accepts digits that fit 64 unsigned bits without converting them. Text comparison equals
      // numeric comparison only at equal length, so it is used just for 20 digits:
      // 18446744073709551615 passes and 18446744073709551616 does not. Longer text is refused even
      // if it only has leading zeros.
      return !v.empty() && v.size() <= 20 && v.find_first_not_of("0123456789") == std::string_view::npos &&
             (v.size() < 20 || v <= "18446744073709551615");
  }
  return false;
}

std::string_view query_kind_name(QueryKind kind) {
  switch (kind) {
    case QueryKind::String:
      return "a string";
    case QueryKind::Bool:
      return "true or false";
    case QueryKind::Unsigned:
      return "an unsigned integer";
  }
  return "a value";
}

}  // namespace

std::expected<json::Json, Rejection> read_json_body(const kernel::HttpRequest& request) {
  if (!json_content_type(request.headers.get("content-type"))) {
    return std::unexpected(reject(415, "Expected request with `Content-Type: application/json`"));
  }
  // A body held in another form than a string is read as empty text, which is no JSON and so ends
  // in the 400 below.
  const std::string* bytes = std::get_if<std::string>(&request.body);
  std::string_view text = bytes ? std::string_view(*bytes) : std::string_view();
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(reject(400, "Failed to parse the request body as JSON: " + parsed.error().message));
  }
  return std::move(*parsed);
}

std::expected<json::Json, Rejection> record_of(const json::Json& value, std::span<const RecordField> fields) {
  auto refuse = [](std::string text) {
    return std::unexpected(reject(422, "Failed to deserialize the JSON body into the target type: " + text));
  };
  json::Json out = json::Json::object();
  if (value.is_array()) {
    // Only a longer array is refused here. A shorter one goes on, and the loop runs over the
    // fields, not the values, so a required field past the end is still found missing.
    if (value.size() > fields.size()) {
      return refuse(fmt::format("invalid length {}, expected {} fields", value.size(), fields.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const RecordField& f = fields[i];
      // The index is tested first, so no element past the end is read.
      if (i >= value.size() || value[i].is_null()) {
        if (f.required) return refuse(fmt::format("missing field `{}`", f.name));
        continue;
      }
      if (!of_kind(value[i], f.kind)) {
        return refuse(fmt::format("field `{}`: expected {}", f.name, kind_name(f.kind)));
      }
      // Stored under the declared name, so the handler cannot tell an array from an object: ["s",
      // "c"] for fields `a`, `b` becomes {"a": "s", "b": "c"}.
      out[std::string(f.name)] = value[i];
    }
    return out;
  }
  if (!value.is_object()) return refuse("expected an object or an array of its fields");
  for (const RecordField& f : fields) {
    const json::Json* member = json::find(value, f.name);
    // Null counts as absent: a required field given as null is reported missing, not of the wrong
    // type.
    if (member == nullptr || member->is_null()) {
      if (f.required) return refuse(fmt::format("missing field `{}`", f.name));
      continue;
    }
    if (!of_kind(*member, f.kind)) {
      return refuse(fmt::format("field `{}`: expected {}", f.name, kind_name(f.kind)));
    }
    out[std::string(f.name)] = *member;
  }
  return out;
}

std::expected<json::Json, Rejection> read_record(const kernel::HttpRequest& request,
                                                 std::span<const RecordField> fields) {
  auto body = read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  return record_of(*body, fields);
}

std::expected<std::map<std::string, std::string, std::less<>>, Rejection> read_query(
    std::string_view target, std::span<const QueryField> fields) {
  std::map<std::string, std::string, std::less<>> out;
  const kernel::Target parts(target);
  for (const kernel::Target::Param& param : parts.params()) {
    // Skips the empty piece in a query such as "a=1&&b=2".
    if (param.name.empty() && !param.value) continue;
    // Decoded before matching, so "server%55rl" is the key "serverUrl" and both spellings together
    // count as a duplicate.
    std::string key = form_decode(param.name);
    // A key without "=" has the empty value, which passes as a string but fails as a boolean or an
    // unsigned integer.
    std::string value = param.value ? form_decode(*param.value) : std::string();
    for (const QueryField& f : fields) {
      if (f.name != key) continue;
      if (out.contains(key)) {
        return std::unexpected(reject(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", key)));
      }
      if (!query_value_ok(value, f.kind)) {
        return std::unexpected(reject(
            400, fmt::format("Failed to deserialize query string: `{}` must be {}", key, query_kind_name(f.kind))));
      }
      out.emplace(std::move(key), std::move(value));
      // Needed after the move above: `key` no longer holds the name and must not be compared with
      // further fields.
      break;
    }
  }
  return out;
}

std::expected<ServerQuery, Rejection> read_server_query(std::string_view target) {
  static constexpr QueryField kFields[] = {{"serverUrl", QueryKind::String}};
  auto values = read_query(target, kFields);
  if (!values) return std::unexpected(std::move(values.error()));
  ServerQuery q;
  // An absent key leaves the field unset, while "serverUrl=" sets it to the empty text; callers
  // can tell the two apart.
  if (auto it = values->find("serverUrl"); it != values->end()) q.server_url = std::move(it->second);
  return q;
}

}  // namespace q7::localapi
