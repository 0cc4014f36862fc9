# The FST trace encoder with the models and runs of the VCD encoder's
# fuzzer; the files are checked with the FST tests' structure checker and,
# for some inputs, read back by GTKWave's fst2vcd.
ozra_add_fuzzer(fst_encoder_fuzzer SOURCES FSTEncoderFuzzer.cpp
  EncoderFuzzing.cpp ${PROJECT_SOURCE_DIR}/tests/fst/FSTTestSupport.cpp
  CORPUS fst_encoder LIBS ozra_test_common)
target_include_directories(fst_encoder_fuzzer PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/fst)
