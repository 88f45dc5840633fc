# The real converter over old databases damaged at random bytes.
if(TARGET reliability_support AND TARGET convfile)
  convfile_add_test(reliability_damage_test SOURCES reliability_damage_test.cpp
    LIBS reliability_support LABELS reliability)
  target_link_options(reliability_damage_test PRIVATE ${reliability_link_options})
  add_dependencies(reliability_damage_test convfile)
  target_compile_definitions(reliability_damage_test PRIVATE
    CONVFILE_BIN="$<TARGET_FILE:convfile>")
endif()
