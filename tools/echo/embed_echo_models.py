#!/usr/bin/python3
"""Build step: writes a C++ source holding the two echo models as byte
arrays behind embedded_echo_model_1() and embedded_echo_model_2().

    embed_echo_models.py OUTPUT.cpp MODEL_1.onnx MODEL_2.onnx
"""
import sys


def array(name, data):
    lines = []
    for i in range(0, len(data), 24):
        lines.append("".join(f"{b},"for b in data[i:i + 24]))
    return f"alignas(16) const uint8_t {name}[{len(data)}] = {{\n" + "\n".join(lines) + "\n};\n"


def main():
    out, model_1, model_2 = sys.argv[1:4]
    with open(model_1, "rb") as f:
        one = f.read()
    with open(model_2, "rb") as f:
        two = f.read()
    text = ("// Generated from the committed echo models; do not edit.\n"
            "#include \"echo/echo_model.h\"\n\nnamespace quorvel::stt {\n\nnamespace {\n\n"
            + array("MODEL_1_BYTES", one) + array("MODEL_2_BYTES", two)
            + "\n}  // namespace\n\n"
            "std::span<const uint8_t> embedded_echo_model_1() { return MODEL_1_BYTES; }\n"
            "std::span<const uint8_t> embedded_echo_model_2() { return MODEL_2_BYTES; }\n"
            "\n}  // namespace quorvel::stt\n")
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
