# The print statement interpreter against formatInteger and APInt::toString.
ozra_add_fuzzer(format_fuzzer SOURCES FormatFuzzer.cpp CORPUS format)
