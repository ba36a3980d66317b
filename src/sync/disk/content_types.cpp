// Content types of new attachments, by file name extension.
#include "sync/disk/content_types.h"

#include "kernel/http.h"
#include "kernel/text.h"

namespace q7::sync::disk {
namespace {

// Finds a content type by comparing the text after a file name's last dot with a small fixed
// table, and falls back to a generic binary type when no row matches.
struct Known {
  std::string_view extension;
  std::string_view content_type;
};

constexpr Known kKnown[] = {
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

constexpr std::string_view kUnknown = "application/octet-stream";

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A name without a dot is looked up whole, so "pdf" gives application/pdf. "a.tar.gz" looks up
  // "gz", and "report." looks up an empty text, which no row matches.
  auto extension = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  for (const auto& known : kKnown) {
    if (kernel::text::iequals_ascii(known.extension, extension)) return known.content_type;
  }
  return kUnknown;
}

}  // namespace q7::sync::disk
