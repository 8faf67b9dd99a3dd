/*
 * Pulls typed values out of JSON text in memory, moving one cursor forward without building a
 * tree. A read skips whitespace, picks a path from the next byte, then scans and converts the
 * token; numbers are checked into a NumberText before conversion. The caller walks containers:
 * open one, ask for the next element or key until the answer is false, and read the colon between
 * a key and its value. The cursor, depth budget, container_start_ flag and scratch_ buffer are
 * shared by these calls, and a failure does not roll them back.
 */
#include "quorvel/common/json_reader.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

#include "quorvel/common/debug_quote.h"
#include "quorvel/common/json_float_format.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::common {

// The bytes of one number, checked against the JSON grammar.
struct JsonReader::NumberText {
    // The text is kept because std::from_chars reads it again whenever the gathered digits alone
    // do not settle the result.
    const char* begin = nullptr;
    const char* end = nullptr;
    bool negative = false;
    bool integer = true;  // no fraction and no exponent
    // More digits than a u64 holds; for a number with a fraction, more than
    // the 19 significant digits that always fit.
    bool overflow = false;
    // Every digit, the fraction's too, as one integer (the integer's
    // magnitude for an integer) when !overflow; the number's magnitude is
    // significand * 10^exponent10.
    uint64_t significand = 0;
    // Minus the number of fraction digits, plus the written exponent: 12.50 gives significand 1250
    // and -2, while 1.5e3 gives 15 and 2.
    int64_t exponent10 = 0;
};

