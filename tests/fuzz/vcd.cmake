# The VCD trace encoder, driven through the public interface with random
# models and trace buffers, well-formed and malformed.
ozra_add_fuzzer(vcd_encoder_fuzzer SOURCES VCDEncoderFuzzer.cpp EncoderFuzzing.cpp
  CORPUS vcd_encoder LIBS ozra_test_common)
