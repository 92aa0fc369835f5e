#pragma once
// What the sign-in pages do with a client's own text (its name, its redirect URI, a scope)
// before a user reads it: escape it for HTML, tell whether it could change how the sentence
// around it reads, whether it shows anything at all or anything one can read, and how long it
// is.
#include <cstddef>
#include <string>
#include <string_view>

namespace vaxo_mcp {

// `s` with &, <, >, " and ' written as character references.
std::string html_escape(std::string_view s);

// Whether `s` holds what could change how the text around it reads: a C0 or C1 control, DEL, a
// bidirectional mark, embedding, override or isolate (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), or bytes that are not UTF-8.
bool has_display_controls(std::string_view s);

// Whether `s` shows anything: it holds a code point that is none of white space (U+0020,
// U+00A0, U+2000-U+200A, U+2028, U+2029, U+3000, ...), a control, a format character (U+200B,
// U+200C, U+200D, U+2060, U+FEFF, tag characters, ...), another default-ignorable code point
// (variation selectors, Hangul fillers, ...) or the blank Braille pattern (U+2800). Bytes that
// are not UTF-8 show as a replacement character, so they count as visible.
bool has_visible_text(std::string_view s);

// Whether `s` holds a character one can read: a letter, number, punctuation mark or symbol that
// shows something (has_visible_text). A text of combining marks alone (which draw over what
// stands before them), of private-use or unassigned code points (which no font is sure to
// draw) or of blanks holds none.
bool has_readable_text(std::string_view s);

// The number of code points of `s`, a byte that is not UTF-8 counting as one.
std::size_t code_point_count(std::string_view s);

// The first `max_code_points` code points of `s` (all of it when it has no more), never cutting
// a code point in two.
std::string_view first_code_points(std::string_view s, std::size_t max_code_points);

}  // namespace vaxo_mcp
