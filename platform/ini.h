// INI profile files for the backends that do not run on Windows.
//
// The two calls behave as the Windows private-profile calls do for the way the
// module uses them: one key of one section at a time, no enumeration.
//
// File format as read:
//   - "[name]" opens a section; text after "]" is ignored, a missing "]" ends
//     the name at the line end. Lines before the first section belong to none.
//   - "key=value" inside a section; the first "=" splits key from value.
//   - Lines starting with ';' (after blanks) are comments; a line without "="
//     is neither a key nor a section and is skipped.
//   - Blanks (space, tab) around names, keys and values are dropped, and one
//     pair of matching double or single quotes around a value is removed.
//   - Names and keys compare without regard to ASCII case; the first matching
//     section, and the first matching key in it, are the ones used.
//   - Lines end in LF or CRLF; the last line may have no line end.
//   - A UTF-8 byte-order mark at the start of the file is not part of the
//     first line (editors such as Notepad write one); a write keeps it.
//
// Writing changes the file in place, as the Windows call does: the file's own
// permissions apply, and a file that cannot be written is left exactly as it
// was. A file or folder whose permission bits grant write access to nobody is
// read-only for every user, root included (the counterpart of the Windows
// read-only attribute).
#pragma once

#include <cstdint>

namespace plat::ini {

// Copies the value of key in [section] of the file at path into buffer, at
// most size - 1 characters plus a NUL, and returns the number of characters
// copied. A missing file, section or key yields defaultValue without its
// trailing blanks (null counts as empty); a key with an empty value yields "".
// With size 0 nothing is written and the result is 0. A null section or key
// yields 0 and "" (no enumeration).
std::uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                               char* buffer, std::uint32_t size, const char* path);

// Sets key=value in [section] of the file at path, creating the file and the
// section when needed; a null value deletes the key's line. Every other byte
// of the file is kept as it was. Returns non-zero on success, 0 on failure or
// when section, key or path is null; on failure *error (when given) receives
// the errno value of the cause (EINVAL for a null argument).
int WriteProfileString(const char* section, const char* key, const char* value, const char* path,
                       int* error = nullptr);

}  // namespace plat::ini
