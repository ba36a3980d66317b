// The names and texts of a zip archive's entries, in their order, for tests that look into the support
// archive; a body that is no archive fails the calling test and gives none.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace q7::test {

inline std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  EXPECT_NE(archive, nullptr);
  if (!archive) {
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    std::string text(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, text.data(), text.size());
      zip_fclose(f);
    }
    out.emplace_back(st.name, std::move(text));
  }
  zip_discard(archive);
  return out;
}

}  // namespace q7::test
