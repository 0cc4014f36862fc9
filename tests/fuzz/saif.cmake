# The SAIF trace encoder with the models and runs of the VCD encoder's
# fuzzer; the files are read by the SAIF tests' strict reader.
ozra_add_fuzzer(saif_encoder_fuzzer SOURCES SAIFEncoderFuzzer.cpp
  EncoderFuzzing.cpp ${PROJECT_SOURCE_DIR}/tests/saif/SAIFReader.cpp
  CORPUS saif_encoder LIBS ozra_test_common)
target_include_directories(saif_encoder_fuzzer PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/saif)
