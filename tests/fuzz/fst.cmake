# The FST trace encoder with the models and runs of the VCD encoder's
# fuzzer; the files are checked with the FST tests' structure checker and,
# for some inputs, read back by GTKWave's fst2vcd.
ozra_add_fuzzer(fst_encoder_fuzzer SOURCES FSTEncoderFuzzer.cpp
  EncoderFuzzing.cpp ${PROJECT_SOURCE_DIR}/tests/fst/FSTTestSupport.cpp
  CORPUS fst_encoder LIBS ozra_test_common)
target_include_directories(fst_encoder_fuzzer PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/fst)

# The chain encoder's zlib streams, inflated by zlib: see the fuzzer's
# header for what it checks.
ozra_add_fuzzer(fst_deflater_fuzzer SOURCES FSTDeflaterFuzzer.cpp
  CORPUS fst_deflater LIBS ZLIB::ZLIB)
