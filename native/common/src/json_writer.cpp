/*
 * Builds JSON text by appending to a caller's string and places commas, line breaks and
 * indentation itself. has_content_ holds one flag per open array or object, telling whether it
 * already has an entry, and its depth sets the indentation. key writes the separator and sets
 * after_key_, so the value that follows skips its own. Callers must pair each begin with its end
 * and give a key before each value in an object.
 */
#include "quorvel/common/json_writer.h"

#include <algorithm>
#include <charconv>

#include "quorvel/common/json_float_format.h"

namespace quorvel::common {

// run marks the start of text not yet copied, and each character that needs an escape first
// flushes the stretch before it. For a"b this appends a, then the escaped quote, and the final
// append adds b.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = run; p < end; ++p) {
        // Where char is signed, UTF-8 bytes would be negative without this cast and would fall
        // into the escape branch.
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        run = p + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Only control characters below 0x20 get here, so two hex digits are enough: 0x1f
                // gives 1 and f.
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
    }
    out.append(run, end);
    out += '"';
}

JsonWriter::JsonWriter(std::string& out, JsonStyle style)
    : out_(out), pretty_(style == JsonStyle::Pretty) {}

void JsonWriter::newline_indent() {
    out_ += '\n';
    out_.append(2 * has_content_.size(), ' ');
}

// In [1,2] the first value finds the flag false and sets it; the second finds it true and writes
// the comma.
void JsonWriter::before_member() {
    if (has_content_.empty()) return;
    if (has_content_.back()) out_ += ',';
    has_content_.back() = true;
    if (pretty_) newline_indent();
}

void JsonWriter::before_value() {
    if (after_key_) {
        // Cleared at once, so that entries of a container opened as this value get separators of
        // their own.
        after_key_ = false;
        return;
    }
    before_member();
}

JsonWriter& JsonWriter::begin_object() {
    // Must run before the push, while the parent's flag is still on top.
    before_value();
    out_ += '{';
    has_content_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    // Needs an open container. The flag is read before the pop drops it, and popping before
    // newline_indent puts the bracket at the parent's depth.
    const bool had_content = has_content_.back();
    has_content_.pop_back();
    if (pretty_ && had_content) newline_indent();
    out_ += '}';
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    has_content_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    const bool had_content = has_content_.back();
    has_content_.pop_back();
    if (pretty_ && had_content) newline_indent();
    out_ += ']';
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_member();
    append_json_string(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::null_value() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::bool_value(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::string_value(std::string_view value) {
    before_value();
    append_json_string(out_, value);
    return *this;
}

JsonWriter& JsonWriter::int_value(int64_t value) {
    before_value();
    // The longest results, such as -9223372036854775808, take 20 characters, so to_chars cannot
    // run out of room.
    char text[24];
    out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::uint_value(uint64_t value) {
    before_value();
    char text[24];
    out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::f64_value(double value) {
    before_value();
    append_json_f64(out_, value);
    return *this;
}

JsonWriter& JsonWriter::f32_value(float value) {
    before_value();
    append_json_f32(out_, value);
    return *this;
}

JsonWriter& JsonWriter::f32_array_as_f64(std::span<const float> values) {
    begin_array();
    if (pretty_) {
        for (const float value : values) f64_value(value);
    } else if (!values.empty()) {
        // Most samples need fewer than 24 bytes; one reservation up front.
        out_.reserve(out_.size() + values.size() * 24);
        // Written outside the loop, so that each later value can take a comma without a test.
        append_json_f64(out_, values[0]);
        for (size_t i = 1; i < values.size(); ++i) {
            out_ += ',';
            append_json_f64(out_, values[i]);
        }
        has_content_.back() = true;
    }
    return end_array();
}

JsonWriter& JsonWriter::f32_array(std::span<const float> values) {
    begin_array();
    if (pretty_) {
        for (const float value : values) f32_value(value);
    } else if (!values.empty()) {
        // Written straight into the buffer, a block at a time, so that the
        // room set aside for the longest forms stays small.
        constexpr size_t BLOCK = 1024;
        // An estimate, not a bound; the string may still grow below.
        out_.reserve(out_.size() + values.size() * 12);
        for (size_t begin = 0; begin < values.size(); begin += BLOCK) {
            const size_t end = std::min(values.size(), begin + BLOCK);
            const size_t start = out_.size();
            // write_json_f32 writes through a raw pointer and cannot grow the string, so each
            // value gets its longest form plus a comma.
            out_.resize(start + (end - begin) * (JSON_F32_MAX_BYTES + 1));
            // Taken after the resize, which may move the buffer.
            char* p = out_.data() + start;
            for (size_t i = begin; i < end; ++i) {
                // Tests against 0, not begin, so that value 1024, the first of the second block,
                // still gets its comma.
                if (i > 0) *p++ = ',';
                p = write_json_f32(p, values[i]);
            }
            // Cuts the unused tail, so the next block starts right after the last byte written.
            out_.resize(static_cast<size_t>(p - out_.data()));
        }
        has_content_.back() = true;
    }
    return end_array();
}

}  // namespace quorvel::common
