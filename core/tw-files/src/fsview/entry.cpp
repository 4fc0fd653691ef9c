/*
 * Sorts listings folders first and by name without regard to case, drops entries whose names are
 * not usable, and sorts local files by path.
 */
#include "tw/files/fsview.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tw/files/names.hpp"

namespace tw::files {

namespace {
// Full lower-case mapping (one character may become several), root locale.
std::string lower(const std::string& name) {
  auto s = icu::UnicodeString::fromUTF8(name);
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}
}  // namespace

void sort_listing(std::vector<Entry>& entries) {
  if (entries.size() < 2) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Only dir entries go first; a drive ranks with the files. Names equal but for case keep their
    // incoming order.
    bool ad = a.kind == EntryKind::dir, bd = b.kind == EntryKind::dir;
    if (ad != bd) return ad;
    return lower(a.name) < lower(b.name);
  });
}

std::vector<Entry> filter_named_entries(std::vector<Entry> entries) {
  std::erase_if(entries, [](const Entry& e) {
    // Drives are exempt from the name check, and so is a name ending in a colon.
    if (e.kind == EntryKind::drive) return false;
    return !validate_file_name(e.name) && !e.name.ends_with(':');
  });
  return entries;
}

void sort_local_files(std::vector<LocalFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const LocalFile& a, const LocalFile& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.size < b.size;
  });
}

}  // namespace tw::files
