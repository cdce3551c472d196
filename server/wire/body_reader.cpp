/*
 * Checks a request body against a declared list of fields and hands out the values by field
 * position. read_fields() walks the object or array, lets check_value() test the kind of each
 * known value, and stores pointers to the accepted ones in ReadFields; the accessors convert and
 * copy when called. Because of those pointers the JSON must outlive the ReadFields and stay
 * unchanged. A failed check ends in fail(), which throws, so the first problem met is the one
 * reported and the order of the checks decides the message.
 */
#include "server/wire/body_reader.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/route_error.hpp"

namespace norvex::server::wire {

namespace {

constexpr uint16_t kUnprocessable = 422;

// A whole number may format without point or exponent; 2.0 then gives "2", and ".0" is added so
// that the message shows why an integer field refused it. Infinity and NaN stay as formatted.
std::string float_text(double d) {
    std::string s = fmt::format("{}", d);
    if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string_view expected_of(FieldKind kind) {
    switch (kind) {
        case FieldKind::Text: return "a string";
        case FieldKind::Integer: return "i64";
        case FieldKind::Boolean: return "a boolean";
        case FieldKind::TextList:
        case FieldKind::IntegerList:
        case FieldKind::ObjectList:
        case FieldKind::ValueList: return "a sequence";
        case FieldKind::Object: return "a map";
        case FieldKind::Value: return "any value";
        case FieldKind::Path: return "path string";
        case FieldKind::Enum: return "string or map";
    }
    return "";
}

// In nlohmann's library is_number_integer() is also true for unsigned values, so the unsigned case
// has to come first. Without it 9223372036854775808, one above the maximum, would pass and wrap to
// a negative number in integer(). 2.0 is a float and is refused although it is whole.
void check_integer(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            fail(fmt::format("invalid value: integer `{}`, expected i64", u));
        return;
    }
    if (!v.is_number_integer()) fail_invalid_type(v, "i64");
}

// Stops at the first wrong element; an empty list passes. FieldKind::Value falls to the default
// case and accepts anything.
void check_elements(const Json& v, FieldKind element) {
    for (const Json& e : v) {
        switch (element) {
            case FieldKind::Text:
                if (!e.is_string()) fail_invalid_type(e, "a string");
                break;
            case FieldKind::Integer: check_integer(e); break;
            case FieldKind::Object:
                if (!e.is_object()) fail_invalid_type(e, "a map");
                break;
            default: break;
        }
    }
}

// Accepts "AUTHOR" or {"AUTHOR":null} and returns the position in variants, which is 2 for TITLE,
// SUMMARY, AUTHOR. The word is checked before the member's value, so an unknown key with a
// non-null value is reported as an unknown variant.
size_t check_enum(const Json& v, std::span<const std::string_view> variants) {
    auto index_of = [&](std::string_view word) {
        for (size_t i = 0; i < variants.size(); ++i)
            if (variants[i] == word) return i;
        fail_unknown_variant(word, variants);
    };
    if (v.is_string()) return index_of(v.get_ref<const std::string&>());
    if (v.is_object()) {
        // Also keeps the iterator below from being dereferenced on an empty object.
        if (v.size() != 1) fail("invalid value: map, expected map with a single key");
        const auto it = v.begin();
        const size_t i = index_of(it.key());
        if (!it.value().is_null()) fail_invalid_type(it.value(), "unit");
        return i;
    }
    fail_invalid_type(v, "string or map");
}

std::string length_expectation(const BodySpec& spec) {
    const size_t n = spec.fields.size();
    return fmt::format("struct {} with {} element{}", spec.name, n, n == 1 ? "" : "s");
}

// Does not check for an empty slot: call it only after has(i), or for a required field, whose slot
// read_fields() has filled or else thrown.
const Json& value_at(const std::vector<const Json*>& values, size_t i) {
    return *values[i];
}

}  // namespace

std::string unexpected_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        // Separate from the signed case so that a value above the int64_t maximum is quoted as it
        // was sent, not wrapped.
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case Json::value_t::string: return "string " + base::debug_quote(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "bytes";
    }
}

void fail(std::string message) {
    throw core::RouteError(kUnprocessable, std::move(message));
}

void fail_invalid_type(const Json& found, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", unexpected_text(found), expected));
}

void fail_unknown_variant(std::string_view word, std::span<const std::string_view> variants) {
    std::string list;
    switch (variants.size()) {
        case 0: fail(fmt::format("unknown variant `{}`, there are no variants", word));
        case 1: list = fmt::format("`{}`", variants[0]); break;
        case 2: list = fmt::format("`{}` or `{}`", variants[0], variants[1]); break;
        default:
            list = "one of ";
            for (size_t i = 0; i < variants.size(); ++i) {
                if (i > 0) list += ", ";
                list += fmt::format("`{}`", variants[i]);
            }
    }
    fail(fmt::format("unknown variant `{}`, expected {}", word, list));
}

size_t check_value(const Json& v, const Field& f) {
    switch (f.kind) {
        case FieldKind::Text:
        case FieldKind::Path:
            if (!v.is_string()) fail_invalid_type(v, expected_of(f.kind));
            return 0;
        case FieldKind::Integer: check_integer(v); return 0;
        case FieldKind::Boolean:
            if (!v.is_boolean()) fail_invalid_type(v, "a boolean");
            return 0;
        case FieldKind::TextList:
        case FieldKind::IntegerList:
        case FieldKind::ObjectList:
        case FieldKind::ValueList:
            if (!v.is_array()) fail_invalid_type(v, "a sequence");
            check_elements(v, f.kind == FieldKind::TextList      ? FieldKind::Text
                              : f.kind == FieldKind::IntegerList ? FieldKind::Integer
                              : f.kind == FieldKind::ObjectList  ? FieldKind::Object
                                                                 : FieldKind::Value);
            return 0;
        case FieldKind::Object:
            if (!v.is_object()) fail_invalid_type(v, "a map");
            return 0;
        case FieldKind::Value: return 0;
        case FieldKind::Enum: return check_enum(v, f.variants);
    }
    return 0;
}

