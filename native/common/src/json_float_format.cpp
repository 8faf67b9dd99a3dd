#include "quorvel/common/json_float_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

namespace quorvel::common {
namespace {

template <typename Float>
void append_float(std::string& out, Float value, int min_plain_exponent, int max_plain_exponent) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
    char text[48];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    (void)ec;  // the buffer always suffices

    const char* p = text;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    ++p;  // 'e'
    const bool negative_exponent = *p == '-';
    ++p;  // sign
    int exponent = 0;
    std::from_chars(p, end, exponent);
    if (negative_exponent) exponent = -exponent;

    if (exponent >= min_plain_exponent && exponent <= max_plain_exponent) {
        if (exponent >= 0) {
            const int integer_digits = exponent + 1;
            if (count <= integer_digits) {
                out.append(digits, count);
                out.append(integer_digits - count, '0');
                out += ".0";
            } else {
                out.append(digits, integer_digits);
                out += '.';
                out.append(digits + integer_digits, count - integer_digits);
            }
        } else {
            out += "0.";
            out.append(-exponent - 1, '0');
            out.append(digits, count);
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits + 1, count - 1);
    }
    out += negative_exponent ? "e-" : "e+";
    char exponent_text[8];
    const auto written =
        std::to_chars(exponent_text, exponent_text + sizeof exponent_text, std::abs(exponent));
    out.append(exponent_text, written.ptr);
}

void append_float32(std::string& out, float value) { append_float(out, value, -6, 12); }

// The forms of every 16-bit sample divided by 32768, made once by the
// general path on the first array written: audio samples are most of the
// 32-bit floats in arrays, and a copy is several times faster than
// formatting each anew.
class Pcm16SampleForms {
public:
    Pcm16SampleForms() {
        std::string text;
        for (int sample = -32768; sample <= 32767; ++sample) {
            text.clear();
            append_float32(text, static_cast<float>(sample) / 32768.0f);
            // A form that does not fit is left to the general path.
            if (text.size() > sizeof(Form::text)) continue;
            Form& form = forms_[static_cast<size_t>(sample + 32768)];
            form.size = static_cast<uint8_t>(text.size());
            text.copy(form.text, text.size());
        }
    }
    // The form of `value` when it is such a sample, else null.
    const char* find(float value, size_t& size) const {
        const float scaled = value * 32768.0f;  // exact: a power of two
        if (!(scaled >= -32768.0f && scaled <= 32767.0f)) return nullptr;
        const int sample = static_cast<int>(scaled);
        if (static_cast<float>(sample) != scaled || (sample == 0 && std::signbit(value))) {
            return nullptr;
        }
        const Form& form = forms_[static_cast<size_t>(sample + 32768)];
        if (form.size == 0) return nullptr;
        size = form.size;
        return form.text;
    }

private:
    // 16 bytes, so that four forms share a cache line.
    struct Form {
        char text[JSON_PCM16_SAMPLE_MAX_BYTES];
        uint8_t size = 0;
    };
    static_assert(sizeof(Form) == 16);
    std::array<Form, 65536> forms_;
};

const Pcm16SampleForms& pcm16_sample_forms() {
    static const auto forms = std::make_unique<const Pcm16SampleForms>();
    return *forms;
}

}  // namespace

void append_json_f64(std::string& out, double value) { append_float(out, value, -5, 15); }

// One value at a time is formatted anew: the table of sample forms pays off
// only over many values, and a program that writes a few floats (a report)
// would spend more on making it than on all its writing.
void append_json_f32(std::string& out, float value) { append_float32(out, value); }

char* write_json_f32(char* out, float value) {
    size_t size = 0;
    if (const char* form = pcm16_sample_forms().find(value, size)) {
        // A whole slot in one fixed-size copy; the bytes past the form are
        // overwritten by the caller's next value.
        std::memcpy(out, form, 16);
        return out + size;
    }
    std::string text;
    append_float32(text, value);
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace quorvel::common