namespace {

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Needs eight readable bytes at p, which may be unaligned, hence the memcpy. The first character
// lands in the lowest byte on either byte order, and eight_digits_value depends on that.
uint64_t load_eight(const char* p) {
    uint64_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
    return bytes;
}

// Whether the eight bytes at `p` are all ASCII digits, tested at once.
bool are_eight_digits(const char* p) {
    // Digits are 0x30 to 0x39, so the high half of the byte must be 3 both before and after adding
    // 6. The addition rejects 0x3A to 0x3F, which would reach 0x40 or more. Both halves together
    // then read 0x33 for a digit.
    const uint64_t bytes = load_eight(p);
    return (((bytes & 0xF0F0F0F0F0F0F0F0) |
             (((bytes + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) == 0x3333333333333333);
}

// The value of eight ASCII digits, the first the most significant, by
// pairing neighbours three times instead of eight multiply-adds in a chain.
uint64_t eight_digits_value(const char* p) {
    // For "12345678" the masked bytes are 1 to 8; the first step leaves the lanes 12, 34, 56, 78,
    // the second 1234 and 5678, and the third 12345678. The masks drop the leftovers of the
    // neighbouring lanes.
    uint64_t bytes = load_eight(p) & 0x0F0F0F0F0F0F0F0F;
    bytes = (bytes * 10 + (bytes >> 8)) & 0x00FF00FF00FF00FF;
    bytes = (bytes * 100 + (bytes >> 16)) & 0x0000FFFF0000FFFF;
    return (bytes * 10000 + (bytes >> 32)) & 0xFFFFFFFF;
}

constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The float nearest to significand * 10^exponent10, computed from the
// digits already gathered while the number was checked, so that the usual
// samples (a few digits, a small exponent) need no second pass over their
// text. False where this cannot be sure of the rounding; the caller then
// converts the text. The double is at most two of its units from the exact
// value (one rounding of the significand, one of the product or quotient;
// the powers are exact), and the float rounding of the double and of the
// exact value agree unless a point halfway between two floats lies within
// that distance.
bool f32_from_decimal(uint64_t significand, int64_t exponent10, float& out) {
    // 10^22 is the largest power of ten that a double holds exactly; beyond it the error bound
    // above would no longer hold.
    constexpr int64_t MAX_EXACT_POWER = 22;
    if (exponent10 < -MAX_EXACT_POWER || exponent10 > MAX_EXACT_POWER) return false;
    double value = static_cast<double>(significand);
    // A negative exponent divides by an exact power, because 10^-n itself has no exact double and
    // would add another rounding.
    value = exponent10 < 0 ? value / EXACT_POWERS_OF_TEN[-exponent10]
                           : value * EXACT_POWERS_OF_TEN[exponent10];
    // Near the top of the float range the text decides between the largest
    // float and infinity. The bottom is out of reach: the smallest nonzero
    // value here is 1e-22, far above the subnormal floats.
    if (value > 3.0e38) return false;
    // A float keeps 24 of the double's 53 significant bits; the 29 dropped
    // bits decide the rounding, halfway at 2^28.
    constexpr uint64_t DROPPED_MASK = (uint64_t{1} << 29) - 1;
    constexpr uint64_t HALFWAY = uint64_t{1} << 28;
    // Must stay above the two units of possible error in the double.
    constexpr uint64_t MARGIN = 4;
    // As an example, 16777217.0 lies midway between the floats 16777216 and 16777218: its dropped
    // bits are exactly 2^28, so the text has to decide.
    const uint64_t dropped = std::bit_cast<uint64_t>(value) & DROPPED_MASK;
    if (dropped + MARGIN >= HALFWAY && dropped <= HALFWAY + MARGIN) return false;
    out = static_cast<float>(value);
    return true;
}

// Gives -1 for a byte that is not a hex digit, which the escape parser turns into an error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the shortest form for the code point: U+00E9 becomes C3 A9 and U+1F600 becomes F0 9F 98
// 80. It does not check for surrogates; parse_escape has rejected or combined them beforehand.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Whether a number whose binary conversion failed is too large (rather
// than too small): its decimal exponent is not negative.
bool decimal_magnitude_is_large(const char* p, const char* end) {
    // magnitude follows the power of ten of the first nonzero digit: 123.4 gives 2 and 0.001 gives
    // -3. The written exponent is then added, so 0.001e5 ends at 2 and counts as large.
    if (*p == '-') ++p;
    long long magnitude = 0;
    bool seen_nonzero = false;
    for (; p < end && is_digit(*p); ++p) {
        if (seen_nonzero || *p != '0') {
            if (seen_nonzero) ++magnitude;
            seen_nonzero = true;
        }
    }
    if (p < end && *p == '.') {
        ++p;
        for (; p < end && is_digit(*p); ++p) {
            if (!seen_nonzero) {
                --magnitude;
                if (*p != '0') seen_nonzero = true;
            }
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        long long exponent = 0;
        for (; p < end && is_digit(*p); ++p) {
            // Growth stops once 1e9 is reached, so a long run of exponent digits cannot overflow
            // the integer.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
        }
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude >= 0;
}

// The name appears as the expected type in error messages. A type outside the list fails to
// compile at the static_assert rather than getting a wrong name.
template <typename Int>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<Int, int8_t>) {
        return "i8";
    } else if constexpr (std::is_same_v<Int, int16_t>) {
        return "i16";
    } else if constexpr (std::is_same_v<Int, int32_t>) {
        return "i32";
    } else if constexpr (std::is_same_v<Int, int64_t>) {
        return "i64";
    } else if constexpr (std::is_same_v<Int, uint8_t>) {
        return "u8";
    } else if constexpr (std::is_same_v<Int, uint16_t>) {
        return "u16";
    } else if constexpr (std::is_same_v<Int, uint32_t>) {
        return "u32";
    } else {
        static_assert(std::is_same_v<Int, uint64_t>);
        return "u64";
    }
}

}  // namespace

// Reads only the field that matches the kind. Floats go through the JSON writer's format, so a
// whole value keeps its fraction, as in floating point `1.0`.
std::string describe_json_number(const JsonNumber& number) {
    switch (number.kind) {
        case JsonNumber::Kind::Unsigned:
            return "integer `" + std::to_string(number.unsigned_value) + "`";
        case JsonNumber::Kind::Signed:
            return "integer `" + std::to_string(number.signed_value) + "`";
        case JsonNumber::Kind::Float:
            break;
    }
    std::string text = "floating point `";
    append_json_f64(text, number.float_value);
    text += '`';
    return text;
}

std::string describe_json_string(std::string_view value) {
    std::string text = "string ";
    append_debug_quoted(text, value);
    return text;
}

// Keeps pointers into the input and copies nothing, so the text must outlive the reader and the
// views it returns.
JsonReader::JsonReader(std::string_view input)
    : begin_(input.data()), cur_(input.data()), end_(input.data() + input.size()) {}

// ---- positions and errors -------------------------------------------------

Error JsonReader::error_after(size_t consumed, std::string_view message) const {
    // The position is recounted from the start of the input, a cost paid only on failure. Columns
    // count bytes, not characters, and a newline as the last consumed byte gives column 0 of the
    // next line.
    size_t line = 1;
    size_t column = 0;
    for (const char* p = begin_; p < begin_ + consumed; ++p) {
        if (*p == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    std::string text(message);
    text += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return Error(std::move(text));
}

// Counts the named byte as consumed, so in `[1,]` an error at the closing bracket, offset 3,
// reports column 4. At the end of input there is no such byte, and the count is capped at the
// input size.
Error JsonReader::error_at(const char* byte, std::string_view message) const {
    const size_t size = static_cast<size_t>(end_ - begin_);
    const size_t consumed = static_cast<size_t>(byte - begin_) + 1;
    return error_after(consumed < size ? consumed : size, message);
}

// Reports the position after what has been consumed, without the byte at cur_; error_at_next
// includes that byte.
Error JsonReader::error_here(std::string_view message) const {
    return error_after(offset(), message);
}

Error JsonReader::error_at_next(std::string_view message) const { return error_at(cur_, message); }

// Builds the message for a value of the wrong type. A scalar is consumed first, both to quote it
// and to place the error after it; if the scalar is itself malformed, its syntax error is returned
// instead.
Error JsonReader::invalid_type(std::string_view expected) {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    std::string found;
    switch (*cur_) {
        case 'n':
            ++cur_;
            if (auto s = parse_ident("ull"); !s) return std::move(s).error();
            found = "null";
            break;
        case 't':
            ++cur_;
            if (auto s = parse_ident("rue"); !s) return std::move(s).error();
            found = "boolean `true`";
            break;
        case 'f':
            ++cur_;
            if (auto s = parse_ident("alse"); !s) return std::move(s).error();
            found = "boolean `false`";
            break;
        case '"': {
            ++cur_;
            auto s = scan_string_body(true);
            if (!s) return std::move(s).error();
            found = describe_json_string(*s);
            break;
        }
        // Containers are named by kind alone and not entered, so the position stays before the
        // bracket.
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            if (*cur_ != '-' && !is_digit(*cur_)) return error_at_next("expected value");
            NumberText text;
            JsonNumber number;
            if (auto s = scan_number(text); !s) return std::move(s).error();
            if (auto s = convert_number(text, number); !s) return std::move(s).error();
            found = describe_json_number(number);
        }
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return error_here(message);
}

// ---- tokens ---------------------------------------------------------------

bool JsonReader::skip_whitespace() {
    // Returns true only with cur_ at a readable byte, so callers may dereference it without
    // another bounds check.
    while (cur_ < end_) {
        const char c = *cur_;
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
        ++cur_;
    }
    return false;
}

// To be called after the last value; otherwise input such as `1 2` would be accepted with its
// second value unread.
Status JsonReader::finish() {
    if (skip_whitespace()) return error_at_next("trailing characters");
    return Ok{};
}

// Leaves the byte unconsumed, so the caller can choose a read method by it.
Result<char> JsonReader::peek_value() {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    return *cur_;
}

// Matches the rest of a literal whose first letter the caller has consumed. The mismatching byte
// is consumed before the error is made, so for `nulx` the column is 4, that of the x.
Status JsonReader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (cur_ == end_) return error_here(EOF_VALUE);
        if (*cur_++ != expected) return error_here("expected ident");
    }
    return Ok{};
}

// False means that the next token does not start with n, and only whitespace has been consumed, so
// another read can follow. The end of input is also false here and is left for that read to
// report.
Result<bool> JsonReader::read_null() {
    if (!skip_whitespace() || *cur_ != 'n') return false;
    ++cur_;
    QUORVEL_TRY(parse_ident("ull"));
    return true;
}

Status JsonReader::read_unit() {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    if (*cur_ != 'n') return invalid_type("unit");
    ++cur_;
    return parse_ident("ull");
}

// The output is set before the rest of the literal is checked, so it may have changed even when an
// error is returned.
Status JsonReader::read_bool(bool& out) {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    if (*cur_ == 't') {
        ++cur_;
        out = true;
        return parse_ident("rue");
    }
    if (*cur_ == 'f') {
        ++cur_;
        out = false;
        return parse_ident("alse");
    }
    return invalid_type("a boolean");
}

// ---- strings --------------------------------------------------------------

Result<std::string_view> JsonReader::read_str(std::string_view expected) {
    // The returned view may point into scratch_, where the next kept string with an escape
    // overwrites it. read_string makes a copy for callers that need the text longer.
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    if (*cur_ != '"') return invalid_type(expected);
    ++cur_;
    return scan_string_body(true);
}

Status JsonReader::read_string(std::string& out) {
    QUORVEL_ASSIGN_OR_RETURN(const std::string_view text, read_str());
    out.assign(text.data(), text.size());
    return Ok{};
}

// Reads the escape whose backslash is at p; appends its text to scratch_
// when `keep`. Leaves p after the escape.
Status JsonReader::parse_escape(const char*& p, bool keep) {
    const char* q = p + 1;
    // Moving cur_ to the end makes the error report the end of the input rather than the start of
    // the string.
    if (q == end_) {
        cur_ = end_;
        return error_here(EOF_STRING);
    }
    char simple;
    switch (*q) {
        case '"':
            simple = '"';
            break;
        case '\\':
            simple = '\\';
            break;
        case '/':
            simple = '/';
            break;
        case 'b':
            simple = '\b';
            break;
        case 'f':
            simple = '\f';
            break;
        case 'n':
            simple = '\n';
            break;
        case 'r':
            simple = '\r';
            break;
        case 't':
            simple = '\t';
            break;
        case 'u': {
            // Reads four hex digits, most significant first. Fewer than four remaining bytes count
            // as the end of the input, even if one of them is not a hex digit.
            const auto hex4 = [&](const char* at, uint32_t& value) -> Status {
                if (end_ - at < 4) {
                    cur_ = end_;
                    return error_here(EOF_STRING);
                }
                value = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hex_value(at[i]);
                    if (digit < 0) return error_at(at + i, "invalid escape");
                    value = (value << 4) | static_cast<uint32_t>(digit);
                }
                return Ok{};
            };
            uint32_t code;
            QUORVEL_TRY(hex4(q + 1, code));
            const char* after = q + 5;
            // A trailing surrogate cannot come first; the position given is the last hex digit of
            // the escape.
            if (code >= 0xDC00 && code <= 0xDFFF) {
                return error_at(after - 1, "lone leading surrogate in hex escape");
            }
            if (code >= 0xD800 && code <= 0xDBFF) {
                // A leading surrogate must be followed by \u and a trailing one.
                for (const char want : {'\\', 'u'}) {
                    if (after == end_) {
                        cur_ = end_;
                        return error_here(EOF_STRING);
                    }
                    if (*after != want) return error_at(after, "unexpected end of hex escape");
                    ++after;
                }
                uint32_t low;
                QUORVEL_TRY(hex4(after, low));
                after += 4;
                if (low < 0xDC00 || low > 0xDFFF) {
                    return error_at(after - 1, "lone leading surrogate in hex escape");
                }
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            if (keep) append_utf8(scratch_, code);
            p = after;
            return Ok{};
        }
        default:
            return error_at(q, "invalid escape");
    }
    if (keep) scratch_ += simple;
    p = q + 1;
    return Ok{};
}

// cur_ is just after the opening quote; on success it is past the closing one.
// With `keep` the string's text is returned, a view of the input or, when
// the string has escapes, of scratch_; without, scratch_ is left alone (a
// skipped value must not overwrite the key read before it) and the view is
// empty.
Result<std::string_view> JsonReader::scan_string_body(bool keep) {
    const char* const start = cur_;
    const char* run = cur_;  // first byte not yet copied into scratch_
    bool escaped = false;
    const char* p = cur_;
    for (;;) {
        // Plain ASCII is passed over in this tight loop; only a quote, a backslash, a control
        // character or a non-ASCII byte needs the checks below.
        while (p < end_) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p;
        }
        if (p == end_) {
            cur_ = end_;
            return error_here(EOF_STRING);
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            cur_ = p + 1;
            if (!keep) return std::string_view();
            // Without escapes the text is exactly the input between the quotes, so no copy is
            // made.
            if (!escaped) return std::string_view(start, static_cast<size_t>(p - start));
            scratch_.append(run, p);
            return std::string_view(scratch_);
        }
        if (c == '\\') {
            if (keep) {
                // scratch_ is cleared at the first escape, not on entry, so a string without
                // escapes leaves an earlier view of it intact.
                if (!escaped) {
                    scratch_.clear();
                    escaped = true;
                }
                scratch_.append(run, p);
            }
            QUORVEL_TRY(parse_escape(p, keep));
            // The escape's text is already in scratch_, so the next plain run starts after it.
            run = p;
            continue;
        }
        if (c < 0x20) {
            return error_at(p, "control character (\\u0000-\\u001F) found while parsing a string");
        }
        // Checks one whole UTF-8 sequence and steps over it. The bytes are not copied here: they
        // stay part of the current run.
        const Utf8Sequence sequence =
            next_utf8_sequence(std::string_view(p, static_cast<size_t>(end_ - p)), 0);
        // A sequence cut off by the end of the input is reported as an unfinished string, not as a
        // bad code point.
        if (sequence.truncated) {
            cur_ = end_;
            return error_here(EOF_STRING);
        }
        if (!sequence.valid) return error_at(p, "invalid unicode code point");
        p += sequence.length;
    }
}

// ---- numbers --------------------------------------------------------------

// cur_ is at '-' or a digit; on success it is just past the number.
Status JsonReader::scan_number(NumberText& text) {
    text = NumberText{};
    size_t integer_digits = 0;  // of a nonzero integer part
    text.begin = cur_;
    const char* p = cur_;
    if (*p == '-') {
        text.negative = true;
        ++p;
    }
    if (p == end_) {
        cur_ = p;
        return error_here(EOF_VALUE);
    }
    if (*p == '0') {
        ++p;
        // JSON allows no leading zeros: 0 and 0.5 pass, while 01 fails at its second digit.
        if (p < end_ && is_digit(*p)) return error_at(p, "invalid number");
    } else if (is_digit(*p)) {
        uint64_t value = 0;
        for (; p < end_ && is_digit(*p); ++p) {
            const auto digit = static_cast<uint64_t>(*p - '0');
            // Tests before multiplying. With 1844674407370955161 gathered, a next digit of 5 gives
            // exactly the u64 maximum and passes, while 6 sets overflow. Scanning goes on after
            // that, since the grammar must still be checked to the end.
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) text.overflow = true;
            value = value * 10 + digit;
        }
        text.significand = value;
        integer_digits = static_cast<size_t>(p - text.begin) - (text.negative ? 1 : 0);
    } else {
        cur_ = p + 1;
        return error_here("invalid number");
    }
    if (p < end_ && *p == '.') {
        text.integer = false;
        const char* digits = ++p;
        uint64_t value = text.significand;
        // The zeros that open the fraction of a number below 1 add nothing
        // to the significand, so they do not count against its 19 digits.
        if (value == 0) {
            while (p < end_ && *p == '0') ++p;
        }
        const char* significant = p;
        // Takes eight digits per step while that many bytes remain. A long fraction can wrap the
        // value, but the digit count below then sets overflow and the significand goes unused.
        while (end_ - p >= 8 && are_eight_digits(p)) {
            value = value * 100'000'000 + eight_digits_value(p);
            p += 8;
        }
        for (; p < end_ && is_digit(*p); ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
        // A fraction needs at least one digit. The comparison is with the start of the fraction,
        // not with the first significant digit, so 0.0 is accepted.
        if (p == digits) {
            cur_ = p;
            return p == end_ ? error_at_next(EOF_VALUE) : error_at(p, "invalid number");
        }
        // Up to 19 decimal digits always fit in 64 bits.
        if (integer_digits + static_cast<size_t>(p - significant) > 19) text.overflow = true;
        text.significand = value;
        // Counts the skipped zeros as well: 0.0025 has significand 25 and exponent -4.
        text.exponent10 = -static_cast<int64_t>(p - digits);
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
        text.integer = false;
        ++p;
        bool negative_exponent = false;
        if (p < end_ && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
        if (p == end_) {
            cur_ = p;
            return error_here(EOF_VALUE);
        }
        if (!is_digit(*p)) {
            cur_ = p + 1;
            return error_here("invalid number");
        }
        // Held far beyond any float's range, never beyond an int64's.
        int64_t exponent = 0;
        for (; p < end_ && is_digit(*p); ++p) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
        }
        text.exponent10 += negative_exponent ? -exponent : exponent;
    }
    cur_ = p;
    text.end = p;
    return Ok{};
}

Status JsonReader::convert_number(const NumberText& text, JsonNumber& out) {
    // Integers that fit keep their exact value; the rest, including integers too long for a u64,
    // become doubles.
    if (text.integer && !text.overflow) {
        const uint64_t magnitude = text.significand;
        if (!text.negative) {
            out.kind = JsonNumber::Kind::Unsigned;
            out.unsigned_value = magnitude;
        } else if (magnitude == 0 || magnitude > (uint64_t{1} << 63)) {
            // -0 and integers below the i64 range are floats.
            out.kind = JsonNumber::Kind::Float;
            // Negating after the conversion keeps the sign of -0, which an integer cannot hold.
            out.float_value = -static_cast<double>(magnitude);
        } else {
            out.kind = JsonNumber::Kind::Signed;
            // Negates in unsigned arithmetic, because a magnitude of 2^63 has no positive int64
            // counterpart; it becomes the i64 minimum.
            out.signed_value = static_cast<int64_t>(~magnitude + 1);
        }
        return Ok{};
    }
    out.kind = JsonNumber::Kind::Float;
    const auto [ptr, ec] = std::from_chars(text.begin, text.end, out.float_value);
    (void)ptr;
    // In this case std::from_chars leaves the output unchanged and does not say which end of the
    // range was passed, so the text is examined. Too large is an error, too small becomes a zero
    // with the number's sign.
    if (ec == std::errc::result_out_of_range) {
        if (decimal_magnitude_is_large(text.begin, text.end)) {
            return error_here("number out of range");
        }
        out.float_value = text.negative ? -0.0 : 0.0;
    }
    return Ok{};
}

// Converts straight to float where it can, since going through a double first could round twice
// and give a neighbouring float.
Status JsonReader::convert_f32(const NumberText& text, float& out) {
    if (text.integer && !text.overflow) {
        // Rounds the exact integer once; -0 stays negative.
        out = static_cast<float>(text.significand);
        if (text.negative) out = -out;
        return Ok{};
    }
    // The significand is a magnitude, so the sign is applied afterwards. An overflowed significand
    // has lost digits and must not be used here.
    if (!text.overflow && f32_from_decimal(text.significand, text.exponent10, out)) {
        if (text.negative) out = -out;
        return Ok{};
    }
    const auto [ptr, ec] = std::from_chars(text.begin, text.end, out);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        if (!decimal_magnitude_is_large(text.begin, text.end)) {
            out = text.negative ? -0.0f : 0.0f;
            return Ok{};
        }
        // Beyond the 32-bit range is infinite; beyond the 64-bit one an error.
        double wide;
        // Parsing again as a double separates the two cases: 1e39 fits a double and becomes
        // infinity, while 1e400 does not and is an error.
        if (std::from_chars(text.begin, text.end, wide).ec == std::errc::result_out_of_range) {
            return error_here("number out of range");
        }
        out = text.negative ? -std::numeric_limits<float>::infinity()
                            : std::numeric_limits<float>::infinity();
    }
    return Ok{};
}

// The name of the expected type is used only when the next value is not a number; range checks are
// left to the typed readers.
Result<JsonNumber> JsonReader::read_number(std::string_view expected) {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    if (*cur_ != '-' && !is_digit(*cur_)) return invalid_type(expected);
    NumberText text;
    QUORVEL_TRY(scan_number(text));
    JsonNumber number;
    QUORVEL_TRY(convert_number(text, number));
    return number;
}

// The number has already been consumed, so the position is just after it. A float is a wrong type
// and an integer a wrong value: reading 300 as a u8 says "invalid value: integer `300`, expected
// u8".
Error JsonReader::integer_out_of_range(const JsonNumber& number, std::string_view expected) {
    const bool is_float = number.kind == JsonNumber::Kind::Float;
    std::string message = is_float ? "invalid type: " : "invalid value: ";
    message += describe_json_number(number);
    message += ", expected ";
    message += expected;
    return error_here(message);
}

// Converts only after the range check, so a failed read leaves the output unchanged. Floats are
// refused even when whole: 1.0 is not accepted as an integer, nor is -0, which convert_number
// makes a float.
template <typename Int>
Status JsonReader::read_integer(Int& out) {
    constexpr std::string_view name = integer_name<Int>();
    QUORVEL_ASSIGN_OR_RETURN(const JsonNumber number, read_number(name));
    switch (number.kind) {
        case JsonNumber::Kind::Unsigned:
            // The maximum is never negative, so widening it to uint64_t is exact and both sides
            // compare as unsigned.
            if (number.unsigned_value > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
                return integer_out_of_range(number, name);
            }
            out = static_cast<Int>(number.unsigned_value);
            return Ok{};
        case JsonNumber::Kind::Signed:
            // convert_number uses the Signed kind only for values below zero, so for an unsigned
            // type it is always out of range.
            if constexpr (std::is_signed_v<Int>) {
                if (number.signed_value >= std::numeric_limits<Int>::min()) {
                    out = static_cast<Int>(number.signed_value);
                    return Ok{};
                }
            }
            return integer_out_of_range(number, name);
        case JsonNumber::Kind::Float:
            break;
    }
    return integer_out_of_range(number, name);
}

// The template's body is in this source file, so the integer types that other sources can link
// against are instantiated here. A further type needs a line here and a name in integer_name.
template Status JsonReader::read_integer<int8_t>(int8_t&);
template Status JsonReader::read_integer<int16_t>(int16_t&);
template Status JsonReader::read_integer<int32_t>(int32_t&);
template Status JsonReader::read_integer<int64_t>(int64_t&);
template Status JsonReader::read_integer<uint8_t>(uint8_t&);
template Status JsonReader::read_integer<uint16_t>(uint16_t&);
template Status JsonReader::read_integer<uint32_t>(uint32_t&);
template Status JsonReader::read_integer<uint64_t>(uint64_t&);

// Accepts integers too; those beyond 53 bits are rounded to a nearby double.
Status JsonReader::read_f64(double& out) {
    QUORVEL_ASSIGN_OR_RETURN(const JsonNumber number, read_number("f64"));
    switch (number.kind) {
        case JsonNumber::Kind::Unsigned:
            out = static_cast<double>(number.unsigned_value);
            break;
        case JsonNumber::Kind::Signed:
            out = static_cast<double>(number.signed_value);
            break;
        case JsonNumber::Kind::Float:
            out = number.float_value;
            break;
    }
    return Ok{};
}

// Skips the JsonNumber step of the other numeric reads so that convert_f32 can round from the
// original digits.
Status JsonReader::read_f32(float& out) {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    if (*cur_ != '-' && !is_digit(*cur_)) return invalid_type("f32");
    NumberText text;
    QUORVEL_TRY(scan_number(text));
    return convert_f32(text, out);
}

// The vector is cleared only once the opening bracket is accepted, so a value of another type
// leaves it unchanged. An error further on leaves the elements read so far in it.
Status JsonReader::read_f32_array(std::vector<float>& out) {
    QUORVEL_TRY(begin_array("a sequence"));
    out.clear();
    for (;;) {
        QUORVEL_ASSIGN_OR_RETURN(const bool more, next_element());
        if (!more) return Ok{};
        float value;
        QUORVEL_TRY(read_f32(value));
        out.push_back(value);
    }
}

// ---- containers -----------------------------------------------------------

// At the opening bracket: counts the level and consumes the bracket.
Status JsonReader::enter_container() {
    // A budget of n allows n - 1 open containers, since reaching zero is already the error.
    // Whoever consumes the closing bracket must add the level back, or sibling containers would
    // use up the budget.
    if (--remaining_depth_ == 0) return error_at_next("recursion limit exceeded");
    ++cur_;
    container_start_ = true;
    return Ok{};
}

Status JsonReader::begin_array(std::string_view expected) {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    if (*cur_ != '[') return invalid_type(expected);
    return enter_container();
}

// Returns true with cur_ at an element that the caller must read or skip before calling again;
// false means that the closing bracket was consumed and the level released.
Result<bool> JsonReader::next_element() {
    // One flag serves all levels: it is set on entering a container and cleared by the first step
    // inside. After an inner container closes it is false, so the outer one rightly expects a
    // comma.
    const bool first = container_start_;
    container_start_ = false;
    if (!skip_whitespace()) return error_at_next("EOF while parsing a list");
    const char c = *cur_;
    if (c == ']') {
        ++cur_;
        ++remaining_depth_;
        return false;
    }
    if (first) return true;
    if (c != ',') return error_at_next("expected `,` or `]`");
    ++cur_;
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    // Checked here because returning true would make the caller fail on the bracket with a less
    // exact message.
    if (*cur_ == ']') return error_at_next("trailing comma");
    return true;
}

// Closes an array from which the caller has read as many elements as it wants, so a further
// element is an error. The flag is cleared because the array may be closed without a call to
// next_element.
Status JsonReader::end_array() {
    container_start_ = false;
    if (!skip_whitespace()) return error_at_next("EOF while parsing a list");
    if (*cur_ == ']') {
        ++cur_;
        ++remaining_depth_;
        return Ok{};
    }
    if (*cur_ == ',') {
        // The comma is passed only to choose the message: `,]` is a trailing comma, anything else
        // is trailing characters.
        ++cur_;
        if (skip_whitespace() && *cur_ == ']') return error_at_next("trailing comma");
    }
    return error_at_next("trailing characters");
}

Status JsonReader::begin_object(std::string_view expected) {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    if (*cur_ != '{') return invalid_type(expected);
    return enter_container();
}

// Like next_element, but it also reads the key, leaving cur_ before the colon. A key with escapes
// is a view of scratch_, so it should be compared or copied before another such string is read.
Result<bool> JsonReader::next_key(std::string_view& key) {
    const bool first = container_start_;
    container_start_ = false;
    if (!skip_whitespace()) return error_at_next("EOF while parsing an object");
    char c = *cur_;
    if (c == '}') {
        ++cur_;
        ++remaining_depth_;
        return false;
    }
    if (!first) {
        if (c != ',') return error_at_next("expected `,` or `}`");
        ++cur_;
        if (!skip_whitespace()) return error_at_next(EOF_VALUE);
        c = *cur_;
    }
    if (c == '"') {
        ++cur_;
        QUORVEL_ASSIGN_OR_RETURN(key, scan_string_body(true));
        return true;
    }
    // Reached by `{"a":1,}`, where the comma has been consumed and a closing brace stands in place
    // of a key. A brace right after the opening one has already returned false above.
    if (c == '}') return error_at_next("trailing comma");
    return error_at_next("key must be a string");
}

// Must follow each key from next_key, since the value readers do not accept a colon.
Status JsonReader::object_colon() {
    if (!skip_whitespace()) return error_at_next("EOF while parsing an object");
    if (*cur_ != ':') return error_at_next("expected `:`");
    ++cur_;
    return Ok{};
}

// Opens a record written either as an array or as an object. True means an array, to be walked by
// elements; false means an object, to be walked by keys.
Result<bool> JsonReader::begin_record(std::string_view expected) {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    const char c = *cur_;
    if (c != '[' && c != '{') return invalid_type(expected);
    QUORVEL_TRY(enter_container());
    return c == '[';
}

// Checks the grammar of one value of any type and discards it. Nested containers recurse, and
// enter_container bounds the depth of that recursion.
Status JsonReader::skip_value() {
    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    switch (*cur_) {
        case 'n':
            ++cur_;
            return parse_ident("ull");
        case 't':
            ++cur_;
            return parse_ident("rue");
        case 'f':
            ++cur_;
            return parse_ident("alse");
        case '"':
            ++cur_;
            QUORVEL_TRY(scan_string_body(false));
            return Ok{};
        case '[': {
            QUORVEL_TRY(enter_container());
            for (;;) {
                QUORVEL_ASSIGN_OR_RETURN(const bool more, next_element());
                if (!more) return Ok{};
                QUORVEL_TRY(skip_value());
            }
        }
        case '{': {
            QUORVEL_TRY(enter_container());
            std::string_view key;
            for (;;) {
                QUORVEL_ASSIGN_OR_RETURN(const bool more, next_key(key));
                if (!more) return Ok{};
                QUORVEL_TRY(object_colon());
                QUORVEL_TRY(skip_value());
            }
        }
        default: {
            if (*cur_ != '-' && !is_digit(*cur_)) return error_at_next("expected value");
            NumberText text;
            // Only scanned, not converted, so a number beyond the range of a double, such as
            // 1e999, passes when skipped.
            return scan_number(text);
        }
    }
}

// Accepts a variant as its name alone or as an object whose one key is the name and whose value is
// null, and returns the index of the name in the list. If a name occurs twice, the first index is
// returned.
Result<size_t> JsonReader::read_unit_variant(std::span<const std::string_view> names) {
    const auto match = [&](std::string_view name) -> Result<size_t> {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        std::string message = "unknown variant `";
        message += name;
        message += "`, ";
        if (names.empty()) {
            message += "there are no variants";
        } else {
            // One name reads "expected `a`", two read "expected `a` or `b`", and three or more
            // read "expected one of `a`, `b`, `c`".
            message += names.size() <= 2 ? "expected " : "expected one of ";
            for (size_t i = 0; i < names.size(); ++i) {
                if (i > 0) message += names.size() == 2 ? " or " : ", ";
                message += '`';
                message += names[i];
                message += '`';
            }
        }
        return error_here(message);
    };

    if (!skip_whitespace()) return error_at_next(EOF_VALUE);
    if (*cur_ == '"') {
        ++cur_;
        QUORVEL_ASSIGN_OR_RETURN(const std::string_view name, scan_string_body(true));
        return match(name);
    }
    if (*cur_ != '{') return error_at_next("expected value");
    QUORVEL_TRY(enter_container());
    // The key is read directly, not through next_key, so the flag has to be cleared here; left
    // set, it would describe a container that is no longer at its start.
    container_start_ = false;
    QUORVEL_ASSIGN_OR_RETURN(const std::string_view name, read_str("variant identifier"));
    // Matched before the value is read, because the name may be a view of scratch_, which an error
    // in read_unit can overwrite.
    QUORVEL_ASSIGN_OR_RETURN(const size_t index, match(name));
    QUORVEL_TRY(object_colon());
    QUORVEL_TRY(read_unit());
    if (!skip_whitespace()) return error_at_next("EOF while parsing an object");
    // Anything but the closing brace is refused, so a second member is an error. The level taken
    // by enter_container is then given back by hand.
    if (*cur_ != '}') return error_at_next("expected value");
    ++cur_;
    ++remaining_depth_;
    return index;
}

}  // namespace quorvel::common
