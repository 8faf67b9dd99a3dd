#include "echo/echo_report.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quorvel::stt {

namespace {

// Shortest round-trip decimal of `value`; plain notation when the decimal
// exponent lies in [min_plain, max_plain], else digits, "e", sign, exponent.
template <typename Float>
std::string format_float(Float value, int min_plain, int max_plain) {
    if (!std::isfinite(value)) return "null";
    char buffer[64];
    // Scientific form gives the shortest digits as "d.ddde+XX".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    std::string sign;
    if (!text.empty() && text.front() == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    const size_t e_pos = text.find('e');
    const std::string mantissa = text.substr(0, e_pos);
    const int exponent = std::atoi(text.c_str() + e_pos + 1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }

    if (exponent >= min_plain && exponent <= max_plain) {
        std::string plain;
        if (exponent < 0) {
            plain = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        } else {
            const auto whole = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                plain = digits + std::string(whole - digits.size(), '0') + ".0";
            } else {
                plain = digits.substr(0, whole) + "." + digits.substr(whole);
            }
        }
        return sign + plain;
    }
    std::string scientific = digits.substr(0, 1);
    if (digits.size() > 1) scientific += "." + digits.substr(1);
    scientific += exponent < 0 ? "e-" : "e+";
    scientific += std::to_string(std::abs(exponent));
    return sign + scientific;
}

}  // namespace

std::string write_echo_report(const EchoReport& report) {
    std::string line = "{\"applied\":";
    line += report.applied ? "true" : "false";
    line += ",\"lagMilliseconds\":" + format_float(report.lagMilliseconds, -5, 15);
    line += ",\"matchingWindows\":" + std::to_string(report.matchingWindows);
    line += ",\"peakCorrelation\":" + format_float(report.peakCorrelation, -6, 12);
    line += ",\"processedSeconds\":" + format_float(report.processedSeconds, -5, 15);
    line += "}\n";
    return line;
}

}  // namespace quorvel::stt
