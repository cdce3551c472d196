#pragma once

// Turning response bodies into text by the labels of the WHATWG Encoding Standard, and for feeds
// by the names ICU gives its converters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::core {

// The encoding a label names ("utf-8", "windows-1252", …), after trimming ASCII white space and
// folding ASCII case; none for a label the standard does not know. "latin1" and "iso-8859-1"
// name windows-1252, as browsers read them.
std::optional<std::string> encoding_for_label(std::string_view label);

// The encoding a label names: the web's list first (encoding_for_label), else a converter of
// ICU that knows the label ("IBM855", "MacCyrillic", "CP949"), given as the web's encoding when
// it is one of them (CP932 is Shift_JIS) and as ICU's converter name otherwise. A code page
// label ("cp949") means Microsoft's table of that number. Converters that do not read ASCII as
// ASCII (UTF-7, UTF-32, EBCDIC) are not offered; none for what neither knows.
std::optional<std::string> encoding_for_any_label(std::string_view label);

// The "charset" parameter of a Content-Type value; none when the value is missing, is not a
// media type with parameters, or has no such parameter.
std::optional<std::string> charset_of_content_type(const std::optional<std::string>& content_type);

// The encoding a byte-order mark at the start of `bytes` names ("UTF-8", "UTF-16BE",
// "UTF-16LE") and the mark's length; none without one.
struct ByteOrderMark {
    std::string encoding;
    size_t length = 0;
};
std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes);

// `bytes` read exactly in `encoding` (a name encoding_for_label or encoding_for_any_label gives): the text in UTF-8, or
// none with the offset of the first byte sequence that is not text in that encoding. Nothing is
// replaced or skipped, so a mislabelled document shows as one. "replacement" reads nothing.
struct ExactDecoding {
    std::optional<std::string> text;
    size_t bad_offset = 0;
};
ExactDecoding decode_text_exact(std::string_view bytes, std::string_view encoding);

// Decodes `bytes` in the encoding the label names, UTF-8 when the label is missing or unknown.
// A byte-order mark at the start wins over the label and is dropped. Malformed sequences become
// U+FFFD; this never fails.
std::string decode_text(std::string_view bytes, const std::optional<std::string>& label);

}  // namespace norvex::core