// The pointer leads into the caller's optional, so that optional must live as long as the result
// is used.
ReadFields read_fields(const std::optional<Json>& body, const BodySpec& spec) {
    return read_fields(body ? &*body : nullptr, spec);
}

ReadFields read_fields(const Json* body, const BodySpec& spec) {
    // Lets a missing body take the same path as a JSON null: it matches neither shape below and
    // ends in the "invalid type: null" message at the bottom.
    static const Json kNull;
    const Json& v = body != nullptr ? *body : kNull;
    const size_t n = spec.fields.size();
    ReadFields out;
    out.values_.assign(n, nullptr);
    out.variants_.assign(n, 0);
    std::vector<bool> seen(n, false);

    auto take = [&](size_t i, const Json& value) {
        const Field& f = spec.fields[i];
        seen[i] = true;
        // Must precede the kind check, which would refuse null for an optional text. The slot
        // stays null, so has() reports the field as absent. A Default field does not return here,
        // and its null goes on to check_value().
        if (f.presence == Presence::Optional && value.is_null()) return;
        out.variants_[i] = check_value(value, f);
        out.values_[i] = &value;
    };

    if (v.is_object()) {
        // Kinds are checked in this pass and missing keys in the next, so a wrong kind wins over a
        // missing field. A key that matches no field runs through the inner loop without being
        // taken.
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (size_t i = 0; i < n; ++i) {
                if (spec.fields[i].key == it.key()) {
                    take(i, it.value());
                    break;
                }
            }
        }
        // Goes by declared order, so of several missing fields the first declared is named.
        for (size_t i = 0; i < n; ++i) {
            if (!seen[i] && spec.fields[i].presence == Presence::Required)
                fail(fmt::format("missing field `{}`", spec.fields[i].key));
        }
        return out;
    }
    if (v.is_array()) {
        const size_t given = v.size();
        // Kinds come before length here too: [1, "b"] for a body with one text field reports the
        // integer, not the extra element.
        for (size_t i = 0; i < given && i < n; ++i) take(i, v[i]);
        // An array may stop before optional and defaulted fields; they then take none or
        // their default, as when the key is absent.
        for (size_t i = given; i < n; ++i) {
            // For fields that are required, required and defaulted, ["a", 3] passes because only
            // index 2 is left over, while ["a"] fails at index 1 with "invalid length 1" and
            // quotes all three fields as expected.
            if (spec.fields[i].presence == Presence::Required)
                fail(fmt::format("invalid length {}, expected {}", given, length_expectation(spec)));
        }
        if (given > n) fail(fmt::format("invalid length {}, expected fewer elements in array", given));
        return out;
    }
    fail_invalid_type(v, fmt::format("struct {}", spec.name));
}

// ---- accessors ----------------------------------------------------------------------------

std::string ReadFields::text(size_t i) const {
    return value_at(values_, i).get<std::string>();
}

std::optional<std::string> ReadFields::opt_text(size_t i) const {
    if (!has(i)) return std::nullopt;
    return text(i);
}

std::string ReadFields::text_or(size_t i, std::string_view fallback) const {
    return has(i) ? text(i) : std::string(fallback);
}

int64_t ReadFields::integer(size_t i) const {
    return value_at(values_, i).get<int64_t>();
}

std::optional<int64_t> ReadFields::opt_integer(size_t i) const {
    if (!has(i)) return std::nullopt;
    return integer(i);
}

int64_t ReadFields::integer_or(size_t i, int64_t fallback) const {
    return has(i) ? integer(i) : fallback;
}

bool ReadFields::boolean_or(size_t i, bool fallback) const {
    return has(i) ? value_at(values_, i).get<bool>() : fallback;
}

std::vector<std::string> ReadFields::texts(size_t i) const {
    if (!has(i)) return {};
    return value_at(values_, i).get<std::vector<std::string>>();
}

// Keeps absent apart from empty: [] gives a list without elements, a missing key gives none.
std::optional<std::vector<std::string>> ReadFields::opt_texts(size_t i) const {
    if (!has(i)) return std::nullopt;
    return texts(i);
}

std::vector<int64_t> ReadFields::integers(size_t i) const {
    if (!has(i)) return {};
    return value_at(values_, i).get<std::vector<int64_t>>();
}

// Copies the elements, so the result no longer depends on the body's lifetime.
std::vector<Json> ReadFields::values(size_t i) const {
    if (!has(i)) return {};
    const Json& v = value_at(values_, i);
    return std::vector<Json>(v.begin(), v.end());
}

// An absent field gives {}, which the caller cannot tell from a {} that was sent; opt_object()
// keeps the two apart.
Json ReadFields::object(size_t i) const {
    return has(i) ? value_at(values_, i) : Json::object();
}

std::optional<Json> ReadFields::opt_object(size_t i) const {
    if (!has(i)) return std::nullopt;
    return value_at(values_, i);
}

std::filesystem::path ReadFields::path(size_t i) const {
    return std::filesystem::path(text(i));
}

size_t ReadFields::variant(size_t i) const {
    return variants_[i];
}

// Presence decides, not the stored index: 0 stands both for the first variant and for a field that
// was not given. For the same reason variant() suits only fields known to be present.
size_t ReadFields::variant_or(size_t i, size_t fallback) const {
    return has(i) ? variants_[i] : fallback;
}

}  // namespace norvex::server::wire
