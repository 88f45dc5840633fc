# What the engine's speed-ups must keep: page replacement across flushes and
# map entries read once per record read.
convfile_add_test(perf_engine_test SOURCES perf_engine_test.cpp LIBS btreev33 flen3 vlen3 platform)
