/*
 * Loads libarchive at run time and fills an ArchiveApi table with the entry points the zip reader
 * calls. The first call of LoadArchive opens the library, binds every symbol and caches either the
 * table or the error, and later calls get that same result.
 */
#include "zip/archiveapi.h"

namespace ov::zip::detail {

namespace {

Result<const ArchiveApi*> load() {
  Result<dynlib::Library> lib = dynlib::Library::Open(kArchiveSoname);
  if (!lib) return Fail(lib.error());
  auto api = std::make_unique<ArchiveApi>();
  Result<void> ok;
  // Once a bind fails, ok holds its error and the later binds are skipped, so the caller sees the
  // first symbol that could not be bound.
  auto bind = [&](auto*& fn, const char* name) {
    if (ok) ok = lib->Bind(fn, name);
  };
  bind(api->read_new, "archive_read_new");
  bind(api->read_support_format_zip_seekable, "archive_read_support_format_zip_seekable");
  bind(api->read_open_fd, "archive_read_open_fd");
  bind(api->read_next_header, "archive_read_next_header");
  bind(api->read_data, "archive_read_data");
  bind(api->read_free, "archive_read_free");
  bind(api->error_string, "archive_error_string");
  bind(api->entry_pathname, "archive_entry_pathname");
  bind(api->entry_pathname_utf8, "archive_entry_pathname_utf8");
  bind(api->entry_filetype, "archive_entry_filetype");
  bind(api->entry_hardlink, "archive_entry_hardlink");
  bind(api->entry_size_is_set, "archive_entry_size_is_set");
  bind(api->entry_size, "archive_entry_size");
  if (!ok) return Fail(ok.error());
  // The library handle moves into the table only after every bind succeeded, so it stays open as
  // long as the table exists.
  api->library = std::move(*lib);
  return api.release();  // never freed: detached tasks may unpack while the process ends
}

}  // namespace

const Result<const ArchiveApi*>& LoadArchive() {
  // The function-local static is initialised once, even when first calls come from several threads
  // at the same time. A failure is cached as well, so a load that failed is not tried again.
  static const Result<const ArchiveApi*> api = load();
  return api;
}

}  // namespace ov::zip::detail
